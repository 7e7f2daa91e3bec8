// Commands that define their own command lines: each adds its subcommand to the program's and
// says whether it was the one parsed and how to run it.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace CLI {
class App;
}
namespace footage {
struct EncoderSettings;
}

namespace zelvane_tool {

struct Console;

struct Subcommand {
  std::function<bool()> parsed;
  std::function<void(Console&)> run;
};

Subcommand AddJoinCommand(CLI::App& app);  // join_command.cpp
Subcommand AddFarmCommand(CLI::App& app);  // farm_command.cpp

// The encoder's options of the commands that write movies (render, join), with their checks and
// each command's help (cli.cpp), and their words: "--codec", "--prores", "--crf", "--preset",
// "--encoder-threads".
enum class EncoderCommand { kRender, kJoin };
void AddEncoderOptions(CLI::App& command, footage::EncoderSettings& encoder, EncoderCommand which);
const std::vector<std::string>& EncoderOptionWords();

}  // namespace zelvane_tool
