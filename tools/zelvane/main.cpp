// zelvane: the effect on footage from the command line (render, demo, info).
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <streambuf>
#include <string>
#include <vector>

#include "tools/zelvane/cli.h"

extern "C" {
#include <libavutil/log.h>
}

namespace {

// Characters straight to a file descriptor, unbuffered (the progress line and messages appear at once).
class DescriptorBuffer final : public std::streambuf {
 public:
  explicit DescriptorBuffer(int fd) : fd_(fd) {}

 protected:
  int_type overflow(int_type c) override {
    if (c == traits_type::eof()) return traits_type::not_eof(c);
    const char ch = traits_type::to_char_type(c);
    return xsputn(&ch, 1) == 1 ? c : traits_type::eof();
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::streamsize done = 0;
    while (done < n) {
      const ssize_t w = write(fd_, s + done, static_cast<size_t>(n - done));
      if (w <= 0) break;
      done += w;
    }
    return done;
  }

 private:
  int fd_;
};

}  // namespace

int main(int argc, char** argv) {
  // Frames are read and decoded on every thread of the program's pool; each arena would keep freed
  // packet-sized chunks of its own that the threads of another cannot reuse. One arena, set before
  // any thread starts: the large blocks are few a frame, so its lock is cheap (giving them back to
  // the system whole instead, by a fixed mmap threshold, costs page faults on every frame).
  // bench/RESULTS.md has the figures.
  mallopt(M_ARENA_MAX, 1);
  std::vector<std::string> args(argv, argv + argc);
  const bool terminal = isatty(STDERR_FILENO) != 0;
  // The libraries beneath (libpng through OpenImageIO) print their own lines straight to standard
  // error; unless -v/--verbose they go nowhere, and the program's messages to a copy of it.
  const bool verbose =
      std::any_of(args.begin() + 1, args.end(), [](const std::string& a) { return a == "-v" || a == "--verbose"; });
  int own = verbose ? -1 : dup(STDERR_FILENO);
  if (own >= 0) {
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0 && dup2(null, STDERR_FILENO) >= 0) {
      close(null);
    } else {
      if (null >= 0) close(null);
      close(own);
      own = -1;
    }
  }
  // FFmpeg's log is process-wide: the program sets it, once, before anything is read.
  av_log_set_level(verbose ? AV_LOG_INFO : AV_LOG_QUIET);
  if (own < 0) return zelvane_tool::Run(args, std::cout, std::cerr, terminal);
  DescriptorBuffer buffer(own);
  std::ostream err(&buffer);
  return zelvane_tool::Run(args, std::cout, err, terminal);
}
