/*
 * Turns a running count of finished frames into progress text, with Update dropping calls that
 * come too soon, Finish bypassing that limit, and both leaving the rate and time left to Draw.
 */
#include "tools/zelvane/progress.h"

#include <cmath>
#include <cstdio>

namespace zelvane_tool {

namespace {

std::string Clock(double seconds) {
  // Draw passes NAN while no rate is known, and casting that to long would be undefined.
  if (!std::isfinite(seconds) || seconds < 0) return "--:--";
  // Rounding before the split carries over: 59.6 becomes 60 and prints 1:00, not 0:60.
  const long s = static_cast<long>(seconds + 0.5);
  char text[32];
  if (s >= 3600) {
    std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", s / 3600, (s / 60) % 60, s % 60);
  } else {
    std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
  }
  return text;
}

}  // namespace

// last_draw_ copies start_, which must stay declared before it; the first draw thus waits one full
// interval.
Progress::Progress(std::ostream& err, bool terminal, bool quiet, std::string label, int64_t total)
    : err_(err),
      terminal_(terminal),
      quiet_(quiet),
      label_(std::move(label)),
      total_(total),
      start_(std::chrono::steady_clock::now()),
      last_draw_(start_) {}

double Progress::Seconds() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

void Progress::Update(int64_t done) {
  if (quiet_) return;
  const auto now = std::chrono::steady_clock::now();
  const auto interval = terminal_ ? std::chrono::milliseconds(100) : std::chrono::milliseconds(5000);
  if (now - last_draw_ < interval) return;
  last_draw_ = now;
  Draw(done, false);
}

void Progress::Finish(int64_t done) {
  if (quiet_) return;
  // Off a terminal, a run too short for Update to have drawn stays silent.
  if (terminal_ || drawn_) Draw(done, true);
}

void Progress::Draw(int64_t done, bool final) {
  const double seconds = Seconds();
  const double fps = seconds > 0 ? static_cast<double>(done) / seconds : 0.0;
  const double eta = fps > 0 ? static_cast<double>(total_ - done) / fps : NAN;
  char numbers[128];
  std::snprintf(numbers, sizeof numbers, "%lld/%lld frames  %.1f fps  %s %s", static_cast<long long>(done),
                static_cast<long long>(total_), fps, final ? "took" : "ETA", Clock(final ? seconds : eta).c_str());
  if (terminal_) {
    constexpr int kWidth = 30;
    // Multiplying first keeps the fraction: 45 of 90 fills 15 cells. done must stay within 0 to
    // total_, or a cell count goes negative.
    const int filled = total_ > 0 ? static_cast<int>(kWidth * done / total_) : kWidth;
    std::string bar(static_cast<size_t>(filled), '#');
    bar.append(static_cast<size_t>(kWidth - filled), '.');
    // The erase sequence clears what a longer earlier line left behind.
    err_ << "\r" << label_ << " [" << bar << "] " << numbers << "\033[K";
    if (final) err_ << "\n";
  } else {
    err_ << label_ << ": " << numbers << "\n";
  }
  err_.flush();
  drawn_ = true;
}

}  // namespace zelvane_tool
