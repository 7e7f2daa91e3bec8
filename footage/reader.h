// Footage on disk: a movie (through FFmpeg's libraries) or an image sequence (through OpenImageIO),
// probed once and then decoded frame by frame, in any order, exactly: frame N is always the same
// pixels however it was reached.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "footage/image.h"
#include "footage/rational.h"
#include "footage/stream_metadata.h"

namespace footage {

// A rectangle of pixels: its top-left corner and size.
struct PixelWindow {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const PixelWindow& o) const { return x == o.x && y == o.y && width == o.width && height == o.height; }
};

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
  // The transfer curve of the stored colour, by OpenImageIO's names: "sRGB", "Rec709", "Gamma2.2",
  // "linear", ...; "sRGB" when the file does not say (colour_space_known false).
  std::string colour_space = "sRGB";
  bool colour_space_known = false;
  // A movie's colour primaries and transfer curve as its stream states them (FFmpeg's codes; 0 where
  // it states none). The renderer converts neither, so a movie output is tagged with them.
  int stated_primaries = 0;
  int stated_transfer = 0;
  // A movie whose frames do not keep one rate (variable frame rate) is conformed to `rate` by its
  // timestamps: frame k is the source frame on screen at k / rate after the first one.
  bool conformed = false;
  int64_t source_frames = 0;   // the frames stored (frame_count counts them after conforming)
  int64_t missing_frames = 0;  // a sequence's files missing between its first and last
  // A movie's stored frames before its first that decodes (a capture begun inside a group of
  // pictures): left out, frame 0 being the first that decodes.
  int64_t undecodable_frames = 0;
  // Then frame 0's presentation time in ticks of the video stream's time base, which carried audio
  // is timed from (the stream's start time, where none are left out).
  std::optional<int64_t> first_pts;
  // What an output may carry over from the footage.
  Rational pixel_aspect{1, 1};  // the pixel (sample) aspect ratio; 1:1 when the file says nothing
  std::string timecode;         // the start timecode of frame 0 ("01:00:10:00"), when the file has one
  std::vector<std::pair<std::string, std::string>> metadata;  // the container's descriptive tags (title, ...)
  int audio_streams = 0;                                      // movies: audio streams in the file
  // Movies: a bound on the pictures the decoders hold of their own (frame threads', reference and
  // delayed pictures, in the decoder's format), beyond the frames handed out; 0 for image files.
  size_t decoder_bytes = 0;
  StreamMetadata stream;  // movies: the video stream's display matrix, HDR data, fields; the other streams

  // Image files whose pixels (the data window) are not their frame (the display window): an EXR crop
  // or overscan. The display window's corner is display_x, display_y of the file's coordinates. The
  // frame is the display window, width x height, or, read with ReadOptions::overscan, the display
  // window and the first file's data window together, the display window at `display_window` in it.
  // The first file's data window is `data_window`, in the frame's coordinates (without overscan it may
  // reach outside the frame, and that is not read). Each absent where it is the whole frame.
  int display_x = 0;
  int display_y = 0;
  std::optional<PixelWindow> display_window;
  std::optional<PixelWindow> data_window;

  // The stored colour is associated with alpha (EXR, DPX, TIFF with associated alpha).
  bool premultiplied = false;

  // What the reader leaves out of the footage (an EXR's parts after its first), each said in a note.
  std::vector<std::string> notes;
};

class FootageReader {
 public:
  virtual ~FootageReader() = default;
  const FootageInfo& info() const { return info_; }

  // Frame `index` (0 .. frame_count - 1) as a straight-colour image of info().sample_type. May be
  // called from several threads at once (a movie's one decoder serves them one at a time).
  // FootageError when the frame cannot be read.
  //
  // A movie decodes frames on its way to `index` (forward from a keyframe). With `claims`, once it
  // holds its decoder it asks claim(index) whether the frame is still to be decoded (false: another
  // caller is delivering it already, and Decode returns nothing), and claim(i) for each frame it
  // decodes on the way (true: deliver it); claimed frames go to take(), outside the decoder's lock,
  // before Decode returns.
  struct OnTheWay {
    std::function<bool(int64_t index)> claim;
    std::function<void(int64_t index, Image&& image)> take;
  };
  virtual std::optional<Image> Decode(int64_t index, const OnTheWay* claims) = 0;

  // The same frames as worlds of `depth` (the host's layout and scale: what ToWorld makes of
  // Decode's images, bit for bit), the claimed ones handed to take(); null where Decode gives
  // nothing. A reader converts straight from its decoder's frame where it can, in one pass over
  // the pixels; by default the images are made into worlds.
  struct OnTheWayWorlds {
    std::function<bool(int64_t index)> claim;
    std::function<void(int64_t index, std::shared_ptr<minihost::World> world)> take;
  };
  virtual std::shared_ptr<minihost::World> DecodeWorld(int64_t index, minihost::Depth depth,
                                                       const OnTheWayWorlds* claims);

  // Frames decoded so far, also those decoded on the way to another frame.
  virtual int64_t decoded_frames() const = 0;
  // Distinct frames that decoded with errors so far (shown as the decoder concealed them).
  virtual int64_t damaged_frames() const { return 0; }

  // The files the footage is read from (a movie's one file, a sequence's frames), so that no output
  // replaces one of them.
  virtual std::vector<std::string> files() const { return {info_.path}; }

 protected:
  FootageInfo info_;
};

// What a sequence gives for a frame whose file is missing.
enum class MissingFrames {
  kError,        // FootageError naming the file, when the frame is needed
  kHold,         // the nearest earlier frame that exists
  kTransparent,  // a transparent frame
};

struct ReadOptions {
  MissingFrames missing = MissingFrames::kError;
  // A movie frame that decoded with errors (a damaged stream, concealed by the decoder) is a
  // FootageError rather than counted in damaged_frames().
  bool strict = false;
  // A movie's video stream to read, counted among its video streams from 0; absent: FFmpeg's choice.
  std::optional<int> video_stream;
  // Image files: the frame holds the first file's data window where it reaches outside the display
  // window (overscan), for an output that keeps it (FootageInfo::display_window).
  bool overscan = false;
};

// Opens INPUT: a file that exists is a movie (whatever its name); otherwise a sequence when its
// file name has a frame field ("shot.%04d.exr", "shot.####.png"; "%%" is a percent sign). FootageError
// with a clear message when it cannot be read.
std::unique_ptr<FootageReader> OpenFootage(const std::string& path, const ReadOptions& options = {});

std::unique_ptr<FootageReader> OpenMovie(const std::string& path, const ReadOptions& options = {});
std::unique_ptr<FootageReader> OpenSequence(const std::string& pattern, const ReadOptions& options = {});

// The extensions read and written as image files, lower case, separated by spaces; anything else
// is handed to FFmpeg as a movie.
inline const char* kImageExtensions = "png exr tif tiff dpx jpg jpeg tga bmp";
bool IsImageExtension(const std::string& extension);  // one of kImageExtensions

}  // namespace footage
