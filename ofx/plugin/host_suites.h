// The host's suites, fetched once when the binary is loaded (kOfxActionLoad) and kept until it is
// unloaded. They are written only by setHost and the load action, which the host makes before any
// other call, and only read afterwards, from any thread.
#pragma once

#include "api/ofx_api.h"

namespace zelvane_ofx {

struct HostSuites {
  OfxHost* host = nullptr;
  const OfxPropertySuiteV1* property = nullptr;
  const OfxImageEffectSuiteV1* effect = nullptr;
  const OfxParameterSuiteV1* param = nullptr;
  const OfxMemorySuiteV1* memory = nullptr;
};

void SetHost(OfxHost* host);
// Fetches every suite the effect uses; kOfxStatErrMissingHostFeature (and nothing kept) when the host
// has no host record or lacks one of them.
OfxStatus LoadSuites();
void UnloadSuites();
// The suites; throws OfxError{kOfxStatErrMissingHostFeature} before a successful load.
const HostSuites& Suites();

}  // namespace zelvane_ofx
