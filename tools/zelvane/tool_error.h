// The renderer's one kind of failure: a message for the person and the exit code, carried to main.
#pragma once

#include <stdexcept>
#include <string>

namespace zelvane_tool {

constexpr int kExitError = 1;
constexpr int kExitUsage = 2;
constexpr int kExitInterrupted = 130;

class ToolError : public std::runtime_error {
 public:
  explicit ToolError(const std::string& message, int exit_code = kExitError)
      : std::runtime_error(message), exit_code_(exit_code) {}
  int exit_code() const { return exit_code_; }

 private:
  int exit_code_;
};

}  // namespace zelvane_tool
