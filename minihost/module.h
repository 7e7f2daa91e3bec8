// A module file loaded the way a host loads its plug-ins: the property list read from the file first
// (and the module refused when it does not parse or does not name MainEntry), then the library loaded
// and its two entry points resolved.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/host_api.h"

namespace minihost {

// Declared in minihost/property_list.h; include it to look inside.
struct PropertyList;
struct EffectFacts;

class Module {
 public:
  // Null with a message in *error (when error is not null) when the file is missing, its property
  // list is bad or does not name MainEntry, the library does not load, or an entry point is missing.
  static std::shared_ptr<const Module> Load(const std::string& path, std::string* error);
  // A module of entry points that live in the calling program (for tests of the host runtime): no
  // file, an empty property list and empty facts.
  static std::shared_ptr<const Module> FromEntryPoints(PF_MainEntryFn main_entry,
                                                       PF_PluginDataEntryFn plugin_data_entry = nullptr);
  ~Module();
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  PF_MainEntryFn main_entry() const { return main_entry_; }
  PF_PluginDataEntryFn plugin_data_entry() const { return plugin_data_entry_; }
  const std::vector<uint8_t>& property_list_bytes() const { return pipl_bytes_; }
  const PropertyList& property_list() const { return *pipl_; }
  const EffectFacts& facts() const { return *facts_; }
  const std::string& path() const { return path_; }

 private:
  Module() = default;
  std::string path_;
  void* library_ = nullptr;  // dlopen handle or HMODULE
  PF_MainEntryFn main_entry_ = nullptr;
  PF_PluginDataEntryFn plugin_data_entry_ = nullptr;
  std::vector<uint8_t> pipl_bytes_;
  std::shared_ptr<const PropertyList> pipl_;
  std::shared_ptr<const EffectFacts> facts_;
};

}  // namespace minihost
