// Image files and colour conversion (OpenImageIO) live in a shared library of their own,
// libzelvane_images.so, loaded the first time a program reads or writes an image sequence or
// converts colour: a program that only reads and writes movies never loads OpenImageIO and the
// ~250 libraries it brings, which would take most of its start-up. The library holds
// sequence_reader.cpp, sequence_writer.cpp and colour.cpp; the rest of the footage layer calls them
// through the table below, resolving the rest of their needs against the program (which exports
// its symbols for them).
//
// The table holds C++ objects of both sides (unique_ptr, std::string, the footage layer's structs),
// so the program and the library must be of one build: the table opens with the stamp of the
// interface they were compiled against (image_library_stamp.h, made by the build from the headers
// both include, the compiler and its standard library), and a library with another stamp is refused.
#pragma once

#include <memory>
#include <string>

#include "footage/image.h"
#include "footage/reader.h"
#include "footage/writer.h"

namespace footage {

struct ImageLibrary {
  // First, and a C string in every build: ZELVANE_IMAGE_LIBRARY_STAMP as the library was built.
  const char* stamp;
  std::unique_ptr<FootageReader> (*open_sequence)(const std::string& pattern, const ReadOptions& options);
  std::unique_ptr<FrameWriter> (*open_sequence_writer)(const std::string& path, const WriterOptions& options);
  void (*convert_colour_space)(Image& image, const std::string& from, const std::string& to);
  bool (*is_linear_space)(const std::string& space);
  int (*version)();  // OpenImageIO's: 10000 * major + 100 * minor + patch
};

// The library's table, loaded on first use (thread-safe). FootageError when it cannot be loaded.
const ImageLibrary& Images();

// The folder to look in (a program keeps the library beside its module); a program that runs from
// the build tree also finds the build tree's own.
void SetImageLibraryFolder(const std::string& folder);

}  // namespace footage

// The library's one entry point.
extern "C" const footage::ImageLibrary* zelvane_image_library();
