#include "plugin/actions.h"

#include <algorithm>
#include <string>
#include <vector>

#include "plugin/identity.h"
#include "plugin/images.h"
#include "resources/effect_params.h"

namespace zelvane_ofx {
namespace {

void DefineSteps(OfxParamSetHandle params, const char* name, const char* label, const char* hint) {
  OfxPropertySetHandle handle = nullptr;
  Check(Suites().param->paramDefine(params, kOfxParamTypeInteger, name, &handle));
  Props p(handle);
  p.Set(kOfxPropLabel, label);
  p.Set(kOfxParamPropScriptName, name);
  p.Set(kOfxParamPropHint, hint);
  p.Set(kOfxParamPropDefault, static_cast<int>(zelvane::STEPS_DEFAULT));
  p.Set(kOfxParamPropMin, static_cast<int>(zelvane::STEPS_VALID_MIN));
  p.Set(kOfxParamPropMax, static_cast<int>(zelvane::STEPS_VALID_MAX));
  p.Set(kOfxParamPropDisplayMin, static_cast<int>(zelvane::STEPS_SLIDER_MIN));
  p.Set(kOfxParamPropDisplayMax, static_cast<int>(zelvane::STEPS_SLIDER_MAX));
  p.Set(kOfxParamPropAnimates, 1);
}

OfxPropertySetHandle EffectProps(OfxImageEffectHandle effect) {
  OfxPropertySetHandle handle = nullptr;
  Check(Suites().effect->getPropertySet(effect, &handle));
  return handle;
}

FramePlan PlanAt(OfxImageEffectHandle effect, OfxTime time) {
  const Steps steps = StepsAt(effect, time);
  return FramePlan(time, steps.backward, steps.forward, TimingOf(effect));
}

}  // namespace

OfxStatus Describe(OfxImageEffectHandle effect) {
  // The effect is frames from other times: a host that says it cannot fetch them (an explicit 0; a
  // host that does not say is taken at its word elsewhere) gets no effect rather than a wrong one.
  int temporal = 1;
  if (Suites().property->propGetInt(Suites().host->host, kOfxImageEffectPropTemporalClipAccess, 0, &temporal) ==
          kOfxStatOK &&
      temporal == 0) {
    return kOfxStatErrMissingHostFeature;
  }
  Props p(EffectProps(effect));
  p.Set(kOfxPropLabel, PluginIdentity::kLabel);
  p.Set(kOfxPropShortLabel, PluginIdentity::kLabel);
  p.Set(kOfxPropLongLabel, PluginIdentity::kLabel);
  p.Set(kOfxImageEffectPluginPropGrouping, PluginIdentity::kGrouping);
  p.Set(kOfxPropPluginDescription, PluginIdentity::kDescription);
  p.SetInts(kOfxPropVersion,
            {static_cast<int>(PluginIdentity::kVersionMajor), static_cast<int>(PluginIdentity::kVersionMinor)});
  p.Set(kOfxPropVersionLabel, PluginIdentity::kVersionLabel);
  p.SetStrings(kOfxImageEffectPropSupportedContexts, {kOfxImageEffectContextFilter, kOfxImageEffectContextGeneral});
  p.SetStrings(kOfxImageEffectPropSupportedPixelDepths, {kOfxBitDepthByte, kOfxBitDepthShort, kOfxBitDepthFloat});
  p.Set(kOfxImageEffectPluginPropSingleInstance, 0);
  p.Set(kOfxImageEffectPluginRenderThreadSafety, kOfxImageEffectRenderFullySafe);
  p.Set(kOfxImageEffectPluginPropHostFrameThreading, 1);  // the host may slice a frame over its threads
  p.Set(kOfxImageEffectPropSupportsTiles, 1);
  p.Set(kOfxImageEffectPropSupportsMultiResolution, 1);
  p.Set(kOfxImageEffectPropTemporalClipAccess, 1);
  p.Set(kOfxImageEffectPropSupportsMultipleClipDepths, 0);
  // Fielded footage: each field rendered at its own time (frame and frame + 0.5) from the same field of
  // the frames around it, every image line-doubled to full height (see DescribeInContext), so that
  // output and source pixels share one grid.
  p.Set(kOfxImageEffectPluginPropFieldRenderTwiceAlways, 1);
  p.Set(kOfxImageEffectInstancePropSequentialRender, 0);  // any frame in any order, on any machine
  return kOfxStatOK;
}

OfxStatus DescribeInContext(OfxImageEffectHandle effect, OfxPropertySetHandle in_args) {
  const std::string context = Props(in_args).String(kOfxImageEffectPropContext);
  if (context != kOfxImageEffectContextFilter && context != kOfxImageEffectContextGeneral) {
    return kOfxStatErrUnsupported;
  }
  OfxPropertySetHandle handle = nullptr;
  Check(Suites().effect->clipDefine(effect, kOfxImageEffectSimpleSourceClipName, &handle));
  Props source(handle);
  // RGB and alpha-only sources are blended as RGBA: the clip preferences ask the host to map them.
  source.SetStrings(kOfxImageEffectPropSupportedComponents,
                    {kOfxImageComponentRGBA, kOfxImageComponentRGB, kOfxImageComponentAlpha});
  source.Set(kOfxImageEffectPropTemporalClipAccess, 1);
  source.Set(kOfxImageEffectPropSupportsTiles, 1);
  source.Set(kOfxImageClipPropOptional, 0);
  source.Set(kOfxImageClipPropFieldExtraction, kOfxImageFieldDoubled);
  Check(Suites().effect->clipDefine(effect, kOfxImageEffectOutputClipName, &handle));
  Props output(handle);
  output.SetStrings(kOfxImageEffectPropSupportedComponents, {kOfxImageComponentRGBA});
  output.Set(kOfxImageEffectPropSupportsTiles, 1);
  output.Set(kOfxImageClipPropFieldExtraction, kOfxImageFieldDoubled);

  OfxParamSetHandle params = nullptr;
  Check(Suites().effect->getParamSet(effect, &params));
  DefineSteps(params, ZELVANE_OFX_PARAM_BACKWARD, "Backward Steps", "Frames sampled before the current one");
  DefineSteps(params, ZELVANE_OFX_PARAM_FORWARD, "Forward Steps", "Frames sampled after the current one");
  return kOfxStatOK;
}

OfxStatus GetFramesNeeded(OfxImageEffectHandle effect, OfxPropertySetHandle in_args, OfxPropertySetHandle out_args) {
  const FramePlan plan = PlanAt(effect, Props(in_args).Double(kOfxPropTime));
  const ClipTiming timing = TimingOf(effect);
  // Each frame taken, once: those inside the clip at their own times (as the render fetches them),
  // the others clamped into the clip's range (the effect fetches nothing there, the layer is
  // transparent).
  std::vector<double> times;
  times.reserve(static_cast<size_t>(plan.size()));
  for (int k = 0; k < plan.size(); ++k) {
    times.push_back(plan.InRange(k) ? plan.Time(k)
                                    : std::min(std::max(plan.Time(k), timing.range.min), timing.range.max));
  }
  std::sort(times.begin(), times.end());
  times.erase(std::unique(times.begin(), times.end()), times.end());
  std::vector<double> ranges;
  ranges.reserve(times.size() * 2);
  for (double t : times) {
    ranges.push_back(t);
    ranges.push_back(t);
  }
  const std::string name = std::string(kOfxImageClipPropFrameRangePrefix) + kOfxImageEffectSimpleSourceClipName;
  Props(out_args).SetDoubles(name.c_str(), ranges.data(), static_cast<int>(ranges.size()));
  return kOfxStatOK;
}

OfxStatus GetRegionOfDefinition(OfxImageEffectHandle effect, OfxPropertySetHandle in_args,
                                OfxPropertySetHandle out_args) {
  const FramePlan plan = PlanAt(effect, Props(in_args).Double(kOfxPropTime));
  const Clip source = GetClip(effect, kOfxImageEffectSimpleSourceClipName);
  // The union of the source's regions over the frames taken inside the clip's range.
  bool any = false;
  OfxRectD u{0, 0, 0, 0};
  for (int k = 0; k < plan.size(); ++k) {
    if (!plan.InRange(k)) continue;
    OfxRectD r{};
    if (Suites().effect->clipGetRegionOfDefinition(source.handle, plan.Time(k), &r) != kOfxStatOK) continue;
    if (r.x1 >= r.x2 || r.y1 >= r.y2) continue;
    if (!any) {
      u = r;
      any = true;
    } else {
      u = {std::min(u.x1, r.x1), std::min(u.y1, r.y1), std::max(u.x2, r.x2), std::max(u.y2, r.y2)};
    }
  }
  Props(out_args).SetDoubles(kOfxImageEffectPropRegionOfDefinition, &u.x1, 4);
  return kOfxStatOK;
}

OfxStatus GetRegionsOfInterest(OfxImageEffectHandle /*effect*/, OfxPropertySetHandle in_args,
                               OfxPropertySetHandle out_args) {
  // Every output pixel reads the same pixel of each frame: the source is needed over the region
  // asked for, at every time.
  double roi[4] = {};
  Check(Suites().property->propGetDoubleN(in_args, kOfxImageEffectPropRegionOfInterest, 4, roi));
  const std::string name = std::string(kOfxImageClipPropRoIPrefix) + kOfxImageEffectSimpleSourceClipName;
  Props(out_args).SetDoubles(name.c_str(), roi, 4);
  return kOfxStatOK;
}

OfxStatus GetClipPreferences(OfxImageEffectHandle effect, OfxPropertySetHandle out_args) {
  const Props source(GetClip(effect, kOfxImageEffectSimpleSourceClipName).props);
  Props out(out_args);
  // The depth the source has before any mapping: the clip's own depth property holds what the last
  // preferences asked for, which hosts keep when they ask again after the source has changed.
  auto known = [](const std::string& d) {
    return d == kOfxBitDepthByte || d == kOfxBitDepthShort || d == kOfxBitDepthFloat;
  };
  std::string depth;
  if (!source.FindString(kOfxImageClipPropUnmappedPixelDepth, &depth) || depth == kOfxBitDepthNone || depth.empty()) {
    source.FindString(kOfxImageEffectPropPixelDepth, &depth);
  }
  if (!known(depth)) depth = kOfxBitDepthFloat;  // a depth the effect has no arithmetic for is rendered in float
  const std::string prefix_depth = kOfxImageClipPropDepthPrefix;
  const std::string prefix_components = kOfxImageClipPropComponentsPrefix;
  // Both clips RGBA (an RGB or alpha-only source mapped by the host), in the source's depth.
  for (const char* clip : {kOfxImageEffectSimpleSourceClipName, kOfxImageEffectOutputClipName}) {
    out.Set((prefix_depth + clip).c_str(), depth);
    out.Set((prefix_components + clip).c_str(), kOfxImageComponentRGBA);
  }
  // The result has partial alpha wherever the frames differ, in the source's colour convention.
  out.Set(kOfxImageEffectPropPreMultiplication,
          SourcePremultiplied(effect) ? kOfxImagePreMultiplied : kOfxImageUnPreMultiplied);
  return kOfxStatOK;
}

OfxStatus IsIdentity(OfxImageEffectHandle effect, OfxPropertySetHandle in_args, OfxPropertySetHandle out_args) {
  const OfxTime time = Props(in_args).Double(kOfxPropTime);
  const FramePlan plan = PlanAt(effect, time);
  // No steps: the source itself, except outside the clip's range where the effect is transparent
  // whatever the host would show there.
  if (!plan.NoSteps() || !plan.InRange(0)) return kOfxStatReplyDefault;
  Props out(out_args);
  out.Set(kOfxPropName, kOfxImageEffectSimpleSourceClipName);
  out.Set(kOfxPropTime, time);
  return kOfxStatOK;
}

}  // namespace zelvane_ofx
