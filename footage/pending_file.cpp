#include "footage/pending_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "footage/error.h"

namespace footage {

namespace {

std::atomic<unsigned> g_counter{0};

std::string FolderOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

void PendingFile::CheckWritable(const std::string& final_path, bool overwrite) {
  std::error_code ec;
  const std::string folder = FolderOf(final_path);
  if (!std::filesystem::is_directory(folder, ec)) throw FootageError(folder + ": no such folder");
  if (::access(folder.c_str(), W_OK) != 0) {
    throw FootageError("cannot write in " + folder + ": " + std::strerror(errno));
  }
  if (std::filesystem::is_directory(final_path, ec)) throw FootageError(final_path + ": is a folder");
  if (!overwrite && std::filesystem::exists(final_path, ec)) {
    throw FootageError(final_path + " exists (use -y to overwrite it)");
  }
}

PendingFile::PendingFile(std::string final_path, bool overwrite) : final_path_(std::move(final_path)) {
  CheckWritable(final_path_, overwrite);
  const size_t slash = final_path_.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "" : final_path_.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? final_path_ : final_path_.substr(slash + 1);
  for (;;) {
    temp_path_ =
        dir + "." + name + "." + std::to_string(::getpid()) + "-" + std::to_string(g_counter++) + ".zelvane-partial";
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
  if (std::rename(temp_path_.c_str(), final_path_.c_str()) != 0) {
    throw FootageError("cannot move the finished " + final_path_ + " into place: " + std::strerror(errno));
  }
  committed_ = true;
}

}  // namespace footage
