// What a movie output carries over from the movie it was rendered from: the audio streams, cut to
// the rendered range (copied where the container takes their codec, else re-encoded; uncompressed
// audio is cut to the sample), the subtitle streams and chapters cut to it too (subtitles copied, or
// text subtitles turned into a text format the container takes), the start timecode moved to the
// first rendered frame, the pixel aspect ratio and the container's descriptive tags (title, ...).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "footage/rational.h"
#include "footage/writer.h"

struct AVFormatContext;
struct AVFrame;
struct AVPacket;

namespace footage {

class CarryOver {
 public:
  // Sets the descriptive tags, timecode and chapters of `output` from options.source (nothing for
  // generated frames) and, when the footage is a movie with audio (and options.audio) or subtitles,
  // opens it again and adds those streams. Call before the output's header is written.
  CarryOver(const WriterOptions& options, AVFormatContext& output);
  ~CarryOver();
  CarryOver(const CarryOver&) = delete;
  CarryOver& operator=(const CarryOver&) = delete;

  // The footage's pixel aspect ratio (1:1 when it has none).
  Rational pixel_aspect() const { return pixel_aspect_; }
  // Writes the audio up to `seconds` of the output's time: call before each video frame.
  void WriteUntil(double seconds);
  // The rest of the rendered range, and what the audio encoders still hold.
  void Finish();
  // What was carried over, for the person ("audio: aac copied").
  const std::vector<std::string>& notes() const { return notes_; }

 private:
  struct Track;
  struct Subtitle;
  struct Input;
  void AddSubtitles(const FootageInfo& source);
  void AddChapters(const FootageInfo& source);
  // A span of the footage's time in seconds from its frame 0, moved to output time and cut to the
  // rendered range; false when none of it falls within.
  bool Cut(double& from, double& to) const;
  void TakeSubtitle(Subtitle& track, AVPacket& packet);
  void Read(double until);
  void Take(Track& track, AVPacket& packet);
  void Place(Track& track, AVFrame& frame);
  void Anchor(Track& track);
  void Queue(Track& track, const AVFrame& frame, int64_t source_first);
  void Encode(Track& track, bool flush);

  AVFormatContext& output_;
  std::unique_ptr<Input> input_;
  std::vector<std::unique_ptr<Track>> tracks_;
  std::vector<std::unique_ptr<Subtitle>> subtitles_;
  Rational pixel_aspect_{1, 1};
  double start_ = 0;     // the rendered range in the footage's time, seconds from its first frame
  double duration_ = 0;  // seconds
  double read_ = 0;      // how far the input has been read, output time
  bool finished_ = false;
  std::vector<std::string> notes_;
};

}  // namespace footage
