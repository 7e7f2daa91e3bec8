#include "footage/procedural_layer.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "footage/image.h"

namespace footage {

using minihost::Depth;
using minihost::World;

namespace {

constexpr double kPi = 3.14159265358979323846;

struct Rgba {  // premultiplied while shapes are laid over one another
  double r = 0, g = 0, b = 0, a = 0;
};

// Coverage of a pixel by a shape whose signed distance (pixels, negative inside) is d, with an edge
// `soft` pixels wide.
double Cover(double d, double soft) { return std::clamp(0.5 - d / soft, 0.0, 1.0); }

void Over(Rgba& dst, double r, double g, double b, double a) {
  dst.r = r * a + dst.r * (1 - a);
  dst.g = g * a + dst.g * (1 - a);
  dst.b = b * a + dst.b * (1 - a);
  dst.a = a + dst.a * (1 - a);
}

// The picture at `seconds`, at pixel centre (px, py), in a frame of width x height; sizes scale
// with the frame so that any size shows the same picture.
Rgba Shade(double seconds, double px, double py, double width, double height) {
  const double unit = std::min(width, height);
  Rgba c;
  // A disc that sweeps across and back, with a wide, soft edge, at 70 % opacity.
  {
    const double cx = width * (0.5 + 0.38 * std::sin(2 * kPi * seconds * 0.5));
    const double cy = height * 0.32;
    const double d = std::hypot(px - cx, py - cy) - unit * 0.16;
    Over(c, 0.1, 0.75, 1.0, 0.7 * Cover(d, unit * 0.08));
  }
  // A square that turns as it slides along the bottom, opaque with an anti-aliased edge.
  {
    const double cx = width * (0.1 + 0.8 * std::fmod(seconds * 0.4, 1.0));
    const double cy = height * 0.68;
    const double angle = 2 * kPi * seconds * 0.6;
    const double dx = px - cx, dy = py - cy;
    const double u = std::fabs(dx * std::cos(angle) + dy * std::sin(angle));
    const double v = std::fabs(-dx * std::sin(angle) + dy * std::cos(angle));
    const double half = unit * 0.13;
    const double ox = std::max(u - half, 0.0), oy = std::max(v - half, 0.0);
    const double d = std::hypot(ox, oy) + std::min(std::max(u - half, v - half), 0.0);
    Over(c, 1.0, 0.55, 0.1, Cover(d, 1.2));
  }
  // A bar that turns about the centre like a clock hand, half transparent.
  {
    const double angle = 2 * kPi * seconds * 0.35;
    const double ax = std::cos(angle), ay = std::sin(angle);
    const double dx = px - width * 0.5, dy = py - height * 0.5;
    const double along = dx * ax + dy * ay;
    const double across = std::fabs(-dx * ay + dy * ax);
    const double length = unit * 0.42, thick = unit * 0.035;
    const double d = std::max(across - thick, std::max(-along, along - length));
    Over(c, 0.95, 0.2, 0.65, 0.5 * Cover(d, 1.5));
  }
  return c;
}

template <typename Pixel>
Pixel ToPixel(double r, double g, double b, double a);

template <>
PF_Pixel8 ToPixel<PF_Pixel8>(double r, double g, double b, double a) {
  auto q = [](double v) { return static_cast<A_u_char>(FloatToScale(static_cast<float>(v), 255)); };
  return PF_Pixel8{q(a), q(r), q(g), q(b)};
}
template <>
PF_Pixel16 ToPixel<PF_Pixel16>(double r, double g, double b, double a) {
  auto q = [](double v) { return static_cast<uint16_t>(FloatToScale(static_cast<float>(v), 32768)); };
  return PF_Pixel16{q(a), q(r), q(g), q(b)};
}
template <>
PF_PixelFloat ToPixel<PF_PixelFloat>(double r, double g, double b, double a) {
  return PF_PixelFloat{static_cast<float>(a), static_cast<float>(r), static_cast<float>(g), static_cast<float>(b)};
}

template <typename Pixel>
void Draw(World& world, const PF_LRect& area, const std::vector<double>& instants, int width, int height) {
  for (A_long y = area.top; y < area.bottom; ++y) {
    Pixel* row = world.Row<Pixel>(y - area.top);
    for (A_long x = area.left; x < area.right; ++x) {
      Rgba sum;
      for (double t : instants) {
        const Rgba c = Shade(t, x + 0.5, y + 0.5, width, height);
        sum.r += c.r;
        sum.g += c.g;
        sum.b += c.b;
        sum.a += c.a;
      }
      const double n = static_cast<double>(instants.size());
      const double a = sum.a / n;
      // Back to straight colour; where nothing covers the pixel its colour is 0.
      const double k = sum.a > 0 ? 1.0 / sum.a : 0.0;
      row[x - area.left] = ToPixel<Pixel>(sum.r * k, sum.g * k, sum.b * k, a);
    }
  }
}

}  // namespace

ProceduralLayer::ProceduralLayer(int width, int height) : width_(width), height_(height) {}

std::shared_ptr<const World> ProceduralLayer::Frame(const minihost::FrameRequest& request) {
  const double scale = request.time_scale > 0 ? static_cast<double>(request.time_scale) : 1.0;
  std::vector<double> instants;
  if (request.time_step == 0) {
    instants.push_back(request.time / scale);
  } else {
    for (int i = 0; i < kShutterSamples; ++i) {
      instants.push_back((request.time + request.time_step * ((i + 0.5) / kShutterSamples)) / scale);
    }
  }
  const PF_LRect& area = request.area;
  auto world = std::make_shared<World>(request.depth, area.right - area.left, area.bottom - area.top);
  switch (request.depth) {
    case Depth::k8:
      Draw<PF_Pixel8>(*world, area, instants, width_, height_);
      break;
    case Depth::k16:
      Draw<PF_Pixel16>(*world, area, instants, width_, height_);
      break;
    case Depth::kFloat:
      Draw<PF_PixelFloat>(*world, area, instants, width_, height_);
      break;
  }
  return world;
}

}  // namespace footage
