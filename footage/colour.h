// Linear light: float images converted between a file's encoding and linear with OpenImageIO's
// colour conversion (its built-in transforms for "sRGB", "Rec709" and "linear").
#pragma once

#include <string>

#include "footage/image.h"

namespace footage {

// The colour spaces named here are OpenImageIO's: "sRGB", "Rec709", "linear".
inline const char* kLinear = "linear";

// Converts the colour channels of a float image (straight colour; alpha untouched) from one colour
// space to another. FootageError when a space is unknown or the image is not float.
void ConvertColourSpace(Image& image, const std::string& from, const std::string& to);

// True when the space is already linear light.
bool IsLinearSpace(const std::string& space);

}  // namespace footage
