// Progress on standard error: a bar redrawn in place on a terminal (frames, frames per second, time
// left), a plain line every few seconds otherwise, nothing when quiet.
#pragma once

#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>

namespace zelvane_tool {

class Progress {
 public:
  Progress(std::ostream& err, bool terminal, bool quiet, std::string label, int64_t total);
  // Called often; draws at most every 100 ms on a terminal and every 5 s otherwise.
  void Update(int64_t done);
  // The last state, and the line ended.
  void Finish(int64_t done);
  double Seconds() const;

 private:
  void Draw(int64_t done, bool final);

  std::ostream& err_;
  bool terminal_;
  bool quiet_;
  std::string label_;
  int64_t total_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point last_draw_;
  bool drawn_ = false;
};

}  // namespace zelvane_tool
