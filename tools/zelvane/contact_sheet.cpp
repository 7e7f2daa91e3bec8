/*
 * Composes an opaque 8-bit picture. The constructor sizes it and paints the ground, and labels and
 * frames are then drawn over that through Put, which drops pixels outside the picture. CellX and
 * CellY place both, so they must agree with the size worked out in the constructor. Nothing here
 * locks, so callers on several threads must serialise their drawing.
 */
#include "tools/zelvane/contact_sheet.h"

#include "tools/zelvane/bitmap_font.h"

namespace zelvane_tool {

namespace {

constexpr uint8_t kGround[3] = {38, 38, 42};
constexpr uint8_t kInk[3] = {225, 225, 225};
constexpr uint8_t kCheckLight = 150, kCheckDark = 105;
constexpr int kCheck = 8;

void Put(footage::Image& image, int x, int y, const uint8_t rgb[3]) {
  if (x < 0 || y < 0 || x >= image.width || y >= image.height) return;
  uint8_t* p = image.Row<uint8_t>(y) + 4 * x;
  p[0] = rgb[0];
  p[1] = rgb[1];
  p[2] = rgb[2];
  p[3] = 255;
}

}  // namespace

ContactSheet::ContactSheet(int columns, int rows, int cell_width, int cell_height)
    : cell_width_(cell_width), cell_height_(cell_height) {
  // The demo's 6 by 4 cells of 192x108 give 32 + 1152 + 40 = 1224 wide and 32 + 22 + 4 * 138 = 606
  // high.
  const int w = 2 * kMargin + columns * cell_width + (columns - 1) * kGap;
  const int h = 2 * kMargin + kLabel + rows * (kGap + kLabel + cell_height);
  image_ = footage::Image(w, h, footage::SampleType::kU8);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) Put(image_, x, y, kGround);
  }
}

int ContactSheet::CellX(int column) const { return kMargin + column * (cell_width_ + kGap); }
int ContactSheet::CellY(int row) const {
  return kMargin + kLabel + row * (kGap + kLabel + cell_height_) + kGap + kLabel;
}

void ContactSheet::Text(int x, int y, const std::string& text) {
  for (char c : text) {
    const uint8_t* rows = Glyph(c);
    for (int gy = 0; gy < kGlyphHeight; ++gy) {
      for (int gx = 0; gx < kGlyphWidth; ++gx) {
        // Bit 4 of a glyph row is its leftmost pixel; clear bits leave the ground as it is.
        if (!(rows[gy] & (0x10 >> gx))) continue;
        for (int sy = 0; sy < kScale; ++sy) {
          for (int sx = 0; sx < kScale; ++sx) Put(image_, x + gx * kScale + sx, y + gy * kScale + sy, kInk);
        }
      }
    }
    x += (kGlyphWidth + 1) * kScale;
  }
}

void ContactSheet::ColumnLabel(int column, const std::string& text) {
  Text(CellX(column), kMargin + (kLabel - kGlyphHeight * kScale) / 2, text);
}

void ContactSheet::RowLabel(int row, const std::string& text) {
  Text(CellX(0), CellY(row) - kLabel + (kLabel - kGlyphHeight * kScale) / 2, text);
}

void ContactSheet::Place(int row, int column, const minihost::World& frame) {
  const footage::Image pixels = footage::FromWorld(frame, footage::SampleType::kU8);
  const int x0 = CellX(column), y0 = CellY(row);
  // A smaller frame leaves ground in the rest of its cell; a larger one is cropped, so it cannot
  // run into its neighbours.
  for (int y = 0; y < cell_height_ && y < pixels.height; ++y) {
    const uint8_t* in = pixels.Row<uint8_t>(y);
    for (int x = 0; x < cell_width_ && x < pixels.width; ++x, in += 4) {
      const uint8_t check = ((x / kCheck) + (y / kCheck)) % 2 == 0 ? kCheckLight : kCheckDark;
      const unsigned a = in[3];
      uint8_t rgb[3];
      // Colour is weighted by alpha here, and 127 makes the division round to nearest: 200 at
      // alpha 128 over 150 gives 44777 / 255 = 175.
      for (int c = 0; c < 3; ++c) rgb[c] = static_cast<uint8_t>((in[c] * a + check * (255 - a) + 127) / 255);
      Put(image_, x0 + x, y0 + y, rgb);
    }
  }
}

}  // namespace zelvane_tool
