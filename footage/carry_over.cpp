#include "footage/carry_over.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <tuple>
#include <utility>
#include <vector>

#include "footage/error.h"
#include "footage/ffmpeg_util.h"

extern "C" {
#include <libavutil/audio_fifo.h>
#include <libavutil/timecode.h>
#include <libswresample/swresample.h>
}

namespace footage {

namespace {

struct SwrDeleter {
  void operator()(SwrContext* s) const { swr_free(&s); }
};
struct FifoDeleter {
  void operator()(AVAudioFifo* f) const { av_audio_fifo_free(f); }
};

// Sample planes of av_samples_alloc_array_and_samples, freed on every way out.
class SamplePlanes {
 public:
  SamplePlanes(int channels, int samples, AVSampleFormat format) {
    if (av_samples_alloc_array_and_samples(&planes_, nullptr, channels, samples, format, 0) < 0) throw std::bad_alloc();
  }
  ~SamplePlanes() {
    if (planes_ != nullptr) av_freep(&planes_[0]);
    av_freep(&planes_);
  }
  SamplePlanes(const SamplePlanes&) = delete;
  SamplePlanes& operator=(const SamplePlanes&) = delete;
  uint8_t** get() const { return planes_; }

 private:
  uint8_t** planes_ = nullptr;
};

AVRational Av(Rational r) { return AVRational{static_cast<int>(r.num), static_cast<int>(r.den)}; }

// The timecode of output frame `offset` for footage whose frame 0 reads `start` at `source_rate`,
// rendered at `rate`; empty when `start` is not a timecode at that rate.
std::string MovedTimecode(const std::string& start, Rational source_rate, Rational rate, int64_t offset) {
  AVTimecode tc;
  if (av_timecode_init_from_string(&tc, Av(source_rate), start.c_str(), nullptr) < 0) return "";
  const int64_t first =
      source_rate == rate ? tc.start : std::llround(static_cast<double>(tc.start) * rate.value() / source_rate.value());
  AVTimecode out;
  int flags = tc.flags & AV_TIMECODE_FLAG_DROPFRAME;
  if (av_timecode_init(&out, Av(rate), flags, static_cast<int>(first), nullptr) < 0) {
    flags = 0;
    if (av_timecode_init(&out, Av(rate), flags, static_cast<int>(first), nullptr) < 0) return "";
  }
  char text[AV_TIMECODE_STR_SIZE];
  return av_timecode_make_string(&out, text, static_cast<int>(offset));
}

// Whether `format` takes `in` copied as it is: avformat_query_codec says yes to codecs that the
// muxer itself then refuses when it writes its header (Opus and FLAC in .mov, FLAC in .mp4), so a
// header with only that stream is written to nowhere first.
bool TakesCopied(const AVOutputFormat& format, const AVCodecParameters& in) {
  if (avformat_query_codec(&format, in.codec_id, FF_COMPLIANCE_NORMAL) != 1) return false;
  AVFormatContext* raw = nullptr;
  if (avformat_alloc_output_context2(&raw, &format, nullptr, nullptr) < 0 || raw == nullptr) throw std::bad_alloc();
  const OutputContext probe(raw);
  AVStream* stream = avformat_new_stream(raw, nullptr);
  if (stream == nullptr || avcodec_parameters_copy(stream->codecpar, &in) < 0) throw std::bad_alloc();
  stream->codecpar->codec_tag = 0;
  if (avio_open(&raw->pb, "/dev/null", AVIO_FLAG_WRITE) < 0) return true;  // cannot tell: as the codec list says
  return avformat_write_header(raw, nullptr) >= 0;
}

bool IsPcm(AVCodecID id) { return id >= AV_CODEC_ID_PCM_S16LE && id < AV_CODEC_ID_ADPCM_IMA_QT; }

// The codec audio is re-encoded to when the container does not take the footage's: AAC in .mp4,
// PCM elsewhere (24-bit for sources deeper than 16).
AVCodecID ReencodeTo(const AVOutputFormat& format, const AVCodecParameters& in) {
  if (std::strcmp(format.name, "mp4") == 0) return AV_CODEC_ID_AAC;
  if (std::strcmp(format.name, "matroska") == 0) return AV_CODEC_ID_FLAC;
  const int bits =
      std::max(in.bits_per_raw_sample, av_get_bytes_per_sample(static_cast<AVSampleFormat>(in.format)) * 8);
  return bits > 16 ? AV_CODEC_ID_PCM_S24LE : AV_CODEC_ID_PCM_S16LE;
}

}  // namespace

struct CarryOver::Input {
  InputContext format;
  PacketPtr packet;
  double video_start = 0;  // seconds: the footage's frame 0
  bool eof = false;
};

struct CarryOver::Track {
  AVStream* in = nullptr;
  AVStream* out = nullptr;
  bool copy = false;  // packets as they are; else decoded and encoded again
  CodecContext decoder, encoder;
  std::unique_ptr<SwrContext, SwrDeleter> convert;
  std::unique_ptr<AVAudioFifo, FifoDeleter> fifo;
  FramePtr frame;
  PacketPtr packet;                 // the encoder's, reused
  int64_t next_sample = -1;         // the output sample the fifo's first one is; -1 before the first
  int64_t decoded_end = INT64_MIN;  // the source sample after the last decoded frame's
  int64_t slack = 0;                // samples in one tick of the footage's time stamps, and one more
  int64_t end_sample = 0;           // the range's end, in output samples
  int64_t zero = 0;                 // the source sample that is the output's first (sample 0 at time 0)
  // Until the first decoded frames are placed: they follow each other without a gap, and each one's
  // time stamp, rounded to its time base, bounds where the first can start; held until those bounds
  // meet (or the frames reach well into the range), so that a chunk starts on the sample a whole
  // render puts there, not where a rounded stamp says.
  bool anchored = false;
  std::vector<FramePtr> held;
  int64_t held_samples = 0;
  int64_t earliest = 0, latest = 0;  // where the first held frame can start, source samples
};

struct CarryOver::Subtitle {
  AVStream* in = nullptr;
  AVStream* out = nullptr;
  bool copy = false;              // packets as they are; else text decoded and encoded again
  CodecContext decoder, encoder;  // when not copied
  std::vector<uint8_t> buffer;    // the encoder's output
};

namespace {

// The text formats a subtitle of text may be turned into, most widely read first.
constexpr AVCodecID kTextSubtitles[] = {AV_CODEC_ID_MOV_TEXT, AV_CODEC_ID_SUBRIP, AV_CODEC_ID_ASS, AV_CODEC_ID_WEBVTT};

// Parameters naming a subtitle codec alone, to ask a container whether it takes it.
bool TakesSubtitle(const AVOutputFormat& format, AVCodecID id) {
  const std::unique_ptr<AVCodecParameters, void (*)(AVCodecParameters*)> par(
      avcodec_parameters_alloc(), [](AVCodecParameters* p) { avcodec_parameters_free(&p); });
  if (!par) throw std::bad_alloc();
  par->codec_type = AVMEDIA_TYPE_SUBTITLE;
  par->codec_id = id;
  return TakesCopied(format, *par);
}

// A copy of a codec's ASS header (the styles text subtitles are decoded with), for its encoder.
void CopySubtitleHeader(const AVCodecContext& from, AVCodecContext& to) {
  if (from.subtitle_header == nullptr || from.subtitle_header_size <= 0) return;
  to.subtitle_header = static_cast<uint8_t*>(av_mallocz(static_cast<size_t>(from.subtitle_header_size) + 1));
  if (to.subtitle_header == nullptr) throw std::bad_alloc();
  std::memcpy(to.subtitle_header, from.subtitle_header, static_cast<size_t>(from.subtitle_header_size));
  to.subtitle_header_size = from.subtitle_header_size;
}

struct SubtitleScope {
  AVSubtitle sub{};
  ~SubtitleScope() { avsubtitle_free(&sub); }
};

}  // namespace

CarryOver::CarryOver(const WriterOptions& options, AVFormatContext& output) : output_(output) {
  if (!options.source) return;
  const FootageInfo& source = *options.source;
  pixel_aspect_ = source.pixel_aspect;
  for (const auto& [key, value] : source.metadata) av_dict_set(&output.metadata, key.c_str(), value.c_str(), 0);
  if (!source.timecode.empty()) {
    const std::string moved = MovedTimecode(source.timecode, source.rate, options.rate, options.source_offset);
    if (!moved.empty()) av_dict_set(&output.metadata, "timecode", moved.c_str(), 0);
  }
  if (source.is_sequence) return;

  std::string others;
  for (const StreamMetadata::Stream& s : source.stream.others) {
    if (s.kind == "video") continue;  // the footage's line names them, and --stream
    others += (others.empty() ? "" : ", ") + s.kind + " stream " + std::to_string(s.index) + " (" + s.codec + ")";
  }
  if (!others.empty()) notes_.push_back("not carried over: the footage's " + others);

  const int64_t frames = options.last_number - options.first_number + 1;
  start_ = static_cast<double>(options.source_offset) / options.rate.value();
  duration_ = static_cast<double>(frames) / options.rate.value();
  AddChapters(source);
  const bool audio = source.audio_streams > 0 && options.audio;
  if (!audio && source.stream.subtitles.empty()) return;
  const char* what = !audio                            ? "the subtitles"
                     : source.stream.subtitles.empty() ? "the audio"
                                                       : "the audio and subtitles";
  AVFormatContext* raw = nullptr;
  if (avformat_open_input(&raw, source.path.c_str(), nullptr, nullptr) < 0) {
    notes_.push_back(source.path + " cannot be opened again; " + what + " are left out");
    return;
  }
  input_ = std::make_unique<Input>();
  input_->format.reset(raw);
  if (avformat_find_stream_info(raw, nullptr) < 0) {
    input_.reset();
    notes_.push_back(source.path + " cannot be read again; " + what + " are left out");
    return;
  }
  input_->packet.reset(av_packet_alloc());
  if (!input_->packet) throw std::bad_alloc();
  // The footage's frame 0 is its first frame's time (after the frames the reader left out, if any).
  const int video = source.stream.video_index >= 0 && source.stream.video_index < static_cast<int>(raw->nb_streams)
                        ? source.stream.video_index
                        : av_find_best_stream(raw, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  const int64_t video_first = video >= 0 ? source.first_pts.value_or(raw->streams[video]->start_time) : AV_NOPTS_VALUE;
  if (video_first != AV_NOPTS_VALUE) {
    const AVStream* v = raw->streams[video];
    input_->video_start = static_cast<double>(video_first) * av_q2d(v->time_base);
  }

  // Audio.
  std::string carried;
  for (unsigned i = 0; audio && i < raw->nb_streams; ++i) {
    AVStream* in = raw->streams[i];
    if (in->codecpar->codec_type != AVMEDIA_TYPE_AUDIO) continue;
    auto track = std::make_unique<Track>();
    track->in = in;
    const AVCodecID id = in->codecpar->codec_id;
    const bool takes = TakesCopied(*output.oformat, *in->codecpar);
    track->copy = takes && !IsPcm(id);  // uncompressed audio is cut to the sample on the way
    auto add_stream = [&]() {
      track->out = avformat_new_stream(&output, nullptr);
      if (track->out == nullptr) throw std::bad_alloc();
      for (const char* key : {"language", "title"}) {
        if (const AVDictionaryEntry* e = av_dict_get(in->metadata, key, nullptr, 0))
          av_dict_set(&track->out->metadata, key, e->value, 0);
      }
    };
    const std::string name = avcodec_get_name(id);
    if (track->copy) {
      add_stream();
      if (avcodec_parameters_copy(track->out->codecpar, in->codecpar) < 0) throw std::bad_alloc();
      track->out->codecpar->codec_tag = 0;
      track->out->time_base = in->time_base;
      carried += (carried.empty() ? "" : ", ") + name + " copied";
    } else {
      const AVCodec* decoder = avcodec_find_decoder(id);
      const AVCodec* encoder = avcodec_find_encoder(takes ? id : ReencodeTo(*output.oformat, *in->codecpar));
      if (decoder == nullptr || encoder == nullptr) {
        notes_.push_back("audio: no way to carry " + name + " over; left out");
        in->discard = AVDISCARD_ALL;
        continue;
      }
      track->decoder.reset(avcodec_alloc_context3(decoder));
      track->encoder.reset(avcodec_alloc_context3(encoder));
      track->frame.reset(av_frame_alloc());
      track->packet.reset(av_packet_alloc());
      if (!track->decoder || !track->encoder || !track->frame || !track->packet) throw std::bad_alloc();
      AVCodecContext* d = track->decoder.get();
      if (avcodec_parameters_to_context(d, in->codecpar) < 0) throw std::bad_alloc();
      d->pkt_timebase = in->time_base;
      if (avcodec_open2(d, decoder, nullptr) < 0) {
        notes_.push_back("audio: cannot decode " + name + "; left out");
        in->discard = AVDISCARD_ALL;
        continue;
      }
      if (d->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC) {  // the channels' usual meaning
        const int channels = d->ch_layout.nb_channels;
        av_channel_layout_uninit(&d->ch_layout);
        av_channel_layout_default(&d->ch_layout, channels);
      }
      AVCodecContext* e = track->encoder.get();
      e->sample_rate = d->sample_rate;
      if (av_channel_layout_copy(&e->ch_layout, &d->ch_layout) < 0) throw std::bad_alloc();
      e->sample_fmt = encoder->sample_fmts != nullptr ? encoder->sample_fmts[0] : d->sample_fmt;
      for (const AVSampleFormat* f = encoder->sample_fmts; f != nullptr && *f != AV_SAMPLE_FMT_NONE; ++f) {
        if (*f == d->sample_fmt) e->sample_fmt = *f;
      }
      e->time_base = AVRational{1, d->sample_rate};
      e->flags |= AV_CODEC_FLAG_BITEXACT;
      if (encoder->id == AV_CODEC_ID_AAC) e->bit_rate = 96000 * std::max(1, d->ch_layout.nb_channels);
      if (output.oformat->flags & AVFMT_GLOBALHEADER) e->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
      if (avcodec_open2(e, encoder, nullptr) < 0) {
        notes_.push_back("audio: cannot encode " + std::string(encoder->name) + "; " + name + " left out");
        in->discard = AVDISCARD_ALL;
        continue;
      }
      add_stream();
      if (avcodec_parameters_from_context(track->out->codecpar, e) < 0) throw std::bad_alloc();
      track->out->time_base = e->time_base;
      SwrContext* swr = nullptr;
      if (swr_alloc_set_opts2(&swr, &e->ch_layout, e->sample_fmt, e->sample_rate, &d->ch_layout, d->sample_fmt,
                              d->sample_rate, 0, nullptr) < 0 ||
          swr_init(swr) < 0) {
        swr_free(&swr);
        throw FootageError(source.path + ": cannot convert its " + name + " audio");
      }
      track->convert.reset(swr);
      track->fifo.reset(av_audio_fifo_alloc(e->sample_fmt, e->ch_layout.nb_channels, 4096));
      if (!track->fifo) throw std::bad_alloc();
      // Output frame k's audio starts at source sample round(k / rate * sample rate) after the
      // footage's frame 0, so that chunks hold exactly the samples a whole render puts there.
      const auto samples_at = [&](int64_t frame) {
        return av_rescale_rnd(frame, static_cast<int64_t>(d->sample_rate) * options.rate.den, options.rate.num,
                              AV_ROUND_NEAR_INF);
      };
      track->end_sample = samples_at(options.source_offset + frames) - samples_at(options.source_offset);
      track->zero = samples_at(options.source_offset);
      if (video_first != AV_NOPTS_VALUE) {
        track->zero += av_rescale_q_rnd(video_first, raw->streams[video]->time_base, AVRational{1, d->sample_rate},
                                        AV_ROUND_NEAR_INF);
      }
      track->slack = static_cast<int64_t>(std::ceil(av_q2d(in->time_base) * d->sample_rate)) + 1;
      carried += (carried.empty() ? "" : ", ") + name + (takes ? " copied" : std::string(" as ") + encoder->name);
    }
    tracks_.push_back(std::move(track));
  }
  for (unsigned i = 0; i < raw->nb_streams; ++i) {
    if (!audio || raw->streams[i]->codecpar->codec_type != AVMEDIA_TYPE_AUDIO) raw->streams[i]->discard = AVDISCARD_ALL;
  }
  const bool cut =
      start_ > 1e-6 || start_ + duration_ + 1e-6 < static_cast<double>(source.frame_count) / source.rate.value();
  if (!tracks_.empty()) notes_.push_back("audio: " + carried + (cut ? ", cut to the rendered frames" : ""));
  AddSubtitles(source);
  if (tracks_.empty() && subtitles_.empty()) {
    input_.reset();
  } else {
    // A second before the range, to spare reading what comes before it. The packets are cut by
    // their times, so where the seek fails (the read stays at the start) the audio is still right.
    if (start_ > 1.0) {
      const auto target = static_cast<int64_t>((input_->video_start + start_ - 1.0) * AV_TIME_BASE);
      if (avformat_seek_file(raw, -1, INT64_MIN, target, target, 0) < 0)
        notes_.push_back("cannot seek in " + source.path + "; " + what + " are read from the start");
    }
  }
}

// The chapters that overlap the rendered range, moved to its start and cut to it, each in its own
// time base.
void CarryOver::AddChapters(const FootageInfo& source) {
  int kept = 0;
  for (const StreamMetadata::Chapter& c : source.stream.chapters) {
    const AVRational tb{c.time_base_num, c.time_base_den};
    double from = static_cast<double>(c.start) * av_q2d(tb) - source.stream.first_time;
    double to = static_cast<double>(c.end) * av_q2d(tb) - source.stream.first_time;
    if (!Cut(from, to)) continue;
    AVChapter** grown =
        static_cast<AVChapter**>(av_realloc_array(output_.chapters, output_.nb_chapters + 1, sizeof(AVChapter*)));
    if (grown == nullptr) throw std::bad_alloc();
    output_.chapters = grown;
    auto* chapter = static_cast<AVChapter*>(av_mallocz(sizeof(AVChapter)));
    if (chapter == nullptr) throw std::bad_alloc();
    output_.chapters[output_.nb_chapters++] = chapter;
    chapter->id = kept;
    chapter->time_base = tb;
    chapter->start = std::llround(from / av_q2d(tb));
    chapter->end = std::llround(to / av_q2d(tb));
    if (!c.title.empty() && av_dict_set(&chapter->metadata, "title", c.title.c_str(), 0) < 0) throw std::bad_alloc();
    ++kept;
  }
  if (source.stream.chapters.empty()) return;
  const int total = static_cast<int>(source.stream.chapters.size());
  notes_.push_back("chapters: " + std::to_string(kept) + " of " + std::to_string(total) + " kept" +
                   (kept < total ? " (the others lie outside the rendered frames)" : ""));
}

bool CarryOver::Cut(double& from, double& to) const {
  from -= start_;
  to -= start_;
  if (to <= from) {  // no length (a subtitle whose file gives no duration): kept where it starts
    if (from < -1e-6 || from >= duration_ - 1e-6) return false;
    from = to = std::max(from, 0.0);
    return true;
  }
  if (to <= 1e-6 || from >= duration_ - 1e-6) return false;
  from = std::max(from, 0.0);
  to = std::min(to, duration_);
  return to > from;
}

// The subtitle streams: copied where the container takes their codec; text subtitles otherwise
// turned into the first text format it takes; the rest named in a note.
void CarryOver::AddSubtitles(const FootageInfo& source) {
  AVFormatContext* raw = input_->format.get();
  std::string carried, left;
  if (std::strcmp(output_.oformat->name, "nut") == 0) {  // each would show until the next one
    for (const StreamMetadata::Stream& s : source.stream.subtitles) left += (left.empty() ? "" : ", ") + s.codec;
    notes_.push_back("subtitles left out: " + left + " (.nut keeps no subtitle's duration)");
    return;
  }
  for (const StreamMetadata::Stream& s : source.stream.subtitles) {
    if (s.index < 0 || s.index >= static_cast<int>(raw->nb_streams)) continue;
    AVStream* in = raw->streams[s.index];
    if (in->codecpar->codec_type != AVMEDIA_TYPE_SUBTITLE) continue;
    auto track = std::make_unique<Subtitle>();
    track->in = in;
    track->copy = TakesCopied(*output_.oformat, *in->codecpar);
    const AVCodec* encoder = nullptr;
    const AVCodec* decoder = nullptr;
    if (!track->copy && s.text) {
      decoder = avcodec_find_decoder(in->codecpar->codec_id);
      for (const AVCodecID id : kTextSubtitles) {
        if (encoder == nullptr && decoder != nullptr && TakesSubtitle(*output_.oformat, id))
          encoder = avcodec_find_encoder(id);
      }
    }
    if (!track->copy) {
      if (encoder == nullptr) {
        left += (left.empty() ? "" : ", ") + s.codec;
        continue;
      }
      track->decoder.reset(avcodec_alloc_context3(decoder));
      track->encoder.reset(avcodec_alloc_context3(encoder));
      if (!track->decoder || !track->encoder) throw std::bad_alloc();
      AVCodecContext* d = track->decoder.get();
      if (avcodec_parameters_to_context(d, in->codecpar) < 0) throw std::bad_alloc();
      d->pkt_timebase = in->time_base;
      AVCodecContext* e = track->encoder.get();
      e->time_base = AVRational{1, 1000};
      e->flags |= AV_CODEC_FLAG_BITEXACT;
      if (avcodec_open2(d, decoder, nullptr) < 0) {
        left += (left.empty() ? "" : ", ") + s.codec;
        continue;
      }
      CopySubtitleHeader(*d, *e);
      if (avcodec_open2(e, encoder, nullptr) < 0) {
        left += (left.empty() ? "" : ", ") + s.codec;
        continue;
      }
      track->buffer.resize(1 << 16);
    }
    track->out = avformat_new_stream(&output_, nullptr);
    if (track->out == nullptr) throw std::bad_alloc();
    for (const char* key : {"language", "title"}) {
      if (const AVDictionaryEntry* e = av_dict_get(in->metadata, key, nullptr, 0))
        av_dict_set(&track->out->metadata, key, e->value, 0);
    }
    track->out->disposition = in->disposition;
    if (track->copy) {
      if (avcodec_parameters_copy(track->out->codecpar, in->codecpar) < 0) throw std::bad_alloc();
      track->out->codecpar->codec_tag = 0;
      track->out->time_base = in->time_base;
      carried += (carried.empty() ? "" : ", ") + s.codec + " copied";
    } else {
      if (avcodec_parameters_from_context(track->out->codecpar, track->encoder.get()) < 0) throw std::bad_alloc();
      track->out->time_base = track->encoder->time_base;
      carried += (carried.empty() ? "" : ", ") + s.codec + " as " + avcodec_get_name(track->encoder->codec_id);
    }
    in->discard = AVDISCARD_DEFAULT;
    subtitles_.push_back(std::move(track));
  }
  if (!carried.empty()) notes_.push_back("subtitles: " + carried);
  if (!left.empty()) {
    const char* ext = output_.oformat->extensions != nullptr ? output_.oformat->extensions : output_.oformat->name;
    notes_.push_back("subtitles left out: " + left + " (." + ext + " takes no subtitle of " +
                     (left.find(',') == std::string::npos ? "that kind" : "those kinds") + ")");
  }
}

CarryOver::~CarryOver() = default;

void CarryOver::WriteUntil(double seconds) { Read(seconds); }

void CarryOver::Finish() {
  if (finished_ || !input_) return;
  Read(duration_ + 1.0);
  for (auto& track : tracks_) {
    if (track->copy) continue;
    const int err = avcodec_send_packet(track->decoder.get(), nullptr);
    if (err < 0 && err != AVERROR_EOF) throw FootageError("the audio decoder failed (" + AvError(err) + ")");
    AVPacket empty{};
    empty.size = 0;
    Take(*track, empty);
    Anchor(*track);
    Encode(*track, true);
  }
  finished_ = true;
}

// One subtitle of the footage: kept when it is shown within the rendered range, moved to its start
// and cut to it.
void CarryOver::TakeSubtitle(Subtitle& track, AVPacket& packet) {
  if (packet.pts == AV_NOPTS_VALUE) return;
  const double tb = av_q2d(track.in->time_base);
  if (track.copy) {
    double from = static_cast<double>(packet.pts) * tb - input_->video_start;
    double to = from + static_cast<double>(std::max<int64_t>(packet.duration, 0)) * tb;
    if (!Cut(from, to)) return;
    const PacketPtr out(av_packet_clone(&packet));
    if (!out) throw std::bad_alloc();
    out->pts = out->dts = std::llround(from / tb);
    out->duration = std::llround(to / tb) - out->pts;
    out->pos = -1;
    out->stream_index = track.out->index;
    av_packet_rescale_ts(out.get(), track.in->time_base, track.out->time_base);
    const int err = av_interleaved_write_frame(&output_, out.get());
    if (err < 0) throw FootageError("cannot write the subtitles: " + AvError(err));
    return;
  }
  SubtitleScope decoded;
  AVSubtitle& sub = decoded.sub;
  int got = 0;
  if (avcodec_decode_subtitle2(track.decoder.get(), &sub, &got, &packet) < 0 || !got) return;  // damaged: skipped
  // The decoder states the time in microseconds, and when it shows from and until in milliseconds
  // after it (the packet's duration where the format says no end).
  const double at =
      sub.pts != AV_NOPTS_VALUE ? static_cast<double>(sub.pts) / AV_TIME_BASE : static_cast<double>(packet.pts) * tb;
  double from = at + sub.start_display_time / 1000.0 - input_->video_start;
  double to = sub.end_display_time > sub.start_display_time
                  ? at + sub.end_display_time / 1000.0 - input_->video_start
                  : from + static_cast<double>(std::max<int64_t>(packet.duration, 0)) * tb;
  if (!Cut(from, to)) return;
  sub.pts = std::llround(from * AV_TIME_BASE);
  sub.start_display_time = 0;
  sub.end_display_time = static_cast<uint32_t>(std::llround((to - from) * 1000));
  const int size =
      avcodec_encode_subtitle(track.encoder.get(), track.buffer.data(), static_cast<int>(track.buffer.size()), &sub);
  if (size < 0) throw FootageError("the subtitle encoder failed (" + AvError(size) + ")");
  if (size == 0) return;
  const PacketPtr out(av_packet_alloc());
  if (!out || av_new_packet(out.get(), size) < 0) throw std::bad_alloc();
  std::memcpy(out->data, track.buffer.data(), static_cast<size_t>(size));
  out->pts = out->dts = av_rescale_q(sub.pts, AVRational{1, AV_TIME_BASE}, track.out->time_base);
  out->duration = av_rescale_q(sub.end_display_time, AVRational{1, 1000}, track.out->time_base);
  out->stream_index = track.out->index;
  const int err = av_interleaved_write_frame(&output_, out.get());
  if (err < 0) throw FootageError("cannot write the subtitles: " + AvError(err));
}

// Reads the footage's packets until its audio is `until` seconds of output time in (a little
// further, so that the muxer's interleaving never waits for audio).
void CarryOver::Read(double until) {
  if (!input_) return;
  AVPacket* packet = input_->packet.get();
  while (!input_->eof && read_ < until + 0.5 && read_ < duration_ + 0.5) {
    const int err = av_read_frame(input_->format.get(), packet);
    if (err < 0) {
      input_->eof = true;
      break;
    }
    for (auto& track : tracks_) {
      if (packet->stream_index != track->in->index) continue;
      if (packet->pts != AV_NOPTS_VALUE) {
        read_ = static_cast<double>(packet->pts) * av_q2d(track->in->time_base) - input_->video_start - start_;
      }
      Take(*track, *packet);
    }
    for (auto& track : subtitles_) {
      if (packet->stream_index != track->in->index) continue;
      if (packet->pts != AV_NOPTS_VALUE) {
        read_ = static_cast<double>(packet->pts) * av_q2d(track->in->time_base) - input_->video_start - start_;
      }
      TakeSubtitle(*track, *packet);
    }
    av_packet_unref(packet);
  }
}

// One packet of the footage (or, with no data, the end): copied when it starts within the range,
// else decoded and the samples within the range queued for the encoder.
void CarryOver::Take(Track& track, AVPacket& packet) {
  const double tb = av_q2d(track.in->time_base);
  const auto origin = static_cast<int64_t>(std::llround((input_->video_start + start_) / tb));
  if (track.copy) {
    if (packet.pts == AV_NOPTS_VALUE) return;
    const double at = static_cast<double>(packet.pts - origin) * tb;
    if (at < -1e-6 || at >= duration_ - 1e-6) return;
    const PacketPtr out(av_packet_clone(&packet));
    if (!out) throw std::bad_alloc();
    out->pts -= origin;
    if (out->dts != AV_NOPTS_VALUE) out->dts -= origin;
    out->pos = -1;
    out->stream_index = track.out->index;
    av_packet_rescale_ts(out.get(), track.in->time_base, track.out->time_base);
    const int err = av_interleaved_write_frame(&output_, out.get());
    if (err < 0) throw FootageError("cannot write the audio: " + AvError(err));
    return;
  }
  if (packet.size > 0 && avcodec_send_packet(track.decoder.get(), &packet) < 0) return;  // a damaged packet: skipped
  AVFrame* frame = track.frame.get();
  while (avcodec_receive_frame(track.decoder.get(), frame) >= 0) {
    if (frame->pts != AV_NOPTS_VALUE) Place(track, *frame);
    av_frame_unref(frame);
  }
  Encode(track, false);
}

// A decoded frame's place. Time stamps are only as fine as their time base (Matroska's millisecond
// is 48 samples at 48 kHz): a frame stamped within a tick of where the one before ended follows it,
// neither dropping samples nor leaving a gap; the first frames are held until their stamps together
// say where they start (Anchor).
void CarryOver::Place(Track& track, AVFrame& frame) {
  const AVRational tb = track.in->time_base;
  const int64_t rate = track.decoder->sample_rate;
  if (!track.anchored) {
    // A stamp p says the frame starts within half a tick of p: from (p - 1/2) tb to (p + 1/2) tb.
    const int64_t low = av_rescale_rnd(2 * frame.pts - 1, tb.num * rate, 2 * static_cast<int64_t>(tb.den), AV_ROUND_UP);
    const int64_t high =
        av_rescale_rnd(2 * frame.pts + 1, tb.num * rate, 2 * static_cast<int64_t>(tb.den), AV_ROUND_DOWN);
    const int64_t earliest = std::max(track.earliest, low - track.held_samples);
    const int64_t latest = std::min(track.latest, high - track.held_samples);
    if (track.held.empty() || earliest <= latest) {
      std::tie(track.earliest, track.latest) =
          track.held.empty() ? std::make_pair(low, high) : std::make_pair(earliest, latest);
      FramePtr kept(av_frame_alloc());
      if (!kept || av_frame_ref(kept.get(), &frame) < 0) throw std::bad_alloc();
      track.held.push_back(std::move(kept));
      track.held_samples += frame.nb_samples;
      // Placed once the bounds meet, or half a second into the range (they stay a tick wide only for
      // frames of whole ticks, whose stamps are exact: the middle is where they start), and two
      // seconds held at most, wherever the range is (the read may start well before it).
      if (track.earliest == track.latest || track.latest + track.held_samples - track.zero > rate / 2 ||
          track.held_samples > 2 * rate)
        Anchor(track);
      return;
    }
    Anchor(track);  // a gap after the held frames: this frame is placed by its own stamp
  }
  int64_t first = av_rescale_rnd(frame.pts, tb.num * rate, tb.den, AV_ROUND_NEAR_INF);
  if (track.decoded_end != INT64_MIN && std::llabs(first - track.decoded_end) <= track.slack) first = track.decoded_end;
  Queue(track, frame, first);
}

// The held frames placed, the first in the middle of where it can start and the others after it.
void CarryOver::Anchor(Track& track) {
  if (track.anchored) return;
  track.anchored = true;
  int64_t first = track.earliest + (track.latest - track.earliest) / 2;
  for (const FramePtr& held : track.held) {
    Queue(track, *held, first);
    first += held->nb_samples;
  }
  track.held.clear();
}

// A frame's samples that lie within the range (its first one is source sample `first`) to the
// encoder's queue.
void CarryOver::Queue(Track& track, const AVFrame& frame, int64_t source_first) {
  track.decoded_end = source_first + frame.nb_samples;
  const int64_t first = source_first - track.zero;  // in output samples
  if (track.next_sample < 0) track.next_sample = std::max<int64_t>(0, first);
  const int64_t queued = track.next_sample + av_audio_fifo_size(track.fifo.get());
  const int64_t skip = std::max<int64_t>(0, queued - first);  // samples before the range or already queued
  const int64_t keep = std::min<int64_t>(frame.nb_samples, track.end_sample - first) - skip;
  if (keep <= 0) return;
  const auto format = static_cast<AVSampleFormat>(frame.format);
  const bool planar = av_sample_fmt_is_planar(format) != 0;
  std::vector<const uint8_t*> in(frame.extended_data, frame.extended_data + (planar ? frame.ch_layout.nb_channels : 1));
  const int bytes = av_get_bytes_per_sample(format) * (planar ? 1 : frame.ch_layout.nb_channels);
  for (const uint8_t*& p : in) p += skip * bytes;
  const SamplePlanes planes(track.encoder->ch_layout.nb_channels, static_cast<int>(keep), track.encoder->sample_fmt);
  const int n =
      swr_convert(track.convert.get(), planes.get(), static_cast<int>(keep), in.data(), static_cast<int>(keep));
  if (n < 0) throw FootageError("cannot convert the audio (" + AvError(n) + ")");
  if (n > 0 && av_audio_fifo_write(track.fifo.get(), reinterpret_cast<void**>(planes.get()), n) < n)
    throw std::bad_alloc();
}

// Queued samples to the encoder in frames of its size (the last one shorter), and its packets out.
void CarryOver::Encode(Track& track, bool flush) {
  AVCodecContext* e = track.encoder.get();
  AVAudioFifo* fifo = track.fifo.get();
  const int size =
      e->frame_size > 0 && !(e->codec->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE) ? e->frame_size : 1024;
  auto drain = [&]() {
    AVPacket* packet = track.packet.get();
    int err;
    while ((err = avcodec_receive_packet(e, packet)) >= 0) {
      packet->stream_index = track.out->index;
      av_packet_rescale_ts(packet, e->time_base, track.out->time_base);
      err = av_interleaved_write_frame(&output_, packet);  // takes the packet's data, leaves it blank
      if (err < 0) throw FootageError("cannot write the audio: " + AvError(err));
    }
    if (err != AVERROR(EAGAIN) && err != AVERROR_EOF)
      throw FootageError("the audio encoder failed (" + AvError(err) + ")");
  };
  while (av_audio_fifo_size(fifo) >= size || (flush && av_audio_fifo_size(fifo) > 0)) {
    FramePtr frame(av_frame_alloc());
    if (!frame) throw std::bad_alloc();
    frame->nb_samples = std::min(size, av_audio_fifo_size(fifo));
    frame->format = e->sample_fmt;
    frame->sample_rate = e->sample_rate;
    if (av_channel_layout_copy(&frame->ch_layout, &e->ch_layout) < 0 || av_frame_get_buffer(frame.get(), 0) < 0)
      throw std::bad_alloc();
    if (av_audio_fifo_read(fifo, reinterpret_cast<void**>(frame->data), frame->nb_samples) < frame->nb_samples)
      throw FootageError("the audio queue lost samples");
    frame->pts = track.next_sample;
    track.next_sample += frame->nb_samples;
    const int err = avcodec_send_frame(e, frame.get());
    if (err < 0) throw FootageError("the audio encoder failed (" + AvError(err) + ")");
    drain();
  }
  if (flush) {
    const int err = avcodec_send_frame(e, nullptr);
    if (err < 0 && err != AVERROR_EOF) throw FootageError("the audio encoder failed (" + AvError(err) + ")");
    drain();
  }
}

}  // namespace footage
