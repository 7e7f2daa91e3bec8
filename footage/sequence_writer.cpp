// Image sequences through OpenImageIO: every frame written under a temporary name, all of them moved
// into place by Commit().
#include <OpenImageIO/filesystem.h>
#include <OpenImageIO/imageio.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "footage/error.h"
#include "footage/image.h"
#include "footage/pending_file.h"
#include "footage/sequence.h"
#include "footage/writer.h"

namespace footage {

namespace {

using minihost::Depth;

struct FileFormat {
  SampleType image_type;  // the pixels handed to OpenImageIO
  OIIO::TypeDesc stored;  // the channels as stored
  int bits;               // bits a channel as stored (DPX: 10 and 12 in 16-bit words)
  int channels;           // 4, or 3 without alpha
  bool premultiplied;     // the format's convention is associated alpha
};

// OpenImageIO's type for a sample type.
OIIO::TypeDesc OiioType(SampleType t) {
  return t == SampleType::kU8    ? OIIO::TypeDesc::UINT8
         : t == SampleType::kU16 ? OIIO::TypeDesc::UINT16
                                 : OIIO::TypeDesc::FLOAT;
}

// EXR is premultiplied by convention, and so is DPX as OpenImageIO reads it (it has no field to say
// otherwise); PNG is straight, and TIFF and TGA say which they hold (straight, as written here).
FileFormat FormatFor(const std::string& ext, const WriterOptions& o) {
  const SampleType natural = o.store_as              ? *o.store_as
                             : o.depth == Depth::k8  ? SampleType::kU8
                             : o.depth == Depth::k16 ? SampleType::kU16
                                                     : SampleType::kFloat;
  FileFormat f{SampleType::kU8, OIIO::TypeDesc::UINT8, 8, 4, false};  // tga, bmp
  if (ext == "exr") {
    const bool half = o.half_float || o.depth != Depth::kFloat;
    f = {SampleType::kFloat, half ? OIIO::TypeDesc::HALF : OIIO::TypeDesc::FLOAT, half ? 16 : 32, 4, true};
  } else if (ext == "png") {
    const SampleType t = natural == SampleType::kU8 ? SampleType::kU8 : SampleType::kU16;
    f = {t, OiioType(t), t == SampleType::kU8 ? 8 : 16, 4, false};
  } else if (ext == "dpx") {
    const int bits = o.dpx_bits != 0 ? o.dpx_bits : natural == SampleType::kU8 ? 8 : 16;
    const SampleType t = bits == 8 ? SampleType::kU8 : SampleType::kU16;
    f = {t, OiioType(t), bits, 4, true};
  } else if (ext == "tif" || ext == "tiff") {
    f = {natural, OiioType(natural), static_cast<int>(SampleBytes(natural)) * 8, 4, false};
  } else if (ext == "jpg" || ext == "jpeg") {
    f.channels = 3;
  }
  if (!o.alpha) f.channels = 3;
  if (f.channels == 3) f.premultiplied = false;
  return f;
}

// 10- and 12-bit DPX: OpenImageIO keeps the top bits of the 16-bit samples it is given. Each sample
// is rounded to the stored bits first and handed over with those bits repeated below them, so that
// full scale stays full scale and every code is the nearest one.
void RoundToBits(Image& image, int bits) {
  const uint32_t full = (1u << bits) - 1;
  uint16_t* p = reinterpret_cast<uint16_t*>(image.data.data());
  for (size_t i = 0, n = image.data.size() / 2; i < n; ++i) {
    const uint32_t code = (p[i] * full + 32767u) / 65535u;
    p[i] = static_cast<uint16_t>((code << (16 - bits)) | (code >> (2 * bits - 16)));
  }
}

// A DPX header holds the file's own name (100 bytes from byte 36); OpenImageIO wrote the temporary one.
void NameInDpxHeader(const std::string& file, const std::string& final_path) {
  char field[100] = {};
  const std::string name = NameOf(final_path);
  std::memcpy(field, name.data(), std::min(name.size(), sizeof field - 1));
  const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
  const bool written = fd >= 0 && ::pwrite(fd, field, sizeof field, 36) == static_cast<ssize_t>(sizeof field);
  const int err = errno;
  if (fd >= 0) ::close(fd);
  if (!written) throw FootageError("cannot write " + final_path + ": " + std::strerror(err));
}

// The temporary file's bytes, through a file of our own: some of OpenImageIO's writers (PNG, TGA,
// BMP) do not look at what a write returned, and a full disk would leave a cut file and a render
// that says it succeeded. The first failed write is kept, and the buffer's last flush is checked.
class CheckedFile final : public OIIO::Filesystem::IOFile {
 public:
  CheckedFile(FILE* file) : IOFile(file, Write), file_(file) {}
  ~CheckedFile() override {
    if (file_ != nullptr) std::fclose(file_);
  }
  size_t write(const void* buf, size_t size) override { return Checked(IOFile::write(buf, size), size); }
  size_t pwrite(const void* buf, size_t size, int64_t offset) override {
    return Checked(IOFile::pwrite(buf, size, offset), size);
  }
  // 0 when every byte reached the file, else errno's value.
  int Close() {
    if (std::fflush(file_) != 0 && error_ == 0) error_ = errno != 0 ? errno : EIO;
    if (std::fclose(file_) != 0 && error_ == 0) error_ = errno != 0 ? errno : EIO;
    file_ = nullptr;
    return error_;
  }

 private:
  size_t Checked(size_t done, size_t size) {
    if (done != size && error_ == 0) error_ = errno != 0 ? errno : EIO;
    return done;
  }
  FILE* file_;
  int error_ = 0;
};

class SequenceWriter final : public FrameWriter {
 public:
  SequenceWriter(const std::string& path, const WriterOptions& options) : options_(options) {
    auto pattern = SequencePattern::Parse(path);
    if (pattern) {
      pattern_ = *pattern;
    } else if (options.first_number == options.last_number) {
      still_ = path;
    } else {
      throw FootageError(path + ": an image sequence needs a frame number in its name, as name.%04d." +
                         ExtensionOf(path) + " or name.####." + ExtensionOf(path));
    }
    ext_ = ExtensionOf(path);
    if (!OIIO::ImageOutput::create(PathOf(options.first_number))) {
      throw FootageError(path + ": OpenImageIO cannot write ." + ext_ + " files");
    }
    format_ = FormatFor(ext_, options);
    windows_ = ext_ == "exr" && options.source && options.source->width == options.width &&
               options.source->height == options.height &&
               (options.source->data_window || options.source->display_window || options.source->display_x != 0 ||
                options.source->display_y != 0);
    keep_glow_ = options.source && options.source->premultiplied;
    for (int64_t n = options.first_number; n <= options.last_number; ++n) {
      PendingFile::CheckWritable(PathOf(n), options.overwrite);
    }
    // Proves the folder writable before anything is rendered.
    PendingFile probe(PathOf(options.first_number), options.overwrite);
    if (options.overwrite && still_.empty()) NoteOlderFrames();
    if (options.alpha && format_.channels == 3)
      notes_.push_back("." + ext_ + " has no alpha channel: alpha is dropped");
    if (options.source && options.source->pixel_aspect.num != options.source->pixel_aspect.den) {
      aspect_ = static_cast<float>(options.source->pixel_aspect.value());
      if (ext_ != "exr" && ext_ != "dpx") {
        notes_.push_back("." + ext_ + " has no pixel aspect: the footage's " + options.source->pixel_aspect.ToString() +
                         " is not kept (EXR and DPX keep it)");
      }
    }
  }

  void Write(int64_t number, const minihost::World& frame) override {
    Image image = FromWorld(frame, format_.image_type);
    if (format_.premultiplied) Premultiply(image, keep_glow_ ? ZeroAlpha::kKeepColour : ZeroAlpha::kClearColour);
    if (format_.bits == 10 || format_.bits == 12) RoundToBits(image, format_.bits);
    auto file = std::make_unique<PendingFile>(PathOf(number), options_.overwrite);
    auto out = OIIO::ImageOutput::create(file->final_path());
    if (!out) throw FootageError(file->final_path() + ": " + OIIO::geterror());
    OIIO::ImageSpec image_spec(image.width, image.height, format_.channels, format_.stored);
    if (format_.channels == 4) {
      image_spec.alpha_channel = 3;
      if (!format_.premultiplied) image_spec.attribute("oiio:UnassociatedAlpha", 1);
    }
    // No wall-clock time: a chunk's frames are byte for byte those of a whole render.
    image_spec.attribute("DateTime", "");
    if (format_.bits == 10 || format_.bits == 12) image_spec.attribute("oiio:BitsPerSample", format_.bits);
    if (ext_ == "exr" && !options_.exr_compression.empty()) {
      image_spec.attribute("compression", options_.exr_compression);
    }
    if (ext_ == "exr" || ext_ == "dpx") image_spec.attribute("PixelAspectRatio", aspect_);
    if (ext_ == "jpg" || ext_ == "jpeg") image_spec.attribute("CompressionQuality", 95);
    const OIIO::TypeDesc given = OiioType(image.type);
    const OIIO::stride_t pixel = static_cast<OIIO::stride_t>(4 * SampleBytes(image.type));
    const uint8_t* first_pixel = image.data.data();
    if (windows_) {
      // The footage's display window, and its data window with whatever the blend put outside it;
      // the frame's corner is the display window's less its place in the frame.
      const FootageInfo& source = *options_.source;
      const PixelWindow display = source.display_window.value_or(PixelWindow{0, 0, image.width, image.height});
      const PixelWindow data = DataWindow(image);
      image_spec.full_x = source.display_x;
      image_spec.full_y = source.display_y;
      image_spec.full_width = display.width;
      image_spec.full_height = display.height;
      image_spec.x = source.display_x - display.x + data.x;
      image_spec.y = source.display_y - display.y + data.y;
      image_spec.width = data.width;
      image_spec.height = data.height;
      first_pixel = image.RowBytes(data.y) + static_cast<size_t>(data.x) * static_cast<size_t>(pixel);
    }
    FILE* bytes = std::fopen(file->temp_path().c_str(), "wb");
    if (bytes == nullptr) throw FootageError("cannot write " + file->final_path() + ": " + std::strerror(errno));
    CheckedFile proxy(bytes);
    if (!out->set_ioproxy(&proxy)) throw FootageError(file->final_path() + ": OpenImageIO cannot write it to a file");
    if (!out->open(file->temp_path(), image_spec) ||
        !out->write_image(given, first_pixel, pixel, static_cast<OIIO::stride_t>(image.row_bytes())) || !out->close()) {
      std::string e = out->geterror();
      throw FootageError("cannot write " + file->final_path() + (e.empty() ? "" : ": " + e));
    }
    out.reset();
    if (const int err = proxy.Close(); err != 0) {
      throw FootageError("cannot write " + file->final_path() + ": " + std::strerror(err));
    }
    if (ext_ == "dpx") NameInDpxHeader(file->temp_path(), file->final_path());
    std::lock_guard<std::mutex> lock(mutex_);
    files_[number] = std::move(file);
  }

  bool in_order() const override { return false; }

  // All frames or none: when one cannot be moved into place, those moved before it are taken back.
  void Commit() override {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = files_.begin(); it != files_.end(); ++it) {
      try {
        it->second->Commit();
      } catch (...) {
        for (auto done = files_.begin(); done != it; ++done) done->second->Withdraw();
        throw;
      }
    }
  }

  std::string Describe() const override {
    std::string what = ext_ == "exr" ? (format_.stored == OIIO::TypeDesc::HALF ? "half float" : "float")
                       : format_.stored == OIIO::TypeDesc::FLOAT ? "float"
                                                                 : std::to_string(format_.bits) + "-bit";
    if (format_.channels == 3 && ext_ != "jpg" && ext_ != "jpeg") what += ", no alpha";
    if (format_.premultiplied) what += ", premultiplied";
    if (ext_ == "exr" && !options_.exr_compression.empty()) what += ", " + options_.exr_compression;
    if (ext_ == "exr" || ext_ == "dpx") {
      if (aspect_ != 1.0f) what += ", pixel aspect " + options_.source->pixel_aspect.ToString();
    }
    if (windows_) what += ", the footage's display and data windows";
    if (options_.file_offset != 0 && still_.empty()) {
      what += ", numbered from " + std::to_string(options_.first_number + options_.file_offset);
    }
    return (still_.empty() ? pattern_.Text() : still_) + " (" + what + ")";
  }

 private:
  // The data window an EXR frame keeps: the footage's (within the frame), grown to every pixel that
  // is not zero in all its channels (the blend of frames with other data windows). Outside it a
  // reader sees zeros, as the frame holds there.
  PixelWindow DataWindow(const Image& image) const {
    const PixelWindow source = options_.source->data_window.value_or(PixelWindow{0, 0, image.width, image.height});
    int x0 = std::max(source.x, 0), y0 = std::max(source.y, 0);
    int x1 = std::min(source.x + source.width, image.width), y1 = std::min(source.y + source.height, image.height);
    const size_t pixel = 4 * SampleBytes(image.type);
    auto zero = [&](const uint8_t* p) { return std::all_of(p, p + pixel, [](uint8_t b) { return b == 0; }); };
    for (int y = 0; y < image.height; ++y) {
      const uint8_t* row = image.RowBytes(y);
      int first = 0, last = image.width - 1;
      while (first <= last && zero(row + static_cast<size_t>(first) * pixel)) ++first;
      if (first > last) continue;
      while (zero(row + static_cast<size_t>(last) * pixel)) --last;
      x0 = std::min(x0, first), x1 = std::max(x1, last + 1), y0 = std::min(y0, y), y1 = std::max(y1, y + 1);
    }
    // Nothing at all in the frame: one pixel, as a data window cannot be empty.
    if (x1 <= x0 || y1 <= y0) return {std::clamp(x0, 0, image.width - 1), std::clamp(y0, 0, image.height - 1), 1, 1};
    return {x0, y0, x1 - x0, y1 - y0};
  }

  // Replacing a sequence leaves the files of the pattern outside this render's frames in place:
  // said, as they would be taken for part of it.
  void NoteOlderFrames() {
    const int64_t first = options_.first_number + options_.file_offset,
                  last = options_.last_number + options_.file_offset;
    std::vector<int64_t> older;
    for (int64_t n : pattern_.ListFrames()) {
      if (n < first || n > last) older.push_back(n);
    }
    if (older.empty()) return;
    const std::string count = older.size() == 1 ? "1 older frame" : std::to_string(older.size()) + " older frames";
    const std::string which = older.size() == 1 ? pattern_.Path(older.front())
                                                : pattern_.Path(older.front()) + " ... " + pattern_.Path(older.back());
    notes_.push_back(count + " of this pattern remain" + (older.size() == 1 ? "s" : "") + " (" + which +
                     "), not written by this render and not removed");
  }

  std::string PathOf(int64_t number) const {
    return still_.empty() ? pattern_.Path(number + options_.file_offset) : still_;
  }

  WriterOptions options_;
  SequencePattern pattern_;
  std::string still_;
  std::string ext_;
  FileFormat format_{};
  bool windows_ = false;    // EXR of footage whose display window is not at 0, 0 or not its data window
  bool keep_glow_ = false;  // colour where alpha is 0 kept: the footage's is premultiplied glow
  float aspect_ = 1.0f;     // the pixel aspect, for the formats that keep it
  std::mutex mutex_;
  std::map<int64_t, std::unique_ptr<PendingFile>> files_;
};

}  // namespace

std::unique_ptr<FrameWriter> OpenSequenceWriter(const std::string& path, const WriterOptions& options) {
  return std::make_unique<SequenceWriter>(path, options);
}

}  // namespace footage
