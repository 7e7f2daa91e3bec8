/*
 * Wraps the platform's dynamic loader, chosen at compile time: LoadLibraryA, GetProcAddress and
 * FreeLibrary on Windows; dlopen, dlsym and dlclose elsewhere.
 */
#include "loader/shared_library.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace loader {

#if defined(_WIN32)
void* OpenLibrary(const std::string& path, std::string* why) {
  HMODULE library = LoadLibraryA(path.c_str());
  if (library == nullptr) *why = "LoadLibrary failed with error " + std::to_string(GetLastError());
  return reinterpret_cast<void*>(library);
}
void* FindSymbol(void* library, const char* name) {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}
void CloseLibrary(void* library) { FreeLibrary(static_cast<HMODULE>(library)); }
#else
void* OpenLibrary(const std::string& path, std::string* why) {
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    // Reading dlerror also clears it, so a second call would return null; the one result is kept,
    // tested and then copied into *why.
    const char* message = dlerror();
    *why = message != nullptr ? message : "dlopen failed";
  }
  return library;
}
void* FindSymbol(void* library, const char* name) { return dlsym(library, name); }
void CloseLibrary(void* library) { dlclose(library); }
#endif

}  // namespace loader
