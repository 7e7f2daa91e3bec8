// Movies through FFmpeg's libraries, frame-accurately: the packets are indexed once when the movie is
// opened (their presentation times and keyframes), and frame N is reached by seeking to the last
// keyframe at or before it and decoding forward, or by decoding forward from where the decoder is.
// Frame 0 is the first frame's presentation time, whatever the container's start; a movie whose
// frames do not keep one rate is conformed to one by its timestamps.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "footage/error.h"
#include "footage/ffmpeg_util.h"
#include "footage/movie_timing.h"
#include "footage/rational.h"
#include "footage/reader.h"
#include "footage/usable_cpus.h"

extern "C" {
#include <libavutil/avstring.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

#include "footage/yuv_to_rgba.h"

namespace footage {

namespace {

class MovieReader final : public FootageReader {
 public:
  MovieReader(const std::string& path, const ReadOptions& options) : path_(path), strict_(options.strict) {
    AVFormatContext* raw = nullptr;
    int err = avformat_open_input(&raw, path.c_str(), nullptr, nullptr);
    if (err < 0) {
      throw FootageError(path + ": cannot be read as a movie: corrupt, truncated or not a movie (" + AvError(err) +
                         ")");
    }
    decoders_.push_back(std::make_unique<Decoder>());
    Decoder& first = *decoders_.front();
    first.format.reset(raw);
    format_ = raw;
    err = avformat_find_stream_info(format_, nullptr);
    if (err < 0) throw FootageError(path + ": corrupt movie (" + AvError(err) + ")");
    const AVCodec* codec = nullptr;
    stream_index_ = av_find_best_stream(format_, AVMEDIA_TYPE_VIDEO, VideoStreamIndex(*format_, options.video_stream),
                                        -1, &codec, 0);
    if (stream_index_ < 0 || codec == nullptr) throw FootageError(path + ": no video stream FFmpeg can decode");
    stream_ = format_->streams[stream_index_];
    codec_type_ = AlphaDecoder(codec);
    const int flags = format_->iformat->flags;
    byte_seeks_ = !(flags & AVFMT_NO_BYTE_SEEK) && (flags & AVFMT_TS_DISCONT);

    Index();

    // Frames that decode on their own (an intra-only codec, or every frame a keyframe) are decoded
    // by several demuxers and decoders over the file at once, opened as concurrent calls need them;
    // any other stream by its one decoder, frame-threaded.
    const AVCodecDescriptor* descriptor = avcodec_descriptor_get(codec->id);
    const bool intra = (descriptor != nullptr && (descriptor->props & AV_CODEC_PROP_INTRA_ONLY) != 0) ||
                       static_cast<int64_t>(keys_.size()) == timing_->source_frames();
    const auto cores = static_cast<unsigned>(UsableCpus());  // the affinity's, within the CPU quota
    max_decoders_ = intra ? static_cast<int>(std::min(kMostDecoders, cores)) : 1;
    first.codec = OpenCodec(stream_->codecpar);
    first.frame.reset(av_frame_alloc());
    first.packet.reset(av_packet_alloc());
    if (!first.frame || !first.packet) throw std::bad_alloc();
    idle_.push_back(&first);

    // Decode the first frame now, so that a movie whose frames cannot be decoded is refused at once;
    // the frame is kept for the first request of frame 0.
    SkipUndecodableStart(first);
    Time();
    Describe();

    info_.path = path;
    info_.format = codec->name;  // FFmpeg's own decoder's name ("vp9"), also where another one decodes
    info_.width = first.codec->width;
    info_.height = first.codec->height;
    probe_.reset(av_frame_clone(first.frame.get()));
    if (!probe_) throw std::bad_alloc();
    info_.stream = ReadStreamMetadata(*format_, stream_index_, probe_.get());
    av_frame_unref(first.frame.get());
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(probe_->format));
    if (desc != nullptr) {
      info_.has_alpha = (desc->flags & AV_PIX_FMT_FLAG_ALPHA) != 0;
      info_.bits = desc->comp[0].depth;
      info_.is_float = (desc->flags & AV_PIX_FMT_FLAG_FLOAT) != 0;
    }
    info_.sample_type = info_.bits > 8 || info_.is_float ? SampleType::kU16 : SampleType::kU8;
    info_.decoder_bytes = DecoderBytes(*first.codec, *probe_);
  }

  std::optional<Image> Decode(int64_t index, const OnTheWay* claims) override {
    std::vector<std::pair<int64_t, FramePtr>> passing;  // claimed on the way, by frame index
    FramePtr target = DecodeFrames(index, claims, &passing);
    if (!target) return std::nullopt;
    // Pixel conversion runs after the decoder is given back, on the callers' threads.
    for (auto& [i, frame] : passing) claims->take(i, ToImage(*frame, i));
    return ToImage(*target, index);
  }

  std::shared_ptr<minihost::World> DecodeWorld(int64_t index, minihost::Depth depth,
                                               const OnTheWayWorlds* claims) override {
    OnTheWay frames;  // the claims alone: the frames become worlds here
    if (claims != nullptr) frames.claim = claims->claim;
    std::vector<std::pair<int64_t, FramePtr>> passing;
    FramePtr target = DecodeFrames(index, claims != nullptr ? &frames : nullptr, &passing);
    if (!target) return nullptr;
    for (auto& [i, frame] : passing) claims->take(i, MakeWorld(*frame, i, depth));
    return MakeWorld(*target, index, depth);
  }

  int64_t decoded_frames() const override { return decoded_.load(std::memory_order_relaxed); }

  int64_t damaged_frames() const override {
    std::lock_guard<std::mutex> lock(damaged_mutex_);
    return static_cast<int64_t>(damaged_.size());
  }

 private:
  // Frame `index` decoded, and the frames `claims` takes on the way into `passing`; null when
  // claim(index) says another caller delivers it. The decoder is given back before it returns.
  FramePtr DecodeFrames(int64_t index, const OnTheWay* claims, std::vector<std::pair<int64_t, FramePtr>>* passing) {
    if (index < 0 || index >= info_.frame_count) throw FootageError(path_ + ": no frame " + std::to_string(index));
    const int64_t source = timing_->SourceOf(index);
    FramePtr target;
    {
      Lease lease(*this, source);
      Decoder& decoder = lease.decoder;
      if (claims != nullptr && !claims->claim(index)) return nullptr;
      if (FramePtr probe = TakeProbe()) {
        if (source == 0) {
          target = std::move(probe);
        } else {
          Pass(0, *probe, claims, passing);
        }
      }
      if (!target) {
        DecodeTo(decoder, source, claims, passing);
        target.reset(av_frame_clone(decoder.frame.get()));
        if (!target) throw std::bad_alloc();
        av_frame_unref(decoder.frame.get());  // an idle decoder holds no frame
      }
      // A conformed movie shows the frame more than once: the other frames showing it, too.
      if (timing_->conformed()) Pass(source, *target, claims, passing);
    }
    return target;
  }

  static constexpr unsigned kMostDecoders = 8;

  // Pictures a decoder holds of its own, measured by peak memory (H.264 and 10-bit H.265 at 1080p
  // and 3840x2160, 1 to 15 threads): up to two a frame thread (the one it decodes and the one it
  // hands on), and the reference and delayed pictures of the stream; a slice-threaded decoder of
  // frames that decode on their own, its one picture and the one handed on.
  static constexpr size_t kPicturesPerFrameThread = 2;
  static constexpr size_t kReferencePictures = 6;
  static constexpr size_t kPicturesPerIntraDecoder = 2;

  // A bound on what the movie's decoders hold in pictures: the one frame-threaded decoder, or up to
  // max_decoders_ slice-threaded ones.
  size_t DecoderBytes(const AVCodecContext& codec, const AVFrame& picture) const {
    const int size =
        av_image_get_buffer_size(static_cast<AVPixelFormat>(picture.format), picture.width, picture.height, 64);
    if (size <= 0) return 0;
    const size_t pictures =
        max_decoders_ > 1
            ? kPicturesPerIntraDecoder * static_cast<size_t>(max_decoders_)
            : kPicturesPerFrameThread * static_cast<size_t>(std::max(1, codec.thread_count)) + kReferencePictures;
    return pictures * static_cast<size_t>(size);
  }

  // One demuxer and decoder over the file, and where it stands.
  struct Decoder {
    InputContext format;
    CodecContext codec;
    FramePtr frame;
    PacketPtr packet;
    int64_t next = -1;  // the index the decoder gives next; -1: unknown (seek first)
    int64_t floor = 0;  // the keyframe of the last seek: frames before it may lack references
    bool draining = false;
  };

  // A decoder held by one call: an idle one (that which gives `source` next, if any), or a new one
  // while there are fewer than max_decoders_, or the next one given back.
  struct Lease {
    Lease(MovieReader& r, int64_t source) : reader(r), decoder(r.Acquire(source)) {}
    ~Lease() { reader.Release(decoder); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    MovieReader& reader;
    Decoder& decoder;
  };

  Decoder& Acquire(int64_t source) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      if (!idle_.empty()) {
        auto it = std::find_if(idle_.begin(), idle_.end(), [&](Decoder* d) { return d->next == source; });
        if (it == idle_.end()) it = idle_.end() - 1;
        Decoder* d = *it;
        idle_.erase(it);
        return *d;
      }
      if (static_cast<int>(decoders_.size()) + opening_ < max_decoders_) break;
      given_back_.wait(lock);
    }
    ++opening_;
    lock.unlock();
    std::unique_ptr<Decoder> d;
    try {
      d = OpenDecoder();
    } catch (...) {
      lock.lock();
      --opening_;
      given_back_.notify_one();
      throw;
    }
    lock.lock();
    --opening_;
    decoders_.push_back(std::move(d));
    return *decoders_.back();
  }

  void Release(Decoder& d) {
    std::lock_guard<std::mutex> lock(mutex_);
    idle_.push_back(&d);
    given_back_.notify_one();
  }

  FramePtr TakeProbe() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::move(probe_);
  }

  // WebM and Matroska carry a VP8 or VP9 stream's alpha as a second picture beside each one (the
  // track's ALPHA_MODE 1, FFmpeg's "alpha_mode" tag), which FFmpeg's own decoders pass over and the
  // libvpx ones read. A stream with such alpha is decoded by them, or refused where this FFmpeg has
  // none: read as opaque it would lose what the file holds. Other codecs (FFV1, PNG, ProRes 4444)
  // keep alpha in their pictures, and FFmpeg's Matroska writer tags their tracks so too: there the
  // tag says nothing more, and their own decoders read the alpha.
  const AVCodec* AlphaDecoder(const AVCodec* own) const {
    const AVDictionaryEntry* mode = av_dict_get(stream_->metadata, "alpha_mode", nullptr, 0);
    if (mode == nullptr || mode->value == nullptr || std::atoi(mode->value) != 1) return own;
    const char* name = own->id == AV_CODEC_ID_VP9 ? "libvpx-vp9" : own->id == AV_CODEC_ID_VP8 ? "libvpx" : nullptr;
    if (name == nullptr) return own;
    const AVCodec* alpha = avcodec_find_decoder_by_name(name);
    if (alpha != nullptr) return alpha;
    throw FootageError(path_ + ": its " + own->name + " pictures carry their alpha beside them (ALPHA_MODE), which " +
                       "only FFmpeg's " + name + " decoder reads; this FFmpeg has none");
  }

  // A decoder for the stream's parameters: frame- and slice-threaded when it is the movie's only
  // one, slice-threaded over a share of the cores when several decode at once.
  CodecContext OpenCodec(const AVCodecParameters* parameters) const {
    const AVCodec* codec = codec_type_;
    CodecContext c(avcodec_alloc_context3(codec));
    if (!c || avcodec_parameters_to_context(c.get(), parameters) < 0) {
      throw FootageError(path_ + ": cannot set up the " + codec->name + " decoder");
    }
    const auto cores = static_cast<unsigned>(UsableCpus());  // the affinity's, within the CPU quota
    if (max_decoders_ > 1) {
      c->thread_count = static_cast<int>(std::max(1u, cores / 4));
      c->thread_type = FF_THREAD_SLICE;
    } else {
      c->thread_count = static_cast<int>(std::min(16u, cores));
      c->thread_type = FF_THREAD_SLICE | FF_THREAD_FRAME;
    }
    const int err = avcodec_open2(c.get(), codec, nullptr);
    if (err < 0) throw FootageError(path_ + ": cannot open the " + codec->name + " decoder (" + AvError(err) + ")");
    return c;
  }

  // Another demuxer and decoder over the same file.
  std::unique_ptr<Decoder> OpenDecoder() const {
    auto d = std::make_unique<Decoder>();
    AVFormatContext* raw = nullptr;
    int err = avformat_open_input(&raw, path_.c_str(), nullptr, nullptr);
    if (err < 0) throw FootageError(path_ + ": cannot be opened again (" + AvError(err) + ")");
    d->format.reset(raw);
    err = avformat_find_stream_info(raw, nullptr);
    if (err < 0) throw FootageError(path_ + ": corrupt movie (" + AvError(err) + ")");
    if (stream_index_ >= static_cast<int>(raw->nb_streams) ||
        raw->streams[stream_index_]->codecpar->codec_id != stream_->codecpar->codec_id) {
      throw FootageError(path_ + ": the movie changed since it was opened");
    }
    d->codec = OpenCodec(stream_->codecpar);
    d->frame.reset(av_frame_alloc());
    d->packet.reset(av_packet_alloc());
    if (!d->frame || !d->packet) throw std::bad_alloc();
    return d;
  }

  // Where the container lists the stream's frames (a sample table, cues, an index) and every one it
  // lists is a keyframe, the frames up to its last entry are taken from that list rather than read:
  // the list must hold every frame up to there (as many entries as the header's frame count, or one
  // a frame at the stream's rate), and its first entry is read to check its time. Index() then reads
  // on from the last entry (a seek there here). Otherwise nothing is taken, and Index() reads the
  // whole stream.
  void IndexedPrefix(std::vector<int64_t>* pts, std::vector<int64_t>* key_pts, AVPacket* packet) {
    // MPEG-TS and -PS list only the keyframes they have read, and are sought by time inexactly.
    if (byte_seeks_) return;
    // Matroska reads its cues on the first seek. No other demuxer is sought here before it has to be:
    // a seek back to the start by time is not exact everywhere (MPEG-TS lands by its decoding times,
    // past the first keyframe of a stream whose B-frames start it later).
    const int64_t start = stream_->start_time != AV_NOPTS_VALUE ? stream_->start_time : 0;
    bool seeked = false;
    auto rescan = [&] {  // back to the stream's start, where a seek left it elsewhere
      if (seeked) av_seek_frame(format_, stream_index_, start, AVSEEK_FLAG_BACKWARD);
    };
    if (avformat_index_get_entries_count(stream_) < 2) {
      if (std::strstr(format_->iformat->name, "matroska") == nullptr) return;
      seeked = true;
      av_seek_frame(format_, stream_index_, start, 0);
    }
    const int n = avformat_index_get_entries_count(stream_);
    const bool counted = stream_->nb_frames > 0 && n == stream_->nb_frames;
    const AVRational rate = stream_->avg_frame_rate.num > 0 ? stream_->avg_frame_rate : stream_->r_frame_rate;
    if (n < 2 || (!counted && (rate.num <= 0 || rate.den <= 0))) return rescan();
    const double frame = counted ? 0 : av_q2d(av_inv_q(rate)) / av_q2d(stream_->time_base);
    std::vector<int64_t> listed;
    listed.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
      const AVIndexEntry* e = avformat_index_get_entry(stream_, i);
      if (e == nullptr || !(e->flags & AVINDEX_KEYFRAME) || (e->flags & AVINDEX_DISCARD_FRAME) ||
          e->timestamp == AV_NOPTS_VALUE || (!listed.empty() && e->timestamp <= listed.back()) ||
          (!counted && !listed.empty() &&
           std::abs(static_cast<double>(e->timestamp - listed.back()) - frame) > frame / 4)) {
        return rescan();
      }
      listed.push_back(e->timestamp);
    }
    seeked = true;
    if (!FirstPacketAt(listed.front(), packet) ||
        av_seek_frame(format_, stream_index_, listed.back(), AVSEEK_FLAG_BACKWARD) < 0) {
      return rescan();
    }
    listed.pop_back();  // read again, with what follows it
    for (int64_t t : listed) seek_time_.emplace_hint(seek_time_.end(), t, t);
    *key_pts = listed;
    *pts = std::move(listed);
  }

  // Whether a seek to presentation time `t` lands on an undamaged packet of the stream at `t`.
  bool FirstPacketAt(int64_t t, AVPacket* packet) {
    if (av_seek_frame(format_, stream_index_, t, AVSEEK_FLAG_BACKWARD) < 0) return false;
    while (av_read_frame(format_, packet) >= 0) {
      if (packet->stream_index != stream_index_) {
        av_packet_unref(packet);
        continue;
      }
      const int64_t at = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
      const bool good = at == t && !(packet->flags & (AV_PKT_FLAG_CORRUPT | AV_PKT_FLAG_DISCARD)) && packet->size > 0;
      av_packet_unref(packet);
      return good;
    }
    return false;
  }

  // Reads every packet of the stream once: presentation times (in order, one per frame) and which of
  // them start a keyframe. Refuses a movie that ends before its header says or has damaged packets.
  void Index() {
    PacketPtr packet(av_packet_alloc());
    if (!packet) throw std::bad_alloc();
    std::vector<int64_t> pts, key_pts;
    IndexedPrefix(&pts, &key_pts, packet.get());
    int64_t last_pts = pts.empty() ? INT64_MIN : pts.back();  // the last frame's time and duration
    int64_t last_duration = 0;
    int64_t stored = static_cast<int64_t>(pts.size());  // the stream's packets, shown or not
    int64_t hidden_key = INT64_MIN;                     // the last keyframe an edit list hides
    std::optional<int64_t> hidden_key_seek;
    int err = 0;
    while ((err = av_read_frame(format_, packet.get())) >= 0) {
      if (packet->stream_index == stream_index_) {
        ++stored;
        if (packet->flags & AV_PKT_FLAG_CORRUPT) {
          throw FootageError(path_ + ": corrupt or truncated movie (a damaged packet after frame " +
                             std::to_string(pts.size()) + ")");
        }
        const int64_t t = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
        if (t == AV_NOPTS_VALUE) throw FootageError(path_ + ": a movie without frame times is not supported");
        if (packet->pts != AV_NOPTS_VALUE) decode_times_only_ = false;
        if (!(packet->flags & AV_PKT_FLAG_DISCARD)) {
          pts.push_back(t);
          if (packet->flags & AV_PKT_FLAG_KEY) {
            key_pts.push_back(t);
            // MPEG-TS and -PS seek by decoding time: a keyframe is reached by the earlier of its two. The
            // others by presentation time, where the decoding time (before it, with B-frames) lands on
            // the keyframe before: a whole group of pictures decoded for nothing.
            seek_time_[t] = packet->dts != AV_NOPTS_VALUE && byte_seeks_ ? std::min(t, packet->dts) : t;
            if (packet->pos >= 0) seek_pos_[t] = packet->pos;
          }
          if (t >= last_pts) {
            last_pts = t;
            last_duration = packet->duration;
          }
        } else if ((packet->flags & AV_PKT_FLAG_KEY) && t >= hidden_key) {
          hidden_key = t;
          hidden_key_seek = packet->dts != AV_NOPTS_VALUE ? std::min(t, packet->dts) : t;
        }
      }
      av_packet_unref(packet.get());
    }
    if (err != AVERROR_EOF) throw FootageError(path_ + ": corrupt or truncated movie (" + AvError(err) + ")");
    std::sort(pts.begin(), pts.end());
    pts.erase(std::unique(pts.begin(), pts.end()), pts.end());
    if (pts.empty()) throw FootageError(path_ + ": the movie has no video frames");
    // The frames the header lists are all read. A trimmed MP4 or MOV (an edit list) shows only the
    // frames within its edit: those before it are read and decoded but not shown (flagged to be
    // discarded), and those after it are left out of the demuxer's index, which then lists what
    // is read.
    int64_t listed = stream_->nb_frames;
    if (std::strstr(format_->iformat->name, "mov") != nullptr) {
      listed = std::min<int64_t>(listed, avformat_index_get_entries_count(stream_));
    }
    if (listed > 0 && stored < listed) {
      throw FootageError(path_ + ": truncated movie (its header lists " + std::to_string(listed) + " frames, " +
                         std::to_string(stored) + " are present)");
    }
    // Frame 0 of a trimmed movie that is not a keyframe itself is decoded from the last keyframe
    // the edit hides (an open GOP's leading frames refer to the frames before their keyframe too).
    if (hidden_key_seek && !seek_time_.count(pts.front())) seek_time_[pts.front()] = *hidden_key_seek;
    seek_pos_[pts.front()] = 0;  // frame 0 from the file's start (its first packet may not say where it is)
    last_duration_ = last_duration;
    Arrange(std::move(pts), key_pts);
  }

  // The frames' times (sorted, distinct) and those of their keyframes, as the movie shows them.
  void Arrange(std::vector<int64_t> pts, const std::vector<int64_t>& key_pts) {
    const AVRational tb = stream_->time_base;
    try {
      timing_.emplace(std::move(pts), Rational::Make(tb.num, tb.den),
                      std::vector<MovieTiming::StatedRate>{{stream_->avg_frame_rate.num, stream_->avg_frame_rate.den},
                                                           {stream_->r_frame_rate.num, stream_->r_frame_rate.den}},
                      last_duration_);
    } catch (const FootageError& e) {
      throw FootageError(path_ + ": " + e.what());
    }
    keys_.clear();
    for (int64_t t : key_pts) keys_.push_back(timing_->IndexOf(t));
    std::sort(keys_.begin(), keys_.end());
    keys_.erase(std::unique(keys_.begin(), keys_.end()), keys_.end());
    if (keys_.empty() || keys_.front() != 0) keys_.insert(keys_.begin(), 0);
    const int64_t first = timing_->pts().front();
    seek_time_.emplace(first, first);
  }

  // A stream whose first frames cannot be decoded from its start (a capture begun inside a group of
  // pictures: frames that refer to pictures before the file) starts at the first frame its decoder
  // gives from there, as FFmpeg's players show it; that frame is left decoded in `d`.
  //
  // Packets with decoding times only (AVI) give a decoder that reorders frames no presentation times:
  // it stamps each frame with the time of the packet it came out after, the reordering delay later.
  // The first frame then shows the delay, taken off every frame's time from then on.
  void SkipUndecodableStart(Decoder& d) {
    SeekToKey(d, 0);
    int64_t got = DecodeNext(d, 0);
    if (got > 0 && byte_seeks_) {  // landed late, or the frames do not decode: from the stream's first byte
      SeekToKey(d, 0, /*by_position=*/true);
      got = DecodeNext(d, 0);
    }
    if (got <= 0) return;
    const std::vector<int64_t>& pts = timing_->pts();
    if (decode_times_only_) {
      time_shift_ = FrameTime(*d.frame) - pts.front();
      d.next = 1;
      return;
    }
    const int64_t seek = seek_time_.at(pts.front());
    std::vector<int64_t> shown(pts.begin() + got, pts.end()), key_pts;
    for (int64_t k : keys_) {
      if (k >= got) key_pts.push_back(pts[static_cast<size_t>(k)]);
    }
    seek_time_[shown.front()] = seek;  // where the decoder gives it first
    if (seek_pos_.count(pts.front())) seek_pos_[shown.front()] = seek_pos_.at(pts.front());
    Arrange(std::move(shown), key_pts);
    info_.undecodable_frames = got;
    info_.first_pts = timing_->pts().front();
    d.next = 1;
    d.floor = 0;
  }

  // The movie's rate and its frames on it (MovieTiming), and a container that states its length only
  // as a duration (Matroska) checked against it: with the video as its one stream, frames missing
  // from the end show as an end before the one stated.
  void Time() {
    info_.source_frames = timing_->source_frames();
    info_.frame_count = timing_->frame_count();
    info_.rate = timing_->rate();
    info_.rate_known = timing_->rate_known();
    info_.conformed = timing_->conformed();
    if (!info_.rate_known || info_.conformed) return;
    if (stream_->nb_frames > 0 || format_->nb_streams != 1 || format_->duration <= 0) return;
    // Matroska's and FLV's durations run from time 0, others' from the start time: taken from the
    // earlier of the two, so that a stream whose first frame is presented late (B-frames) is not
    // taken for one that ends early.
    const int64_t start = format_->start_time == AV_NOPTS_VALUE ? 0 : std::min<int64_t>(0, format_->start_time);
    const int64_t stated_end = av_rescale_q(start + format_->duration, AVRational{1, AV_TIME_BASE}, stream_->time_base);
    if (std::optional<int64_t> stated = timing_->StatedFramesBeyond(stated_end)) {
      throw FootageError(path_ + ": truncated movie (it should last " + std::to_string(*stated) + " frames, " +
                         std::to_string(timing_->source_frames()) + " are present)");
    }
  }

  // What an output may carry over: pixel aspect, timecode, descriptive tags, audio streams; and the
  // transfer curve of the colour.
  void Describe() {
    const AVRational sar = av_guess_sample_aspect_ratio(format_, stream_, nullptr);
    if (sar.num > 0 && sar.den > 0) info_.pixel_aspect = Rational::Make(sar.num, sar.den);
    auto tag = [](AVDictionary* d, const char* key) -> std::string {
      const AVDictionaryEntry* e = av_dict_get(d, key, nullptr, 0);
      return e != nullptr && e->value != nullptr ? e->value : "";
    };
    info_.timecode = tag(stream_->metadata, "timecode");
    if (info_.timecode.empty()) info_.timecode = tag(format_->metadata, "timecode");
    for (unsigned i = 0; i < format_->nb_streams && info_.timecode.empty(); ++i) {
      info_.timecode = tag(format_->streams[i]->metadata, "timecode");  // a timecode track's
    }
    static const char* const kDescriptive[] = {
        "title",    "comment",   "description", "synopsis",  "artist", "album_artist", "album",    "author",
        "composer", "performer", "publisher",   "copyright", "date",   "year",         "genre",    "grouping",
        "keywords", "show",      "episode_id",  "network",   "track",  "disc",         "location", "lyrics"};
    for (const AVDictionaryEntry* e = nullptr; (e = av_dict_get(format_->metadata, "", e, AV_DICT_IGNORE_SUFFIX));) {
      for (const char* key : kDescriptive) {
        if (av_strcasecmp(e->key, key) == 0 && e->value != nullptr && e->value[0] != '\0') {
          info_.metadata.emplace_back(key, e->value);
        }
      }
    }
    for (unsigned i = 0; i < format_->nb_streams; ++i) {
      if (format_->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) ++info_.audio_streams;
    }
    const AVCodecParameters& par = *stream_->codecpar;
    if (par.color_primaries != AVCOL_PRI_UNSPECIFIED && par.color_primaries != AVCOL_PRI_RESERVED &&
        av_color_primaries_name(par.color_primaries) != nullptr)
      info_.stated_primaries = par.color_primaries;
    if (par.color_trc != AVCOL_TRC_UNSPECIFIED && par.color_trc != AVCOL_TRC_RESERVED &&
        av_color_transfer_name(par.color_trc) != nullptr)
      info_.stated_transfer = par.color_trc;
    info_.colour_space_known = true;
    switch (stream_->codecpar->color_trc) {
      case AVCOL_TRC_BT709:
      case AVCOL_TRC_SMPTE170M:
      case AVCOL_TRC_BT2020_10:
      case AVCOL_TRC_BT2020_12:
        info_.colour_space = "Rec709";
        break;
      case AVCOL_TRC_IEC61966_2_1:
        info_.colour_space = "sRGB";
        break;
      case AVCOL_TRC_LINEAR:
        info_.colour_space = "linear";
        break;
      case AVCOL_TRC_GAMMA22:
        info_.colour_space = "Gamma2.2";
        break;
      case AVCOL_TRC_GAMMA28:
        info_.colour_space = "Gamma2.8";
        break;
      default:  // untagged, or a curve the conversion does not know
        info_.colour_space = "sRGB";
        info_.colour_space_known = false;
        break;
    }
  }

  // A decoded source frame handed to those frames that show it and are still to be delivered.
  void Pass(int64_t source, const AVFrame& frame, const OnTheWay* claims,
            std::vector<std::pair<int64_t, FramePtr>>* passing) {
    if (claims == nullptr || passing == nullptr) return;
    const auto [first, last] = timing_->Showing(source);
    for (int64_t i = first; i <= last; ++i) {
      if (!claims->claim(i)) continue;
      FramePtr copy(av_frame_clone(&frame));
      if (!copy) throw std::bad_alloc();
      passing->emplace_back(i, std::move(copy));
    }
  }

  int64_t KeyAtOrBefore(int64_t index) const {
    auto it = std::upper_bound(keys_.begin(), keys_.end(), index);
    return it == keys_.begin() ? 0 : *(it - 1);
  }

  // To the keyframe of frame `key_index`, by its time, or with `by_position` by its place in the file
  // where the container is sought by bytes exactly (MPEG-TS and -PS: a seek by time lands by the
  // timestamps it reads on the way, not always at or before the frame).
  void SeekToKey(Decoder& d, int64_t key_index, bool by_position = false) {
    const int64_t t = timing_->pts()[static_cast<size_t>(key_index)];
    const auto pos = seek_pos_.find(t);
    const int err = by_position && byte_seeks_ && pos != seek_pos_.end()
                        ? av_seek_frame(d.format.get(), stream_index_, pos->second, AVSEEK_FLAG_BYTE)
                        : av_seek_frame(d.format.get(), stream_index_, seek_time_.at(t), AVSEEK_FLAG_BACKWARD);
    if (err < 0) throw FootageError(path_ + ": cannot seek to frame " + std::to_string(key_index));
    avcodec_flush_buffers(d.codec.get());
    d.draining = false;
    d.floor = key_index;
    d.next = -1;
  }

  // Decodes until frame `index` is in d.frame; frames on the way that `claims` takes are kept in
  // `passing`. With one decoder, decoding forward is preferred to a seek while the frame is near,
  // since the frames between are wanted soon by neighbouring output frames; with several, each
  // frame is sought (its own keyframe), the others being decoded by the other decoders.
  void DecodeTo(Decoder& d, int64_t index, const OnTheWay* claims, std::vector<std::pair<int64_t, FramePtr>>* passing) {
    const int64_t reach = max_decoders_ > 1 ? 0 : 32;
    const int64_t key = KeyAtOrBefore(index);
    if (d.next < 0 || index < d.next || (key > d.next && index - d.next > reach)) SeekToKey(d, key);
    int attempts = 0;
    for (;;) {
      const int64_t got = DecodeNext(d, index);
      if (got == index) return;
      if (got > index) {
        // The demuxer landed after the frame: start again from the keyframe's place in the file where
        // it has one, then from earlier keyframes, at last the first.
        ++attempts;
        int64_t earlier = attempts == 1 && byte_seeks_ ? d.floor : KeyAtOrBefore(std::max<int64_t>(0, d.floor - 1));
        if (attempts > 8) earlier = 0;
        if (attempts > 9) throw FootageError(path_ + ": frame " + std::to_string(index) + " cannot be reached");
        SeekToKey(d, earlier, /*by_position=*/true);
        continue;
      }
      if (got >= d.floor) Pass(got, *d.frame, claims, passing);
    }
  }

  static int64_t FrameTime(const AVFrame& frame) {
    return frame.best_effort_timestamp != AV_NOPTS_VALUE ? frame.best_effort_timestamp : frame.pts;
  }

  // The next frame out of the decoder (in d.frame), and its index.
  int64_t DecodeNext(Decoder& d, int64_t wanted) {
    AVFrame* frame = d.frame.get();
    AVPacket* packet = d.packet.get();
    AVCodecContext* codec = d.codec.get();
    for (;;) {
      int err = avcodec_receive_frame(codec, frame);
      if (err == 0) {
        decoded_.fetch_add(1, std::memory_order_relaxed);
        const int64_t t = FrameTime(*frame);
        const int64_t index =
            t != AV_NOPTS_VALUE ? timing_->IndexOf(t - time_shift_) : (d.next >= 0 ? d.next : d.floor);
        d.next = index + 1;
        // A frame the decoder had to conceal errors in is kept with its flag for ToImage.
        if (frame->decode_error_flags != 0 || (frame->flags & AV_FRAME_FLAG_CORRUPT) != 0) {
          std::lock_guard<std::mutex> lock(damaged_mutex_);
          damaged_.insert(index);
          frame->flags |= AV_FRAME_FLAG_CORRUPT;
        }
        return index;
      }
      if (err == AVERROR_EOF) {
        d.next = -1;
        throw FootageError(path_ + ": truncated movie (it ends before frame " + std::to_string(wanted) + ")");
      }
      if (err != AVERROR(EAGAIN)) {
        d.next = -1;
        throw FootageError(path_ + ": frame " + std::to_string(wanted) +
                           " cannot be decoded: the movie is corrupt or truncated (" + AvError(err) + ")");
      }
      if (d.draining) {
        d.next = -1;
        throw FootageError(path_ + ": truncated movie (it ends before frame " + std::to_string(wanted) + ")");
      }
      err = av_read_frame(d.format.get(), packet);
      if (err == AVERROR_EOF) {
        d.draining = true;
        avcodec_send_packet(codec, nullptr);
        continue;
      }
      if (err < 0) {
        d.next = -1;
        throw FootageError(path_ + ": corrupt or truncated movie (" + AvError(err) + ")");
      }
      if (packet->stream_index == stream_index_) {
        err = avcodec_send_packet(codec, packet);
        if (err < 0 && err != AVERROR(EAGAIN)) {
          av_packet_unref(packet);
          d.next = -1;
          throw FootageError(path_ + ": frame " + std::to_string(wanted) +
                             " cannot be decoded: the movie is corrupt or truncated (" + AvError(err) + ")");
        }
      }
      av_packet_unref(packet);
    }
  }

  // The frames' pixels as the images hold them: 8-bit for 8-bit sources, 16-bit for deeper ones.
  SampleType FrameType() const { return info_.sample_type != SampleType::kU8 ? SampleType::kU16 : SampleType::kU8; }

  // A decoded frame as straight RGBA rows of FrameType(), made a band of rows at a time: packed RGBA
  // of that type copied, planar Y'CbCr converted by YuvRows, other RGB sources reordered by the
  // converter, and any other converted to planar GBRA (the converter's fast path there) and
  // interleaved here. A band holds the bytes that converting the whole frame gives there. Asked for
  // alpha first (an 8-bit world's order), the rows are so where the same bytes come that way
  // (order() says).
  class FrameRows {
   public:
    FrameRows(MovieReader& reader, const AVFrame& frame, SampleType type, PixelOrder order = PixelOrder::kRgba)
        : reader_(reader), frame_(frame), type_(type), order_(order), yuv_(frame, type, order) {
      const auto src_format = static_cast<AVPixelFormat>(frame.format);
      const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(src_format);
      const bool deep = type == SampleType::kU16;
      // RGB sources are reordered exactly into packed RGBA; YUV ones take the planar path.
      const bool rgb = desc != nullptr && (desc->flags & AV_PIX_FMT_FLAG_RGB);
      const AVPixelFormat dst_format =
          rgb ? (deep ? AV_PIX_FMT_RGBA64 : AV_PIX_FMT_RGBA) : (deep ? AV_PIX_FMT_GBRAP16 : AV_PIX_FMT_GBRAP);
      if (yuv_.ok()) {
        kind_ = Kind::kYuv;
        return;
      }
      if (rgb && src_format == dst_format) {
        kind_ = Kind::kCopy;
        order_ = PixelOrder::kRgba;
        return;
      }
      kind_ = rgb ? Kind::kPacked : Kind::kPlanar;
      // The converter reorders 8-bit channels into either order alike; others are made RGBA.
      bool bytes = desc != nullptr && !deep;
      for (int c = 0; bytes && c < desc->nb_components; ++c) bytes = desc->comp[c].depth == 8;
      const bool alpha_first = order_ == PixelOrder::kArgb && (kind_ == Kind::kPlanar || bytes);
      if (!alpha_first) order_ = PixelOrder::kRgba;
      // The output frame first, then the converter: a converter is only taken when it can be used.
      dst_.reset(av_frame_alloc());
      if (!dst_) throw std::bad_alloc();
      dst_->format = kind_ == Kind::kPacked && alpha_first ? AV_PIX_FMT_ARGB : dst_format;
      dst_->width = frame.width;
      dst_->height = frame.height;
      // The rows are this call's; a buffer of the frame's tells the converter not to allocate its own.
      dst_->buf[0] = av_buffer_alloc(1);
      if (dst_->buf[0] == nullptr) throw std::bad_alloc();
      // An idle converter, or a new one; given back for the next conversion when this one is done
      // (and freed by its SwsPtr if it fails).
      sws_.reset(sws_getCachedContext(reader.TakeSws().release(), frame.width, frame.height, src_format, frame.width,
                                      frame.height, static_cast<AVPixelFormat>(dst_->format), kSwsExact, nullptr,
                                      nullptr, nullptr));
      if (!sws_) throw FootageError(reader.path_ + ": cannot convert its pixel format to RGBA");
      if (desc != nullptr && !rgb && desc->nb_components >= 3) {
        int space = frame.colorspace;
        if (space == AVCOL_SPC_UNSPECIFIED || space == AVCOL_SPC_RESERVED || space > AVCOL_SPC_BT2020_CL) {
          space = frame.height >= 720 ? SWS_CS_ITU709 : SWS_CS_ITU601;
        }
        const int full_range = frame.color_range == AVCOL_RANGE_JPEG ? 1 : 0;
        sws_setColorspaceDetails(sws_.get(), sws_getCoefficients(space), full_range,
                                 sws_getCoefficients(SWS_CS_DEFAULT), 1, 0, 1 << 16, 1 << 16);
      }
      // Bands start on whole chroma rows of the source and of the converter's output.
      alignment_ = std::max(static_cast<int>(sws_receive_slice_alignment(sws_.get())),
                            desc != nullptr ? 1 << desc->log2_chroma_h : 1);
    }
    ~FrameRows() {
      if (sws_ && !failed_) reader_.GiveSws(std::move(sws_));
    }
    FrameRows(const FrameRows&) = delete;
    FrameRows& operator=(const FrameRows&) = delete;

    // Bands start on a multiple of this, and are as long but for the last.
    int alignment() const { return alignment_; }
    // The rows' order: as asked, or RGBA.
    PixelOrder order() const { return order_; }
    // Convert writes rows wherever they lie; otherwise they and their stride are aligned to 16 bytes
    // (the converter writes them itself).
    bool writes_anywhere() const { return kind_ != Kind::kPacked; }

    // Rows first .. first + count - 1, row `first` at `out`, each `stride` bytes on.
    void Convert(int first, int count, uint8_t* out, ptrdiff_t stride) {
      const size_t row_bytes = static_cast<size_t>(frame_.width) * 4 * SampleBytes(type_);
      switch (kind_) {
        case Kind::kYuv:
          return yuv_.Convert(first, count, out, stride);
        case Kind::kCopy:
          for (int y = 0; y < count; ++y) {
            std::memcpy(out + static_cast<ptrdiff_t>(y) * stride,
                        frame_.data[0] + static_cast<ptrdiff_t>(first + y) * frame_.linesize[0], row_bytes);
          }
          return;
        case Kind::kPacked:
          dst_->data[0] = RowZero(out, stride, first);
          dst_->linesize[0] = static_cast<int>(stride);
          return Scale(first, count);
        case Kind::kPlanar: {
          // A band of the four planes, then interleaved into the rows.
          const ptrdiff_t plane_stride = FFALIGN(static_cast<ptrdiff_t>(row_bytes / 4), 64);
          const size_t plane_bytes = static_cast<size_t>(plane_stride) * static_cast<size_t>(count);
          if (planes_bytes_ < 4 * plane_bytes) {
            planes_.reset(static_cast<uint8_t*>(av_malloc(4 * plane_bytes)));
            if (!planes_) throw std::bad_alloc();
            planes_bytes_ = 4 * plane_bytes;
          }
          for (int p = 0; p < 4; ++p) {
            dst_->data[p] = RowZero(planes_.get() + p * plane_bytes, plane_stride, first);
            dst_->linesize[p] = static_cast<int>(plane_stride);
          }
          Scale(first, count);
          for (int y = 0; y < count; ++y) {
            // Green, blue, red, alpha.
            auto row = [&](int plane) { return planes_.get() + plane * plane_bytes + y * plane_stride; };
            uint8_t* o = out + static_cast<ptrdiff_t>(y) * stride;
            if (type_ == SampleType::kU16) {
              auto in = [&](int plane) { return reinterpret_cast<const uint16_t*>(row(plane)); };
              InterleaveRow(in(2), in(0), in(1), in(3), 0, order_, reinterpret_cast<uint16_t*>(o), frame_.width);
            } else {
              InterleaveRow(row(2), row(0), row(1), row(3), 0, order_, o, frame_.width);
            }
          }
          return;
        }
      }
    }

   private:
    enum class Kind { kYuv, kCopy, kPacked, kPlanar };

    // Where the converter is to find row 0 for row `first` to be at `band`: it writes row y at row
    // 0 plus y rows, and writes no row outside the band.
    static uint8_t* RowZero(uint8_t* band, ptrdiff_t stride, int first) {
      return reinterpret_cast<uint8_t*>(reinterpret_cast<uintptr_t>(band) -
                                        static_cast<uintptr_t>(static_cast<ptrdiff_t>(first) * stride));
    }

    // The converter's output rows first .. first + count - 1 from the whole frame, into dst_.
    void Scale(int first, int count) {
      int err = sws_frame_start(sws_.get(), dst_.get(), &frame_);
      if (err >= 0) err = sws_send_slice(sws_.get(), 0, static_cast<unsigned>(frame_.height));
      if (err >= 0) err = sws_receive_slice(sws_.get(), static_cast<unsigned>(first), static_cast<unsigned>(count));
      sws_frame_end(sws_.get());
      if (err >= 0) return;
      failed_ = true;
      if (err == AVERROR(ENOMEM)) throw std::bad_alloc();
      throw FootageError(reader_.path_ + ": cannot convert its pixel format to RGBA (" + AvError(err) + ")");
    }

    struct AvFree {
      void operator()(uint8_t* p) const { av_free(p); }
    };

    MovieReader& reader_;
    const AVFrame& frame_;
    SampleType type_;
    PixelOrder order_;
    YuvRows yuv_;
    Kind kind_ = Kind::kYuv;
    int alignment_ = 1;
    FramePtr dst_;  // the converter's output frame, pointed at each band's rows
    SwsPtr sws_;
    bool failed_ = false;
    std::unique_ptr<uint8_t, AvFree> planes_;  // a band of planar GBRA
    size_t planes_bytes_ = 0;
  };

  // About `band` rows, whole multiples of the conversion's alignment, no more than the frame's.
  static int AlignedBand(const FrameRows& rows, int height, int band) {
    const int align = rows.alignment();
    return std::min(height, std::max(align, band / align * align));
  }

  // A frame converted into a buffer of this call's `band` rows at a time (a multiple of the
  // conversion's alignment), each band handed to take(first, count, rows, stride).
  template <typename Take>
  static void Bands(FrameRows& rows, int height, size_t row_bytes, int band, Take&& take) {
    band = AlignedBand(rows, height, band);
    const ptrdiff_t stride = FFALIGN(static_cast<ptrdiff_t>(row_bytes), 64);
    std::unique_ptr<uint8_t, void (*)(void*)> buffer(
        static_cast<uint8_t*>(av_malloc(static_cast<size_t>(stride) * static_cast<size_t>(band))), av_free);
    if (!buffer) throw std::bad_alloc();
    for (int first = 0; first < height; first += band) {
      const int count = std::min(band, height - first);
      rows.Convert(first, count, buffer.get(), stride);
      take(first, count, buffer.get(), stride);
    }
  }

  // A decoded frame as straight RGBA of FrameType(), converted whole: into the image's rows, or
  // where the converter cannot write them (unaligned) into a buffer of the frame's size first.
  Image ToImage(const AVFrame& frame, int64_t index) {
    CheckFrame(frame, index);
    Image image(frame.width, frame.height, FrameType(), Image::Unset{});
    FrameRows rows(*this, frame, image.type);
    const bool aligned = reinterpret_cast<uintptr_t>(image.data.data()) % 16 == 0 && image.row_bytes() % 16 == 0;
    if (rows.writes_anywhere() || aligned) {
      rows.Convert(0, image.height, image.data.data(), static_cast<ptrdiff_t>(image.row_bytes()));
    } else {
      Bands(rows, image.height, image.row_bytes(), image.height,
            [&](int first, int count, const uint8_t* band, ptrdiff_t stride) {
              for (int y = 0; y < count; ++y) {
                std::memcpy(image.RowBytes(first + y), band + static_cast<ptrdiff_t>(y) * stride, image.row_bytes());
              }
            });
    }
    return image;
  }

  // A frame the movie cannot hand out: damaged under --strict, or of another size.
  void CheckFrame(const AVFrame& frame, int64_t index) const {
    if (strict_ && (frame.flags & AV_FRAME_FLAG_CORRUPT) != 0) {
      throw FootageError(path_ + ": frame " + std::to_string(index) +
                         " decoded with errors: the stream is damaged (without --strict it is shown as decoded)");
    }
    if (frame.width != info_.width || frame.height != info_.height) {
      throw FootageError(path_ + ": the frame size changes within the movie");
    }
  }

  // Rows of a band converted at once: about this many bytes of RGBA and no more than this many rows,
  // so that the band stays in the core's cache between its conversion and the world's rows made
  // from it.
  static constexpr size_t kBandBytes = 256 * 1024;
  static constexpr size_t kBandRows = 64;

  // A decoded frame as a world of `depth`, what ToWorld makes of ToImage's image, in one pass: a
  // frame already in the image's layout straight from the decoder's buffer, any other a band of
  // rows at a time through a buffer that stays in cache.
  std::shared_ptr<minihost::World> MakeWorld(const AVFrame& frame, int64_t index, minihost::Depth depth) {
    CheckFrame(frame, index);
    const SampleType type = FrameType();
    if (static_cast<AVPixelFormat>(frame.format) == (type == SampleType::kU16 ? AV_PIX_FMT_RGBA64 : AV_PIX_FMT_RGBA)) {
      return RowsToWorld(frame.data[0], frame.linesize[0], frame.width, frame.height, type, depth);
    }
    const bool eight = depth == minihost::Depth::k8 && type == SampleType::kU8;
    FrameRows rows(*this, frame, type, eight ? PixelOrder::kArgb : PixelOrder::kRgba);
    auto world =
        std::make_shared<minihost::World>(minihost::kUnfilled, depth, frame.width, frame.height, 0, FrameBlocks());
    const size_t row_bytes = static_cast<size_t>(frame.width) * 4 * SampleBytes(type);
    const int band = static_cast<int>(std::clamp<size_t>(kBandBytes / std::max<size_t>(1, row_bytes), 1, kBandRows));
    // Rows in the world's own layout are converted into its rows (where the converter can write them).
    const bool aligned = reinterpret_cast<uintptr_t>(world->RowBytes(0)) % 16 == 0 && world->rowbytes() % 16 == 0;
    if (rows.order() == PixelOrder::kArgb && (rows.writes_anywhere() || aligned)) {
      const int rows_at_once = AlignedBand(rows, frame.height, band);
      for (int first = 0; first < frame.height; first += rows_at_once) {
        rows.Convert(first, std::min(rows_at_once, frame.height - first), world->RowBytes(first), world->rowbytes());
      }
      return world;
    }
    Bands(rows, frame.height, row_bytes, band, [&](int first, int count, const uint8_t* rows_in, ptrdiff_t stride) {
      RowsIntoWorld(rows_in, stride, type, first, count, *world);
    });
    return world;
  }

  // Converters are not shared between threads at once: each conversion takes one of its own.
  SwsPtr TakeSws() {
    std::lock_guard<std::mutex> lock(sws_mutex_);
    if (idle_sws_.empty()) return nullptr;
    SwsPtr s = std::move(idle_sws_.back());
    idle_sws_.pop_back();
    return s;
  }
  void GiveSws(SwsPtr s) {
    std::lock_guard<std::mutex> lock(sws_mutex_);
    idle_sws_.push_back(std::move(s));
  }

  std::string path_;
  bool strict_ = false;
  AVFormatContext* format_ = nullptr;  // the first decoder's, which indexed the movie
  const AVCodec* codec_type_ = nullptr;
  AVStream* stream_ = nullptr;  // format_'s video stream (the same in every decoder's)
  int stream_index_ = -1;
  std::optional<MovieTiming> timing_;     // the stored frames' times, the rate, conforming
  int64_t last_duration_ = 0;             // the last frame's duration
  bool decode_times_only_ = true;         // no packet has a presentation time
  int64_t time_shift_ = 0;                // taken off decoded frames' times (see SkipUndecodableStart)
  std::vector<int64_t> keys_;             // frame indices that start on a keyframe
  std::map<int64_t, int64_t> seek_time_;  // a keyframe's presentation time: the time to seek to
  std::map<int64_t, int64_t> seek_pos_;   // and its packet's place in the file, where known
  bool byte_seeks_ = false;               // the container is sought by bytes exactly (MPEG-TS, -PS)
  int max_decoders_ = 1;
  std::mutex mutex_;  // the decoders (each used by one call at a time) and the probe
  std::condition_variable given_back_;
  std::vector<std::unique_ptr<Decoder>> decoders_;  // the first one opened with the movie
  std::vector<Decoder*> idle_;
  int opening_ = 0;  // decoders being opened
  FramePtr probe_;   // frame 0, decoded when the movie was opened, until it is asked for
  std::atomic<int64_t> decoded_{0};
  mutable std::mutex damaged_mutex_;
  std::set<int64_t> damaged_;  // source frames that decoded with errors
  std::mutex sws_mutex_;
  std::vector<SwsPtr> idle_sws_;
};

}  // namespace

std::unique_ptr<FootageReader> OpenMovie(const std::string& path, const ReadOptions& options) {
  return std::make_unique<MovieReader>(path, options);
}

}  // namespace footage
