// Y'CbCr for the movie encoders, computed here rather than by the scaler so that every depth of the
// host's maps full scale to full scale exactly: the layout's matrix (BT.709 unless told), limited
// range (Y' 16-235 and Cb/Cr 16-240 at 8 bits, times 2^(bits - 8) deeper), alpha full range
// (0 .. 2^bits - 1), colour straight.
#pragma once

extern "C" {
#include <libavutil/frame.h>
}

#include "footage/image.h"
#include "footage/ycbcr_matrix.h"

namespace footage {

struct YuvLayout {
  int bits = 10;           // per sample, 8 in bytes, 9-16 in 16-bit words
  int chroma_x_shift = 0;  // 1: half the width (4:2:2, 4:2:0)
  int chroma_y_shift = 0;  // 1: half the height (4:2:0)
  bool alpha = false;      // a fourth plane
  bool fields = false;     // interlaced frames: 4:2:0 chroma of each field on its own
  ycbcr::LumaWeights weights = ycbcr::kBt709;
};

// The planes of `frame` (Y', Cb, Cr, then alpha) from a float image (nominal 0-1, clamped). The
// frame may be larger than the image: the extra columns and rows repeat the last ones. A chroma
// sample is the mean of the pixels it covers (centre sited); the rounded-up last one covers what is
// left.
void ImageToYuv(const Image& image, const YuvLayout& layout, AVFrame& frame);

}  // namespace footage
