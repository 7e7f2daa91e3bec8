// The effect's view of an OFX instance: its clips, its parameters, and images held in scopes that
// hand them back to the host on every path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "api/ofx_api.h"
#include "plugin/frame_plan.h"
#include "plugin/props.h"

namespace zelvane_ofx {

// The effect's parameters, by the names the host shows them under.
#define ZELVANE_OFX_PARAM_BACKWARD "backwardSteps"
#define ZELVANE_OFX_PARAM_FORWARD "forwardSteps"

// An image fetched from a clip, released when the scope ends. A host that has no image there
// (kOfxStatFailed, or no handle) leaves the scope empty; any other failure throws its status.
class ClipImage {
 public:
  ClipImage(OfxImageClipHandle clip, OfxTime time, const OfxRectD* region);
  ~ClipImage();
  ClipImage(const ClipImage&) = delete;
  ClipImage& operator=(const ClipImage&) = delete;

  bool present() const { return handle_ != nullptr && data_ != nullptr; }
  const OfxRectI& bounds() const { return bounds_; }
  const std::string& depth() const { return depth_; }
  const std::string& components() const { return components_; }
  // How much a pixel is stretched in x to be square (1 when the host does not say).
  double pixel_aspect() const { return pixel_aspect_; }
  // Row y (in pixel coordinates, inside bounds) of the image.
  uint8_t* Row(int y) const { return data_ + static_cast<ptrdiff_t>(y - bounds_.y1) * row_bytes_; }

 private:
  OfxPropertySetHandle handle_ = nullptr;
  uint8_t* data_ = nullptr;
  OfxRectI bounds_{};
  ptrdiff_t row_bytes_ = 0;
  std::string depth_, components_;
  double pixel_aspect_ = 1.0;
};

struct Clip {
  OfxImageClipHandle handle = nullptr;
  OfxPropertySetHandle props = nullptr;
};
Clip GetClip(OfxImageEffectHandle effect, const char* name);

// Backward and forward steps at `time`.
struct Steps {
  int backward = 0, forward = 0;
};
Steps StepsAt(OfxImageEffectHandle effect, OfxTime time);

// The timing of the instance's source clip against its output clip.
ClipTiming TimingOf(OfxImageEffectHandle effect);

// The source clip's images are premultiplied (or opaque, which reads the same way).
bool SourcePremultiplied(OfxImageEffectHandle effect);

}  // namespace zelvane_ofx
