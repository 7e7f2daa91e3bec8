// Names of image sequences: "shot.%04d.exr", "shot.%d.png" or "shot.####.png"; "%%" stands for a
// percent sign ("100%%.%04d.png" names 100%.0001.png, ...).
//
// Frame numbers may be negative (a shot's pre-roll). They are named as printf pads them, the sign
// counted in the width: frame -2 of "shot.%04d.png" (or "shot.####.png") is shot.-002.png, beside
// shot.0000.png, as oiiotool names them too. A file with the sign before a whole width of digits
// (shot.-0002.png) is read as frame -2 of that pattern as well.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace footage {

struct SequencePattern {
  // As the files are named (a "%%" of the pattern is one "%" here).
  std::string directory;  // "" for the working directory, else with its trailing '/'
  std::string prefix;     // the file name before the frame number
  std::string suffix;     // after it, the extension included
  int padding = 0;        // digits the number is padded to (0: none)

  // Null when the file name has no frame-number field.
  static std::optional<SequencePattern> Parse(const std::string& path);

  std::string Path(int64_t number) const;
  std::string Extension() const;  // lower case, without the dot
  std::string Text() const;       // the pattern as written, for messages
  // The frame numbers of the files that exist, in rising order.
  std::vector<int64_t> ListFrames() const;
  // The files that exist (names without the folder) with their frame numbers, in rising order of
  // number. A negative number may have two files, one named each way.
  std::vector<std::pair<int64_t, std::string>> ListFiles() const;
  // The frame number a file name (without its folder) of this sequence holds; nothing for a name
  // that is not one of its frames.
  std::optional<int64_t> NumberIn(const std::string& file_name) const;
};

// The extension of a path, lower case, without the dot ("" when none).
std::string ExtensionOf(const std::string& path);

}  // namespace footage
