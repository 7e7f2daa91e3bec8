#include "footage/writer.h"

#include "footage/error.h"
#include "footage/reader.h"
#include "footage/sequence.h"

namespace footage {

namespace {

class DiscardWriter final : public FrameWriter {
 public:
  void Write(int64_t, const minihost::World&) override {}
  bool in_order() const override { return false; }
  void Commit() override {}
  std::string Describe() const override { return "nothing (/dev/null)"; }
};

}  // namespace

bool IsMovieExtension(const std::string& extension) {
  return extension == "mov" || extension == "mkv" || extension == "mp4" || extension == "nut";
}

std::unique_ptr<FrameWriter> OpenWriter(const std::string& path, const WriterOptions& options) {
  if (path == "/dev/null") return std::make_unique<DiscardWriter>();
  const std::string ext = ExtensionOf(path);
  if (IsImageExtension(ext)) return OpenSequenceWriter(path, options);
  if (IsMovieExtension(ext)) return OpenMovieWriter(path, options);
  throw FootageError(path + ": unknown output extension " + (ext.empty() ? "(none)" : "'." + ext + "'") +
                     " (image sequences: " + kImageExtensions + "; movies: " + kMovieExtensions + ")");
}

}  // namespace footage
