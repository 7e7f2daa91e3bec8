// The binary's two exports and the plug-in's entry point: one catch chain maps every failure raised
// inside an action to an OFX status.
#include <cstring>
#include <new>
#include <type_traits>

#include "api/ofx_api.h"
#include "plugin/actions.h"
#include "plugin/host_suites.h"
#include "plugin/identity.h"
#include "plugin/ofx_error.h"
#include "plugin/render.h"

#if defined(_WIN32)
#define ZELVANE_OFX_EXPORT extern "C" __declspec(dllexport)
#else
#define ZELVANE_OFX_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace zelvane_ofx {
namespace {

OfxStatus Dispatch(const char* action, const void* handle, OfxPropertySetHandle in_args,
                   OfxPropertySetHandle out_args) {
  auto effect = static_cast<OfxImageEffectHandle>(const_cast<void*>(handle));
  auto is = [action](const char* name) { return std::strcmp(action, name) == 0; };
  if (is(kOfxActionLoad)) return LoadSuites();
  if (is(kOfxActionUnload)) {
    UnloadSuites();
    return kOfxStatOK;
  }
  if (is(kOfxActionDescribe)) return Describe(effect);
  if (is(kOfxImageEffectActionDescribeInContext)) return DescribeInContext(effect, in_args);
  // The effect keeps nothing per instance: every action reads what it needs from the host.
  if (is(kOfxActionCreateInstance) || is(kOfxActionDestroyInstance)) return kOfxStatOK;
  if (is(kOfxImageEffectActionGetFramesNeeded)) return GetFramesNeeded(effect, in_args, out_args);
  if (is(kOfxImageEffectActionGetRegionOfDefinition)) return GetRegionOfDefinition(effect, in_args, out_args);
  if (is(kOfxImageEffectActionGetRegionsOfInterest)) return GetRegionsOfInterest(effect, in_args, out_args);
  if (is(kOfxImageEffectActionGetClipPreferences)) return GetClipPreferences(effect, out_args);
  if (is(kOfxImageEffectActionIsIdentity)) return IsIdentity(effect, in_args, out_args);
  if (is(kOfxImageEffectActionRender)) {
    Render(effect, in_args);
    return kOfxStatOK;
  }
  if (is(kOfxImageEffectActionBeginSequenceRender) || is(kOfxImageEffectActionEndSequenceRender)) {
    return kOfxStatOK;
  }
  return kOfxStatReplyDefault;
}

OfxStatus MainEntry(const char* action, const void* handle, OfxPropertySetHandle in_args,
                    OfxPropertySetHandle out_args) {
  if (action == nullptr) return kOfxStatErrBadHandle;
  try {
    return Dispatch(action, handle, in_args, out_args);
  } catch (const OfxError& e) {
    return e.status;
  } catch (const std::bad_alloc&) {
    return kOfxStatErrMemory;
  } catch (...) {
    return kOfxStatFailed;
  }
}

void SetHostEntry(OfxHost* host) { SetHost(host); }

OfxPlugin g_plugin = {kOfxImageEffectPluginApi,
                      kOfxImageEffectPluginApiVersion,
                      PluginIdentity::kIdentifier,
                      PluginIdentity::kVersionMajor,
                      PluginIdentity::kVersionMinor,
                      SetHostEntry,
                      MainEntry};

}  // namespace
}  // namespace zelvane_ofx

ZELVANE_OFX_EXPORT int OfxGetNumberOfPlugins(void);
ZELVANE_OFX_EXPORT OfxPlugin* OfxGetPlugin(int nth);
static_assert(std::is_same_v<decltype(&OfxGetNumberOfPlugins), OfxGetNumberOfPluginsFn>, "as a host calls it");
static_assert(std::is_same_v<decltype(&OfxGetPlugin), OfxGetPluginFn>, "as a host calls it");

int OfxGetNumberOfPlugins(void) { return 1; }
OfxPlugin* OfxGetPlugin(int nth) { return nth == 0 ? &zelvane_ofx::g_plugin : nullptr; }
