// A module file loaded the way a host loads its plug-ins: the property list read from the file first
// (and the module refused when it does not parse or does not name MainEntry), then the library loaded
// and its two entry points resolved.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/host_api.h"
#include "minihost/property_list.h"

namespace minihost {

class Module {
 public:
  // Null with a message in *error when the file is missing, its property list is bad, or an entry
  // point is missing.
  static std::shared_ptr<const Module> Load(const std::string& path, std::string* error);
  ~Module();

  PF_MainEntryFn main_entry() const { return main_entry_; }
  PF_PluginDataEntryFn plugin_data_entry() const { return plugin_data_entry_; }
  const std::vector<uint8_t>& property_list_bytes() const { return pipl_bytes_; }
  const PropertyList& property_list() const { return pipl_; }
  const EffectFacts& facts() const { return facts_; }
  const std::string& path() const { return path_; }

 private:
  Module() = default;
  std::string path_;
  void* library_ = nullptr;  // dlopen handle or HMODULE
  PF_MainEntryFn main_entry_ = nullptr;
  PF_PluginDataEntryFn plugin_data_entry_ = nullptr;
  std::vector<uint8_t> pipl_bytes_;
  PropertyList pipl_;
  EffectFacts facts_;
};

}  // namespace minihost
