// Movies through FFmpeg's libraries, frame-accurately: the packets are indexed once when the movie is
// opened (their presentation times and keyframes), and frame N is reached by seeking to the last
// keyframe at or before it and decoding forward, or by decoding forward from where the decoder is.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "footage/error.h"
#include "footage/ffmpeg_util.h"
#include "footage/reader.h"

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

namespace footage {

namespace {

class MovieReader final : public FootageReader {
 public:
  explicit MovieReader(const std::string& path) : path_(path) {
    av_log_set_level(AV_LOG_QUIET);
    AVFormatContext* raw = nullptr;
    int err = avformat_open_input(&raw, path.c_str(), nullptr, nullptr);
    if (err < 0) {
      throw FootageError(path + ": cannot be read as a movie: corrupt, truncated or not a movie (" + AvError(err) +
                         ")");
    }
    format_.reset(raw);
    err = avformat_find_stream_info(format_.get(), nullptr);
    if (err < 0) throw FootageError(path + ": corrupt movie (" + AvError(err) + ")");
    const AVCodec* codec = nullptr;
    stream_index_ = av_find_best_stream(format_.get(), AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
    if (stream_index_ < 0 || codec == nullptr) throw FootageError(path + ": no video stream FFmpeg can decode");
    stream_ = format_->streams[stream_index_];

    codec_.reset(avcodec_alloc_context3(codec));
    if (!codec_ || avcodec_parameters_to_context(codec_.get(), stream_->codecpar) < 0) {
      throw FootageError(path + ": cannot set up the " + codec->name + " decoder");
    }
    codec_->thread_count = static_cast<int>(std::min(16u, std::max(1u, std::thread::hardware_concurrency())));
    codec_->thread_type = FF_THREAD_SLICE | FF_THREAD_FRAME;
    err = avcodec_open2(codec_.get(), codec, nullptr);
    if (err < 0) throw FootageError(path + ": cannot open the " + codec->name + " decoder (" + AvError(err) + ")");

    AVRational rate = stream_->avg_frame_rate;
    if (rate.num <= 0 || rate.den <= 0) rate = stream_->r_frame_rate;
    if (rate.num > 0 && rate.den > 0) {
      info_.rate = Rational::Make(rate.num, rate.den);
      info_.rate_known = true;
    }
    Index();

    info_.path = path;
    info_.format = codec->name;
    info_.width = codec_->width;
    info_.height = codec_->height;
    info_.frame_count = static_cast<int64_t>(pts_.size());
    frame_.reset(av_frame_alloc());
    packet_.reset(av_packet_alloc());

    // Decode the first frame now, so that a movie whose frames cannot be decoded is refused at once;
    // the frame is kept for the first request of frame 0.
    Rewind();
    probe_image_ = DecodeTo(0, nullptr);
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame_format_));
    if (desc != nullptr) {
      info_.has_alpha = (desc->flags & AV_PIX_FMT_FLAG_ALPHA) != 0;
      info_.bits = desc->comp[0].depth;
      info_.is_float = (desc->flags & AV_PIX_FMT_FLAG_FLOAT) != 0;
    }
    info_.sample_type = info_.bits > 8 || info_.is_float ? SampleType::kU16 : SampleType::kU8;
    if (info_.sample_type != SampleType::kU8) probe_image_ = Convert(*probe_image_, SampleType::kU16);
    info_.colour_space = "sRGB";
  }

  Image Decode(int64_t index, const OnTheWay* on_the_way) override {
    if (index < 0 || index >= info_.frame_count) throw FootageError(path_ + ": no frame " + std::to_string(index));
    if (probe_image_) {
      std::optional<Image> probe = std::move(probe_image_);
      probe_image_.reset();
      if (index == 0) return std::move(*probe);
    }
    Image image = DecodeTo(index, on_the_way);
    return image.type == info_.sample_type ? image : Convert(image, info_.sample_type);
  }

  bool concurrent() const override { return false; }
  int64_t decoded_frames() const override { return decoded_.load(std::memory_order_relaxed); }

 private:
  // Reads every packet of the stream once: presentation times (in order, one per frame) and which of
  // them start a keyframe. Refuses a movie that ends before its header says or has damaged packets.
  void Index() {
    PacketPtr packet(av_packet_alloc());
    std::vector<int64_t> key_pts;
    int err = 0;
    while ((err = av_read_frame(format_.get(), packet.get())) >= 0) {
      if (packet->stream_index == stream_index_) {
        if (packet->flags & AV_PKT_FLAG_CORRUPT) {
          throw FootageError(path_ + ": corrupt or truncated movie (a damaged packet after frame " +
                             std::to_string(pts_.size()) + ")");
        }
        const int64_t t = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
        if (t == AV_NOPTS_VALUE) throw FootageError(path_ + ": a movie without frame times is not supported");
        if (!(packet->flags & AV_PKT_FLAG_DISCARD)) {
          pts_.push_back(t);
          if (packet->flags & AV_PKT_FLAG_KEY) key_pts.push_back(t);
        }
      }
      av_packet_unref(packet.get());
    }
    if (err != AVERROR_EOF) throw FootageError(path_ + ": corrupt or truncated movie (" + AvError(err) + ")");
    std::sort(pts_.begin(), pts_.end());
    pts_.erase(std::unique(pts_.begin(), pts_.end()), pts_.end());
    if (pts_.empty()) throw FootageError(path_ + ": the movie has no video frames");
    if (stream_->nb_frames > 0 && static_cast<int64_t>(pts_.size()) < stream_->nb_frames) {
      throw FootageError(path_ + ": truncated movie (its header lists " + std::to_string(stream_->nb_frames) +
                         " frames, " + std::to_string(pts_.size()) + " are present)");
    }
    // A container that states its length only as a duration (Matroska): with the video as its one
    // stream, frames missing from the end show as a shorter run than the duration says.
    if (stream_->nb_frames <= 0 && format_->nb_streams == 1 && format_->duration > 0 && info_.rate_known) {
      const int64_t stated =
          av_rescale_rnd(format_->duration, info_.rate.num, info_.rate.den * AV_TIME_BASE, AV_ROUND_NEAR_INF);
      if (stated > static_cast<int64_t>(pts_.size()) + 1) {
        throw FootageError(path_ + ": truncated movie (it should last " + std::to_string(stated) + " frames, " +
                           std::to_string(pts_.size()) + " are present)");
      }
    }
    for (int64_t t : key_pts) keys_.push_back(IndexOf(t));
    std::sort(keys_.begin(), keys_.end());
    keys_.erase(std::unique(keys_.begin(), keys_.end()), keys_.end());
    if (keys_.empty() || keys_.front() != 0) keys_.insert(keys_.begin(), 0);
  }

  // The frame index of a presentation time: the last frame starting at or before it.
  int64_t IndexOf(int64_t t) const {
    auto it = std::upper_bound(pts_.begin(), pts_.end(), t);
    return it == pts_.begin() ? 0 : static_cast<int64_t>(it - pts_.begin()) - 1;
  }

  int64_t KeyAtOrBefore(int64_t index) const {
    auto it = std::upper_bound(keys_.begin(), keys_.end(), index);
    return it == keys_.begin() ? 0 : *(it - 1);
  }

  void Rewind() { SeekToKey(0); }

  void SeekToKey(int64_t key_index) {
    const int err =
        av_seek_frame(format_.get(), stream_index_, pts_[static_cast<size_t>(key_index)], AVSEEK_FLAG_BACKWARD);
    if (err < 0) throw FootageError(path_ + ": cannot seek to frame " + std::to_string(key_index));
    avcodec_flush_buffers(codec_.get());
    draining_ = false;
    floor_ = key_index;
    next_ = -1;
  }

  // Decodes until frame `index` comes out and returns it as an image.
  Image DecodeTo(int64_t index, const OnTheWay* on_the_way) {
    const int64_t key = KeyAtOrBefore(index);
    if (next_ < 0 || index < next_ || key > next_) SeekToKey(key);
    int attempts = 0;
    for (;;) {
      const int64_t got = DecodeNext(index);
      if (got == index) return ToImage();
      if (got > index) {
        // The demuxer landed after the frame: start again from an earlier keyframe, at last the first.
        ++attempts;
        int64_t earlier = KeyAtOrBefore(std::max<int64_t>(0, floor_ - 1));
        if (attempts > 8) earlier = 0;
        if (attempts > 9) throw FootageError(path_ + ": frame " + std::to_string(index) + " cannot be reached");
        SeekToKey(earlier);
        continue;
      }
      if (got >= floor_ && on_the_way != nullptr && on_the_way->wants(got)) on_the_way->take(got, ToImage());
    }
  }

  // The next frame out of the decoder (in frame_), and its index.
  int64_t DecodeNext(int64_t wanted) {
    for (;;) {
      int err = avcodec_receive_frame(codec_.get(), frame_.get());
      if (err == 0) {
        decoded_.fetch_add(1, std::memory_order_relaxed);
        const int64_t t = frame_->best_effort_timestamp != AV_NOPTS_VALUE ? frame_->best_effort_timestamp : frame_->pts;
        const int64_t index = t != AV_NOPTS_VALUE ? IndexOf(t) : (next_ >= 0 ? next_ : floor_);
        next_ = index + 1;
        return index;
      }
      if (err == AVERROR_EOF) {
        next_ = -1;
        throw FootageError(path_ + ": truncated movie (it ends before frame " + std::to_string(wanted) + ")");
      }
      if (err != AVERROR(EAGAIN)) {
        next_ = -1;
        throw FootageError(path_ + ": frame " + std::to_string(wanted) +
                           " cannot be decoded: the movie is corrupt or truncated (" + AvError(err) + ")");
      }
      if (draining_) {
        next_ = -1;
        throw FootageError(path_ + ": truncated movie (it ends before frame " + std::to_string(wanted) + ")");
      }
      err = av_read_frame(format_.get(), packet_.get());
      if (err == AVERROR_EOF) {
        draining_ = true;
        avcodec_send_packet(codec_.get(), nullptr);
        continue;
      }
      if (err < 0) {
        next_ = -1;
        throw FootageError(path_ + ": corrupt or truncated movie (" + AvError(err) + ")");
      }
      if (packet_->stream_index == stream_index_) {
        err = avcodec_send_packet(codec_.get(), packet_.get());
        if (err < 0 && err != AVERROR(EAGAIN)) {
          av_packet_unref(packet_.get());
          next_ = -1;
          throw FootageError(path_ + ": frame " + std::to_string(wanted) +
                             " cannot be decoded: the movie is corrupt or truncated (" + AvError(err) + ")");
        }
      }
      av_packet_unref(packet_.get());
    }
  }

  // The frame in frame_ as straight RGBA, 8-bit for 8-bit sources and 16-bit for deeper ones.
  Image ToImage() {
    const auto src_format = static_cast<AVPixelFormat>(frame_->format);
    frame_format_ = frame_->format;
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(src_format);
    const bool deep = desc != nullptr && (desc->comp[0].depth > 8 || (desc->flags & AV_PIX_FMT_FLAG_FLOAT));
    const AVPixelFormat dst_format = deep ? AV_PIX_FMT_RGBA64 : AV_PIX_FMT_RGBA;
    if (frame_->width != info_.width && info_.width != 0) {
      throw FootageError(path_ + ": the frame size changes within the movie");
    }
    sws_.reset(sws_getCachedContext(sws_.release(), frame_->width, frame_->height, src_format, frame_->width,
                                    frame_->height, dst_format, kSwsExact, nullptr, nullptr, nullptr));
    if (!sws_) throw FootageError(path_ + ": cannot convert its pixel format to RGBA");
    if (desc != nullptr && !(desc->flags & AV_PIX_FMT_FLAG_RGB) && desc->nb_components >= 3) {
      int space = frame_->colorspace;
      if (space == AVCOL_SPC_UNSPECIFIED || space == AVCOL_SPC_RESERVED || space > AVCOL_SPC_BT2020_CL) {
        space = frame_->height >= 720 ? SWS_CS_ITU709 : SWS_CS_ITU601;
      }
      const int full_range = frame_->color_range == AVCOL_RANGE_JPEG ? 1 : 0;
      sws_setColorspaceDetails(sws_.get(), sws_getCoefficients(space), full_range, sws_getCoefficients(SWS_CS_DEFAULT),
                               1, 0, 1 << 16, 1 << 16);
    }
    FramePtr rgba(av_frame_alloc());
    rgba->format = dst_format;
    rgba->width = frame_->width;
    rgba->height = frame_->height;
    if (av_frame_get_buffer(rgba.get(), 0) < 0) throw std::bad_alloc();
    sws_scale(sws_.get(), frame_->data, frame_->linesize, 0, frame_->height, rgba->data, rgba->linesize);
    Image image(frame_->width, frame_->height, deep ? SampleType::kU16 : SampleType::kU8);
    for (int y = 0; y < image.height; ++y) {
      std::memcpy(image.RowBytes(y), rgba->data[0] + static_cast<ptrdiff_t>(y) * rgba->linesize[0], image.row_bytes());
    }
    return image;
  }

  std::string path_;
  InputContext format_;
  CodecContext codec_;
  AVStream* stream_ = nullptr;
  int stream_index_ = -1;
  std::vector<int64_t> pts_;   // presentation time of frame i
  std::vector<int64_t> keys_;  // frame indices that start on a keyframe
  FramePtr frame_;
  PacketPtr packet_;
  SwsPtr sws_;
  int frame_format_ = -1;
  int64_t next_ = -1;  // the index the decoder gives next; -1: unknown (seek first)
  int64_t floor_ = 0;  // the keyframe of the last seek: frames before it may lack references
  bool draining_ = false;
  std::optional<Image> probe_image_;
  std::atomic<int64_t> decoded_{0};
};

}  // namespace

std::unique_ptr<FootageReader> OpenMovie(const std::string& path) { return std::make_unique<MovieReader>(path); }

}  // namespace footage
