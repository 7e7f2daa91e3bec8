// OFX's RGBA pixels in the three depths and their passage to and from the effect's pixels (alpha
// first, on the effect's scales: 8-bit 0-255, 16-bit 0-32768, float nominal 0-1), written once over a
// traits type per depth.
//
// 16-bit: OFX's 0-65535 is mapped to 0-32768 by rounding (v x 32768 / 65535) and back by rounding
// (h x 65535 / 32768). Every value the effect's scale holds survives the round trip exactly; any other
// OFX value comes back at most one code away.
//
// Premultiplied images are unpremultiplied on the effect's scale (colour x full scale / alpha,
// rounded, at most full scale; colour kept where alpha is 0, where the effect ignores it) before
// the blend, and the blend's straight result is premultiplied again (colour x alpha / full scale,
// rounded).
#pragma once

#include <cstdint>
#include <type_traits>

#include "api/ofx_api.h"
#include "host/host_api.h"

namespace zelvane_ofx {

template <typename Channel>
struct RGBA {
  Channel r, g, b, a;
};

template <typename Pixel>
struct OfxDepth;  // unspecialised: an unsupported depth does not compile

template <>
struct OfxDepth<PF_Pixel8> {
  using Channel = uint8_t;
  static constexpr const char* kName = kOfxBitDepthByte;
  static constexpr uint32_t kFullScale = 255;
  static uint8_t ToEffect(uint8_t v) { return v; }
  static uint8_t FromEffect(uint8_t v) { return v; }
};
template <>
struct OfxDepth<PF_Pixel16> {
  using Channel = uint16_t;
  static constexpr const char* kName = kOfxBitDepthShort;
  static constexpr uint32_t kFullScale = 32768;  // the effect's
  // round(v x 32768 / 65535), as a multiply and a shift (the same for every v: checked below).
  static constexpr uint16_t ToEffect(uint16_t v) {
    return static_cast<uint16_t>((uint64_t{v} * 65537u + 65536u) >> 17);
  }
  static constexpr uint16_t FromEffect(uint16_t h) {
    if (h >= 32768) return 65535;
    return static_cast<uint16_t>((uint32_t{h} * 131070u + 32768u) / 65536u);
  }
};
template <>
struct OfxDepth<PF_PixelFloat> {
  using Channel = float;
  static constexpr const char* kName = kOfxBitDepthFloat;
  static float ToEffect(float v) { return v; }
  static float FromEffect(float v) { return v; }
};

namespace detail {
constexpr bool ShortMappingIsTheRoundedQuotient() {
  for (uint32_t v = 0; v <= 65535; ++v) {
    if (OfxDepth<PF_Pixel16>::ToEffect(static_cast<uint16_t>(v)) != (v * 65536u + 65535u) / 131070u) return false;
  }
  return true;
}
static_assert(ShortMappingIsTheRoundedQuotient(), "the 16-bit mapping rounds v x 32768 / 65535");
}  // namespace detail

template <typename Pixel>
using OfxPixel = RGBA<typename OfxDepth<Pixel>::Channel>;

namespace detail {

template <typename Pixel, typename Channel>
Channel Unpremultiply(Channel c, Channel a) {
  if constexpr (std::is_floating_point_v<Channel>) {
    return a != 0 ? c / a : c;
  } else {
    if (a == 0) return c;
    constexpr uint32_t fs = OfxDepth<Pixel>::kFullScale;
    const uint32_t u = (uint32_t{c} * fs + a / 2u) / a;
    return static_cast<Channel>(u > fs ? fs : u);
  }
}

template <typename Pixel, typename Channel>
Channel Premultiply(Channel c, Channel a) {
  if constexpr (std::is_floating_point_v<Channel>) {
    return c * a;
  } else {
    constexpr uint32_t fs = OfxDepth<Pixel>::kFullScale;
    return static_cast<Channel>((uint32_t{c} * a + fs / 2u) / fs);
  }
}

}  // namespace detail

// An OFX pixel as the effect reads it.
template <typename Pixel>
Pixel ToEffect(const OfxPixel<Pixel>& p, bool premultiplied) {
  using D = OfxDepth<Pixel>;
  Pixel e;
  e.alpha = D::ToEffect(p.a);
  e.red = D::ToEffect(p.r);
  e.green = D::ToEffect(p.g);
  e.blue = D::ToEffect(p.b);
  if (premultiplied) {
    e.red = detail::Unpremultiply<Pixel>(e.red, e.alpha);
    e.green = detail::Unpremultiply<Pixel>(e.green, e.alpha);
    e.blue = detail::Unpremultiply<Pixel>(e.blue, e.alpha);
  }
  return e;
}

// The effect's output pixel as OFX stores it.
template <typename Pixel>
OfxPixel<Pixel> FromEffect(Pixel e, bool premultiplied) {
  using D = OfxDepth<Pixel>;
  if (premultiplied) {
    e.red = detail::Premultiply<Pixel>(e.red, e.alpha);
    e.green = detail::Premultiply<Pixel>(e.green, e.alpha);
    e.blue = detail::Premultiply<Pixel>(e.blue, e.alpha);
  }
  return {D::FromEffect(e.red), D::FromEffect(e.green), D::FromEffect(e.blue), D::FromEffect(e.alpha)};
}

}  // namespace zelvane_ofx
