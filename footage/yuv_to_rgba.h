// Decoded Y'CbCr frames to straight RGBA, for the planar layouts decoders hand out (4:2:0, 4:2:2,
// 4:4:4, with or without alpha, 8 to 16 bits): the stream's matrix and range, full scale to full
// scale (limited-range white, 235 << (bits - 8), is exactly full white), and chroma taken from where
// the stream sites it, over the rounded-up chroma plane of odd-sized frames.
//
// Each output row is made from the frame alone, so a frame converted a band of rows at a time gives
// the bytes that the whole frame's conversion gives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
}

#include "footage/image.h"

namespace footage {

// Pixels red, green, blue, alpha (an image's), or alpha first (the host's 8-bit worlds').
enum class PixelOrder { kRgba, kArgb };

// One frame's conversion into 8- or 16-bit pixels (`type`) of `order`, set up once for its bands of
// rows.
class YuvRows {
 public:
  YuvRows(const AVFrame& frame, SampleType type, PixelOrder order = PixelOrder::kRgba);
  // False for a layout or matrix not handled here (Convert is not to be called).
  bool ok() const { return convert_ != nullptr; }
  // Rows first .. first + count - 1 as packed pixels, row `first` at `out`, each `stride` bytes on.
  void Convert(int first, int count, uint8_t* out, ptrdiff_t stride) { (this->*convert_)(first, count, out, stride); }

  // For one axis of chroma, each luma position's two chroma samples and the weight of the second.
  // Where chroma is halved, positions 2k and 2k + 1 between pair_begin and pair_end take samples
  // k + even_offset and k + odd_offset and the next ones, at even_weight and odd_weight.
  struct Taps {
    std::vector<int> first, second;
    std::vector<float> weight;
    int pair_begin = 0, pair_end = 0;
    int even_offset = 0, odd_offset = 0;
    float even_weight = 0, odd_weight = 0;
  };
  struct Matrix {
    float cr_r, cb_g, cr_g, cb_b;
  };

 private:
  template <typename In, typename Out>
  void Rows(int first, int count, uint8_t* out, ptrdiff_t stride);

  const AVFrame& frame_;
  const AVPixFmtDescriptor* desc_ = nullptr;
  Matrix matrix_{};
  bool full_range_ = false;
  PixelOrder order_;
  Taps across_, down_;
  std::vector<float> cb_, cr_;      // one row's chroma, along the chroma row
  std::vector<float> u_, v_;        // and at each pixel, where chroma is subsampled across
  std::vector<uint16_t> channels_;  // one row's red, green, blue and alpha, each along the row
  void (YuvRows::*convert_)(int, int, uint8_t*, ptrdiff_t) = nullptr;
};

// Rows of channels, each along the row, into pixels of `order`; alpha opaque where `a` is null.
void InterleaveRow(const uint8_t* r, const uint8_t* g, const uint8_t* b, const uint8_t* a, uint8_t opaque,
                   PixelOrder order, uint8_t* out, int w);
void InterleaveRow(const uint16_t* r, const uint16_t* g, const uint16_t* b, const uint16_t* a, uint16_t opaque,
                   PixelOrder order, uint16_t* out, int w);

// Fills `image` (8- or 16-bit, of the frame's size) from the frame. False, leaving the image as it
// is, for a layout or matrix not handled here.
bool YuvToRgba(const AVFrame& frame, Image& image);

}  // namespace footage
