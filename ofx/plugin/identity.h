// What the plug-in says about itself to an OFX host; the name, the grouping and the description are
// the effect's own (resources/effect_description.h).
#pragma once

#include "resources/effect_description.h"

namespace zelvane_ofx {

struct PluginIdentity {
  static constexpr const char* kIdentifier = "org.example.zelvane.QXZelvane";
  static constexpr unsigned kVersionMajor = zelvane::EffectDescription::kMajorVersion;
  static constexpr unsigned kVersionMinor = zelvane::EffectDescription::kMinorVersion;
  static constexpr const char* kVersionLabel = "1.9";
  static constexpr const char* kLabel = zelvane::EffectDescription::kName;
  static constexpr const char* kGrouping = zelvane::EffectDescription::kCategory;
  static constexpr const char* kDescription = zelvane::EffectDescription::kDescription;
};

}  // namespace zelvane_ofx
