// Small helpers over OpenImageIO shared by the sequence reader and the tests.
#pragma once

#include <OpenImageIO/imageio.h>

namespace footage {

// What an opened image file says about itself: size, channels, sample format, attributes.
inline const OIIO::ImageSpec& FileDescription(const OIIO::ImageInput& in) { return in.spec(); }

}  // namespace footage
