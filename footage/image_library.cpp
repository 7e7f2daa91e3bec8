#include "footage/image_library.h"

#include <cstring>
#include <mutex>

#include "footage/error.h"
#include "footage/image_library_stamp.h"
#include "loader/shared_library.h"

namespace footage {

namespace {

constexpr const char* kFileName = "libzelvane_images.so";

std::mutex g_mutex;
std::string g_folder;
const ImageLibrary* g_table = nullptr;

}  // namespace

void SetImageLibraryFolder(const std::string& folder) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_folder = folder;
}

const ImageLibrary& Images() {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_table != nullptr) return *g_table;
  // Beside the module, where the build tree keeps it too; only a program that does not say where
  // its module is (the build tree's tests) takes the build tree's by its path. An installed program
  // never does: it could load a library of another version there, built against other layouts.
  const std::string file = g_folder.empty() ? ZELVANE_IMAGE_LIBRARY_FILE : g_folder + "/" + kFileName;
  // Kept loaded for the rest of the process: its objects may outlive any scope here.
  std::string why;
  void* handle = loader::OpenLibrary(file, &why);
  if (handle == nullptr) {
    throw FootageError("image files and colour conversion need " + file + ", which cannot be loaded (" + why + ")");
  }
  auto entry = loader::FindFunction<const ImageLibrary* (*)()>(handle, "zelvane_image_library");
  if (entry == nullptr) throw FootageError(file + " is not the image library (no zelvane_image_library in it)");
  const ImageLibrary* table = entry();
  // The stamp is read before anything else of the table, whose layout may be another build's.
  if (table == nullptr || table->stamp == nullptr || std::strcmp(table->stamp, ZELVANE_IMAGE_LIBRARY_STAMP) != 0) {
    const std::string theirs = table != nullptr && table->stamp != nullptr ? table->stamp : "none";
    throw FootageError(file + " is of another build (its stamp: " + theirs + "; this program's: " +
                       ZELVANE_IMAGE_LIBRARY_STAMP + "): install the program and its image library together");
  }
  g_table = table;
  return *g_table;
}

}  // namespace footage
