// The binary as hosts load it: unloaded and loaded again, a second copy of it loaded beside the
// first (each keeps its own host and suites), and, on Linux, what it exports, what it needs from the
// system and how it loads into a running process.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <set>
#include <sstream>

#include "ofx_support.h"

namespace zelvane_ofx_test {
namespace {

namespace fs = std::filesystem;

constexpr OfxRectI kFull{0, 0, 24, 16};

// Renders frame 5 and compares it with the module's.
void ExpectModulesFrame(Plugin& p, Depth depth, int backward, int forward) {
  ASSERT_NE(p.instance, nullptr);
  ofxhost::Image out(depth, kFull);
  ASSERT_EQ(PluginFrame(p, 5, kFull, {1, 1}, &out), kOfxStatOK);
  EXPECT_EQ(Difference(ModuleFrame(Shot{}, depth, backward, forward, 5, kFull), out), "");
  EXPECT_TRUE(p.host->counters().Balanced());
}

TEST(OfxBinary, UnloadedAndLoadedAgainActsAsBefore) {
  ofxhost::Host host(LoadedBinary());
  ASSERT_EQ(host.Load(), kOfxStatOK);
  ASSERT_EQ(host.Describe(), kOfxStatOK);
  ASSERT_EQ(host.Unload(), kOfxStatOK);
  // Between unload and load the plug-in has no suites: a clear status, no crash.
  EXPECT_EQ(host.Describe(), kOfxStatErrMissingHostFeature);
  Plugin p = MakePlugin(Shot{}, Depth::k16, 2, 1);
  ExpectModulesFrame(p, Depth::k16, 2, 1);
}

// Another copy of the bundle (a second install the host also scans) is a library of its own: both
// render, and unloading and closing one leaves the other whole; the copy loads again afterwards.
TEST(OfxBinary, ASecondCopyLoadsBesideTheFirst) {
  const fs::path dir = fs::temp_directory_path() / ("zelvane-ofx-copy-" + std::to_string(std::random_device{}()));
  const std::string bundle = (dir / "Zelvane.ofx.bundle").string();
  const std::string copy = ofxhost::BinaryInBundle(bundle);
  fs::create_directories(fs::path(copy).parent_path());
  fs::copy_file(ofxhost::BinaryInBundle(ZELVANE_OFX_BUNDLE), copy);

  Plugin first = MakePlugin(Shot{}, Depth::k8, 1, 2);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    std::string error;
    auto binary = ofxhost::Binary::Load(copy, &error);
    ASSERT_NE(binary, nullptr) << error;
    EXPECT_NE(binary->Plugin(0), LoadedBinary()->Plugin(0)) << "the copy was not loaded as a library of its own";
    {
      Plugin second = MakePlugin(binary, Shot{}, Depth::kFloat, 3, 0);
      ExpectModulesFrame(second, Depth::kFloat, 3, 0);
      ExpectModulesFrame(first, Depth::k8, 1, 2);
      ExpectModulesFrame(second, Depth::kFloat, 3, 0);
    }                // the copy's instance destroyed and its plug-in unloaded
    binary.reset();  // and the library closed
    ExpectModulesFrame(first, Depth::k8, 1, 2);
  }
  std::error_code ignored;
  fs::remove_all(dir, ignored);
}

#if defined(ZELVANE_NM) || defined(ZELVANE_READELF)
// What `command` prints.
std::string Output(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  pclose(pipe);
  return out;
}
#endif

#if defined(ZELVANE_READELF)
// A library a host opens after it started: thread-local storage of the dynamic model (the static
// model's surplus is often spent by then, and dlopen fails), no text relocations, no executable stack.
TEST(OfxBinary, LoadsIntoAProcessAlreadyRunning) {
  const std::string path = ofxhost::BinaryInBundle(ZELVANE_OFX_BUNDLE);
  const std::string dynamic = Output(std::string(ZELVANE_READELF) + " -dW \"" + path + "\"");
  ASSERT_NE(dynamic.find("NEEDED"), std::string::npos) << dynamic;
  EXPECT_EQ(dynamic.find("STATIC_TLS"), std::string::npos) << dynamic;
  EXPECT_EQ(dynamic.find("TEXTREL"), std::string::npos) << dynamic;
  EXPECT_EQ(dynamic.find("SONAME"), std::string::npos) << "a second copy would be taken for the first: " << dynamic;
  const std::string segments = Output(std::string(ZELVANE_READELF) + " -lW \"" + path + "\"");
  const size_t stack = segments.find("GNU_STACK");
  ASSERT_NE(stack, std::string::npos) << segments;
  const std::string line = segments.substr(stack, segments.find('\n', stack) - stack);
  EXPECT_EQ(line.find("RWE"), std::string::npos) << line;
}
#endif

#if defined(ZELVANE_NM)
// "name@VERSION" lines of `nm -D` over the binary, by kind: T (defined), U (needed), w (weak).
std::vector<std::pair<char, std::string>> DynamicSymbols(const std::string& path) {
  std::vector<std::pair<char, std::string>> symbols;
  std::istringstream lines(Output(std::string(ZELVANE_NM) + " -D \"" + path + "\""));
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream in(line);
    std::string a, b, c;
    in >> a >> b >> c;
    if (b.empty()) continue;
    if (c.empty()) {
      symbols.emplace_back(a[0], b);  // undefined: no address
    } else {
      symbols.emplace_back(b[0], c);
    }
  }
  return symbols;
}

// "2.34" above "2.4", and so on.
bool VersionAbove(const std::string& version, const std::string& limit) {
  std::istringstream v(version), l(limit);
  while (v.good() || l.good()) {
    int a = 0, b = 0;
    char dot;
    if (v.good()) v >> a;
    if (l.good()) l >> b;
    if (a != b) return a > b;
    v >> dot;
    l >> dot;
  }
  return false;
}

// Only the two entry points are exported; everything else it needs comes from the C runtime, the
// maths library and the C++ runtime every host has loaded already, at versions the oldest systems
// hosts still run on carry (glibc 2.34, the C++ runtime of GCC 11).
TEST(OfxBinary, ExportsTheEntryPointsAndNeedsOnlyTheSystemsRuntimes) {
  const std::string path = ofxhost::BinaryInBundle(ZELVANE_OFX_BUNDLE);
  const auto symbols = DynamicSymbols(path);
  ASSERT_FALSE(symbols.empty()) << ZELVANE_NM << " read nothing from " << path;
  const std::pair<const char*, const char*> limits[] = {
      {"GLIBC_", "2.34"}, {"GLIBCXX_", "3.4.29"}, {"CXXABI_", "1.3.13"}, {"GCC_", "7.0.0"}};
  std::set<std::string> exported;
  for (const auto& [kind, symbol] : symbols) {
    SCOPED_TRACE(symbol);
    if (kind == 'T' || kind == 'D' || kind == 'B' || kind == 'R' || kind == 'W' || kind == 'V') {
      exported.insert(symbol.substr(0, symbol.find('@')));
      continue;
    }
    const size_t at = symbol.find('@');
    if (at == std::string::npos) {
      EXPECT_EQ(kind, 'w') << "needed from no versioned system library";
      continue;
    }
    const std::string version = symbol.substr(symbol.find_first_not_of('@', at));
    bool known = false;
    for (const auto& [prefix, limit] : limits) {
      if (version.rfind(prefix, 0) != 0) continue;
      known = true;
      EXPECT_FALSE(VersionAbove(version.substr(std::string(prefix).size()), limit)) << "newer than " << prefix << limit;
    }
    EXPECT_TRUE(known) << "from a library beyond the system's runtimes";
  }
  EXPECT_EQ(exported, (std::set<std::string>{"OfxGetNumberOfPlugins", "OfxGetPlugin"}));
}
#endif

}  // namespace
}  // namespace zelvane_ofx_test
