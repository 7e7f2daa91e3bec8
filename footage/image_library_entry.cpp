// The entry point of libzelvane_images.so: the table of what it holds.
#include <OpenImageIO/imageio.h>

#include "footage/colour.h"
#include "footage/image_library.h"
#include "footage/image_library_stamp.h"

extern "C" __attribute__((visibility("default"))) const footage::ImageLibrary* zelvane_image_library() {
  static const footage::ImageLibrary table = {
      ZELVANE_IMAGE_LIBRARY_STAMP,  // the build this library is of, before all else
      &footage::OpenSequence,
      &footage::OpenSequenceWriter,
      &footage::ConvertColourSpace,
      &footage::IsLinearSpace,
      [] { return OIIO::openimageio_version(); },
  };
  return &table;
}
