#include "footage/pending_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

#include "footage/error.h"

namespace footage {

namespace {

constexpr const char* kSuffix = ".zelvane-partial";
std::atomic<unsigned> g_counter{0};

// When process `pid` started, in clock ticks after boot (the 22nd field of its /proc stat line);
// nothing when there is no such process.
std::optional<unsigned long long> StartOf(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  const size_t paren = line.rfind(')');  // the command's name may hold spaces and parentheses
  if (paren == std::string::npos) return std::nullopt;
  std::istringstream fields(line.substr(paren + 1));
  std::string field;
  for (int i = 3; i <= 22; ++i) fields >> field;
  if (!fields || field.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return std::stoull(field);
}

// This machine's name as it goes into a temporary name: no '.' or '-' in it.
std::string HostTag() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
  std::string host = name;
  for (char& c : host) {
    if (c == '.' || c == '-' || c == '/') c = '_';
  }
  return host;
}

// Who wrote a temporary file: the machine by its name and the kernel's boot id (machines of one
// name on shared storage differ in it), the process id space the writer's id belongs to (a
// container's own, told by the inode of /proc/self/ns/pid), the process id and its start time.
// A file's owner is known to be gone only when all but the id and start are this process's own and
// no process has that id and start; anything else may be a live render.
struct Owner {
  std::string host;
  std::string boot;          // the boot id's hex digits, "0" when unknown
  unsigned long long space;  // the pid namespace's inode, 0 when unknown
  long pid = 0;
  unsigned long long start = 0;
};

std::string BootId() {
  std::ifstream in("/proc/sys/kernel/random/boot_id");
  std::string id, digits;
  std::getline(in, id);
  for (const char c : id) {
    if (std::isxdigit(static_cast<unsigned char>(c))) digits += static_cast<char>(std::tolower(c));
  }
  return digits.size() == 32 ? digits : "0";
}

unsigned long long PidSpace() {
  struct stat st;
  return ::stat("/proc/self/ns/pid", &st) == 0 ? static_cast<unsigned long long>(st.st_ino) : 0;
}

const Owner& Self() {
  static const Owner self{HostTag(), BootId(), PidSpace(), static_cast<long>(::getpid()),
                          StartOf(::getpid()).value_or(0)};
  return self;
}

// The most a temporary name adds to the final name: ".", ".", the host (HOST_NAME_MAX), five
// '-', the boot id (32 hex digits), the pid namespace (20 digits), the process id (10), its start
// (20), the counter (10) and the suffix.
constexpr size_t kMostAdded = 2 + HOST_NAME_MAX + 5 + 32 + 20 + 10 + 20 + 10 + sizeof(".zelvane-partial") - 1;
constexpr size_t kLongestStem = NAME_MAX - kMostAdded;
static_assert(kLongestStem > 17 + 32, "room for a name's beginning and its hash");

bool AllDigits(const std::string& s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos; }

// ".NAME.HOST-BOOT-SPACE-PID-START-N.zelvane-partial": NAME and its owner, or nothing for other
// names (among them those of earlier versions, which said less about their owner).
std::optional<std::pair<std::string, Owner>> ParseTemporary(const std::string& file) {
  const size_t suffix = std::strlen(kSuffix);
  if (file.size() <= suffix + 2 || file[0] != '.' || file.compare(file.size() - suffix, suffix, kSuffix) != 0) {
    return std::nullopt;
  }
  const std::string middle = file.substr(1, file.size() - 1 - suffix);
  const size_t dot = middle.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  std::vector<std::string> parts;
  std::istringstream tag(middle.substr(dot + 1));
  for (std::string part; std::getline(tag, part, '-');) parts.push_back(part);
  if (parts.size() != 6 || parts[1].empty() || parts[1].size() > 32 ||
      parts[1].find_first_not_of("0123456789abcdef") != std::string::npos || !AllDigits(parts[2]) ||
      !AllDigits(parts[3]) || !AllDigits(parts[4]) || parts[2].size() > 19 || parts[3].size() > 10 ||
      parts[4].size() > 19) {
    return std::nullopt;
  }
  return std::make_pair(middle.substr(0, dot),
                        Owner{parts[0], parts[1], std::stoull(parts[2]), std::stol(parts[3]), std::stoull(parts[4])});
}

// rename() that never replaces `to`; errno's value on failure (EEXIST when `to` exists).
int MoveWithoutReplacing(const char* from, const char* to) {
  if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return errno;
  // A filesystem without it: a hard link fails on an existing name too.
  if (::link(from, to) == 0) {
    ::unlink(from);
    return 0;
  }
  if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS) return errno;
  // Nor hard links: look, then move (a file appearing in between is replaced).
  struct stat st;
  if (::lstat(to, &st) == 0) return EEXIST;
  return std::rename(from, to) == 0 ? 0 : errno;
}

}  // namespace

std::string PendingFile::Stem(const std::string& name) {
  if (name.size() <= kLongestStem) return name;
  uint64_t hash = 14695981039346656037ull;  // FNV-1a, 64 bits
  for (const unsigned char c : name) hash = (hash ^ c) * 1099511628211ull;
  size_t keep = kLongestStem - 17;
  while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;  // not inside a character
  char tail[18];
  std::snprintf(tail, sizeof tail, "~%016llx", static_cast<unsigned long long>(hash));
  return name.substr(0, keep) + tail;
}

std::string FolderOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

std::string NameOf(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }

void PendingFile::CheckWritable(const std::string& final_path, bool overwrite) {
  std::error_code ec;
  const std::string folder = FolderOf(final_path);
  if (!std::filesystem::is_directory(folder, ec)) throw FootageError(folder + ": no such folder");
  if (::access(folder.c_str(), W_OK) != 0) {
    throw FootageError("cannot write in " + folder + ": " + std::strerror(errno));
  }
  if (std::filesystem::is_directory(final_path, ec)) throw FootageError(final_path + ": is a folder");
  // The final move replaces what stands at the name; only a file (or a link, which is replaced, not
  // followed) may be replaced: never a device, a pipe or a socket, whatever -y says.
  struct stat st;
  if (::lstat(final_path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
    throw FootageError(final_path + ": is not a file (" +
                       (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) ? "a device"
                        : S_ISFIFO(st.st_mode)                     ? "a pipe"
                                                                   : "a socket") +
                       "); outputs are written as files, /dev/null renders and writes nothing");
  }
  if (!overwrite && std::filesystem::exists(final_path, ec)) {
    throw FootageError(final_path + " exists (use -y to overwrite it)");
  }
}

PendingFile::PendingFile(std::string final_path, bool overwrite)
    : final_path_(std::move(final_path)), overwrite_(overwrite) {
  CheckWritable(final_path_, overwrite);
  const size_t slash = final_path_.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "" : final_path_.substr(0, slash + 1);
  const std::string name = NameOf(final_path_);
  const Owner& self = Self();
  for (;;) {
    temp_path_ = dir + "." + Stem(name) + "." + self.host + "-" + self.boot + "-" + std::to_string(self.space) + "-" +
                 std::to_string(self.pid) + "-" + std::to_string(self.start) + "-" + std::to_string(g_counter++) +
                 kSuffix;
    const int fd = ::open(temp_path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      ::close(fd);
      break;
    }
    if (errno != EEXIST) {
      const std::string reason = std::strerror(errno);
      temp_path_.clear();
      throw FootageError("cannot write " + final_path_ + ": " + reason);
    }
  }
}

PendingFile::~PendingFile() {
  if (!committed_ && !temp_path_.empty()) ::unlink(temp_path_.c_str());
}

void PendingFile::Commit() {
  if (committed_) return;
  const int err = overwrite_ ? (std::rename(temp_path_.c_str(), final_path_.c_str()) == 0 ? 0 : errno)
                             : MoveWithoutReplacing(temp_path_.c_str(), final_path_.c_str());
  if (err == EEXIST) {
    throw FootageError(final_path_ + " appeared while rendering and was left as it is (use -y to overwrite it)");
  }
  if (err != 0) throw FootageError("cannot move the finished " + final_path_ + " into place: " + std::strerror(err));
  committed_ = true;
}

void PendingFile::Withdraw() {
  if (!committed_ || overwrite_) return;
  ::unlink(final_path_.c_str());
  committed_ = false;
  temp_path_.clear();
}

PendingFile::Removed PendingFile::RemoveStale(const std::string& folder,
                                              const std::function<bool(const std::string&)>& ours) {
  Removed removed;
  const Owner& self = Self();
  // Without the process table, the boot id or the pid namespace nobody can be told gone.
  if (self.start == 0 || self.boot == "0" || self.space == 0) return removed;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string file = it->path().filename().string();
    const auto parsed = ParseTemporary(file);
    if (!parsed || !ours(parsed->first)) continue;
    const Owner& owner = parsed->second;
    if (owner.host != self.host || owner.boot != self.boot || owner.space != self.space) continue;
    const std::optional<unsigned long long> start = StartOf(parsed->second.pid);
    if (start && *start == parsed->second.start) continue;  // its render still runs
    std::error_code size_ec;
    if (!it->is_regular_file(size_ec) || it->is_symlink(size_ec)) continue;
    const uintmax_t bytes = it->file_size(size_ec);
    if (::unlink(it->path().c_str()) == 0) {
      ++removed.files;
      removed.bytes += size_ec ? 0 : bytes;
    }
  }
  return removed;
}

}  // namespace footage
