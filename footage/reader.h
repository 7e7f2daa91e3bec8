// Footage on disk: a movie (through FFmpeg's libraries) or an image sequence (through OpenImageIO),
// probed once and then decoded frame by frame, in any order, exactly: frame N is always the same
// pixels however it was reached.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "footage/image.h"
#include "footage/rational.h"

namespace footage {

struct FootageInfo {
  std::string path;    // as given (a sequence's pattern)
  std::string format;  // "png", "openexr", "prores", "ffv1", ...
  bool is_sequence = false;
  int width = 0;
  int height = 0;
  Rational rate{24, 1};     // a movie's own rate; sequences have none (24 unless told)
  bool rate_known = false;  // false for sequences
  int64_t frame_count = 0;
  int64_t first_number = 0;  // a sequence's first file number; 0 for movies
  bool has_alpha = false;
  int bits = 8;           // bits per channel as stored
  bool is_float = false;  // half or float channels
  bool is_half = false;
  SampleType sample_type = SampleType::kU8;  // what Decode hands out
  std::string colour_space = "sRGB";         // of the stored colour: "sRGB" or "linear" (OpenImageIO's names)
};

class FootageReader {
 public:
  virtual ~FootageReader() = default;
  const FootageInfo& info() const { return info_; }

  // Frame `index` (0 .. frame_count - 1) as a straight-colour image of info().sample_type.
  // Frames a movie decodes on its way to `index` (forward from a keyframe) are offered to `wants`
  // and, when it answers true, handed to `take` before the frame asked for is returned.
  // FootageError when the frame cannot be read.
  struct OnTheWay {
    std::function<bool(int64_t index)> wants;
    std::function<void(int64_t index, Image&& image)> take;
  };
  virtual Image Decode(int64_t index, const OnTheWay* on_the_way) = 0;

  // True when Decode may run on several threads at once (files of a sequence); false for a movie,
  // whose one decoder is used by one thread at a time.
  virtual bool concurrent() const = 0;

  // Frames decoded so far, also those decoded on the way to another frame.
  virtual int64_t decoded_frames() const = 0;

 protected:
  FootageInfo info_;
};

// Opens INPUT: a sequence when its file name has a frame field ("shot.%04d.exr", "shot.####.png"),
// a movie otherwise. FootageError with a clear message when it cannot be read.
std::unique_ptr<FootageReader> OpenFootage(const std::string& path);

std::unique_ptr<FootageReader> OpenMovie(const std::string& path);
std::unique_ptr<FootageReader> OpenSequence(const std::string& pattern);

// The extensions read and written as image files; anything else is handed to FFmpeg as a movie.
bool IsImageExtension(const std::string& extension);

}  // namespace footage
