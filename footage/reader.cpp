#include "footage/reader.h"

#include <array>
#include <filesystem>

#include "footage/error.h"
#include "footage/sequence.h"

namespace footage {

bool IsImageExtension(const std::string& extension) {
  static const std::array<const char*, 9> kImages = {"png", "exr", "tif", "tiff", "dpx", "jpg", "jpeg", "tga", "bmp"};
  for (const char* e : kImages) {
    if (extension == e) return true;
  }
  return false;
}

std::unique_ptr<FootageReader> OpenFootage(const std::string& path) {
  if (SequencePattern::Parse(path)) return OpenSequence(path);
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) throw FootageError(path + ": no such file");
  if (std::filesystem::is_directory(path, ec)) throw FootageError(path + ": is a folder, not a movie or sequence");
  if (IsImageExtension(ExtensionOf(path))) {
    throw FootageError(path + ": a single image; name an image sequence with its frame number as %04d or ####");
  }
  return OpenMovie(path);
}

}  // namespace footage
