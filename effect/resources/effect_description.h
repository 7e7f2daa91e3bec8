// What the module says about itself: stated once here, and shared by the property list, the
// registration call and global set-up, so that the three agree by construction.
#pragma once

#include "host/host_api.h"

#define ZELVANE_DESCRIPTION "Weighted blend of frames sampled over specified timespan."

#ifndef ZELVANE_SUPPORT_URL
#define ZELVANE_SUPPORT_URL "https://zelvane.example.org/updates"
#endif

namespace zelvane {

// The host's version packing: build 0-8, stage 9-10, fix 11-14, minor 15-18, major 19-21.
constexpr A_u_long PackVersion(A_u_long major, A_u_long minor, A_u_long fix, A_u_long stage, A_u_long build) {
  return ((major & 0x7u) << 19) | ((major >> 3) << 26) | ((minor & 0xFu) << 15) | ((fix & 0xFu) << 11) |
         ((stage & 0x3u) << 9) | (build & 0x1FFu);
}
constexpr A_u_long kStageRelease = 3;

struct EffectDescription {
  static constexpr const char* kName = "QX Zelvane";
  static constexpr const char* kMatchName = "QX Zelvane";
  static constexpr const char* kCategory = "Time";
  static constexpr const char* kEntryPointName = "MainEntry";
  static constexpr const char* kSupportUrl = ZELVANE_SUPPORT_URL;
  static constexpr const char* kDescription = ZELVANE_DESCRIPTION;

  static constexpr A_long kKind = 0x65464B54;  // 'eFKT', an effect
  static constexpr A_long kApiMajor = 13;
  static constexpr A_long kApiMinor = 28;
  static constexpr A_long kReservedInfo = 8;  // passed at registration; the property list holds 0

  static constexpr A_long kMajorVersion = 1;
  static constexpr A_long kMinorVersion = 9;
  static constexpr A_u_long kVersion = PackVersion(kMajorVersion, kMinorVersion, 0, kStageRelease, 0);

  static constexpr A_long kOutFlags =
      PF_OutFlag_WIDE_TIME_INPUT | PF_OutFlag_I_USE_SHUTTER_ANGLE | PF_OutFlag_DEEP_COLOR_AWARE;
  static constexpr A_long kOutFlags2 = PF_OutFlag2_SUPPORTS_SMART_RENDER | PF_OutFlag2_FLOAT_COLOR_AWARE |
                                       PF_OutFlag2_AUTOMATIC_WIDE_TIME_INPUT |
                                       PF_OutFlag2_SUPPORTS_THREADED_RENDERING;
};

static_assert(EffectDescription::kVersion == 0x000C8600, "release 1.9.0");
static_assert(EffectDescription::kOutFlags == 0x02080002, "global flags");
static_assert(EffectDescription::kOutFlags2 == 0x08021400, "second global flags");

}  // namespace zelvane
