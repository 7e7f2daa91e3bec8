// The one kind of failure the footage layer reports: a message a person can act on, naming the file.
#pragma once

#include <stdexcept>
#include <string>

namespace footage {

class FootageError : public std::runtime_error {
 public:
  explicit FootageError(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace footage
