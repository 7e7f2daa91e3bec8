// The effect's entry point: command dispatch, the about text, global set-up and the failure guard.
#include <new>

#include "resources/commands.h"
#include "entry/export.h"
#include "host/suite_handler.h"
#include "resources/effect_description.h"

namespace zelvane {
namespace {

constexpr char kAboutFormat[] = "%s\r%s, v%d.%d  (%s)\r%s%s";
constexpr char kFamilyBanner[] = "Tavrin Effects HD 1.8.9";
constexpr char kPlatformLabel[] = "Win x64";
#define ZELVANE_MAKER_LINE "Made by Tavrin Effects"
constexpr char kCredit[] = ZELVANE_MAKER_LINE "\r\r" ZELVANE_DESCRIPTION;

constexpr size_t Length(const char* s) {
  size_t n = 0;
  while (s[n] != '\0') ++n;
  return n;
}

// The characters %d prints for a version number, which is never negative.
constexpr size_t Digits(A_long v) {
  size_t n = 1;
  for (; v >= 10; v /= 10) ++n;
  return n;
}
static_assert(Digits(0) == 1 && Digits(9) == 1 && Digits(10) == 2 && Digits(99) == 2 && Digits(100) == 3,
              "decimal digits");
static_assert(EffectDescription::kMajorVersion >= 0 && EffectDescription::kMinorVersion >= 0,
              "the about text's version numbers print without a sign");

// The composed text before the cut: the fixed part (the version numbers as many digits as the
// description's have) plus a full incoming message of up to 255 characters, or 256 where the host
// left it unterminated.
constexpr size_t kAboutFixed = Length(kFamilyBanner) + 1 + Length(EffectDescription::kName) + 3 +
                               Digits(EffectDescription::kMajorVersion) + 1 + Digits(EffectDescription::kMinorVersion) +
                               3 + Length(kPlatformLabel) + 1 + 1 + Length(kCredit);
constexpr size_t kAboutBufferSize = kAboutFixed + sizeof(PF_OutData::return_msg) + 1;
static_assert(sizeof(PF_OutData::return_msg) == 256, "about text limit");

// The host's code for a suite that failed the effect: each way of failing is a bad callback to it.
PF_Err HostCode(SuiteError::Reason reason) {
  switch (reason) {
    case SuiteError::Reason::kNoBasicSuite:
    case SuiteError::Reason::kUnavailable:
    case SuiteError::Reason::kTooMany:
      break;
  }
  return PF_Err_BAD_CALLBACK_PARAM;
}

}  // namespace

PF_Err About(PF_InData* in_data, PF_OutData* out_data) {
  char text[kAboutBufferSize];
  const auto sprintf_cb = in_data->utils->ansi.sprintf;
  sprintf_cb(text, kAboutFormat, kFamilyBanner, EffectDescription::kName, EffectDescription::kMajorVersion,
             EffectDescription::kMinorVersion, kPlatformLabel, kCredit, out_data->return_msg);
  text[sizeof(out_data->return_msg) - 1] = '\0';
  sprintf_cb(out_data->return_msg, "%s", text);
  return PF_Err_NONE;
}

PF_Err GlobalSetup(PF_OutData* out_data) {
  out_data->my_version = EffectDescription::kVersion;
  out_data->out_flags |= EffectDescription::kOutFlags;
  out_data->out_flags2 |= EffectDescription::kOutFlags2;
  return PF_Err_NONE;
}

}  // namespace zelvane

ZELVANE_EXPORT PF_Err MainEntry(PF_Cmd cmd, PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[],
                                PF_LayerDef* /*output: never read*/, void* extra) {
  using namespace zelvane;
  try {
    switch (cmd) {
      case PF_Cmd_ABOUT:
        return About(in_data, out_data);
      case PF_Cmd_GLOBAL_SETUP:
        return GlobalSetup(out_data);
      case PF_Cmd_PARAMS_SETUP:
        return ParamsSetup(in_data, out_data);
      // The two calls of a frame are coupled through the pre-render's handle of step counts. When
      // the host cannot make or lock that handle, the pre-render still succeeds (its checkouts are
      // made, and the host renders the frame) but leaves the frame without pre-render data; the
      // render then answers PF_Err_OUT_OF_MEMORY. A failed allocation in the pre-render is thus
      // reported once, by the render of the same frame.
      case PF_Cmd_SMART_PRE_RENDER:
        return SmartPreRender(in_data, out_data, static_cast<PF_PreRenderExtra*>(extra));
      case PF_Cmd_SMART_RENDER:
        return SmartRender(in_data, out_data, params, static_cast<PF_SmartRenderExtra*>(extra));
      default:
        return PF_Err_NONE;
    }
  } catch (const SuiteError& e) {
    return HostCode(e.reason());
  } catch (const std::bad_alloc&) {
    return PF_Err_OUT_OF_MEMORY;
  } catch (PF_Err err) {  // a host that throws its code through a callback: passed back as it is
    return err;
  } catch (...) {  // anything else a host throws through a callback
    return PF_Err_BAD_CALLBACK_PARAM;
  }
}
