/*
 * Reads clips, step parameters, timing and images from the host through the suites and the Props
 * wrapper. GetClip supplies the property sets that TimingOf and SourcePremultiplied query, while
 * ClipImage owns one fetched image handle from construction to destruction. Failed suite calls go
 * through Check, except in ClipImage, which sorts the status itself.
 */
#include "plugin/images.h"

namespace zelvane_ofx {

ClipImage::ClipImage(OfxImageClipHandle clip, OfxTime time, const OfxRectD* region) {
  const OfxStatus st = Suites().effect->clipGetImage(clip, time, region, &handle_);
  if (st == kOfxStatFailed) {
    // No image at that time (OFX: treat it as transparent). A handle left behind is still the
    // host's to take back.
    if (handle_ != nullptr) Suites().effect->clipReleaseImage(handle_);
    // This path returns normally, so the destructor will run; the null keeps it from releasing the
    // handle twice.
    handle_ = nullptr;
    return;
  }
  if (st != kOfxStatOK) {
    if (handle_ != nullptr) Suites().effect->clipReleaseImage(handle_);
    handle_ = nullptr;
    throw OfxError{st};
  }
  if (handle_ == nullptr) return;
  try {
    Props p(handle_);
    data_ = static_cast<uint8_t*>(p.Pointer(kOfxImagePropData));
    bounds_ = p.RectI(kOfxImagePropBounds);
    row_bytes_ = p.Int(kOfxImagePropRowBytes);
    depth_ = p.String(kOfxImageEffectPropPixelDepth);
    components_ = p.String(kOfxImageEffectPropComponents);
    // Written as a negated comparison so that NaN, like zero or a negative ratio, falls back to 1.
    if (!p.FindDouble(kOfxImagePropPixelAspectRatio, 0, &pixel_aspect_) || !(pixel_aspect_ > 0.0)) {
      pixel_aspect_ = 1.0;
    }
  } catch (...) {
    // A constructor that throws never gets its destructor run, so the handle must be released
    // here.
    Suites().effect->clipReleaseImage(handle_);
    throw;
  }
}

ClipImage::~ClipImage() {
  if (handle_ != nullptr) Suites().effect->clipReleaseImage(handle_);
}

Clip GetClip(OfxImageEffectHandle effect, const char* name) {
  Clip c;
  Check(Suites().effect->clipGetHandle(effect, name, &c.handle, &c.props));
  // The second query is made only if clipGetHandle left the property set null.
  if (c.props == nullptr) Check(Suites().effect->clipGetPropertySet(c.handle, &c.props));
  return c;
}

Steps StepsAt(OfxImageEffectHandle effect, OfxTime time) {
  OfxParamSetHandle params = nullptr;
  Check(Suites().effect->getParamSet(effect, &params));
  // Backward first, then forward, as the effect reads them.
  Steps s;
  OfxParamHandle backward = nullptr, forward = nullptr;
  Check(Suites().param->paramGetHandle(params, ZELVANE_OFX_PARAM_BACKWARD, &backward, nullptr));
  Check(Suites().param->paramGetValueAtTime(backward, time, &s.backward));
  Check(Suites().param->paramGetHandle(params, ZELVANE_OFX_PARAM_FORWARD, &forward, nullptr));
  Check(Suites().param->paramGetValueAtTime(forward, time, &s.forward));
  return s;
}

ClipTiming TimingOf(OfxImageEffectHandle effect) {
  ClipTiming t;
  const Props source(GetClip(effect, kOfxImageEffectSimpleSourceClipName).props);
  const Props output(GetClip(effect, kOfxImageEffectOutputClipName).props);
  // The output clip's own rate wins, with the instance's rate as the fallback. At output 24 and
  // source 12, SourceFrame() gives 2, so a source frame spans two effect frames.
  if (!output.FindDouble(kOfxImageEffectPropFrameRate, 0, &t.output_rate)) {
    OfxPropertySetHandle instance = nullptr;
    Check(Suites().effect->getPropertySet(effect, &instance));
    Props(instance).FindDouble(kOfxImageEffectPropFrameRate, 0, &t.output_rate);
  }
  source.FindDouble(kOfxImageEffectPropFrameRate, 0, &t.source_rate);
  // Read into a local so that one missing end leaves the default range of -1e300 to 1e300 whole,
  // rather than mixing a real end with a default one.
  OfxRangeD range{};
  if (source.FindDouble(kOfxImageEffectPropFrameRange, 0, &range.min) &&
      source.FindDouble(kOfxImageEffectPropFrameRange, 1, &range.max)) {
    t.range = range;
  }
  return t;
}

bool SourcePremultiplied(OfxImageEffectHandle effect) {
  const Props source(GetClip(effect, kOfxImageEffectSimpleSourceClipName).props);
  std::string premult;
  // A source that does not state its premultiplication counts as unpremultiplied.
  if (!source.FindString(kOfxImageEffectPropPreMultiplication, &premult)) return false;
  return premult == kOfxImagePreMultiplied || premult == kOfxImageOpaque;
}

}  // namespace zelvane_ofx
