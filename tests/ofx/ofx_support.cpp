/*
 * Renders the same shot two ways, so that tests can compare the OFX plug-in with the module it
 * must match. MakePlugin takes a test host through load, describe and instance creation, and feeds
 * it source images from OfxImage; ModuleFrame renders a ShotLayer through the module's own test
 * host and stores the result in OFX layout. Both draw on one noise scene, and Difference compares
 * the two byte for byte. Times are counted in output frames and turned into the module's whole
 * units by kUnits, so rates and times must fall on whole units. UseEngine and BoundHeldMegabytes
 * set environment variables, which the whole process shares.
 */
#include "ofx_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "../support/blend_host.h"
#include "../support/scene_layer.h"

namespace zelvane_ofx_test {
namespace {

// ---- OFX's storage, written here from its definition, independently of the plug-in ------------------
uint16_t Wide16(uint32_t h) { return static_cast<uint16_t>(std::lround(std::min(h, 32768u) * 65535.0 / 32768.0)); }

// Integers round to nearest on the channel's own scale: 8-bit colour 200 at alpha 128 gives 200 *
// 128 / 255 = 100.4, stored as 100. Float is a plain product, unclamped.
template <typename Channel>
Channel Premultiply(Channel c, Channel a, double full) {
  if constexpr (std::is_floating_point_v<Channel>) {
    return c * a;
  } else {
    return static_cast<Channel>(std::lround(c * static_cast<double>(a) / full));
  }
}
// Undoes Premultiply except for what rounding lost: 100 at alpha 128 gives 199.2, so 199 where 200
// went in. At alpha 0 the colour is returned as it is, which avoids a division by zero.
template <typename Channel>
Channel Unpremultiply(Channel c, Channel a, double full) {
  if constexpr (std::is_floating_point_v<Channel>) {
    return a != 0 ? c / a : c;
  } else {
    if (a == 0) return c;
    // Colour above its alpha would pass full scale: 200 at alpha 100 comes to 510, held here to
    // 255. Without the bound the cast would wrap it to 254.
    return static_cast<Channel>(std::min<long>(std::lround(c * full / a), std::lround(full)));
  }
}

// The 16-bit scale ends at 32768, not 65535: premultiplying happens on the effect's scale, before
// Store widens the values. The 1.0 for float is passed along but not used by the arithmetic.
template <typename Pixel>
double FullScale() {
  if constexpr (std::is_same_v<Pixel, PF_Pixel8>) return 255.0;
  if constexpr (std::is_same_v<Pixel, PF_Pixel16>) return 32768.0;
  return 1.0;
}

// The braces fill the pixel in its member order, alpha first. Alpha passes unchanged, here and in
// Straight, so the round trip divides by the same value it multiplied by.
template <typename Pixel>
Pixel Premultiplied(Pixel p) {
  const double fs = FullScale<Pixel>();
  return {p.alpha, Premultiply(p.red, p.alpha, fs), Premultiply(p.green, p.alpha, fs),
          Premultiply(p.blue, p.alpha, fs)};
}
template <typename Pixel>
Pixel Straight(Pixel p) {
  const double fs = FullScale<Pixel>();
  return {p.alpha, Unpremultiply(p.red, p.alpha, fs), Unpremultiply(p.green, p.alpha, fs),
          Unpremultiply(p.blue, p.alpha, fs)};
}

// An effect-scale pixel stored as OFX RGBA.
template <typename Pixel>
void Store(const Pixel& p, uint8_t* out) {
  // 16-bit channels are widened from 0-32768 to 0-65535, so 16384 is stored as 32768 (32767.5
  // rounded up). In each depth alpha moves from first place to last.
  if constexpr (std::is_same_v<Pixel, PF_Pixel16>) {
    const uint16_t v[4] = {Wide16(p.red), Wide16(p.green), Wide16(p.blue), Wide16(p.alpha)};
    std::memcpy(out, v, sizeof v);
  } else {
    using C = decltype(p.alpha);
    const C v[4] = {p.red, p.green, p.blue, p.alpha};
    std::memcpy(out, v, sizeof v);
  }
}

// The shot's straight pixels: a hash of (x, y, time) in every channel, partial alpha everywhere
// (float beyond 0-1 both ways), so that every frame and every weight shows.
const zelvane_test::SceneLayer& Scene(const Shot& shot) {
  // One 64 by 64 scene serves every shot and both renders; a larger shot is reported as a test
  // failure.
  static const zelvane_test::SceneLayer noise(zelvane_test::Scene::kNoise, 64, 64);
  EXPECT_LE(shot.width, 64);
  EXPECT_LE(shot.height, 64);
  return noise;
}

// The clip's frames: from the first to the end of the last, which lasts a source frame (in output
// frames), as footage's last frame does in the other host.
bool InRange(const Shot& shot, double frame) {
  // With output at 24, source at 12 and a range of 0 to 9, the last frame lasts 24 / 12 = 2 output
  // frames: 10.5 is still inside, 11 is not.
  return frame >= shot.range.min && frame < shot.range.max + shot.output_rate / shot.source_rate;
}

// The pixel the module's layer holds: transparent outside the range; the premultiplied shot's
// pixels after the plug-in's round trip (premultiplied for OFX, straight again for the effect).
template <typename Pixel>
Pixel ModulePixel(const Shot& shot, A_long x, A_long y, A_long time) {
  if (!InRange(shot, static_cast<double>(time) / kUnits)) return Pixel{};
  const Pixel p = Scene(shot).At<Pixel>(x, y, time);
  // The round trip is applied to the expected side as well because rounding changes pixels;
  // comparing with the untouched original would report differences the blend did not make.
  return shot.premultiplied ? Straight(Premultiplied(p)) : p;
}

// Keeps its own copy of the shot, so the layer does not depend on the caller's object while the
// module's host holds it.
class ShotLayer : public minihost::LayerSource {
 public:
  explicit ShotLayer(const Shot& shot) : shot_(shot) {}
  PF_LRect Bounds() const override { return {0, 0, shot_.width, shot_.height}; }
  std::shared_ptr<const minihost::World> Frame(const minihost::FrameRequest& r) override {
    auto world = std::make_shared<minihost::World>(r.depth, r.area.right - r.area.left, r.area.bottom - r.area.top);
    switch (r.depth) {
      case minihost::Depth::k8:
        Fill<PF_Pixel8>(r, *world);
        break;
      case minihost::Depth::k16:
        Fill<PF_Pixel16>(r, *world);
        break;
      case minihost::Depth::kFloat:
        Fill<PF_PixelFloat>(r, *world);
        break;
    }
    return world;
  }

 private:
  // The world covers only the requested area, so its pixel (0, 0) is the area's top left corner
  // and the offsets are added back before the scene is read.
  template <typename Pixel>
  void Fill(const minihost::FrameRequest& r, minihost::World& world) const {
    for (A_long y = 0; y < world.height(); ++y) {
      Pixel* row = world.Row<Pixel>(y);
      for (A_long x = 0; x < world.width(); ++x)
        row[x] = ModulePixel<Pixel>(shot_, r.area.left + x, r.area.top + y, r.time);
    }
  }
  Shot shot_;
};

// The OFX host's image of the source at `frame` over `region`: the end frames held outside the clip.
template <typename Pixel>
std::shared_ptr<const ofxhost::Image> OfxImage(const Shot& shot, Depth depth, double frame, const OfxRectD& region) {
  // For a range of 0 to 9, frame -2 gives frame 0 and frame 12 gives frame 9, whereas the module's
  // layer is transparent there. The two renders therefore agree near the clip's ends only if the
  // plug-in does not blend held frames as if they were real ones.
  const double held = InRange(shot, frame) ? frame : std::min(std::max(frame, shot.range.min), shot.range.max);
  const A_long time = static_cast<A_long>(std::lround(held * kUnits));
  // Rounding to a neighbouring unit would pick another time of the noise and look like a blending
  // error, so a time between units is reported here by its cause.
  EXPECT_EQ(static_cast<double>(time), held * kUnits) << "frame " << frame << " is not on the module's time base";
  // Rounded outward, then cut to the shot: 2.3 to 7.1 becomes 2 to 8, so pixels touched only in
  // part are included.
  const OfxRectI b{std::max(0, static_cast<int>(std::floor(region.x1))),
                   std::max(0, static_cast<int>(std::floor(region.y1))),
                   std::min(shot.width, static_cast<int>(std::ceil(region.x2))),
                   std::min(shot.height, static_cast<int>(std::ceil(region.y2)))};
  auto image = std::make_shared<ofxhost::Image>(depth, b, 12);  // padded rows
  image->premultiplication = shot.premultiplied ? kOfxImagePreMultiplied : kOfxImageUnPreMultiplied;
  for (int y = b.y1; y < b.y2; ++y) {
    for (int x = b.x1; x < b.x2; ++x) {
      const Pixel p = Scene(shot).At<Pixel>(x, y, time);
      Store(shot.premultiplied ? Premultiplied(p) : p, image->Row(y) + (x - b.x1) * ofxhost::PixelBytes(depth));
    }
  }
  return image;
}

// The world's first pixel is the window's corner, and the column offset into the output counts
// from window.x1 too, so the output image must start at that same column. The module's straight
// result is premultiplied only now, if the shot is.
template <typename Pixel>
void StoreWorld(const minihost::World& world, const OfxRectI& window, ofxhost::Image* out, bool premultiplied) {
  for (int y = window.y1; y < window.y2; ++y) {
    const Pixel* row = world.Row<Pixel>(y - window.y1);
    for (int x = window.x1; x < window.x2; ++x) {
      const Pixel p = row[x - window.x1];
      Store(premultiplied ? Premultiplied(p) : p, out->Row(y) + (x - window.x1) * ofxhost::PixelBytes(out->depth));
    }
  }
}

}  // namespace

minihost::Depth ModuleDepth(Depth depth) {
  return depth == Depth::k8    ? minihost::Depth::k8
         : depth == Depth::k16 ? minihost::Depth::k16
                               : minihost::Depth::kFloat;
}

// Loaded once, on first use, and shared by every caller; the static pointer keeps the library open
// after the hosts are gone. A failed load is remembered too: the failure is reported once, and
// later calls return the same null.
std::shared_ptr<ofxhost::Binary> LoadedBinary() {
  static const std::shared_ptr<ofxhost::Binary> binary = [] {
    std::string error;
    auto b = ofxhost::Binary::Load(ofxhost::BinaryInBundle(ZELVANE_OFX_BUNDLE), &error);
    if (b == nullptr) ADD_FAILURE() << "loading " << ZELVANE_OFX_BUNDLE << ": " << error;
    return b;
  }();
  return binary;
}

Plugin MakePlugin(const Shot& shot, Depth depth, int backward, int forward) {
  return MakePlugin(LoadedBinary(), shot, depth, backward, forward);
}

// Follows the order a host keeps: load, describe, describe in context, create, set the parameters,
// ask for clip preferences. Failed steps are recorded without stopping, and the instance may come
// back null, so callers check it before rendering.
Plugin MakePlugin(std::shared_ptr<ofxhost::Binary> binary, const Shot& shot, Depth depth, int backward, int forward) {
  Plugin p;
  p.host = std::make_unique<ofxhost::Host>(std::move(binary));
  EXPECT_EQ(p.host->Load(), kOfxStatOK);
  EXPECT_EQ(p.host->Describe(), kOfxStatOK);
  EXPECT_EQ(p.host->DescribeInContext(kOfxImageEffectContextFilter), kOfxStatOK);
  ofxhost::InstanceSetup setup;
  setup.frame_rate = shot.output_rate;
  setup.source.frame_rate = shot.source_rate;
  setup.source.frame_range = shot.range;
  setup.source.depth = depth;
  setup.source.premultiplication = shot.premultiplied ? kOfxImagePreMultiplied : kOfxImageUnPreMultiplied;
  setup.source.pixel_aspect = shot.pixel_aspect;
  setup.source.negative_row_bytes = shot.negative_row_bytes;
  setup.source.region_of_definition = {0, 0, static_cast<double>(shot.width), static_cast<double>(shot.height)};
  // Captured by value: the instance asks for images long after this call, when a temporary such as
  // Shot{} at the caller is gone.
  setup.source.images = [shot, depth](double frame, const OfxRectD& region) -> std::shared_ptr<const ofxhost::Image> {
    switch (depth) {
      case Depth::k8:
        return OfxImage<PF_Pixel8>(shot, depth, frame, region);
      case Depth::k16:
        return OfxImage<PF_Pixel16>(shot, depth, frame, region);
      case Depth::kFloat:
        return OfxImage<PF_PixelFloat>(shot, depth, frame, region);
    }
    return nullptr;
  };
  // Starts as failed, so a creation that never writes a status cannot pass the check below.
  OfxStatus st = kOfxStatFailed;
  p.instance = p.host->CreateInstance(kOfxImageEffectContextFilter, setup, &st);
  EXPECT_EQ(st, kOfxStatOK);
  if (p.instance == nullptr) return p;
  p.instance->SetParam("backwardSteps", backward);
  p.instance->SetParam("forwardSteps", forward);
  ofxhost::PropertySet prefs;
  EXPECT_EQ(p.instance->ClipPreferences(&prefs), kOfxStatOK);
  return p;
}

// Dereferences the instance unchecked; the caller must have made sure that it is not null.
OfxStatus PluginFrame(Plugin& plugin, double time, const OfxRectI& window, OfxPointD scale, ofxhost::Image* out) {
  return plugin.instance->Render(time, window, scale, out);
}

ofxhost::Image ModuleFrame(const Shot& shot, Depth depth, int backward, int forward, double time,
                           const OfxRectI& window, std::vector<minihost::Fault> faults) {
  auto host = zelvane_test::MakeHost(std::make_shared<ShotLayer>(shot), backward, forward);
  minihost::TimeBase tb;
  tb.time_step = kUnits;
  // The length of a source frame in units, with one output frame being kUnits: output at 24 and
  // source at 12 give 2 * kUnits. The check after it reports rates that do not divide into whole
  // units.
  tb.local_time_step = static_cast<A_long>(std::lround(kUnits * shot.output_rate / shot.source_rate));
  EXPECT_EQ(tb.local_time_step, kUnits * shot.output_rate / shot.source_rate) << "rates off the module's time base";
  // Units per second: kUnits for each output frame, times the output frames in a second.
  tb.time_scale = static_cast<A_u_long>(std::lround(kUnits * shot.output_rate));
  host->SetTimeBase(tb);
  host->SetFaults(std::move(faults));
  minihost::FrameOptions options;
  options.depth = ModuleDepth(depth);
  options.request = PF_LRect{window.x1, window.y1, window.x2, window.y2};
  const A_long t = static_cast<A_long>(std::lround(time * kUnits));
  EXPECT_EQ(static_cast<double>(t), time * kUnits) << "time off the module's time base";
  const minihost::FrameResult r = host->RenderFrame(t, options);
  EXPECT_EQ(r.pre_render_err, PF_Err_NONE);
  EXPECT_EQ(r.render_err, PF_Err_NONE);
  ofxhost::Image image(depth, window);
  // The checks below dereference the output, so a missing one is reported and the image returned
  // without any pixels stored in it.
  if (r.output == nullptr) {
    ADD_FAILURE() << "the module rendered nothing";
    return image;
  }
  // StoreWorld takes the world's first pixel for the window's corner, so a result of another
  // origin or size would be compared in the wrong place.
  EXPECT_EQ(r.pre_render.result_rect.left, window.x1);
  EXPECT_EQ(r.pre_render.result_rect.top, window.y1);
  EXPECT_EQ(r.output->width(), window.x2 - window.x1);
  EXPECT_EQ(r.output->height(), window.y2 - window.y1);
  switch (depth) {
    case Depth::k8:
      StoreWorld<PF_Pixel8>(*r.output, window, &image, shot.premultiplied);
      break;
    case Depth::k16:
      StoreWorld<PF_Pixel16>(*r.output, window, &image, shot.premultiplied);
      break;
    case Depth::kFloat:
      StoreWorld<PF_PixelFloat>(*r.output, window, &image, shot.premultiplied);
      break;
  }
  return image;
}

// The variable stays set for whatever runs later in the process, so a test that depends on the
// choice has to make it itself. The last argument of setenv makes it replace a value already
// there.
void UseEngine(bool engine) {
#if defined(_WIN32)
  _putenv_s("ZELVANE_OFX_ENGINE", engine ? "1" : "0");
#else
  setenv("ZELVANE_OFX_ENGINE", engine ? "1" : "0", 1);
#endif
}
const char* BlendName(bool engine) { return engine ? "engine" : "pixels"; }

void BoundHeldMegabytes(const char* megabytes) {
#if defined(_WIN32)
  _putenv_s("ZELVANE_OFX_HELD_MB", megabytes != nullptr ? megabytes : "");
#else
  // Null means no bound: the variable is removed, as setenv must not be given a null value.
  if (megabytes != nullptr) {
    setenv("ZELVANE_OFX_HELD_MB", megabytes, 1);
  } else {
    unsetenv("ZELVANE_OFX_HELD_MB");
  }
#endif
}

// Returns an empty string when equal, otherwise the first differing pixel, row by row. Only the
// expected image's bounds are walked, so the actual one may be larger and its surplus is not
// looked at. The comparison is of bytes: float results must match to the last bit, and 0.0 differs
// from -0.0.
std::string Difference(const ofxhost::Image& expected, const ofxhost::Image& actual) {
  std::ostringstream out;
  if (expected.depth != actual.depth) return "depths differ";
  const OfxRectI& b = expected.bounds;
  const size_t px = ofxhost::PixelBytes(expected.depth);
  for (int y = b.y1; y < b.y2; ++y) {
    for (int x = b.x1; x < b.x2; ++x) {
      if (x < actual.bounds.x1 || x >= actual.bounds.x2 || y < actual.bounds.y1 || y >= actual.bounds.y2) {
        return "pixel outside the output";
      }
      // Each image is addressed from its own left edge and through its own rows, so different
      // bounds or padding do not shift the comparison.
      const uint8_t* e = expected.Row(y) + (x - b.x1) * px;
      const uint8_t* a = actual.Row(y) + (x - actual.bounds.x1) * px;
      if (std::memcmp(e, a, px) != 0) {
        out << "pixel (" << x << ", " << y << "): expected";
        // Widened to int because a stream would print a uint8_t as a character instead of a
        // number.
        for (size_t i = 0; i < px; ++i) out << ' ' << int{e[i]};
        out << ", got";
        for (size_t i = 0; i < px; ++i) out << ' ' << int{a[i]};
        return out.str();
      }
    }
  }
  return "";
}

}  // namespace zelvane_ofx_test
