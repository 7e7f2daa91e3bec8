// A contact sheet: frames in a grid over a checkerboard (so partial alpha shows), a label above each
// row and each column, on an opaque dark ground.
#pragma once

#include <string>

#include "footage/image.h"
#include "minihost/world.h"

namespace zelvane_tool {

class ContactSheet {
 public:
  static constexpr int kMargin = 16;  // around the grid
  static constexpr int kGap = 8;      // between cells
  static constexpr int kLabel = 22;   // a label line above each row and above the columns
  static constexpr int kScale = 2;    // of the 5x7 font

  ContactSheet(int columns, int rows, int cell_width, int cell_height);

  int width() const { return image_.width; }
  int height() const { return image_.height; }
  void ColumnLabel(int column, const std::string& text);
  void RowLabel(int row, const std::string& text);
  // A frame of the cell's size, in any depth.
  void Place(int row, int column, const minihost::World& frame);
  // 8-bit, opaque.
  const footage::Image& image() const { return image_; }

 private:
  int CellX(int column) const;
  int CellY(int row) const;  // the frame's top; its label lies above
  void Text(int x, int y, const std::string& text);

  int cell_width_, cell_height_;
  footage::Image image_;
};

}  // namespace zelvane_tool
