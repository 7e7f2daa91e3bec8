/*
 * Moves pixels between packed red-green-blue-alpha images and the host's alpha-first worlds, and
 * between the sample types of images. The public conversions turn the run-time type and depth into
 * template arguments once per call, so the pixel loops run without a branch on format; each loop
 * takes its arithmetic from a Channel pairing. Rows on their way into a world pass through
 * RowsIntoWorld, whether they come from an image or from a decoder's buffer. The alpha functions
 * at the end work in place on an image and never touch a world.
 */
#include "footage/image.h"

#include <cstring>

#include "footage/vector_loops.h"

namespace footage {

using minihost::Depth;
using minihost::World;

const char* Name(SampleType t) { return t == SampleType::kU8 ? "8-bit" : t == SampleType::kU16 ? "16-bit" : "float"; }

// Being a function-local static, the pool is made by the first caller, even one running during
// another file's static initialisation, and simultaneous first calls get the same pool.
std::shared_ptr<minihost::BlockPool> FrameBlocks() {
  // Never freed: images and worlds may outlive every other static. It keeps nothing until a render
  // gives it a budget (counted in that render's memory), and nothing again once the render is done.
  static const auto* const pool = new std::shared_ptr<minihost::BlockPool>(
      std::make_shared<minihost::BlockPool>(0, minihost::BlockPool::kDefaultMaxBlocks));
  return *pool;
}

// The body may call row_bytes() because width, height and type are already initialised by then.
Image::Image(int w, int h, SampleType t) : width(w), height(h), type(t) {
  data.assign(row_bytes() * static_cast<size_t>(h), 0);
}

// resize() without a value goes through PixelAllocator's one-argument construct, which leaves the
// bytes as the block held them, so reading a pixel before writing it gives leftovers.
Image::Image(int w, int h, SampleType t, Unset) : width(w), height(h), type(t) {
  data.resize(row_bytes() * static_cast<size_t>(h));
}

Depth DepthFor(SampleType t) {
  return t == SampleType::kU8 ? Depth::k8 : t == SampleType::kU16 ? Depth::k16 : Depth::kFloat;
}

namespace {

// One channel value from one scale to another, every pairing written once.
template <typename From, typename To>
struct Channel;

using scales::F32;
using scales::H16;
using scales::U16;
using scales::U8;

// Same scale, same value: float to float is therefore not clamped, and values above 1 or below 0
// pass through.
template <typename S>
struct Channel<S, S> {
  static typename S::T Go(typename S::T v) { return v; }
};
template <>
struct Channel<U8, H16> {
  static uint16_t Go(uint8_t v) { return U8ToHost16(v); }
};
// U16 and H16 share uint16_t as storage, so the compiler can't tell their values apart; the scale
// types do. 65535 becomes 32768, and 32768 becomes 16384.
template <>
struct Channel<U16, H16> {
  static uint16_t Go(uint16_t v) { return U16ToHost16(v); }
};
template <>
struct Channel<F32, H16> {
  static uint16_t Go(float v) { return static_cast<uint16_t>(FloatToScale(v, 32768)); }
};
// Host values above 32768 are clamped first: 65535 would otherwise come to 510, which a byte holds
// as 254. In range, 16384 gives 128.
template <>
struct Channel<H16, U8> {
  static uint8_t Go(uint16_t v) { return Host16ToU8(v); }
};
template <>
struct Channel<H16, U16> {
  static uint16_t Go(uint16_t v) { return Host16ToU16(v); }
};
// Not clamped, unlike the integer pairings from H16: 40960 gives 1.25.
template <>
struct Channel<H16, F32> {
  static float Go(uint16_t v) { return static_cast<float>(v) / 32768.0f; }
};
// Times 257 repeats the byte in both halves, so 128 becomes 32896 and 255 becomes 65535; the
// pairing below takes both back exactly.
template <>
struct Channel<U8, U16> {
  static uint16_t Go(uint8_t v) { return U8ToU16(v); }
};
template <>
struct Channel<U16, U8> {
  static uint8_t Go(uint16_t v) { return U16ToU8(v); }
};
template <>
struct Channel<U8, F32> {
  static float Go(uint8_t v) { return static_cast<float>(v) / 255.0f; }
};
template <>
struct Channel<U16, F32> {
  static float Go(uint16_t v) { return static_cast<float>(v) / 65535.0f; }
};
// Rounds to nearest after clamping: 0.5 gives 127.5 + 0.5 = 128, and NaN gives 0.
template <>
struct Channel<F32, U8> {
  static uint8_t Go(float v) { return static_cast<uint8_t>(FloatToScale(v, 255)); }
};
template <>
struct Channel<F32, U16> {
  static uint16_t Go(float v) { return static_cast<uint16_t>(FloatToScale(v, 65535)); }
};

// Left undefined in general, so a pixel type without a scale fails to compile instead of being
// converted on a wrong one.
template <typename Pixel>
struct HostScale;
template <>
struct HostScale<PF_Pixel8> {
  using S = U8;
};
template <>
struct HostScale<PF_Pixel16> {
  using S = H16;
};
template <>
struct HostScale<PF_PixelFloat> {
  using S = F32;
};

// The row length comes from the world, so each source row must hold 4 * world.width() samples,
// aligned for the file's sample type.
template <typename FileScale, typename Pixel>
ZELVANE_ROW_LOOP void IntoWorldRows(const uint8_t* rows, ptrdiff_t stride, int first, int count, World& world) {
  using C = Channel<FileScale, typename HostScale<Pixel>::S>;
  using T = typename FileScale::T;
  for (int y = 0; y < count; ++y) {
    // The stride counts bytes, so it is applied before the cast; on a 16-bit pointer it would step
    // twice as far.
    const T* in = reinterpret_cast<const T*>(rows + static_cast<ptrdiff_t>(y) * stride);
    Pixel* out = world.Row<Pixel>(first + y);
    for (A_long x = 0; x < world.width(); ++x, in += 4) {
      out[x].red = C::Go(in[0]);
      out[x].green = C::Go(in[1]);
      out[x].blue = C::Go(in[2]);
      out[x].alpha = C::Go(in[3]);
    }
  }
}

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
// 8-bit into 8-bit keeps every byte and only turns each pixel from red, green, blue, alpha to alpha,
// red, green, blue: read as one little-endian 32-bit word, a rotation by one byte, which compilers
// make vector rotations of.
template <>
ZELVANE_ROW_LOOP void IntoWorldRows<U8, PF_Pixel8>(const uint8_t* rows, ptrdiff_t stride, int first, int count,
                                                   World& world) {
  const size_t width = static_cast<size_t>(world.width());
  for (int y = 0; y < count; ++y) {
    const uint8_t* in = rows + static_cast<ptrdiff_t>(y) * stride;
    uint8_t* out = world.RowBytes(first + y);
    for (size_t x = 0; x < width; ++x) {
      uint32_t v;
      // memcpy lets the word be read at any address and without breaking the aliasing rules.
      std::memcpy(&v, in + 4 * x, 4);
      // Bytes 10 20 30 FF (hex) load as FF302010; the shifts make 302010FF, stored as FF 10 20 30.
      v = (v << 8) | (v >> 24);
      std::memcpy(out + 4 * x, &v, 4);
    }
  }
}
#endif

// Loops over the image's size, so the image must already have the world's dimensions and storage
// to match, as FromWorld arranges.
template <typename Pixel, typename FileScale>
void WorldToImage(const World& world, Image& image) {
  using C = Channel<typename HostScale<Pixel>::S, FileScale>;
  using T = typename FileScale::T;
  for (int y = 0; y < image.height; ++y) {
    const Pixel* in = world.Row<Pixel>(y);
    T* out = image.Row<T>(y);
    for (int x = 0; x < image.width; ++x, out += 4) {
      out[0] = C::Go(in[x].red);
      out[1] = C::Go(in[x].green);
      out[2] = C::Go(in[x].blue);
      out[3] = C::Go(in[x].alpha);
    }
  }
}

template <typename From, typename To>
void ImageToImage(const Image& in, Image& out) {
  using C = Channel<From, To>;
  // Images have no row padding and share one channel order, so all samples form a single run. The
  // casts come first because a 32768 x 16384 image already has 2^31 samples, too many for an int.
  const size_t n = static_cast<size_t>(in.width) * static_cast<size_t>(in.height) * 4;
  const auto* src = reinterpret_cast<const typename From::T*>(in.data.data());
  auto* dst = reinterpret_cast<typename To::T*>(out.data.data());
  for (size_t i = 0; i < n; ++i) dst[i] = C::Go(src[i]);
}

template <typename T>
void UnpremultiplyInt(Image& image, uint32_t full) {
  const size_t n = static_cast<size_t>(image.width) * static_cast<size_t>(image.height);
  T* p = reinterpret_cast<T*>(image.data.data());
  for (size_t i = 0; i < n; ++i, p += 4) {
    const uint32_t a = p[3];
    // Zero alpha would divide by zero, and full alpha changes nothing.
    if (a == 0 || a == full) continue;
    for (int c = 0; c < 3; ++c) {
      // Rounded to nearest: 64 at alpha 128 gives (16320 + 64) / 128 = 128. The largest 16-bit
      // sum, 65535 * 65535 + 32767, still fits in 32 bits.
      const uint32_t v = (p[c] * full + a / 2) / a;
      // Colour greater than its alpha exceeds full scale: 200 at alpha 100 gives 510, stored as
      // 255 rather than wrapped.
      p[c] = static_cast<T>(v > full ? full : v);
    }
  }
}

template <typename T>
void PremultiplyInt(Image& image, uint32_t full, ZeroAlpha zero) {
  const size_t n = static_cast<size_t>(image.width) * static_cast<size_t>(image.height);
  T* p = reinterpret_cast<T*>(image.data.data());
  for (size_t i = 0; i < n; ++i, p += 4) {
    const uint32_t a = p[3];
    if (a == 0 && zero == ZeroAlpha::kClearColour) p[0] = p[1] = p[2] = 0;
    // Multiplying by a zero alpha would erase the colour that kKeepColour is meant to keep, so
    // these pixels are skipped.
    if (a == 0 || a == full) continue;
    // 128 at alpha 128 gives (16384 + 127) / 255 = 64. Low alpha loses precision for good: 200 at
    // alpha 1 becomes 1, which Unpremultiply turns into 255.
    for (int c = 0; c < 3; ++c) p[c] = static_cast<T>((p[c] * a + full / 2) / full);
  }
}

}  // namespace

std::shared_ptr<World> ToWorld(const Image& image, Depth depth) {
  return RowsToWorld(image.data.data(), static_cast<ptrdiff_t>(image.row_bytes()), image.width, image.height,
                     image.type, depth);
}

std::shared_ptr<World> RowsToWorld(const uint8_t* rows, ptrdiff_t stride, int width, int height, SampleType type,
                                   Depth depth) {
  // Every pixel of every row is written below (no row padding).
  auto world = std::make_shared<World>(minihost::kUnfilled, depth, width, height, 0, FrameBlocks());
  RowsIntoWorld(rows, stride, type, 0, height, *world);
  return world;
}

// The caller keeps first + count within the world's height. The lambda arguments carry no data;
// their types alone pick the loop.
void RowsIntoWorld(const uint8_t* rows, ptrdiff_t stride, SampleType type, int first, int count, World& world) {
  if (world.width() == 0 || count <= 0) return;
  WithPixel(world.depth(), [&](auto pixel) {
    WithFileScale(
        type, [&](auto scale) { IntoWorldRows<decltype(scale), decltype(pixel)>(rows, stride, first, count, world); });
  });
}

Image FromWorld(const World& world, SampleType type) {
  Image image;
  FromWorld(world, type, image);
  return image;
}

void FromWorld(const World& world, SampleType type, Image& image) {
  // Size and type are set before the resize because row_bytes() is computed from them. Old pixels
  // may remain in reused storage until the loop overwrites them.
  image.width = world.width();
  image.height = world.height();
  image.type = type;
  image.data.resize(image.row_bytes() * static_cast<size_t>(image.height));
  if (image.width == 0 || image.height == 0) return;
  WithPixel(world.depth(), [&](auto pixel) {
    WithFileScale(image.type, [&](auto scale) { WorldToImage<decltype(pixel), decltype(scale)>(world, image); });
  });
}

Image Convert(const Image& image, SampleType type) {
  // Even with nothing to convert the caller gets a copy of its own.
  if (image.type == type) return image;
  Image out(image.width, image.height, type);
  WithFileScale(image.type, [&](auto from) {
    WithFileScale(type, [&](auto to) { ImageToImage<decltype(from), decltype(to)>(image, out); });
  });
  return out;
}

void Unpremultiply(Image& image) {
  switch (image.type) {
    case SampleType::kU8:
      return UnpremultiplyInt<uint8_t>(image, 255);
    case SampleType::kU16:
      return UnpremultiplyInt<uint16_t>(image, 65535);
    case SampleType::kFloat: {
      const size_t n = static_cast<size_t>(image.width) * static_cast<size_t>(image.height);
      float* p = reinterpret_cast<float*>(image.data.data());
      for (size_t i = 0; i < n; ++i, p += 4) {
        const float a = p[3];
        if (a == 0.0f || a == 1.0f) continue;
        // No clamp here: colour brighter than its alpha comes out above 1 and is kept.
        for (int c = 0; c < 3; ++c) p[c] = p[c] / a;
      }
      return;
    }
  }
}

void Premultiply(Image& image, ZeroAlpha zero) {
  switch (image.type) {
    case SampleType::kU8:
      return PremultiplyInt<uint8_t>(image, 255, zero);
    case SampleType::kU16:
      return PremultiplyInt<uint16_t>(image, 65535, zero);
    case SampleType::kFloat: {
      const size_t n = static_cast<size_t>(image.width) * static_cast<size_t>(image.height);
      float* p = reinterpret_cast<float*>(image.data.data());
      for (size_t i = 0; i < n; ++i, p += 4) {
        const float a = p[3];
        if (a == 0.0f && zero == ZeroAlpha::kClearColour) p[0] = p[1] = p[2] = 0.0f;
        if (a == 0.0f || a == 1.0f) continue;
        for (int c = 0; c < 3; ++c) p[c] = p[c] * a;
      }
      return;
    }
  }
}

}  // namespace footage
