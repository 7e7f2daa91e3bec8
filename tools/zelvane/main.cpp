// zelvane: the effect on footage from the command line (render, demo, info).
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "tools/zelvane/cli.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  return zelvane_tool::Run(args, std::cout, std::cerr, isatty(STDERR_FILENO) != 0);
}
