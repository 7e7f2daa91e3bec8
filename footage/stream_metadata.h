// What a movie's reader learns about its video stream beyond the pixels, and about the streams
// beside it, handed on through FootageInfo to the writers: the display matrix (a phone's rotation),
// HDR side data, the field order, the Y'CbCr matrix, the other video streams, the subtitle streams
// and the chapters. Plain data: no FFmpeg type crosses this header.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

extern "C" {
struct AVFormatContext;
struct AVFrame;
}

namespace footage {

enum class FieldOrder { kProgressive, kTopFirst, kBottomFirst };

struct StreamMetadata {
  // The display matrix as FFmpeg holds it (nine 32-bit numbers; empty: none), and the rotation it
  // describes in degrees, as ffprobe gives it (0 when there is none or it only mirrors).
  std::vector<int32_t> display_matrix;
  double rotation = 0;
  // HDR10 side data as FFmpeg holds it (AVMasteringDisplayMetadata, AVContentLightMetadata); empty
  // when the stream has none.
  std::vector<uint8_t> mastering_display;
  std::vector<uint8_t> content_light;
  int matrix = 0;  // the stream's Y'CbCr matrix (FFmpeg's AVColorSpace); 0 where it states none
  FieldOrder field_order = FieldOrder::kProgressive;

  // The video streams of the file (attached pictures not counted) and which of them is read,
  // counted among them from 0.
  int video_streams = 1;
  int video_number = 0;
  int video_index = -1;  // the stream read, by its index in the file

  struct Stream {
    int index = 0;      // in the file
    std::string kind;   // "subtitle", "video", "attached picture", "data", "attachment"
    std::string codec;  // FFmpeg's name; an attachment's file name
    bool text = false;  // a subtitle of text (not pictures)
  };
  std::vector<Stream> subtitles;
  std::vector<Stream> others;  // video streams not read, attached pictures, data streams, attachments

  // Times in the chapters' own time base, counted from the file's zero (the video's first frame is
  // at first_time seconds).
  struct Chapter {
    int64_t start = 0, end = 0;
    int time_base_num = 1, time_base_den = 1;
    std::string title;
  };
  std::vector<Chapter> chapters;
  double first_time = 0;  // seconds: the video stream's first time stamp

  bool interlaced() const { return field_order != FieldOrder::kProgressive; }
};

// Reads the metadata of stream `video` of `format` (opened and probed); `first` is its first decoded
// frame, whose side data counts where the container's says nothing (H.265's HDR messages).
StreamMetadata ReadStreamMetadata(const AVFormatContext& format, int video, const AVFrame* first);

// The file's index of video stream `number` (counted among the video streams from 0, attached
// pictures not counted); -1 for none asked. FootageError when the file has no such stream.
int VideoStreamIndex(const AVFormatContext& format, std::optional<int> number);

// What the footage's line says of it: ", display rotation 90°, interlaced (top field first)", ...;
// empty when there is nothing to say.
std::string DescribeStreamMetadata(const StreamMetadata& metadata);

// The degrees as text: "90", "-90", "45.5".
std::string DegreesText(double degrees);

}  // namespace footage
