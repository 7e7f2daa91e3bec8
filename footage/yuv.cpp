#include "footage/yuv.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "footage/ycbcr_matrix.h"

namespace footage {

namespace {

double Clamp01(float v) { return v > 0.0f ? (v < 1.0f ? static_cast<double>(v) : 1.0) : 0.0; }  // NaN as 0

template <typename T>
T* PlaneRow(AVFrame& frame, int plane, int y) {
  return reinterpret_cast<T*>(frame.data[plane] + static_cast<ptrdiff_t>(y) * frame.linesize[plane]);
}

// The luma rows chroma row `cy` covers (into `rows`; their count returned): one row without vertical
// subsampling; else two consecutive rows, or with fields two rows of one field (rows 4k + f and
// 4k + 2 + f for chroma row 2k + f) wherever four rows remain, the rows of a height that is not a
// multiple of four as consecutive rows.
int RowsOf(int cy, int height, const YuvLayout& layout, int rows[2]) {
  if (layout.chroma_y_shift == 0) {
    rows[0] = cy;
    return 1;
  }
  const int block = cy / 2 * 4;
  if (layout.fields && block + 4 <= height) {
    rows[0] = block + cy % 2;
    rows[1] = rows[0] + 2;
    return 2;
  }
  rows[0] = 2 * cy;
  rows[1] = rows[0] + 1;
  return rows[1] < height ? 2 : 1;
}

template <typename T>
void Convert(const Image& image, const YuvLayout& layout, AVFrame& frame) {
  const double kKr = layout.weights.kr, kKb = layout.weights.kb, kKg = layout.weights.kg();
  const double scale = static_cast<double>(1 << (layout.bits - 8));
  const double full = static_cast<double>((1 << layout.bits) - 1);
  auto code = [](double v) { return static_cast<T>(std::lround(v)); };
  const int w = frame.width, h = frame.height;
  const int cw = (w + (1 << layout.chroma_x_shift) - 1) >> layout.chroma_x_shift;
  const int rows_per_chroma = 1 << layout.chroma_y_shift;
  const int cols_per_chroma = 1 << layout.chroma_x_shift;
  // The clamped R', G', B' of the rows one chroma row covers.
  std::vector<double> rgb(static_cast<size_t>(rows_per_chroma) * static_cast<size_t>(w) * 3);
  for (int cy = 0; cy * rows_per_chroma < h; ++cy) {
    int covered[2];
    const int rows = RowsOf(cy, h, layout, covered);
    for (int r = 0; r < rows; ++r) {
      const int y = covered[r];
      const float* in = image.Row<float>(std::min(y, image.height - 1));
      double* out = &rgb[static_cast<size_t>(r) * static_cast<size_t>(w) * 3];
      T* luma = PlaneRow<T>(frame, 0, y);
      T* alpha = layout.alpha ? PlaneRow<T>(frame, 3, y) : nullptr;
      for (int x = 0; x < w; ++x) {
        const float* p = in + 4 * std::min(x, image.width - 1);
        const double red = Clamp01(p[0]), green = Clamp01(p[1]), blue = Clamp01(p[2]);
        out[3 * x] = red;
        out[3 * x + 1] = green;
        out[3 * x + 2] = blue;
        luma[x] = code((ycbcr::kLimitedBlack + ycbcr::kLimitedLuma * (kKr * red + kKg * green + kKb * blue)) * scale);
        if (alpha != nullptr) alpha[x] = code(Clamp01(p[3]) * full);
      }
    }
    T* cb = PlaneRow<T>(frame, 1, cy);
    T* cr = PlaneRow<T>(frame, 2, cy);
    for (int cx = 0; cx < cw; ++cx) {
      const int x0 = cx * cols_per_chroma;
      const int cols = std::min(cols_per_chroma, w - x0);
      double red = 0, green = 0, blue = 0;
      for (int r = 0; r < rows; ++r) {
        const double* p = &rgb[(static_cast<size_t>(r) * static_cast<size_t>(w) + static_cast<size_t>(x0)) * 3];
        for (int c = 0; c < cols; ++c, p += 3) {
          red += p[0];
          green += p[1];
          blue += p[2];
        }
      }
      const double n = rows * cols;
      red /= n;
      green /= n;
      blue /= n;
      const double y = kKr * red + kKg * green + kKb * blue;
      cb[cx] = code((ycbcr::kChromaZero + ycbcr::kLimitedChroma * (blue - y) / (2.0 * (1.0 - kKb))) * scale);
      cr[cx] = code((ycbcr::kChromaZero + ycbcr::kLimitedChroma * (red - y) / (2.0 * (1.0 - kKr))) * scale);
    }
  }
}

}  // namespace

void ImageToYuv(const Image& image, const YuvLayout& layout, AVFrame& frame) {
  if (layout.bits <= 8) {
    Convert<uint8_t>(image, layout, frame);
  } else {
    Convert<uint16_t>(image, layout, frame);
  }
}

}  // namespace footage
