/*
 * Joins chunk movies into one by copying their compressed video packets, with no decoding or
 * encoding. The MovieCopy constructor takes the stream's parameters from the first chunk, sets up
 * the carried-over streams and writes the header to a temporary path. Commit() then does the real
 * work: it reads the chunks in list order, turns their time stamps into running frame numbers,
 * interleaves the carried streams, checks the total, and only after the trailer commits the file.
 * WriteHeader stands apart from the class so that other writers can call it.
 */
#include "footage/movie_copy.h"

#include <algorithm>
#include <memory>
#include <stdexcept>

#include "footage/carry_over.h"
#include "footage/error.h"
#include "footage/ffmpeg_util.h"
#include "footage/pending_file.h"
#include "footage/sequence.h"
#include "footage/writer.h"

namespace footage {

void WriteHeader(AVFormatContext& format, const std::vector<std::pair<std::string, std::string>>& tags,
                 const std::string& path) {
  AVDictionary* options = nullptr;
  for (const auto& [key, value] : tags) av_dict_set(&format.metadata, key.c_str(), value.c_str(), 0);
  const std::string name = format.oformat->name;
  if (!tags.empty() && (name == "mov" || name == "mp4")) av_dict_set(&options, "movflags", "use_metadata_tags", 0);
  const int err = avformat_write_header(&format, &options);
  // FFmpeg leaves the options it did not use in the dictionary, so it is freed before the error
  // check can throw.
  av_dict_free(&options);
  if (err < 0) throw FootageError("cannot write " + path + ": " + AvError(err));
}

namespace {

// One chunk movie open for reading, its video stream found.
struct Chunk {
  InputContext format;
  AVStream* video = nullptr;
};

Chunk OpenChunk(const std::string& path) {
  AVFormatContext* raw = nullptr;
  if (avformat_open_input(&raw, path.c_str(), nullptr, nullptr) < 0) throw FootageError(path + ": cannot be read");
  Chunk chunk;
  // Owned from here on, so the throws below close the input; a failed avformat_open_input has
  // already freed its own context.
  chunk.format.reset(raw);
  if (avformat_find_stream_info(raw, nullptr) < 0) throw FootageError(path + ": cannot be read");
  const int video = av_find_best_stream(raw, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (video < 0) throw FootageError(path + ": has no video");
  chunk.video = raw->streams[video];
  for (unsigned i = 0; i < raw->nb_streams; ++i) {
    if (static_cast<int>(i) != video) raw->streams[i]->discard = AVDISCARD_ALL;
  }
  return chunk;
}

// The chunks' video packets in turn, renumbered from the first chunk's first frame, with the
// footage's audio, timecode and tags carried over for the whole range as a render of it does.
class MovieCopy final : public FrameWriter {
 public:
  // Needs at least one path in copy_video_from. The first chunk is opened here for its parameters
  // alone and closed again at the end; Commit() reopens it for its packets.
  MovieCopy(const std::string& path, const WriterOptions& options) : options_(options), file_(path, options.overwrite) {
    AVFormatContext* raw = nullptr;
    if (avformat_alloc_output_context2(&raw, nullptr, nullptr, path.c_str()) < 0 || raw == nullptr) {
      throw FootageError(path + ": FFmpeg cannot write ." + ExtensionOf(path) + " files");
    }
    format_.reset(raw);
    format_->flags |= AVFMT_FLAG_BITEXACT;
    const Chunk first = OpenChunk(options.copy_video_from.front());
    stream_ = avformat_new_stream(raw, nullptr);
    if (stream_ == nullptr || avcodec_parameters_copy(stream_->codecpar, first.video->codecpar) < 0)
      throw std::bad_alloc();
    // The codec tag came from the chunk's container. Where it may not fit the output's, 0 lets the
    // muxer choose its own.
    if (avformat_query_codec(raw->oformat, stream_->codecpar->codec_id, FF_COMPLIANCE_NORMAL) != 1 ||
        raw->oformat->codec_tag == nullptr) {
      stream_->codecpar->codec_tag = 0;
    }
    // The rate turned over: 24000/1001 frames a second gives 1001/24000 of a second a frame.
    frame_ = AVRational{static_cast<int>(options.rate.den), static_cast<int>(options.rate.num)};
    stream_->time_base = frame_;
    stream_->avg_frame_rate = av_inv_q(frame_);
    stream_->sample_aspect_ratio = first.video->codecpar->sample_aspect_ratio;
    label_ = avcodec_get_name(stream_->codecpar->codec_id);
    // Has to come before the header, after which a muxer accepts no new streams.
    carry_ = std::make_unique<CarryOver>(options, *format_);
    notes_.insert(notes_.end(), carry_->notes().begin(), carry_->notes().end());
    const int err = avio_open(&format_->pb, file_.temp_path().c_str(), AVIO_FLAG_WRITE);
    if (err < 0) throw FootageError("cannot write " + path + ": " + AvError(err));
    WriteHeader(*format_, options.tags, path);
  }

  void Write(int64_t, const minihost::World&) override {
    throw std::logic_error("a joined movie copies its frames; none are handed in");
  }
  bool in_order() const override { return true; }

  void Commit() override {
    const PacketPtr packet(av_packet_alloc());
    if (!packet) throw std::bad_alloc();
    const AVCodecParameters* want = stream_->codecpar;
    int64_t next = 0;  // the next output frame
    for (const std::string& path : options_.copy_video_from) {
      const Chunk chunk = OpenChunk(path);
      const AVCodecParameters* got = chunk.video->codecpar;
      // The header describes the first chunk's video only, and copied packets cannot be adapted to
      // it, so a chunk that differs is refused.
      if (got->codec_id != want->codec_id || got->width != want->width || got->height != want->height ||
          got->format != want->format || got->profile != want->profile) {
        throw FootageError(path + ": its video (" + avcodec_get_name(got->codec_id) + ", " +
                           std::to_string(got->width) + "x" + std::to_string(got->height) +
                           ") is not the first chunk's (" + label_ + ", " + std::to_string(want->width) + "x" +
                           std::to_string(want->height) + ")");
      }
      const AVRational tb = chunk.video->time_base;
      const int64_t start = chunk.video->start_time != AV_NOPTS_VALUE ? chunk.video->start_time : 0;
      // Held fixed while this chunk is read, since `next` moves with each packet.
      const int64_t base = next;
      int err;
      while ((err = av_read_frame(chunk.format.get(), packet.get())) >= 0) {
        if (options_.stop && options_.stop()) throw FootageError("stopped");
        if (packet->stream_index != chunk.video->index) {
          av_packet_unref(packet.get());
          continue;
        }
        // Frame numbers from the chunk's time stamps: its frames are one composition frame apart.
        auto frame_of = [&](int64_t t) {
          // Rounding to nearest absorbs coarse time stamps: at 24 fps in milliseconds, frame 2 is
          // stamped 83, and 83 * 24 / 1000 = 1.992 becomes 2. With B-frames a decoding time can
          // fall below `base`: with two frames of delay, a 10-frame chunk ends at 7 and the next
          // starts at 10 - 2 = 8, still rising.
          return t == AV_NOPTS_VALUE ? AV_NOPTS_VALUE
                                     : base + av_rescale_q_rnd(t - start, tb, frame_, AV_ROUND_NEAR_INF);
        };
        packet->pts = frame_of(packet->pts);
        packet->dts = frame_of(packet->dts);
        packet->duration = packet->duration > 0 ? av_rescale_q_rnd(packet->duration, tb, frame_, AV_ROUND_NEAR_INF) : 1;
        packet->pos = -1;
        packet->stream_index = stream_->index;
        // Packets come in decoding order, so the highest time counts, not the latest: times 0, 3,
        // 1, 2 leave `next` at 4.
        if (packet->pts != AV_NOPTS_VALUE) next = std::max(next, packet->pts + 1);
        // The end of this frame in seconds: frame 47 at 24 fps gives 2.0. It must precede the
        // rescaling below, while pts is still a frame number.
        carry_->WriteUntil(static_cast<double>(packet->pts + 1) / options_.rate.value());
        // The muxer may have replaced the requested time base when the header was written, so the
        // stream's present one is read.
        av_packet_rescale_ts(packet.get(), frame_, stream_->time_base);
        // This call takes over the packet's data and leaves it blank, ready for the next read
        // without an unref.
        err = av_interleaved_write_frame(format_.get(), packet.get());
        if (err < 0) throw FootageError("cannot write " + file_.final_path() + ": " + AvError(err));
      }
      if (err != AVERROR_EOF) throw FootageError(path + ": cannot be read to its end (" + AvError(err) + ")");
    }
    // Both ends are included: 1 to 48 is 48 frames.
    const int64_t frames = options_.last_number - options_.first_number + 1;
    if (next != frames) {
      throw FootageError("the chunks hold " + std::to_string(next) + " frames, not the " + std::to_string(frames) +
                         " their ranges name");
    }
    // The carried streams' remainder goes in before the trailer, which closes the movie to further
    // packets.
    carry_->Finish();
    const int err = av_write_trailer(format_.get());
    if (err < 0) throw FootageError("cannot write " + file_.final_path() + ": " + AvError(err));
    // Flushes and closes the temporary file before it is committed.
    avio_closep(&format_->pb);
    file_.Commit();
  }

  std::string Describe() const override {
    return file_.final_path() + " (" + label_ + ", copied from " + std::to_string(options_.copy_video_from.size()) +
           " chunks)";
  }

 private:
  WriterOptions options_;
  PendingFile file_;  // destroyed last: the temporary file is removed after FFmpeg has closed it
  OutputContext format_;
  std::unique_ptr<CarryOver> carry_;  // before format_ goes: it writes into it
  AVStream* stream_ = nullptr;
  AVRational frame_{1, 24};  // one composition frame
  std::string label_;
};

}  // namespace

std::unique_ptr<FrameWriter> OpenMovieCopy(const std::string& path, const WriterOptions& options) {
  return std::make_unique<MovieCopy>(path, options);
}

}  // namespace footage
