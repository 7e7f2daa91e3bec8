/*
 * Holds the host pointer and the table of suites fetched through it as file-level state. SetHost
 * has to come before LoadSuites, which fills the table that Suites hands out until UnloadSuites
 * clears it.
 */
#include "plugin/host_suites.h"

#include "plugin/ofx_error.h"

namespace zelvane_ofx {
namespace {

OfxHost* g_host = nullptr;
HostSuites g_suites;
bool g_loaded = false;

template <typename Suite>
const Suite* Fetch(OfxHost* host, const char* name, int version) {
  return static_cast<const Suite*>(host->fetchSuite(host->host, name, version));
}

}  // namespace

void SetHost(OfxHost* host) { g_host = host; }

OfxStatus LoadSuites() {
  g_loaded = false;
  g_suites = HostSuites{};
  if (g_host == nullptr || g_host->fetchSuite == nullptr) return kOfxStatErrMissingHostFeature;
  // Filled locally and copied to g_suites only after the null checks, so a load that fails halfway
  // leaves the shared table empty.
  HostSuites s;
  s.host = g_host;
  s.property = Fetch<OfxPropertySuiteV1>(g_host, kOfxPropertySuite, 1);
  s.effect = Fetch<OfxImageEffectSuiteV1>(g_host, kOfxImageEffectSuite, 1);
  s.param = Fetch<OfxParameterSuiteV1>(g_host, kOfxParameterSuite, 1);
  s.memory = Fetch<OfxMemorySuiteV1>(g_host, kOfxMemorySuite, 1);
  if (s.property == nullptr || s.effect == nullptr || s.param == nullptr || s.memory == nullptr) {
    return kOfxStatErrMissingHostFeature;
  }
  g_suites = s;
  g_loaded = true;
  return kOfxStatOK;
}

void UnloadSuites() {
  g_loaded = false;
  // g_host stays set, so LoadSuites can run again without another SetHost.
  g_suites = HostSuites{};
}

const HostSuites& Suites() {
  if (!g_loaded) throw OfxError{kOfxStatErrMissingHostFeature};
  return g_suites;
}

}  // namespace zelvane_ofx
