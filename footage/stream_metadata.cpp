/*
 * Gathers what FFmpeg knows of a movie beyond its pixels into a plain StreamMetadata and words it
 * for the footage's line. VideoStreamIndex turns a number counted among the video streams into an
 * index in the file, the kind of index ReadStreamMetadata takes; its -1 for no number has to be
 * replaced by a real index first, as ReadStreamMetadata uses it unchecked. Both skip attached
 * pictures when counting, so the numbers they use agree. What is read is copied, so the result
 * does not depend on the format context or the frame staying alive.
 */
#include "footage/stream_metadata.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "footage/error.h"

extern "C" {
#include <libavcodec/codec_desc.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/mastering_display_metadata.h>
#include <libavutil/pixdesc.h>
}

namespace footage {

namespace {

// Side data of the stream, else of its first frame.
std::vector<uint8_t> SideData(const AVStream& stream, AVPacketSideDataType stream_type, const AVFrame* frame,
                              AVFrameSideDataType frame_type) {
  size_t size = 0;
  // Side data of size 0 counts as absent, so the frame is still asked.
  if (const uint8_t* data = av_stream_get_side_data(&stream, stream_type, &size); data != nullptr && size > 0)
    return std::vector<uint8_t>(data, data + size);
  if (frame != nullptr) {
    if (const AVFrameSideData* sd = av_frame_get_side_data(frame, frame_type); sd != nullptr && sd->size > 0)
      return std::vector<uint8_t>(sd->data, sd->data + sd->size);
  }
  return {};
}

bool IsAttachedPicture(const AVStream& s) { return (s.disposition & AV_DISPOSITION_ATTACHED_PIC) != 0; }

// A data stream that holds what another part of the movie already says: a QuickTime timecode
// track, or the text track of an MP4's chapters.
bool IsCarriedElsewhere(const AVFormatContext& format, const AVStream& s) {
  const AVCodecParameters& p = *s.codecpar;
  if (p.codec_tag == MKTAG('t', 'm', 'c', 'd')) return true;
  // The type is tested too: a stream with the same tag that FFmpeg types as a subtitle stays
  // listed as one.
  return format.nb_chapters > 0 && p.codec_tag == MKTAG('t', 'e', 'x', 't') && p.codec_type == AVMEDIA_TYPE_DATA;
}

}  // namespace

int VideoStreamIndex(const AVFormatContext& format, std::optional<int> number) {
  if (!number) return -1;
  int count = 0;
  for (unsigned i = 0; i < format.nb_streams; ++i) {
    const AVStream& s = *format.streams[i];
    if (s.codecpar->codec_type != AVMEDIA_TYPE_VIDEO || IsAttachedPicture(s)) continue;
    // Compared before counting up: with audio, video, cover, video and number 1, the first video
    // only raises count to 1, the cover is passed over, and index 3 is returned. A negative number
    // matches nothing and ends in the error.
    if (count++ == *number) return static_cast<int>(i);
  }
  throw FootageError(std::string(format.url) + ": --stream " + std::to_string(*number) + ": the movie has " +
                     (count == 1 ? "one video stream (0)"
                                 : std::to_string(count) + " video streams (0-" + std::to_string(count - 1) + ")"));
}

StreamMetadata ReadStreamMetadata(const AVFormatContext& format, int video, const AVFrame* first) {
  StreamMetadata m;
  const AVStream& stream = *format.streams[video];
  m.video_index = video;

  const std::vector<uint8_t> matrix = SideData(stream, AV_PKT_DATA_DISPLAYMATRIX, first, AV_FRAME_DATA_DISPLAYMATRIX);
  // Fewer than 36 bytes cannot hold the nine numbers: the matrix then stays empty and the rotation
  // 0.
  if (matrix.size() >= 9 * sizeof(int32_t)) {
    m.display_matrix.resize(9);
    std::memcpy(m.display_matrix.data(), matrix.data(), 9 * sizeof(int32_t));
    const double degrees = av_display_rotation_get(m.display_matrix.data());
    // A matrix that cannot be resolved to an angle gives NaN, which leaves the rotation at 0.
    // Otherwise it is rounded to hundredths: 45.504 becomes 45.5.
    if (std::isfinite(degrees)) m.rotation = std::round(degrees * 100) / 100 + 0.0;  // no "-0"
  }
  m.mastering_display =
      SideData(stream, AV_PKT_DATA_MASTERING_DISPLAY_METADATA, first, AV_FRAME_DATA_MASTERING_DISPLAY_METADATA);
  // A block shorter than the struct is dropped, so a non-empty vector here and in content_light
  // below is at least one whole struct long.
  if (m.mastering_display.size() < sizeof(AVMasteringDisplayMetadata)) m.mastering_display.clear();
  m.content_light = SideData(stream, AV_PKT_DATA_CONTENT_LIGHT_LEVEL, first, AV_FRAME_DATA_CONTENT_LIGHT_LEVEL);
  if (m.content_light.size() < sizeof(AVContentLightMetadata)) m.content_light.clear();

  const AVCodecParameters& par = *stream.codecpar;
  // AVCOL_SPC_RGB is itself 0, so an RGB stream reads the same as one that states no matrix.
  if (par.color_space != AVCOL_SPC_UNSPECIFIED && par.color_space != AVCOL_SPC_RESERVED &&
      av_color_space_name(par.color_space) != nullptr)
    m.matrix = par.color_space;
  switch (par.field_order) {
    case AV_FIELD_TT:
    case AV_FIELD_TB:
      m.field_order = FieldOrder::kTopFirst;
      break;
    case AV_FIELD_BB:
    case AV_FIELD_BT:
      m.field_order = FieldOrder::kBottomFirst;
      break;
    default:  // the container does not say: as the first frame is coded
      // AV_FIELD_PROGRESSIVE lands here as well as an unknown order, so an interlaced first frame
      // decides over it. Without a frame the order stays kProgressive.
      if (first != nullptr && first->interlaced_frame)
        m.field_order = first->top_field_first ? FieldOrder::kTopFirst : FieldOrder::kBottomFirst;
      break;
  }
  // Ticks times the time base: 1800 at 1/90000 is 0.02 seconds. AV_NOPTS_VALUE is a marker, not a
  // time, and leaves 0.
  if (stream.start_time != AV_NOPTS_VALUE)
    m.first_time = static_cast<double>(stream.start_time) * av_q2d(stream.time_base);

  // The struct starts at 1; the loop counts from nothing.
  m.video_streams = 0;
  for (unsigned i = 0; i < format.nb_streams; ++i) {
    const AVStream& s = *format.streams[i];
    const AVCodecParameters& p = *s.codecpar;
    StreamMetadata::Stream entry;
    entry.index = static_cast<int>(i);
    entry.codec = avcodec_get_name(p.codec_id);
    switch (p.codec_type) {
      case AVMEDIA_TYPE_VIDEO:
        if (IsAttachedPicture(s)) {  // a cover
          entry.kind = "attached picture";
          m.others.push_back(entry);
          break;
        }
        if (static_cast<int>(i) == video) {
          // Taken before the count goes up, so it is the number of video streams ahead of this
          // one: with videos at 0 and 2 and stream 2 read, it is 1.
          m.video_number = m.video_streams;
        } else {
          entry.kind = "video";
          m.others.push_back(entry);
        }
        ++m.video_streams;
        break;
      case AVMEDIA_TYPE_SUBTITLE: {
        entry.kind = "subtitle";
        const AVCodecDescriptor* d = avcodec_descriptor_get(p.codec_id);
        // A codec without a descriptor counts as not text.
        entry.text = d != nullptr && (d->props & AV_CODEC_PROP_TEXT_SUB) != 0;
        m.subtitles.push_back(entry);
        break;
      }
      case AVMEDIA_TYPE_DATA:
        if (IsCarriedElsewhere(format, s)) break;
        entry.kind = "data";
        m.others.push_back(entry);
        break;
      case AVMEDIA_TYPE_ATTACHMENT:  // named by its file name (a font, a cover)
        entry.kind = "attachment";
        // The later key wins: the file name replaces the MIME type, and with neither the codec's
        // name stays.
        for (const char* key : {"mimetype", "filename"}) {
          if (const AVDictionaryEntry* e = av_dict_get(s.metadata, key, nullptr, 0)) entry.codec = e->value;
        }
        m.others.push_back(entry);
        break;
      default:  // audio: carried on its own
        break;
    }
  }

  for (unsigned i = 0; i < format.nb_chapters; ++i) {
    const AVChapter& c = *format.chapters[i];
    StreamMetadata::Chapter chapter;
    // Kept as whole ticks with their own base, since chapters may differ in it and seconds would
    // round.
    chapter.start = c.start;
    chapter.end = c.end;
    chapter.time_base_num = c.time_base.num;
    chapter.time_base_den = c.time_base.den;
    if (const AVDictionaryEntry* e = av_dict_get(c.metadata, "title", nullptr, 0)) chapter.title = e->value;
    m.chapters.push_back(chapter);
  }
  return m;
}

std::string DegreesText(double degrees) {
  char text[32];
  // %g drops trailing zeros, and its six significant digits are enough for a rotation rounded to
  // hundredths, such as -179.99.
  std::snprintf(text, sizeof text, "%g", degrees);
  return text;
}

// Each part brings its own leading comma, so the result can be appended to a line as it is.
std::string DescribeStreamMetadata(const StreamMetadata& m) {
  std::string line;
  if (m.rotation != 0) line += ", display rotation " + DegreesText(m.rotation) + "\u00b0";
  if (m.interlaced()) {
    line += std::string(", interlaced (") + (m.field_order == FieldOrder::kTopFirst ? "top" : "bottom") +
            " field first; blended as whole frames)";
  }
  if (!m.mastering_display.empty() || !m.content_light.empty()) {
    line += ", HDR metadata (";
    if (!m.mastering_display.empty()) line += "mastering display";
    if (!m.content_light.empty()) line += std::string(m.mastering_display.empty() ? "" : ", ") + "content light";
    line += ")";
  }
  if (m.video_streams > 1) {
    // The number counts from 0, as --stream does: the second of two reads "video stream 1 of 2".
    line += ", video stream " + std::to_string(m.video_number) + " of " + std::to_string(m.video_streams) +
            " rendered (--stream N for another)";
  }
  if (!m.subtitles.empty()) {
    line += ", " + std::to_string(m.subtitles.size()) + " subtitle stream" + (m.subtitles.size() > 1 ? "s" : "");
  }
  if (!m.chapters.empty()) {
    line += ", " + std::to_string(m.chapters.size()) + " chapter" + (m.chapters.size() > 1 ? "s" : "");
  }
  return line;
}

}  // namespace footage
