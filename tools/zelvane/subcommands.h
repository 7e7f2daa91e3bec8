// Commands that define their own command lines: each adds its subcommand to the program's and
// says whether it was the one parsed and how to run it.
#pragma once

#include <functional>

namespace CLI {
class App;
}

namespace zelvane_tool {

struct Console;

struct Subcommand {
  std::function<bool()> parsed;
  std::function<void(Console&)> run;
};

Subcommand AddJoinCommand(CLI::App& app);  // join_command.cpp
Subcommand AddFarmCommand(CLI::App& app);  // farm_command.cpp

}  // namespace zelvane_tool
