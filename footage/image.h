// Pixels as files hold them, and the conversions to and from the host's worlds.
//
// An Image is four interleaved channels, red, green, blue, alpha, in straight (unassociated) colour,
// rows packed: 8-bit 0-255, 16-bit 0-65535, float nominal 0-1. The host's worlds are alpha, red,
// green, blue, straight, with 16-bit channels on a 0-32768 scale; conversions between the two
// integer scales round to nearest (a 16-bit value survives the trip to the host's scale and back
// within 1 of 65535).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "minihost/block_pool.h"
#include "minihost/world.h"

namespace footage {

enum class SampleType { kU8, kU16, kFloat };
constexpr size_t SampleBytes(SampleType t) { return t == SampleType::kU8 ? 1 : t == SampleType::kU16 ? 2 : 4; }
const char* Name(SampleType t);  // "8-bit", "16-bit", "float"

// Frame-sized blocks kept between frames, shared by images and the worlds made from them: the same
// few sizes come back frame after frame, and a fresh block would come as new pages, faulted in. The
// program's one pool of kept blocks; it keeps blocks only while a render has given it a budget.
std::shared_ptr<minihost::BlockPool> FrameBlocks();

// Pixel storage from FrameBlocks(). Elements made without a value are left as they are (the
// pixels are about to be written), not zeroed.
template <typename T>
struct PixelAllocator {
  using value_type = T;
  PixelAllocator() = default;
  template <typename U>
  PixelAllocator(const PixelAllocator<U>&) noexcept {}
  T* allocate(size_t n) {
    void* p = minihost::AcquireBlock(FrameBlocks().get(), n * sizeof(T), /*zeroed=*/false).data;
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t n) noexcept { minihost::ReleaseBlock(FrameBlocks().get(), {p, n * sizeof(T)}); }
  template <typename U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
  template <typename U>
  bool operator==(const PixelAllocator<U>&) const noexcept {
    return true;
  }
  template <typename U>
  bool operator!=(const PixelAllocator<U>&) const noexcept {
    return false;
  }
};

struct Image {
  Image() = default;
  Image(int w, int h, SampleType t);  // every channel zero
  // Pixels left unset, for a caller that writes every one.
  struct Unset {};
  Image(int w, int h, SampleType t, Unset);

  int width = 0;
  int height = 0;
  SampleType type = SampleType::kU8;
  std::vector<uint8_t, PixelAllocator<uint8_t>> data;

  size_t row_bytes() const { return static_cast<size_t>(width) * 4 * SampleBytes(type); }
  uint8_t* RowBytes(int y) { return data.data() + static_cast<size_t>(y) * row_bytes(); }
  const uint8_t* RowBytes(int y) const { return data.data() + static_cast<size_t>(y) * row_bytes(); }
  template <typename T>
  T* Row(int y) {
    return reinterpret_cast<T*>(RowBytes(y));
  }
  template <typename T>
  const T* Row(int y) const {
    return reinterpret_cast<const T*>(RowBytes(y));
  }
};

// The host's depth for pixels of a file of this type: 8-bit in 8, 16-bit in 16, float in float.
minihost::Depth DepthFor(SampleType t);

// The channel scales as types: the storage type T and the value of full scale (opaque alpha).
namespace scales {
struct U8 {  // 8 bits, 0-255 (files and the host)
  using T = uint8_t;
  static constexpr T kFull = 255;
};
struct U16 {  // a file's 16 bits, 0-65535
  using T = uint16_t;
  static constexpr T kFull = 65535;
};
struct H16 {  // the host's 16 bits, 0-32768
  using T = uint16_t;
  static constexpr T kFull = 32768;
};
struct F32 {  // float, nominal 0-1
  using T = float;
  static constexpr T kFull = 1.0f;
};
}  // namespace scales

// The run-time sample type and depth as template arguments, each switch written once: f is called
// with a value of the scale (scales::U8, U16 or F32) or of the host's pixel type.
template <typename F>
void WithFileScale(SampleType type, F&& f) {
  switch (type) {
    case SampleType::kU8:
      return f(scales::U8{});
    case SampleType::kU16:
      return f(scales::U16{});
    case SampleType::kFloat:
      return f(scales::F32{});
  }
}
template <typename F>
void WithPixel(minihost::Depth depth, F&& f) {
  switch (depth) {
    case minihost::Depth::k8:
      return f(PF_Pixel8{});
    case minihost::Depth::k16:
      return f(PF_Pixel16{});
    case minihost::Depth::kFloat:
      return f(PF_PixelFloat{});
  }
}

// A world of the image's size in `depth`, holding the image's pixels.
std::shared_ptr<minihost::World> ToWorld(const Image& image, minihost::Depth depth);
// The same from pixels laid out as an image's but wherever they lie (a decoder's frame): `height`
// rows of `width` straight RGBA pixels of `type`, `stride` bytes from one row's start to the next.
std::shared_ptr<minihost::World> RowsToWorld(const uint8_t* rows, ptrdiff_t stride, int width, int height,
                                             SampleType type, minihost::Depth depth);
// Such rows into rows first .. first + count - 1 of a world of their width, row `first` from `rows`:
// a frame made into a world a band of rows at a time.
void RowsIntoWorld(const uint8_t* rows, ptrdiff_t stride, SampleType type, int first, int count,
                   minihost::World& world);
// An image of the world's size and `type`, holding the world's pixels (integer types clamp).
Image FromWorld(const minihost::World& world, SampleType type);
// The same into `image`, whose storage is kept when it is large enough (a writer's buffer from frame to frame).
void FromWorld(const minihost::World& world, SampleType type, Image& image);
// The same pixels in another type.
Image Convert(const Image& image, SampleType type);

// Associated (premultiplied) colour to straight and back, in place. Where alpha is 0 the colour is
// left as it is both ways, so a premultiplied file's glow without coverage survives a round trip;
// float pixels whose alpha is 0, 1 or a power of two come back bit for bit.
void Unpremultiply(Image& image);
// Where alpha is 0 Premultiply keeps the colour (a premultiplied file's glow on its way back) or
// clears it (straight colour, which means nothing there).
enum class ZeroAlpha { kKeepColour, kClearColour };
void Premultiply(Image& image, ZeroAlpha zero = ZeroAlpha::kKeepColour);

// x / 65535 rounded down, in shifts and adds (which vectorize better than a division): exact for the
// quotients below, those of every 16-bit value.
inline uint32_t Over65535(uint32_t x) { return (x + (x >> 16) + 1u) >> 16; }

// The host's scales.
inline uint16_t U8ToHost16(uint32_t v) { return static_cast<uint16_t>((v * 32768u + 127u) / 255u); }
inline uint16_t U16ToHost16(uint32_t v) { return static_cast<uint16_t>(Over65535(v * 32768u + 32767u)); }
inline uint16_t Host16ToU16(uint32_t h) {
  if (h > 32768u) h = 32768u;
  return static_cast<uint16_t>((h * 65535u + 16384u) / 32768u);
}
inline uint8_t Host16ToU8(uint32_t h) {
  if (h > 32768u) h = 32768u;
  return static_cast<uint8_t>((h * 255u + 16384u) / 32768u);
}
inline uint8_t U16ToU8(uint32_t v) { return static_cast<uint8_t>(Over65535(v * 255u + 32767u)); }
inline uint16_t U8ToU16(uint32_t v) { return static_cast<uint16_t>(v * 257u); }
// Float to an integer scale: clamped to 0..1 (NaN as 0), rounded to nearest.
inline uint32_t FloatToScale(float f, uint32_t full) {
  if (!(f > 0.0f)) return 0;
  if (f >= 1.0f) return full;
  return static_cast<uint32_t>(static_cast<double>(f) * full + 0.5);
}

}  // namespace footage
