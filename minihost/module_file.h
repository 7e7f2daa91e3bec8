// Reads a module's property list from the module FILE, without loading it, the way a host scans its
// plug-ins folder. Both formats are parsed by hand, so either file can be read on either platform.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace minihost {

// The property-list bytes of a module file: the section ".zelvane_pipl" of an ELF shared object
// (64-bit, little-endian), or the resource of the named type "PIPL", id 16000, language 1033 of a
// PE image (.aex, .dll). False with a message in *error (when not null) naming the file and what was
// wrong: unreadable, neither format, a truncated or inconsistent header, no such section or resource.
bool ReadModulePropertyList(const std::string& path, std::vector<uint8_t>* bytes, std::string* error);

// The same, over the file's bytes already in memory.
bool ExtractModulePropertyList(const std::vector<uint8_t>& file, std::vector<uint8_t>* bytes, std::string* error);

}  // namespace minihost
