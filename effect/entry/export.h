#pragma once

#if defined(_WIN32)
#define ZELVANE_EXPORT extern "C" __declspec(dllexport)
#else
#define ZELVANE_EXPORT extern "C" __attribute__((visibility("default")))
#endif
