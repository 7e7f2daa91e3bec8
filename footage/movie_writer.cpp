// Movies through FFmpeg's libraries, written to a temporary file and moved into place when the
// trailer is written. Y'CbCr codecs get their planes from footage/yuv.h (BT.709, limited range, and
// tagged so); RGB codecs get the host's pixels at full scale.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "footage/carry_over.h"
#include "footage/error.h"
#include "footage/ffmpeg_util.h"
#include "footage/image.h"
#include "footage/movie_copy.h"
#include "footage/pending_file.h"
#include "footage/sequence.h"
#include "footage/stream_metadata.h"
#include "footage/writer.h"
#include "footage/yuv.h"

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/mastering_display_metadata.h>
#include <libavutil/opt.h>
}

namespace footage {

namespace {

using minihost::Depth;

// The codecs: their words, names for people, encoders, and whether they take --crf and --preset.
struct CodecFacts {
  Codec codec;
  const char* word;
  const char* name;
  const char* encoder;  // by name; nullptr: FFmpeg's own encoder of `id`
  AVCodecID id;
  bool rate_factor;  // --crf and --preset
};
constexpr CodecFacts kCodecs[] = {
    {Codec::kProres, "prores", "ProRes", "prores_ks", AV_CODEC_ID_PRORES, false},
    {Codec::kH264, "h264", "H.264", "libx264", AV_CODEC_ID_H264, true},
    {Codec::kH265, "h265", "H.265", "libx265", AV_CODEC_ID_HEVC, true},
    {Codec::kFfv1, "ffv1", "FFV1", nullptr, AV_CODEC_ID_FFV1, false},
    {Codec::kRaw, "raw", "uncompressed", nullptr, AV_CODEC_ID_RAWVIDEO, false},
};

const CodecFacts& FactsOf(Codec codec) {
  for (const CodecFacts& f : kCodecs) {
    if (f.codec == codec) return f;
  }
  throw std::logic_error("a codec missing from the table");
}

// What goes into the file: the encoder, its pixels and their size.
struct Choice {
  AVColorSpace matrix = AVCOL_SPC_BT709;  // Y'CbCr codecs' (layout.weights)
  Codec codec = Codec::kRaw;
  const AVCodec* encoder = nullptr;
  AVPixelFormat pix_fmt = AV_PIX_FMT_NONE;
  bool yuv = false;
  YuvLayout layout;    // when yuv
  bool alpha = false;  // an alpha channel is written
  int prores_profile = 0;
  int width = 0, height = 0;  // as encoded (a 4:2:0 frame of odd size padded to even)
  std::string label;
};

struct ProresFacts {
  ProresProfile profile;
  const char* word;
  int number;  // prores_ks's numbering
  const char* label;
  bool has_alpha;
};
constexpr ProresFacts kProres[] = {
    {ProresProfile::k422, "422", 2, "ProRes 422", false},
    {ProresProfile::k422Hq, "422hq", 3, "ProRes 422 HQ", false},
    {ProresProfile::k4444, "4444", 4, "ProRes 4444", true},
    {ProresProfile::k4444Xq, "4444xq", 5, "ProRes 4444 XQ", true},
};

const ProresFacts& FactsOf(ProresProfile profile) {
  for (const ProresFacts& f : kProres) {
    if (f.profile == profile) return f;
  }
  throw std::logic_error("a ProRes profile missing from the table");
}

// The codecs each container takes, its default first.
struct ContainerCodecs {
  const char* ext;
  std::vector<Codec> codecs;
};
const std::vector<ContainerCodecs>& Containers() {
  static const std::vector<ContainerCodecs> containers = {
      {"mov", {Codec::kProres, Codec::kH264, Codec::kH265}},
      {"mp4", {Codec::kH264, Codec::kH265}},
      {"mkv", {Codec::kFfv1, Codec::kH264, Codec::kH265}},
      {"nut", {Codec::kRaw}},
  };
  return containers;
}

const std::vector<Codec>& CodecsFor(const std::string& ext) {
  for (const ContainerCodecs& c : Containers()) {
    if (ext == c.ext) return c.codecs;
  }
  return Containers().back().codecs;
}

// The transfer curve of the colour handed in: the footage's own (frames blended in linear light go
// back to it), as a movie states it; when it does not say, BT.709 for movies and sRGB for images and
// generated frames.
AVColorTransferCharacteristic TransferOf(const WriterOptions& o) {
  static const struct {
    const char* space;  // FootageInfo::colour_space
    AVColorTransferCharacteristic trc;
  } kCurves[] = {{"Rec709", AVCOL_TRC_BT709},
                 {"sRGB", AVCOL_TRC_IEC61966_2_1},
                 {"linear", AVCOL_TRC_LINEAR},
                 {"Gamma2.2", AVCOL_TRC_GAMMA22},
                 {"Gamma2.8", AVCOL_TRC_GAMMA28}};
  if (!o.source) return AVCOL_TRC_IEC61966_2_1;
  if (o.source->stated_transfer != 0) return static_cast<AVColorTransferCharacteristic>(o.source->stated_transfer);
  if (o.source->colour_space_known || o.source->is_sequence) {
    for (const auto& curve : kCurves) {
      if (o.source->colour_space == curve.space) return curve.trc;
    }
  }
  return o.source->is_sequence ? AVCOL_TRC_IEC61966_2_1 : AVCOL_TRC_BT709;
}

std::string SizeText(int width, int height) { return std::to_string(width) + "x" + std::to_string(height); }

Choice ChooseCodec(const std::string& ext, bool deep, const WriterOptions& o, const std::string& path,
                   std::vector<std::string>& notes) {
  Choice c;
  const std::vector<Codec>& codecs = CodecsFor(ext);
  // PQ and HLG need 10 bits at least: in .mp4 the default is H.265 (10-bit) rather than H.264 (8-bit).
  const AVColorTransferCharacteristic trc = TransferOf(o);
  const char* hdr = trc == AVCOL_TRC_SMPTE2084 ? "PQ" : trc == AVCOL_TRC_ARIB_STD_B67 ? "HLG" : nullptr;
  const bool hdr_default = hdr != nullptr && !o.encoder.codec && codecs.front() == Codec::kH264;
  c.codec = o.encoder.codec.value_or(hdr_default ? Codec::kH265 : codecs.front());
  if (hdr_default) {
    notes.push_back(std::string(hdr) +
                    " footage: written as H.265 10-bit (in H.264 it would be 8-bit and band; "
                    "--codec h264 for it)");
  }
  const CodecFacts& facts = FactsOf(c.codec);
  std::string list;
  for (const Codec codec : codecs) list += std::string(list.empty() ? "" : ", ") + FactsOf(codec).word;
  if (std::find(codecs.begin(), codecs.end(), c.codec) == codecs.end())
    throw FootageError(path + ": ." + ext + " takes the codecs " + list + ", not '" + facts.word + "'");
  if (o.encoder.prores && c.codec != Codec::kProres)
    throw FootageError(path + ": --prores is for ProRes (.mov), not " + facts.word);
  if ((o.encoder.crf || !o.encoder.preset.empty()) && !facts.rate_factor)
    throw FootageError(path + ": --crf and --preset are for H.264 and H.265, not " + facts.word);
  if (o.width <= 0 || o.height <= 0 ||
      av_image_check_size(static_cast<unsigned>(o.width), static_cast<unsigned>(o.height), 0, nullptr) < 0)
    throw FootageError(path + ": FFmpeg cannot encode frames of " + SizeText(o.width, o.height));
  c.width = o.width;
  c.height = o.height;
  c.alpha = o.alpha;
  const char* alpha_note = nullptr;
  c.encoder = facts.encoder != nullptr ? avcodec_find_encoder_by_name(facts.encoder) : avcodec_find_encoder(facts.id);
  if (c.codec == Codec::kProres) {
    const ProresFacts* profile =
        &FactsOf(o.encoder.prores.value_or(o.alpha ? ProresProfile::k4444 : ProresProfile::k422Hq));
    c.prores_profile = profile->number;
    c.yuv = true;
    c.layout.bits = 10;
    if (!profile->has_alpha) {
      c.layout.chroma_x_shift = 1;
      if (c.alpha) alpha_note = profile->label;
      c.alpha = false;
    }
    c.layout.alpha = c.alpha;
    c.pix_fmt = c.alpha              ? AV_PIX_FMT_YUVA444P10LE
                : profile->has_alpha ? AV_PIX_FMT_YUV444P10LE
                                     : AV_PIX_FMT_YUV422P10LE;
    c.label = std::string(profile->label) + " 10-bit" + (c.alpha ? " with alpha" : "");
  } else if (c.codec == Codec::kH264 || c.codec == Codec::kH265) {
    const bool hevc = c.codec == Codec::kH265;
    c.yuv = true;
    c.layout.bits = hevc && (deep || hdr != nullptr) ? 10 : 8;
    c.layout.chroma_x_shift = c.layout.chroma_y_shift = 1;
    c.pix_fmt = c.layout.bits == 10 ? AV_PIX_FMT_YUV420P10LE : AV_PIX_FMT_YUV420P;
    c.label = std::string(facts.name) + " " + std::to_string(c.layout.bits) + "-bit 4:2:0";
    if (c.alpha) alpha_note = facts.name;
    c.alpha = false;
    if (hevc && (o.width < 16 || o.height < 16))
      throw FootageError(path + ": H.265 needs frames of at least 16x16 (these are " + SizeText(o.width, o.height) +
                         ")");
    if (o.width % 2 != 0 || o.height % 2 != 0) {
      c.width += c.width % 2;
      c.height += c.height % 2;
      notes.push_back("4:2:0 needs an even size: the " + SizeText(o.width, o.height) + " frames are padded to " +
                      SizeText(c.width, c.height) + " (the last column and row repeated)");
    }
  } else if (c.codec == Codec::kFfv1) {
    c.pix_fmt =
        c.alpha ? (deep ? AV_PIX_FMT_GBRAP16LE : AV_PIX_FMT_BGRA) : (deep ? AV_PIX_FMT_GBRP16LE : AV_PIX_FMT_BGR0);
    c.label = std::string(facts.name) + " " + (deep ? "16-bit RGB" : "8-bit RGB") + (c.alpha ? "A" : "") + ", lossless";
  } else {  // raw
    c.pix_fmt =
        c.alpha ? (deep ? AV_PIX_FMT_RGBA64LE : AV_PIX_FMT_RGBA) : (deep ? AV_PIX_FMT_RGB48LE : AV_PIX_FMT_RGB24);
    c.label = std::string(facts.name) + " " + (deep ? "16-bit RGB" : "8-bit RGB") + (c.alpha ? "A" : "");
  }
  if (c.encoder == nullptr) throw FootageError(path + ": this FFmpeg has no " + facts.word + " encoder");
  const bool eight_bits = c.yuv ? c.layout.bits == 8 : !deep;
  // Deeper footage blended in 8 bits (--bits 8) has lost its steps before any codec sees it.
  const bool blended_in_eight = o.depth == Depth::k8 && o.source && o.source->bits > 8;
  if (hdr != nullptr && eight_bits) {
    notes.push_back(std::string(hdr) + " footage written in 8 bits (" + c.label + "): it will band" +
                    (c.codec == Codec::kH264 ? "; --codec h265 keeps 10 bits" : "; 16-bit frames (--bits 16) keep it"));
  } else if (hdr != nullptr && blended_in_eight) {
    notes.push_back(std::string(hdr) + " footage blended in 8 bits (--bits 8): it will band, though written in " +
                    c.label + "; leave --bits out to blend it at the footage's depth");
  }
  // The matrix the Y'CbCr codecs use and are tagged with: BT.2020's for BT.2020 colour (the
  // footage's matrix, else its primaries, say so), BT.709's otherwise.
  if (c.yuv && o.source &&
      (o.source->stream.matrix == AVCOL_SPC_BT2020_NCL ||
       (o.source->stream.matrix == 0 && o.source->stated_primaries == AVCOL_PRI_BT2020))) {
    c.matrix = AVCOL_SPC_BT2020_NCL;
    c.layout.weights = ycbcr::kBt2020;
  }
  if (!c.alpha) c.label += ", no alpha";
  if (alpha_note != nullptr) notes.push_back(std::string(alpha_note) + " has no alpha channel: alpha is dropped");
  if (!c.alpha && !o.alpha) {
    const bool source_opaque = o.source && !o.source->has_alpha;
    notes.push_back(std::string("written without alpha") +
                    (source_opaque ? " (the footage has none; --alpha keep writes the blend's)" : " (--alpha drop)"));
  }
  return c;
}

// The encoder's threads. Each frame thread keeps a frame and the encoder's buffers of its own
// (H.264 and H.265 also their look-ahead frames), so one per core, the libraries' choice, took
// 0.9-1.2 GB at 1080p on 15 cores. These counts bound it (the README's memory table) at little
// cost in speed; they do not follow the machine, so H.264 and H.265, whose bytes depend on them,
// write the same bytes on every machine. `--encoder-threads` trades memory for speed.
struct Threads {
  int count = 1;
  int type = FF_THREAD_FRAME;
  int lookahead = -1;  // H.264 / H.265 frames of rate-control look-ahead; -1: the preset's
  int pool = 0;        // H.265: its worker threads
};

Threads ThreadsFor(const Choice& choice, const WriterOptions& o) {
  Threads t;
  const int asked = o.encoder.threads;
  if (choice.codec == Codec::kProres) {
    // Frame threads: with slice threads prores_ks searches the quantisers in parallel but writes
    // the slices on one thread (half the speed). A 4:4:4 thread with alpha costs ten times what a
    // 4:2:2 one does (about 24 MB a megapixel against 2-3).
    t.count = asked > 0 ? asked : choice.prores_profile >= 4 ? 4 : 12;
  } else if (choice.codec == Codec::kH264) {
    t.count = asked > 0 ? asked : 4;
  } else if (choice.codec == Codec::kH265) {
    t.count = asked > 0 ? asked : 2;
    t.pool = 2 * t.count;
  } else if (choice.codec == Codec::kFfv1) {
    t.type = FF_THREAD_SLICE;  // its only kind
    t.count = asked > 0 ? asked : 0;
  }
  // The look-ahead of the "veryfast" preset (the two fastest look less far already).
  if (FactsOf(choice.codec).rate_factor && o.encoder.preset != "ultrafast" && o.encoder.preset != "superfast")
    t.lookahead = 10;
  return t;
}

class MovieWriter final : public FrameWriter {
 public:
  MovieWriter(const std::string& path, const WriterOptions& options)
      : options_(options), file_(path, options.overwrite) {
    const std::string ext = ExtensionOf(path);
    deep_ = options.store_as ? *options.store_as != SampleType::kU8 : options.depth != Depth::k8;
    choice_ = ChooseCodec(ext, deep_, options, path, notes_);
    AVFormatContext* raw = nullptr;
    // The container follows the final name; the bytes go to the temporary one.
    if (avformat_alloc_output_context2(&raw, nullptr, nullptr, path.c_str()) < 0 || raw == nullptr) {
      throw FootageError(path + ": FFmpeg cannot write ." + ext + " files");
    }
    format_.reset(raw);
    format_->flags |= AVFMT_FLAG_BITEXACT;
    stream_ = avformat_new_stream(format_.get(), nullptr);
    codec_.reset(avcodec_alloc_context3(choice_.encoder));
    if (stream_ == nullptr || !codec_) throw std::bad_alloc();
    carry_ = std::make_unique<CarryOver>(options, *format_);
    notes_.insert(notes_.end(), carry_->notes().begin(), carry_->notes().end());
    AVCodecContext* c = codec_.get();
    const Rational sar = carry_->pixel_aspect();
    c->sample_aspect_ratio = AVRational{static_cast<int>(sar.num), static_cast<int>(sar.den)};
    c->width = choice_.width;
    c->height = choice_.height;
    c->pix_fmt = choice_.pix_fmt;
    c->time_base = AVRational{static_cast<int>(options.rate.den), static_cast<int>(options.rate.num)};
    c->framerate = AVRational{static_cast<int>(options.rate.num), static_cast<int>(options.rate.den)};
    c->flags |= AV_CODEC_FLAG_BITEXACT;
    const Threads threads = ThreadsFor(choice_, options);
    c->thread_count = threads.count;
    c->thread_type = threads.type;
    if (choice_.yuv) {
      c->colorspace = choice_.matrix;
      c->color_range = AVCOL_RANGE_MPEG;
      c->chroma_sample_location = choice_.layout.chroma_x_shift != 0 ? AVCHROMA_LOC_CENTER : AVCHROMA_LOC_UNSPECIFIED;
    } else {
      c->colorspace = AVCOL_SPC_RGB;
      c->color_range = AVCOL_RANGE_JPEG;
    }
    c->color_primaries = options.source && options.source->stated_primaries != 0
                             ? static_cast<AVColorPrimaries>(options.source->stated_primaries)
                             : AVCOL_PRI_BT709;
    c->color_trc = TransferOf(options);
    const StreamMetadata* meta = options.source && !options.source->is_sequence ? &options.source->stream : nullptr;
    if (meta != nullptr && meta->interlaced()) Interlace(*meta, ext);
    if (format_->oformat->flags & AVFMT_GLOBALHEADER) c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    AVDictionary* opts = nullptr;
    const Codec codec = choice_.codec;
    if (codec == Codec::kProres) {
      av_dict_set_int(&opts, "profile", choice_.prores_profile, 0);
      av_dict_set(&opts, "alpha_bits", choice_.alpha ? "16" : "0", 0);
      av_dict_set(&opts, "vendor", "apl0", 0);
    } else if (codec == Codec::kFfv1) {
      av_dict_set(&opts, "level", "3", 0);
      av_dict_set(&opts, "slicecrc", "1", 0);
      // Slices run on threads; a frame narrower than two pixels can only be one slice.
      c->slices = options.width >= 256 && options.height >= 256 ? 16 : options.width < 2 ? 1 : 0;
      c->gop_size = 1;
    } else if (FactsOf(codec).rate_factor) {
      if (options.keyframe_interval > 0) c->gop_size = options.keyframe_interval;
      av_dict_set_int(&opts, "crf", options.encoder.crf.value_or(codec == Codec::kH264 ? 16 : 18), 0);
      av_dict_set(&opts, "preset", options.encoder.preset.empty() ? "medium" : options.encoder.preset.c_str(), 0);
      if (codec == Codec::kH264 && threads.lookahead >= 0) av_dict_set_int(&opts, "rc-lookahead", threads.lookahead, 0);
      // x264 opens top field first and its headers keep the order it opened with, whatever the
      // frames say later: the field order is given to it from the start.
      if (codec == Codec::kH264 && interlaced_) av_dict_set(&opts, "x264-params", top_first_ ? "tff=1" : "bff=1", 0);
      if (codec == Codec::kH265) {
        // x265's lookahead tree (cutree) writes past its arrays for frames up to 48 pixels wide and
        // corrupts the heap; narrow frames are encoded without it (checked with valgrind to 64).
        // A frame smaller than 64 pixels either way is less than two of its coding-tree rows or
        // columns; there its frame threads have been seen to hand out damaged time stamps on a busy
        // machine, so such frames are encoded on one thread (it costs nothing at that size).
        const bool tiny = choice_.width < 64 || choice_.height < 64;
        std::string params =
            std::string(choice_.width < 64 ? "log-level=none:cutree=0" : "log-level=none") +
            (tiny ? std::string(":frame-threads=1:pools=none:lookahead-slices=0")
                  : ":frame-threads=" + std::to_string(threads.count) + ":pools=" + std::to_string(threads.pool));
        if (threads.lookahead >= 0) params += ":rc-lookahead=" + std::to_string(threads.lookahead);
        if (meta != nullptr) params += HdrParameters(*meta);
        av_dict_set(&opts, "x265-params", params.c_str(), 0);
        if (ext == "mov" || ext == "mp4") c->codec_tag = MKTAG('h', 'v', 'c', '1');
      }
    }
    int err = avcodec_open2(c, choice_.encoder, &opts);
    av_dict_free(&opts);
    if (err < 0) {
      throw FootageError(path + ": the " + choice_.encoder->name + " encoder refuses " +
                         SizeText(choice_.width, choice_.height) + " frames at " + options.rate.ToString() +
                         " fps with these settings (" + AvError(err) + ")");
    }
    if (avcodec_parameters_from_context(stream_->codecpar, c) < 0) throw std::bad_alloc();
    stream_->time_base = c->time_base;
    stream_->avg_frame_rate = c->framerate;
    stream_->sample_aspect_ratio = c->sample_aspect_ratio;
    if (meta != nullptr) CarrySideData(*meta, ext);
    err = avio_open(&format_->pb, file_.temp_path().c_str(), AVIO_FLAG_WRITE);
    if (err < 0) throw FootageError("cannot write " + path + ": " + AvError(err));
    WriteHeader(*format_, options.tags, path);
    packet_.reset(av_packet_alloc());
    if (!packet_) throw std::bad_alloc();
  }

  void Write(int64_t, const minihost::World& world) override {
    AVFrame* frame = FreeFrame();
    if (choice_.yuv) {
      FromWorld(world, SampleType::kFloat, staging_);
      ImageToYuv(staging_, choice_.layout, *frame);
    } else {
      FromWorld(world, deep_ ? SampleType::kU16 : SampleType::kU8, staging_);
      const Image& image = staging_;
      switch (choice_.pix_fmt) {
        case AV_PIX_FMT_RGBA:
        case AV_PIX_FMT_RGBA64LE:
          Pack(image, {0, 1, 2, 3}, 4, *frame);
          break;
        case AV_PIX_FMT_RGB24:
        case AV_PIX_FMT_RGB48LE:
          Pack(image, {0, 1, 2, 3}, 3, *frame);
          break;
        case AV_PIX_FMT_BGRA:
        case AV_PIX_FMT_BGR0:
          Pack(image, {2, 1, 0, 3}, 4, *frame);
          break;
        default:  // GBRA(P)16
          Planes(image, choice_.alpha, *frame);
      }
    }
    carry_->WriteUntil(static_cast<double>(next_pts_ + 1) / options_.rate.value());
    frame->pts = next_pts_++;
    Send(frame);
  }

  bool in_order() const override { return true; }

  void Commit() override {
    Send(nullptr);
    carry_->Finish();
    const int err = av_write_trailer(format_.get());
    if (err < 0) throw FootageError("cannot write " + file_.final_path() + ": " + AvError(err));
    avio_closep(&format_->pb);
    file_.Commit();
  }

  std::string Describe() const override { return file_.final_path() + " (" + choice_.label + kept_ + ")"; }

 private:
  // Interlaced footage is blended as whole frames and written interlaced again, in its field order,
  // where the codec or the container holds one: H.264 and ProRes code the fields (and say which
  // comes first), the others leave it to the container. FFmpeg's convention: "tt"/"bb" for H.264,
  // "tb"/"bt" for the rest.
  void Interlace(const StreamMetadata& meta, const std::string& ext) {
    AVCodecContext* c = codec_.get();
    top_first_ = meta.field_order == FieldOrder::kTopFirst;
    const bool coded = choice_.codec == Codec::kH264 || choice_.codec == Codec::kProres;
    if (coded) c->flags |= AV_CODEC_FLAG_INTERLACED_DCT | AV_CODEC_FLAG_INTERLACED_ME;
    if (choice_.codec == Codec::kH264) {
      c->field_order = top_first_ ? AV_FIELD_TT : AV_FIELD_BB;
    } else {
      c->field_order = top_first_ ? AV_FIELD_TB : AV_FIELD_BT;
    }
    interlaced_ = true;
    choice_.layout.fields = true;
    const std::string order = top_first_ ? "top field first" : "bottom field first";
    if (coded || ext != "nut") {
      kept_ += ", interlaced " + order;
    } else {
      notes_.push_back("the footage is interlaced (" + order + "): ." + ext + " with " + FactsOf(choice_.codec).name +
                       " has no place for the field order, so the output is marked progressive");
    }
  }

  // H.265's own HDR10 messages: the mastering display (its primaries in units of 0.00002, its
  // luminance in units of 0.0001 cd/m2) and the content light levels.
  static std::string HdrParameters(const StreamMetadata& meta) {
    std::string params;
    if (!meta.mastering_display.empty()) {
      AVMasteringDisplayMetadata m;
      std::memcpy(&m, meta.mastering_display.data(), sizeof m);
      if (m.has_primaries && m.has_luminance) {
        auto unit = [](AVRational v, double scale) { return std::to_string(std::llround(av_q2d(v) * scale)); };
        auto point = [&](const AVRational xy[2]) { return "(" + unit(xy[0], 50000) + "," + unit(xy[1], 50000) + ")"; };
        // x265 lists green, blue, red; FFmpeg holds red, green, blue.
        params += ":master-display=G" + point(m.display_primaries[1]) + "B" + point(m.display_primaries[2]) + "R" +
                  point(m.display_primaries[0]) + "WP" + point(m.white_point) + "L(" + unit(m.max_luminance, 10000) +
                  "," + unit(m.min_luminance, 10000) + ")";
      }
    }
    if (!meta.content_light.empty()) {
      AVContentLightMetadata l;
      std::memcpy(&l, meta.content_light.data(), sizeof l);
      params += ":max-cll=" + std::to_string(l.MaxCLL) + "," + std::to_string(l.MaxFALL);
    }
    return params;
  }

  // The display matrix and the HDR side data, as the stream's side data, for the containers that
  // write them; what the output cannot keep is named in a note.
  void CarrySideData(const StreamMetadata& meta, const std::string& ext) {
    auto add = [&](AVPacketSideDataType type, const void* data, size_t size) {
      uint8_t* to = av_stream_new_side_data(stream_, type, size);
      if (to == nullptr) throw std::bad_alloc();
      std::memcpy(to, data, size);
    };
    if (!meta.display_matrix.empty()) {
      const std::string turn = "display rotation " + DegreesText(meta.rotation) + "\u00b0";
      if (ext == "mov" || ext == "mp4") {
        add(AV_PKT_DATA_DISPLAYMATRIX, meta.display_matrix.data(), meta.display_matrix.size() * sizeof(int32_t));
        if (meta.rotation != 0) kept_ += ", " + turn;
      } else if (meta.rotation != 0) {
        notes_.push_back("the footage's " + turn + " is not kept: ." + ext +
                         " has no place for it, so the output plays as the frames are stored");
      }
    }
    if (meta.mastering_display.empty() && meta.content_light.empty()) return;
    if (!meta.mastering_display.empty())
      add(AV_PKT_DATA_MASTERING_DISPLAY_METADATA, meta.mastering_display.data(), meta.mastering_display.size());
    if (!meta.content_light.empty())
      add(AV_PKT_DATA_CONTENT_LIGHT_LEVEL, meta.content_light.data(), meta.content_light.size());
    if (choice_.codec == Codec::kH265 || ext != "nut") {
      kept_ += ", HDR10 metadata";
    } else {
      notes_.push_back(std::string("the footage's HDR10 metadata (mastering display, content light) is not kept: ") +
                       FactsOf(choice_.codec).name + " in ." + ext +
                       " has no place for it (.mov, .mp4 and .mkv keep it)");
    }
  }

  // RGBA pixels into one packed plane of `channels` a pixel, taken from the image's channels `order`.
  static void Pack(const Image& image, std::array<int, 4> order, int channels, AVFrame& frame) {
    const size_t sample = SampleBytes(image.type);
    for (int y = 0; y < image.height; ++y) {
      const uint8_t* in = image.RowBytes(y);
      uint8_t* out = frame.data[0] + static_cast<ptrdiff_t>(y) * frame.linesize[0];
      if (channels == 4 && order == std::array<int, 4>{0, 1, 2, 3}) {
        std::memcpy(out, in, image.row_bytes());
        continue;
      }
      for (int x = 0; x < image.width; ++x, in += 4 * sample, out += static_cast<size_t>(channels) * sample) {
        for (int c = 0; c < channels; ++c)
          std::memcpy(out + static_cast<size_t>(c) * sample,
                      in + static_cast<size_t>(order[static_cast<size_t>(c)]) * sample, sample);
      }
    }
  }

  // 16-bit RGBA pixels into planes green, blue, red (and alpha).
  static void Planes(const Image& image, bool alpha, AVFrame& frame) {
    for (int y = 0; y < image.height; ++y) {
      const uint16_t* in = image.Row<uint16_t>(y);
      auto row = [&](int plane) {
        return reinterpret_cast<uint16_t*>(frame.data[plane] + static_cast<ptrdiff_t>(y) * frame.linesize[plane]);
      };
      uint16_t* g = row(0);
      uint16_t* b = row(1);
      uint16_t* r = row(2);
      uint16_t* a = alpha ? row(3) : nullptr;
      for (int x = 0; x < image.width; ++x, in += 4) {
        r[x] = in[0];
        g[x] = in[1];
        b[x] = in[2];
        if (a != nullptr) a[x] = in[3];
      }
    }
  }

  // A frame the encoder holds no more (frame threads keep each until they have encoded it): reused
  // rather than allocated afresh for every frame.
  AVFrame* FreeFrame() {
    for (FramePtr& f : frames_) {
      if (av_frame_is_writable(f.get())) return f.get();
    }
    const AVCodecContext* c = codec_.get();
    FramePtr f(av_frame_alloc());
    if (!f) throw std::bad_alloc();
    f->format = c->pix_fmt;
    f->width = c->width;
    f->height = c->height;
    // The encoders that store colour tags in their frames (ProRes) take them from here.
    f->colorspace = c->colorspace;
    f->color_primaries = c->color_primaries;
    f->color_trc = c->color_trc;
    f->color_range = c->color_range;
    f->chroma_location = c->chroma_sample_location;
    f->interlaced_frame = interlaced_ ? 1 : 0;
    f->top_field_first = top_first_ ? 1 : 0;
    if (av_frame_get_buffer(f.get(), 0) < 0) throw std::bad_alloc();
    frames_.push_back(std::move(f));
    return frames_.back().get();
  }

  void Send(AVFrame* frame) {
    int err = avcodec_send_frame(codec_.get(), frame);
    if (err < 0) throw FootageError(file_.final_path() + ": the encoder failed (" + AvError(err) + ")");
    for (;;) {
      err = avcodec_receive_packet(codec_.get(), packet_.get());
      if (err == AVERROR(EAGAIN) || err == AVERROR_EOF) return;
      if (err < 0) throw FootageError(file_.final_path() + ": the encoder failed (" + AvError(err) + ")");
      // x265 now and then hands out a decode time far beyond the presentation time (seen on busy
      // machines); the packet is the next to decode, so it gets the next decode time.
      AVPacket* p = packet_.get();
      // Far before it counts as damaged too: no encoder holds back more frames than kMostReordered
      // (the codec's time base is one frame).
      constexpr int64_t kMostReordered = 64;
      if (p->pts != AV_NOPTS_VALUE &&
          (p->dts == AV_NOPTS_VALUE || p->dts > p->pts || p->pts - p->dts > kMostReordered)) {
        p->dts = last_dts_ == AV_NOPTS_VALUE ? p->pts - codec_->has_b_frames : std::min(p->pts, last_dts_ + 1);
      }
      last_dts_ = p->dts;
      av_packet_rescale_ts(p, codec_->time_base, stream_->time_base);
      packet_->stream_index = stream_->index;
      err = av_interleaved_write_frame(format_.get(), packet_.get());
      if (err < 0) throw FootageError("cannot write " + file_.final_path() + ": " + AvError(err));
    }
  }

  WriterOptions options_;
  PendingFile file_;   // declared before format_, so destroyed after it: FFmpeg closes the temporary file first
  bool deep_ = false;  // 16 bits a channel (RGB codecs), 10 bits (H.265) on the way to the encoder
  Choice choice_;
  OutputContext format_;
  std::unique_ptr<CarryOver> carry_;  // before format_ goes: it writes into it
  CodecContext codec_;
  AVStream* stream_ = nullptr;
  std::vector<FramePtr> frames_;  // the encoder's input frames
  Image staging_;                 // the frame handed in, in the type its conversion reads
  PacketPtr packet_;
  int64_t next_pts_ = 0;
  int64_t last_dts_ = AV_NOPTS_VALUE;  // of the last packet, in the codec's time base
  bool interlaced_ = false;            // frames coded as two fields
  bool top_first_ = true;
  std::string kept_;  // what the output keeps of the footage's stream, for Describe()
};

}  // namespace

const std::vector<std::pair<std::string, Codec>>& CodecWords() {
  static const std::vector<std::pair<std::string, Codec>> words = [] {
    std::vector<std::pair<std::string, Codec>> w;
    for (const CodecFacts& f : kCodecs) w.emplace_back(f.word, f.codec);
    return w;
  }();
  return words;
}

const std::vector<std::pair<std::string, ProresProfile>>& ProresWords() {
  static const std::vector<std::pair<std::string, ProresProfile>> words = [] {
    std::vector<std::pair<std::string, ProresProfile>> w;
    for (const ProresFacts& f : kProres) w.emplace_back(f.word, f.profile);
    return w;
  }();
  return words;
}

std::string WordOf(Codec codec) { return FactsOf(codec).word; }

std::string MovieCodecsText() {
  std::string text;
  for (const ContainerCodecs& c : Containers()) {
    text += std::string(text.empty() ? "" : ", ") + "." + c.ext + " ";
    for (size_t i = 0; i < c.codecs.size(); ++i) text += std::string(i > 0 ? "|" : "") + FactsOf(c.codecs[i]).word;
  }
  return text;
}
std::string WordOf(ProresProfile profile) { return FactsOf(profile).word; }

std::unique_ptr<FrameWriter> OpenMovieWriter(const std::string& path, const WriterOptions& options) {
  return std::make_unique<MovieWriter>(path, options);
}

}  // namespace footage
