// The renderer's command line: parses the options, runs the command, and is the one place where a
// failure becomes one line on standard error and a non-zero exit code.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace zelvane_tool {

// args[0] is the program's name. Returns the exit code.
int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, bool err_is_terminal);

}  // namespace zelvane_tool
