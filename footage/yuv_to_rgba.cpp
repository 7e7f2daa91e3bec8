#include "footage/yuv_to_rgba.h"

extern "C" {
#include <libavutil/pixdesc.h>
}

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "footage/vector_loops.h"
#include "footage/ycbcr_matrix.h"

namespace footage {

namespace {

// Where chroma sample 0 lies, in luma samples from luma sample 0, for a subsampling of 2^log2.
float SitingOf(int log2, bool centred, bool far_end) {
  const float span = static_cast<float>((1 << log2) - 1);
  return far_end ? span : centred ? span / 2 : 0.0f;
}

// One axis of chroma interpolation, for `luma` positions over `chroma` samples sited at `origin`.
YuvRows::Taps MakeTaps(int luma, int chroma, int log2, float origin) {
  YuvRows::Taps t;
  t.first.resize(static_cast<size_t>(luma));
  t.second.resize(static_cast<size_t>(luma));
  t.weight.resize(static_cast<size_t>(luma));
  const float step = 1.0f / static_cast<float>(1 << log2);
  for (int x = 0; x < luma; ++x) {
    float u = (static_cast<float>(x) - origin) * step;
    if (u < 0) u = 0;
    int i = static_cast<int>(std::floor(u));
    float w = u - static_cast<float>(i);
    if (i >= chroma - 1) {
      i = chroma - 1;
      w = 0;
    }
    t.first[x] = i;
    t.second[x] = std::min(i + 1, chroma - 1);
    t.weight[x] = w;
  }
  // The pairs that follow the pattern of pair 1 (every pair away from the edges).
  const int pairs = luma / 2;
  if (log2 == 1 && pairs >= 2) {
    t.even_offset = t.first[2] - 1;
    t.odd_offset = t.first[3] - 1;
    t.even_weight = t.weight[2];
    t.odd_weight = t.weight[3];
    auto follows = [&](int k) {
      const int even = 2 * k, odd = 2 * k + 1;
      return t.first[even] == k + t.even_offset && t.second[even] == t.first[even] + 1 &&
             t.weight[even] == t.even_weight && t.first[odd] == k + t.odd_offset && t.second[odd] == t.first[odd] + 1 &&
             t.weight[odd] == t.odd_weight;
    };
    if (follows(1)) {
      t.pair_begin = 1;
      t.pair_end = 2;
      while (t.pair_begin > 0 && follows(t.pair_begin - 1)) --t.pair_begin;
      while (t.pair_end < pairs && follows(t.pair_end)) ++t.pair_end;
    }
  }
  return t;
}

using Matrix = YuvRows::Matrix;

bool MatrixOf(int space, int height, Matrix* m) {
  ycbcr::LumaWeights k;
  switch (space) {
    case AVCOL_SPC_BT709:
      k = ycbcr::kBt709;
      break;
    case AVCOL_SPC_BT470BG:
    case AVCOL_SPC_SMPTE170M:
      k = ycbcr::kBt601;
      break;
    case AVCOL_SPC_BT2020_NCL:
      k = ycbcr::kBt2020;
      break;
    case AVCOL_SPC_FCC:
      k = ycbcr::kFcc;
      break;
    case AVCOL_SPC_SMPTE240M:
      k = ycbcr::kSmpte240m;
      break;
    case AVCOL_SPC_UNSPECIFIED:
    case AVCOL_SPC_RESERVED:
      // Untagged: high definition is BT.709, standard definition BT.601.
      return MatrixOf(height >= 720 ? AVCOL_SPC_BT709 : AVCOL_SPC_SMPTE170M, height, m);
    default:
      return false;  // a matrix of another kind (YCgCo, constant luminance, ...)
  }
  const double kr = k.kr, kb = k.kb, kg = k.kg();
  m->cr_r = static_cast<float>(2 * (1 - kr));
  m->cb_b = static_cast<float>(2 * (1 - kb));
  m->cb_g = static_cast<float>(2 * kb * (1 - kb) / kg);
  m->cr_g = static_cast<float>(2 * kr * (1 - kr) / kg);
  return true;
}

// A channel to full scale, rounded to nearest: 0 at or below 0 (and for NaN), full at or above 1.
// Written with max and min (NaN falls to 0 through the max), which rows of it are vectorized with.
template <typename Out>
Out Quantize(float v, float full) {
  const float clamped = std::min(std::max(0.0f, v), 1.0f);
  return static_cast<Out>(static_cast<int>(clamped * full + 0.5f));
}

// The loops of a row's conversion, each over arrays that do not overlap (which lets them vectorize),
// each built for AVX2 too (footage/vector_loops.h).

// A chroma row as signed fractions of full scale: `g` of the way from row c0 to row c1 (c0 alone
// where g is 0, which is what the blend gives there).
template <typename In>
ZELVANE_ROW_LOOP void ChromaRow(const In* __restrict c0, const In* __restrict c1, float g, float zero, float gain,
                                float* __restrict out, int n) {
  if (g == 0) {
    for (int i = 0; i < n; ++i) out[i] = (static_cast<float>(c0[i]) - zero) * gain;
  } else {
    for (int i = 0; i < n; ++i) {
      out[i] = (static_cast<float>(c0[i]) + g * (static_cast<float>(c1[i]) - static_cast<float>(c0[i])) - zero) * gain;
    }
  }
}

// Each pixel's chroma along the row: from the taps, and over their pairs from the pairs' pattern.
ZELVANE_ROW_LOOP
void AcrossRow(const float* __restrict c, const YuvRows::Taps& t, float* __restrict out, int w) {
  auto tap = [&](int x) {
    const int i0 = t.first[x], i1 = t.second[x];
    out[x] = c[i0] + t.weight[x] * (c[i1] - c[i0]);
  };
  for (int x = 0; x < 2 * t.pair_begin; ++x) tap(x);
  const float* even = c + t.even_offset;
  const float* odd = c + t.odd_offset;
  const float fe = t.even_weight, fo = t.odd_weight;
  for (int k = t.pair_begin; k < t.pair_end; ++k) {
    out[2 * k] = even[k] + fe * (even[k + 1] - even[k]);
    out[2 * k + 1] = odd[k] + fo * (odd[k + 1] - odd[k]);
  }
  for (int x = 2 * t.pair_end; x < w; ++x) tap(x);
}

// Luma's scale and the matrix.
struct Levels {
  float y_zero, y_gain, full;
  YuvRows::Matrix m;
};

// A row's red, green and blue, each along the row.
template <typename In, typename Out>
ZELVANE_ROW_LOOP void QuantizeRow(const In* __restrict luma, const float* __restrict u, const float* __restrict v,
                                  Out* __restrict r, Out* __restrict g, Out* __restrict b, int w, const Levels& k) {
  const float y_zero = k.y_zero, y_gain = k.y_gain, full = k.full;
  const YuvRows::Matrix m = k.m;
  for (int x = 0; x < w; ++x) {
    const float l = (static_cast<float>(luma[x]) - y_zero) * y_gain;
    r[x] = Quantize<Out>(l + m.cr_r * v[x], full);
    g[x] = Quantize<Out>(l - m.cb_g * u[x] - m.cr_g * v[x], full);
    b[x] = Quantize<Out>(l + m.cb_b * u[x], full);
  }
}

template <typename In, typename Out>
ZELVANE_ROW_LOOP void QuantizeAlpha(const In* __restrict a, Out* __restrict out, int w, float max, float full) {
  for (int x = 0; x < w; ++x) out[x] = Quantize<Out>(static_cast<float>(a[x]) / max, full);
}

// The channels into pixels with red at R, green at G, blue at B and alpha at A; alpha opaque where
// there is none.
template <int R, int G, int B, int A, typename Out>
ZELVANE_ROW_LOOP void Interleave(const Out* __restrict r, const Out* __restrict g, const Out* __restrict b,
                                 const Out* __restrict a, Out opaque, Out* __restrict out, int w) {
  if (a != nullptr) {
    for (int x = 0; x < w; ++x) {
      out[4 * x + R] = r[x];
      out[4 * x + G] = g[x];
      out[4 * x + B] = b[x];
      out[4 * x + A] = a[x];
    }
  } else {
    for (int x = 0; x < w; ++x) {
      out[4 * x + R] = r[x];
      out[4 * x + G] = g[x];
      out[4 * x + B] = b[x];
      out[4 * x + A] = opaque;
    }
  }
}

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
// Bytes as one little-endian 32-bit word a pixel, which compilers vectorize (byte by byte they do not).
ZELVANE_ROW_LOOP
void InterleaveWords(const uint8_t* __restrict r, const uint8_t* __restrict g, const uint8_t* __restrict b,
                     const uint8_t* __restrict a, uint8_t opaque, bool alpha_first, uint8_t* __restrict out, int w) {
  const int rs = alpha_first ? 8 : 0, gs = rs + 8, bs = rs + 16, as = alpha_first ? 0 : 24;
  auto word = [&](uint32_t r0, uint32_t g0, uint32_t b0, uint32_t a0) {
    return r0 << rs | g0 << gs | b0 << bs | a0 << as;
  };
  if (a != nullptr) {
    for (int x = 0; x < w; ++x) {
      const uint32_t p = word(r[x], g[x], b[x], a[x]);
      std::memcpy(out + 4 * x, &p, 4);
    }
  } else {
    for (int x = 0; x < w; ++x) {
      const uint32_t p = word(r[x], g[x], b[x], opaque);
      std::memcpy(out + 4 * x, &p, 4);
    }
  }
}
#endif

}  // namespace

YuvRows::YuvRows(const AVFrame& frame, SampleType type, PixelOrder order) : frame_(frame), order_(order) {
  const auto format = static_cast<AVPixelFormat>(frame.format);
  const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(format);
  if (desc == nullptr || type == SampleType::kFloat) return;
  constexpr uint64_t kOther = AV_PIX_FMT_FLAG_BE | AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_BITSTREAM |
                              AV_PIX_FMT_FLAG_HWACCEL | AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_FLOAT |
                              AV_PIX_FMT_FLAG_BAYER;
  if ((desc->flags & kOther) != 0 || !(desc->flags & AV_PIX_FMT_FLAG_PLANAR)) return;
  if (desc->nb_components != 3 && desc->nb_components != 4) return;
  const int bits = desc->comp[0].depth;
  if (bits < 8 || bits > 16) return;
  for (int c = 0; c < desc->nb_components; ++c) {
    const AVComponentDescriptor& comp = desc->comp[c];
    if (comp.plane != c || comp.depth != bits || comp.shift != 0 || comp.offset != 0 ||
        comp.step != (bits > 8 ? 2 : 1)) {
      return;
    }
  }
  if (!MatrixOf(frame.colorspace, frame.height, &matrix_)) return;
  desc_ = desc;
  full_range_ = frame.color_range == AVCOL_RANGE_JPEG || format == AV_PIX_FMT_YUVJ420P ||
                format == AV_PIX_FMT_YUVJ422P || format == AV_PIX_FMT_YUVJ444P || format == AV_PIX_FMT_YUVJ440P ||
                format == AV_PIX_FMT_YUVJ411P;
  // Chroma siting: where the stream says; else MPEG's (co-sited to the left, centred vertically),
  // and JPEG's (centred) for full-range streams.
  struct Siting {
    bool centred_x;
    int vertical;  // 0 top, 1 centred, 2 bottom
  };
  static const Siting kSitings[] = {
      {false, 1},  // AVCHROMA_LOC_LEFT
      {true, 1},   // AVCHROMA_LOC_CENTER
      {false, 0},  // AVCHROMA_LOC_TOPLEFT
      {true, 0},   // AVCHROMA_LOC_TOP
      {false, 2},  // AVCHROMA_LOC_BOTTOMLEFT
      {true, 2},   // AVCHROMA_LOC_BOTTOM
  };
  const int location = frame.chroma_location;
  const Siting siting = location >= AVCHROMA_LOC_LEFT && location <= AVCHROMA_LOC_BOTTOM
                            ? kSitings[location - AVCHROMA_LOC_LEFT]
                            : Siting{full_range_, 1};
  const int w = frame.width, h = frame.height;
  const int log2w = desc->log2_chroma_w, log2h = desc->log2_chroma_h;
  const int cw = -((-w) >> log2w), ch = -((-h) >> log2h);
  across_ = MakeTaps(w, cw, log2w, SitingOf(log2w, siting.centred_x, false));
  down_ = MakeTaps(h, ch, log2h, SitingOf(log2h, siting.vertical == 1, siting.vertical == 2));
  cb_.resize(static_cast<size_t>(cw));
  cr_.resize(static_cast<size_t>(cw));
  channels_.resize(4 * static_cast<size_t>(w));
  if (log2w != 0) {
    u_.resize(static_cast<size_t>(w));
    v_.resize(static_cast<size_t>(w));
  }
  const bool deep_out = type == SampleType::kU16;
  if (bits > 8) {
    convert_ = deep_out ? &YuvRows::Rows<uint16_t, uint16_t> : &YuvRows::Rows<uint16_t, uint8_t>;
  } else {
    convert_ = deep_out ? &YuvRows::Rows<uint8_t, uint16_t> : &YuvRows::Rows<uint8_t, uint8_t>;
  }
}

template <typename In, typename Out>
void YuvRows::Rows(int first, int count, uint8_t* out_rows, ptrdiff_t stride) {
  const AVFrame& frame = frame_;
  const AVPixFmtDescriptor& desc = *desc_;
  const int bits = desc.comp[0].depth;
  const int w = frame.width;
  const int cw = static_cast<int>(cb_.size());
  const float scale = static_cast<float>(1 << (bits - 8));
  const float max = static_cast<float>((1 << bits) - 1);
  Levels levels;
  levels.y_zero = full_range_ ? 0 : static_cast<float>(ycbcr::kLimitedBlack) * scale;
  levels.y_gain = 1.0f / (full_range_ ? max : static_cast<float>(ycbcr::kLimitedLuma) * scale);
  levels.full = sizeof(Out) == 1 ? 255.0f : 65535.0f;
  levels.m = matrix_;
  const float c_zero = static_cast<float>(1 << (bits - 1));
  const float c_gain = 1.0f / (full_range_ ? max : static_cast<float>(ycbcr::kLimitedChroma) * scale);
  const bool alpha = desc.nb_components == 4;
  auto plane_row = [&](int plane, int y) {
    return reinterpret_cast<const In*>(frame.data[plane] + static_cast<ptrdiff_t>(y) * frame.linesize[plane]);
  };
  // Without horizontal subsampling each pixel's chroma is the chroma row's own (every weight 0).
  const bool lerp_x = desc.log2_chroma_w != 0;
  const float* u = lerp_x ? u_.data() : cb_.data();
  const float* v = lerp_x ? v_.data() : cr_.data();
  Out* r = reinterpret_cast<Out*>(channels_.data());
  Out* g = r + w;
  Out* b = g + w;
  Out* a = b + w;
  for (int y = first; y < first + count; ++y) {
    // The chroma row at this luma row, then each pixel's chroma along it.
    const float down = down_.weight[y];
    ChromaRow(plane_row(1, down_.first[y]), plane_row(1, down_.second[y]), down, c_zero, c_gain, cb_.data(), cw);
    ChromaRow(plane_row(2, down_.first[y]), plane_row(2, down_.second[y]), down, c_zero, c_gain, cr_.data(), cw);
    if (lerp_x) {
      AcrossRow(cb_.data(), across_, u_.data(), w);
      AcrossRow(cr_.data(), across_, v_.data(), w);
    }
    // Each channel quantized along the row, then the channels interleaved.
    QuantizeRow(plane_row(0, y), u, v, r, g, b, w, levels);
    if (alpha) QuantizeAlpha(plane_row(3, y), a, w, max, levels.full);
    InterleaveRow(r, g, b, alpha ? a : nullptr, static_cast<Out>(levels.full), order_,
                  reinterpret_cast<Out*>(out_rows + static_cast<ptrdiff_t>(y - first) * stride), w);
  }
}

void InterleaveRow(const uint8_t* r, const uint8_t* g, const uint8_t* b, const uint8_t* a, uint8_t opaque,
                   PixelOrder order, uint8_t* out, int w) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  InterleaveWords(r, g, b, a, opaque, order == PixelOrder::kArgb, out, w);
#else
  if (order == PixelOrder::kArgb) {
    Interleave<1, 2, 3, 0>(r, g, b, a, opaque, out, w);
  } else {
    Interleave<0, 1, 2, 3>(r, g, b, a, opaque, out, w);
  }
#endif
}

void InterleaveRow(const uint16_t* r, const uint16_t* g, const uint16_t* b, const uint16_t* a, uint16_t opaque,
                   PixelOrder order, uint16_t* out, int w) {
  if (order == PixelOrder::kArgb) {
    Interleave<1, 2, 3, 0>(r, g, b, a, opaque, out, w);
  } else {
    Interleave<0, 1, 2, 3>(r, g, b, a, opaque, out, w);
  }
}

bool YuvToRgba(const AVFrame& frame, Image& image) {
  YuvRows rows(frame, image.type);
  if (!rows.ok()) return false;
  rows.Convert(0, image.height, image.data.data(), static_cast<ptrdiff_t>(image.row_bytes()));
  return true;
}

}  // namespace footage
