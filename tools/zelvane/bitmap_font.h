// A tiny 5x7 bitmap font (capitals, digits, a little punctuation) for labelling contact sheets.
#pragma once

#include <cstdint>
#include <string>

namespace zelvane_tool {

constexpr int kGlyphWidth = 5;
constexpr int kGlyphHeight = 7;

// The rows of a character, top first, the leftmost pixel in bit 4; lower case is drawn as upper
// case and a character without a glyph as a blank.
const uint8_t* Glyph(char c);

// Width in pixels of `text` drawn at `scale` with one scaled pixel between characters.
int TextWidth(const std::string& text, int scale);

}  // namespace zelvane_tool
