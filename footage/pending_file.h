// An output file written under a temporary name beside its final one and moved into place only when
// it is complete, so that a failed or interrupted render leaves neither a partial file nor a
// clobbered one.
#pragma once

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
  void Commit();  // renames the temporary file to the final name

  // A final file that may not be written: it exists (and `overwrite` is false), or its folder is
  // missing or not writable. FootageError with the reason.
  static void CheckWritable(const std::string& final_path, bool overwrite);

 private:
  std::string final_path_;
  std::string temp_path_;
  bool committed_ = false;
};

}  // namespace footage
