#include "footage/usable_cpus.h"

#include <sched.h>

#include <algorithm>
#include <climits>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace footage {

namespace {

// CPUs of the quota `quota` microseconds every `period` (rounded up: 1.5 CPUs keep 2 threads busy).
int QuotaCpus(long long quota, long long period) {
  if (quota <= 0 || period <= 0) return INT_MAX;
  return static_cast<int>(std::min<long long>(INT_MAX, (quota + period - 1) / period));
}

// The tightest quota on the way from the group's folder up to the hierarchy's root. `read` gives a
// folder's quota (INT_MAX for none).
template <typename Read>
int TightestUp(std::string folder, const std::string& root, Read read) {
  int cpus = INT_MAX;
  for (;;) {
    cpus = std::min(cpus, read(folder));
    if (folder.size() <= root.size()) return cpus;
    folder = folder.substr(0, folder.find_last_of('/'));
  }
}

// The control group's CPU quota in CPUs (INT_MAX when it has none): cgroup v2's cpu.max ("max
// 100000" or "200000 100000"), else v1's cpu.cfs_quota_us over cpu.cfs_period_us.
int CgroupCpus() {
  std::ifstream groups("/proc/self/cgroup");
  int cpus = INT_MAX;
  for (std::string line; std::getline(groups, line);) {
    const size_t a = line.find(':'), b = line.find(':', a + 1);
    if (a == std::string::npos || b == std::string::npos) continue;
    const std::string controllers = line.substr(a + 1, b - a - 1);
    std::string path = line.substr(b + 1);
    if (path == "/") path.clear();
    if (controllers.empty()) {
      const std::string root = "/sys/fs/cgroup";
      cpus = std::min(cpus, TightestUp(root + path, root, [](const std::string& folder) {
                        std::ifstream in(folder + "/cpu.max");
                        std::string quota;
                        long long period = 0;
                        if (!(in >> quota >> period) || quota == "max") return INT_MAX;
                        try {
                          return QuotaCpus(std::stoll(quota), period);
                        } catch (const std::exception&) {
                          return INT_MAX;
                        }
                      }));
      continue;
    }
    std::istringstream list(controllers);
    bool cpu = false;
    for (std::string c; std::getline(list, c, ',');) cpu = cpu || c == "cpu";
    if (!cpu) continue;
    for (const std::string& mount : {"/sys/fs/cgroup/" + controllers, std::string("/sys/fs/cgroup/cpu")}) {
      cpus = std::min(cpus, TightestUp(mount + path, mount, [](const std::string& folder) {
                        std::ifstream q(folder + "/cpu.cfs_quota_us"), p(folder + "/cpu.cfs_period_us");
                        long long quota = 0, period = 0;
                        return (q >> quota) && (p >> period) ? QuotaCpus(quota, period) : INT_MAX;
                      }));
    }
  }
  return cpus;
}

}  // namespace

int UsableCpus() {
  int cpus = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) cpus = std::max(1, CPU_COUNT(&set));
  return std::max(1, std::min(cpus, CgroupCpus()));
}

}  // namespace footage
