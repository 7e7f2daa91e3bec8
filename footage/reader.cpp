#include "footage/reader.h"

#include <filesystem>

#include "footage/error.h"
#include "footage/image_library.h"
#include "footage/sequence.h"

namespace footage {

std::shared_ptr<minihost::World> FootageReader::DecodeWorld(int64_t index, minihost::Depth depth,
                                                            const OnTheWayWorlds* claims) {
  OnTheWay images;
  if (claims != nullptr) {
    images.claim = claims->claim;
    images.take = [&](int64_t i, Image&& image) { claims->take(i, ToWorld(image, depth)); };
  }
  std::optional<Image> image = Decode(index, claims != nullptr ? &images : nullptr);
  return image ? ToWorld(*image, depth) : nullptr;
}

bool IsImageExtension(const std::string& extension) {
  if (extension.empty() || extension.find(' ') != std::string::npos) return false;
  const std::string list = std::string(" ") + kImageExtensions + " ";
  return list.find(" " + extension + " ") != std::string::npos;
}

std::unique_ptr<FootageReader> OpenFootage(const std::string& path, const ReadOptions& options) {
  std::error_code ec;
  // A movie is read with seeks, and an intra-only one by several readers opening it at once: a pipe
  // (standard input, a named pipe) gives neither.
  if (path == "-") throw FootageError("-: reading standard input (a pipe) is not supported: name the movie's file");
  if (std::filesystem::is_fifo(path, ec) || std::filesystem::is_socket(path, ec) ||
      std::filesystem::is_character_file(path, ec)) {
    throw FootageError(path + ": is a pipe or device, not a file: movies are read from files (they are sought in)");
  }
  // A file of that name is read as it is, also when its name looks like a pattern ("50%d.mp4").
  if (!std::filesystem::exists(path, ec) && SequencePattern::Parse(path)) return Images().open_sequence(path, options);
  if (!std::filesystem::exists(path, ec)) throw FootageError(path + ": no such file");
  if (std::filesystem::is_directory(path, ec)) throw FootageError(path + ": is a folder, not a movie or sequence");
  if (IsImageExtension(ExtensionOf(path))) {
    throw FootageError(path + ": a single image; name an image sequence with its frame number as %04d or ####");
  }
  return OpenMovie(path, options);
}

}  // namespace footage
