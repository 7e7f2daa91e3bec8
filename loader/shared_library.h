#pragma once
// Opening a library file at run time and finding its exports, the same on Linux and Windows: the
// host runtime's module file, the OFX host's plug-in binary, the footage layer's image library.

#include <cstring>
#include <string>

namespace loader {

// Opens the library file with every symbol bound now and none shared with libraries opened later.
// nullptr, with the platform loader's reason in *why, when it cannot be opened.
void* OpenLibrary(const std::string& path, std::string* why);
// What the library exports by that name, or nullptr.
void* FindSymbol(void* library, const char* name);
void CloseLibrary(void* library);

// An exported function as its type (nullptr where the library exports no such name).
template <typename Fn>
Fn FindFunction(void* library, const char* name) {
  void* symbol = FindSymbol(library, name);
  Fn fn;
  static_assert(sizeof(fn) == sizeof(symbol), "function and object pointers differ in size");
  std::memcpy(&fn, &symbol, sizeof(fn));
  return fn;
}

}  // namespace loader
