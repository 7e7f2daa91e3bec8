// The engine's objects as the linker sees them: a function that an instruction set's object defines
// for others to link (every inline function and template instance of external linkage) must be
// defined by no other object of the engine. Otherwise the linker keeps one copy for all of them,
// and code compiled for a wider instruction set may run where the CPU lacks it.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace zelvane_test {
namespace {

// The output of a command, or nothing when it could not run or failed.
bool RunCommand(const std::string& command, std::string* out) {
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return false;
  char buffer[4096];
  size_t n;
  out->clear();
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out->append(buffer, n);
  return pclose(pipe) == 0;
}

std::string Quoted(const std::string& s) { return "'" + s + "'"; }

// An object of an instruction set's kernels: engine/kernels_<set>.cpp, all but the scalar one.
bool IsInstructionSetObject(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  const std::string name = path.substr(slash == std::string::npos ? 0 : slash + 1);
  return name.rfind("kernels_", 0) == 0 && name.rfind("kernels_scalar", 0) != 0;
}

TEST(EngineObjects, NoFunctionOfAnInstructionSetsObjectIsDefinedElsewhere) {
  const std::string nm = ZELVANE_NM;
  std::string version;
  if (nm.empty() || !RunCommand(Quoted(nm) + " --version 2>/dev/null", &version)) {
    GTEST_SKIP() << "nm (" << (nm.empty() ? "none found" : nm) << ") is not available: the symbols are not checked";
  }
  std::ifstream list(ZELVANE_ENGINE_OBJECTS);
  ASSERT_TRUE(list) << "no object list " << ZELVANE_ENGINE_OBJECTS;
  std::vector<std::string> objects;
  for (std::string line; std::getline(list, line);) {
    if (!line.empty()) objects.push_back(line);
  }
  int isa_objects = 0;
  for (const std::string& o : objects) isa_objects += IsInstructionSetObject(o) ? 1 : 0;
  ASSERT_GE(isa_objects, 2) << "the list names fewer than two instruction sets' objects";

  // Code symbols (T: text, W: weak, i: indirect) each object defines for the linker.
  std::map<std::string, std::set<std::string>> defined_by;
  for (const std::string& o : objects) {
    std::string symbols;
    ASSERT_TRUE(RunCommand(Quoted(nm) + " --defined-only --extern-only --portability " + Quoted(o), &symbols)) << o;
    std::istringstream lines(symbols);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream fields(line);
      std::string name, type;
      if (!(fields >> name >> type)) continue;
      if (type == "T" || type == "W" || type == "i") defined_by[name].insert(o);
    }
  }
  int checked = 0;
  for (const auto& [name, where] : defined_by) {
    bool isa = false;
    for (const std::string& o : where) isa = isa || IsInstructionSetObject(o);
    if (!isa) continue;
    ++checked;
    std::string list_of;
    for (const std::string& o : where) list_of += " " + o;
    EXPECT_EQ(where.size(), 1u) << name << " is defined by" << list_of;
  }
  EXPECT_GE(checked, isa_objects) << "every instruction set's object defines at least its table function";
}

}  // namespace
}  // namespace zelvane_test
