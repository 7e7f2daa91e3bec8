// An output file written under a temporary name beside its final one and moved into place only when
// it is complete, so that a failed or interrupted render leaves neither a partial file nor a
// clobbered one.
//
// The temporary name says whose it is: ".NAME.HOST-BOOT-SPACE-PID-START-N.zelvane-partial" (NAME as
// Stem() gives it, within the file system's name limit), with this machine's name and boot id, the
// writing process's pid namespace, id and start time (which a later process reusing the id does not
// share) and a counter. A render killed outright cannot remove its partial files; a later render to
// the same output removes them (RemoveStale) once their owner is provably gone.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace footage {

class PendingFile {
 public:
  // Refuses (FootageError) an existing final file unless `overwrite`, and a folder it cannot write
  // in; creates the temporary file, empty.
  PendingFile(std::string final_path, bool overwrite);
  ~PendingFile();  // removes the temporary file unless committed
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;

  const std::string& final_path() const { return final_path_; }
  const std::string& temp_path() const { return temp_path_; }
  // Moves the temporary file to the final name. Without `overwrite` it never replaces a file: one
  // that appeared at the final name while the render ran stays as it is (FootageError).
  void Commit();
  // Takes a committed file back out (when a later file of the same output could not be committed);
  // only files that replaced nothing.
  void Withdraw();

  // A final file that may not be written: it exists (and `overwrite` is false), or its folder is
  // missing or not writable. FootageError with the reason.
  static void CheckWritable(const std::string& final_path, bool overwrite);

  // A final file's name (without its folder) as its temporary name holds it: the name itself, or,
  // when it is too long for the temporary name to stay within NAME_MAX, its beginning and a hash of
  // the whole ("BEGINNING~0123456789abcdef").
  static std::string Stem(const std::string& name);

  // Removes the partial files in `folder` of renders whose process is gone, for the stems (Stem() of
  // the final file names) `ours` accepts: only those written on this machine since its boot, in this
  // process's pid namespace (a render in another container or on another machine of the same name
  // may be alive).
  struct Removed {
    int files = 0;
    uintmax_t bytes = 0;
  };
  static Removed RemoveStale(const std::string& folder, const std::function<bool(const std::string&)>& ours);

 private:
  std::string final_path_;
  std::string temp_path_;
  bool overwrite_ = false;
  bool committed_ = false;
};

// The folder part of a path ("." when it has none).
std::string FolderOf(const std::string& path);
// The name part of a path (all of it when it has no folder).
std::string NameOf(const std::string& path);

}  // namespace footage
