// Image sequences through OpenImageIO.
#include <OpenImageIO/imageio.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "footage/error.h"
#include "footage/oiio_util.h"
#include "footage/reader.h"
#include "footage/sequence.h"

namespace footage {

namespace {

SampleType SampleTypeOf(OIIO::TypeDesc format) {
  switch (format.basetype) {
    case OIIO::TypeDesc::UINT8:
    case OIIO::TypeDesc::INT8:
      return SampleType::kU8;
    case OIIO::TypeDesc::HALF:
    case OIIO::TypeDesc::FLOAT:
    case OIIO::TypeDesc::DOUBLE:
      return SampleType::kFloat;
    default:
      return SampleType::kU16;
  }
}

OIIO::TypeDesc ReadTypeOf(SampleType t) {
  return t == SampleType::kU8    ? OIIO::TypeDesc::UINT8
         : t == SampleType::kU16 ? OIIO::TypeDesc::UINT16
                                 : OIIO::TypeDesc::FLOAT;
}

// OpenImageIO's message, its first line only (it may gather several, each library's own).
std::string FirstLine(std::string e, const char* otherwise) {
  while (!e.empty() && (e.front() == '\n' || e.front() == ' ')) e.erase(e.begin());
  e = e.substr(0, e.find('\n'));
  while (!e.empty() && e.back() == ' ') e.pop_back();
  return e.empty() ? otherwise : e;
}

// A ratio of small whole numbers within a millionth of `value` (16:15 for 1.0667), else the nearest
// with a denominator of 10000.
Rational RationalNear(double value) {
  for (int64_t den = 1; den <= 10000; ++den) {
    const double num = std::round(value * static_cast<double>(den));
    if (num >= 1 && std::fabs(num / static_cast<double>(den) - value) <= 1e-6 * value) {
      return Rational::Make(static_cast<int64_t>(num), den);
    }
  }
  return Rational::Make(std::max<int64_t>(1, std::llround(value * 10000)), 10000);
}

// Opens a frame with its stored values as they are: no associating of alpha on the way in.
OpenedImage OpenRaw(const std::string& path) {
  OIIO::ImageSpec config;
  config.attribute("oiio:UnassociatedAlpha", 1);
  OpenedImage file = OpenImageFile(path, config);
  if (!file.input) throw FootageError(path + ": " + FirstLine(file.error, "not an image OpenImageIO can read"));
  return file;
}

// A file of several images (an EXR's parts, a TIFF's pages) is read for its first; the note names
// the others, which are not rendered. Empty for a file of one image.
std::string OthersLeftOut(OIIO::ImageInput& in, const OIIO::ImageSpec& first, const std::string& path) {
  OIIO::ImageSpec other;
  int count = first.get_int_attribute("oiio:subimages", 0);
  if (count == 0) count = in.seek_subimage(1, 0, other) ? 2 : 1;  // a format that does not count them
  if (count <= 1) return "";
  const bool exr = OIIO::Strutil::iequals(in.format_name(), "openexr");
  const char* kind = exr ? "part" : "subimage";
  auto name = [&](int i) {
    if (i > 0 && !in.seek_subimage(i, 0, other)) return std::string();
    const std::string n = (i == 0 ? first : other).get_string_attribute("oiio:subimagename");
    return n.empty() ? std::string() : " \"" + n + "\"";
  };
  constexpr int kNamed = 8;  // the names listed at most
  std::string others;
  for (int i = 1; i < count && i <= kNamed; ++i) others += (i > 1 ? ", " : "") + std::to_string(i) + name(i);
  if (count - 1 > kNamed) others += ", ...";
  return path + " has " + std::to_string(count) + " " + kind + "s: " + kind + " 0" + name(0) +
         " is rendered, and the other" + (count > 2 ? "s" : "") + " (" + others + ") left out";
}

class SequenceReader final : public FootageReader {
 public:
  SequenceReader(const std::string& text, const ReadOptions& options) : missing_(options.missing) {
    auto parsed = SequencePattern::Parse(text);
    if (!parsed) throw FootageError(text + ": not an image sequence (name its frame number as %04d or ####)");
    pattern_ = *parsed;
    const std::vector<std::pair<int64_t, std::string>> listed = pattern_.ListFiles();
    if (listed.empty()) throw FootageError(text + ": no files match this pattern");
    RefuseAmbiguousNames(text, listed);
    std::vector<int64_t> numbers;
    for (const auto& file : listed) numbers.push_back(file.first);
    // The sequence runs from its first file to its last; a file missing between them matters only
    // to a frame that needs it. A file far past the others (a date in its name) is not of the
    // sequence: the millions of frames missing before it are refused, not run through.
    const int64_t files = static_cast<int64_t>(numbers.size());
    const int64_t missing = numbers.back() - numbers.front() + 1 - files;
    if (missing > 1000 && missing > 10 * files) {
      size_t gap = 1;
      for (size_t i = 2; i < numbers.size(); ++i) {
        if (numbers[i] - numbers[i - 1] > numbers[gap] - numbers[gap - 1]) gap = i;
      }
      throw FootageError(text + ": " + std::to_string(files) + " files, but numbered " +
                         std::to_string(numbers.front()) + "-" + std::to_string(numbers.back()) + " (the widest gap: " +
                         pattern_.directory + listed[gap - 1].second + ", then " + pattern_.directory +
                         listed[gap].second + "); move the files that are not frames of this sequence away");
    }
    names_.assign(static_cast<size_t>(numbers.back() - numbers.front() + 1), std::string());
    for (const auto& [n, name] : listed) names_[static_cast<size_t>(n - numbers.front())] = name;
    const OpenedImage file = OpenRaw(FileOf(0));
    const OIIO::ImageInput* in = file.input.get();
    const OIIO::ImageSpec& desc = file.desc;
    info_.path = text;
    info_.format = in->format_name();
    info_.is_sequence = true;
    // The frame: the display window, or that and the data windows together. A sequence with
    // overscan in its first file may have more in others: all their headers are read for it.
    const PixelWindow display{desc.full_x, desc.full_y, desc.full_width, desc.full_height};
    PixelWindow frame = display;
    auto take_in = [&frame](const OIIO::ImageSpec& d) {
      const int x1 = std::max(frame.x + frame.width, d.x + d.width),
                y1 = std::max(frame.y + frame.height, d.y + d.height);
      frame.x = std::min(frame.x, d.x);
      frame.y = std::min(frame.y, d.y);
      frame.width = x1 - frame.x;
      frame.height = y1 - frame.y;
    };
    if (options.overscan) {
      take_in(desc);
      if (!(frame == display)) {
        for (size_t i = 1; i < listed.size(); ++i) take_in(OpenRaw(pattern_.directory + listed[i].second).desc);
      }
    }
    frame_x_ = frame.x;
    frame_y_ = frame.y;
    info_.width = frame.width;
    info_.height = frame.height;
    info_.display_x = display.x;
    info_.display_y = display.y;
    const PixelWindow whole{0, 0, frame.width, frame.height};
    if (!(frame == display))
      info_.display_window = PixelWindow{display.x - frame.x, display.y - frame.y, display.width, display.height};
    if (!(DataWindowOf(desc) == whole)) info_.data_window = DataWindowOf(desc);
    info_.frame_count = static_cast<int64_t>(names_.size());
    info_.source_frames = static_cast<int64_t>(numbers.size());
    info_.missing_frames = info_.frame_count - info_.source_frames;
    info_.first_number = numbers.front();
    info_.has_alpha = desc.alpha_channel >= 0 || desc.nchannels == 2 || desc.nchannels >= 4;
    info_.premultiplied = info_.has_alpha && desc.get_int_attribute("oiio:UnassociatedAlpha", 0) == 0;
    info_.sample_type = SampleTypeOf(desc.format);
    info_.is_float = info_.sample_type == SampleType::kFloat;
    info_.is_half = desc.format.basetype == OIIO::TypeDesc::HALF;
    info_.bits = desc.get_int_attribute("oiio:BitsPerSample", static_cast<int>(desc.format.size() * 8));
    const std::string space = desc.get_string_attribute("oiio:ColorSpace");
    if (OIIO::Strutil::iequals(space, "linear") || (space.empty() && info_.is_float)) {
      info_.colour_space = "linear";
    } else if (OIIO::Strutil::iequals(space, "Rec709")) {
      info_.colour_space = "Rec709";
    } else if (OIIO::Strutil::istarts_with(space, "Gamma")) {  // "Gamma2.2", "GammaCorrected2.2"
      const size_t digit = space.find_first_of("0123456789");
      const std::string exponent = digit == std::string::npos ? std::string() : space.substr(digit);
      info_.colour_space = exponent.empty() ? "sRGB" : "Gamma" + exponent;
    } else {
      info_.colour_space = "sRGB";
    }
    info_.colour_space_known = !space.empty() || info_.is_float;
    const float aspect = desc.get_float_attribute("PixelAspectRatio", 1.0f);
    if (aspect > 0 && std::fabs(aspect - 1.0f) > 1e-6f) info_.pixel_aspect = RationalNear(aspect);
    if (const OIIO::ParamValue* tc = desc.find_attribute("smpte:TimeCode")) info_.timecode = desc.metadata_val(*tc);
    if (info_.width <= 0 || info_.height <= 0) throw FootageError(FileOf(0) + ": an empty image");
    const std::string others = OthersLeftOut(*file.input, desc, FileOf(0));
    if (!others.empty()) info_.notes.push_back(others);
  }

  std::optional<Image> Decode(int64_t index, const OnTheWay*) override {
    if (index < 0 || index >= info_.frame_count) throw FootageError(info_.path + ": no frame " + std::to_string(index));
    int64_t number = info_.first_number + index;
    if (names_[static_cast<size_t>(index)].empty()) {
      switch (missing_) {
        case MissingFrames::kError:
          throw FootageError(pattern_.Path(number) + ": missing (frame " + std::to_string(number) + " of " +
                             info_.path + ", which runs " + std::to_string(info_.first_number) + "-" +
                             std::to_string(info_.first_number + info_.frame_count - 1) +
                             "; --missing hold or transparent to render without it)");
        case MissingFrames::kTransparent:
          return Image(info_.width, info_.height, info_.sample_type);
        case MissingFrames::kHold:
          while (names_[static_cast<size_t>(number - info_.first_number)].empty()) --number;  // the first exists
          break;
      }
    }
    const std::string path = FileOf(number - info_.first_number);
    const OpenedImage file = OpenRaw(path);
    OIIO::ImageInput* in = file.input.get();
    const OIIO::ImageSpec& desc = file.desc;
    // Each file may have a data window of its own (an EXR crop to what it covers); its frame, the
    // display window, is the sequence's.
    const PixelWindow display = info_.display_window.value_or(PixelWindow{0, 0, info_.width, info_.height});
    if (desc.full_width != display.width || desc.full_height != display.height || desc.full_x != info_.display_x ||
        desc.full_y != info_.display_y) {
      auto frame = [](int w, int h, int x, int y) {
        return std::to_string(w) + "x" + std::to_string(h) +
               (x != 0 || y != 0 ? " at (" + std::to_string(x) + "," + std::to_string(y) + ")" : "");
      };
      throw FootageError(path + " is " + frame(desc.full_width, desc.full_height, desc.full_x, desc.full_y) +
                         ", but the sequence's first frame is " +
                         frame(display.width, display.height, info_.display_x, info_.display_y));
    }
    const SampleType type = info_.sample_type;
    const int channels = desc.nchannels;
    const size_t sample = SampleBytes(type);
    std::vector<uint8_t> raw(static_cast<size_t>(desc.width) * static_cast<size_t>(desc.height) *
                             static_cast<size_t>(channels) * sample);
    if (!in->read_image(0, 0, 0, channels, ReadTypeOf(type), raw.data())) {
      throw FootageError(path + ": " + FirstLine(in->geterror(), "unreadable"));
    }
    // Which stored channels are colour and which alpha.
    int alpha = desc.alpha_channel;
    if (alpha < 0 && (channels == 2 || channels >= 4)) alpha = channels == 2 ? 1 : 3;
    int colour[3];
    int found = 0;
    for (int c = 0; c < channels && found < 3; ++c) {
      if (c != alpha) colour[found++] = c;
    }
    if (found == 0) throw FootageError(path + ": no colour channels");
    for (int i = found; i < 3; ++i) colour[i] = colour[0];  // grey
    // Outside its data window a frame is transparent black; what lies outside the frame (overscan
    // read without ReadOptions::overscan, or beyond the first file's) is not read into it.
    Image image(info_.width, info_.height, type);
    const bool associated = alpha >= 0 && desc.get_int_attribute("oiio:UnassociatedAlpha", 0) == 0;
    WithFileScale(type, [&](auto scale) {
      using S = decltype(scale);
      Gather<typename S::T>(raw, DataWindowOf(desc), channels, colour, alpha, S::kFull, image);
    });
    if (associated) Unpremultiply(image);
    decoded_.fetch_add(1, std::memory_order_relaxed);
    return image;
  }

  int64_t decoded_frames() const override { return decoded_.load(std::memory_order_relaxed); }

  std::vector<std::string> files() const override {
    std::vector<std::string> paths;
    for (int64_t i = 0; i < info_.frame_count; ++i) {
      paths.push_back(names_[static_cast<size_t>(i)].empty() ? pattern_.Path(info_.first_number + i) : FileOf(i));
    }
    return paths;
  }

 private:
  // The data window's pixels (`raw`, `data` in the frame's coordinates) into the frame, where the
  // two overlap.
  template <typename T>
  static void Gather(const std::vector<uint8_t>& raw, const PixelWindow& data, int channels, const int colour[3],
                     int alpha, T opaque, Image& image) {
    const int x0 = std::max(data.x, 0), x1 = std::min(data.x + data.width, image.width);
    const int y0 = std::max(data.y, 0), y1 = std::min(data.y + data.height, image.height);
    for (int y = y0; y < y1; ++y) {
      const T* in =
          reinterpret_cast<const T*>(raw.data()) +
          (static_cast<size_t>(y - data.y) * static_cast<size_t>(data.width) + static_cast<size_t>(x0 - data.x)) *
              static_cast<size_t>(channels);
      T* out = image.Row<T>(y) + static_cast<size_t>(x0) * 4;
      for (int x = x0; x < x1; ++x, in += channels, out += 4) {
        out[0] = in[colour[0]];
        out[1] = in[colour[1]];
        out[2] = in[colour[2]];
        out[3] = alpha >= 0 ? in[alpha] : opaque;
      }
    }
  }

  // A file's data window in the frame's coordinates.
  PixelWindow DataWindowOf(const OIIO::ImageSpec& desc) const {
    return {desc.x - frame_x_, desc.y - frame_y_, desc.width, desc.height};
  }

  // Two files for one frame, or negative numbers named both ways (-002 and -0003 for %04d), are two
  // sequences' files in one folder, or one renamed by halves, and negative numbers beside the rest
  // of their sequence at another width are a pattern of the wrong width: which file is which frame
  // is not known, so the sequence is refused, naming them.
  void RefuseAmbiguousNames(const std::string& text, const std::vector<std::pair<int64_t, std::string>>& listed) const {
    const std::string* sign_in_width = nullptr;
    const std::string* sign_before = nullptr;
    for (size_t i = 0; i < listed.size(); ++i) {
      const auto& [n, name] = listed[i];
      if (i > 0 && listed[i - 1].first == n) {
        throw FootageError(text + ": two files for frame " + std::to_string(n) + ", " + pattern_.directory +
                           listed[i - 1].second + " and " + pattern_.directory + name + "; move one away");
      }
      if (n >= 0) continue;
      // The digits of a negative number, against the number's own and the width.
      const size_t digits = name.size() - pattern_.prefix.size() - pattern_.suffix.size() - 1;
      if (std::to_string(-n).size() >= static_cast<size_t>(pattern_.padding)) continue;  // the same either way
      (digits == static_cast<size_t>(pattern_.padding) ? sign_before : sign_in_width) = &name;
    }
    if (sign_in_width != nullptr && sign_before != nullptr) {
      throw FootageError(text + ": negative frame numbers named two ways, " + pattern_.directory + *sign_in_width +
                         " (the sign inside the width) and " + pattern_.directory + *sign_before +
                         " (before it); rename them one way");
    }
    // Negative numbers named one way fit a second width too: -0002 is -2 of %04d with the sign before
    // the width, and of %05d as printf names it. Files of the pattern of that other width that are
    // not negative (00000) say which it is: the other, refused with it named.
    if (sign_in_width != nullptr || sign_before != nullptr) {
      SequencePattern other = pattern_;
      other.padding = sign_before != nullptr ? pattern_.padding + 1 : pattern_.padding - 1;
      for (const auto& [n, name] : other.ListFiles()) {
        if (n >= 0 && !pattern_.NumberIn(name)) {
          throw FootageError(text + ": " + pattern_.directory +
                             *(sign_before != nullptr ? sign_before : sign_in_width) + " and " + pattern_.directory +
                             name + " are frames of " + other.Text() + ", not of this pattern: give that one");
        }
      }
    }
  }

  // The file of frame `index`, as it is named on disk.
  std::string FileOf(int64_t index) const { return pattern_.directory + names_[static_cast<size_t>(index)]; }

  SequencePattern pattern_;
  int frame_x_ = 0, frame_y_ = 0;  // the frame's corner in the files' coordinates
  MissingFrames missing_;
  std::vector<std::string> names_;  // by frame index: its file's name, empty where it is missing
  std::atomic<int64_t> decoded_{0};
};

}  // namespace

std::unique_ptr<FootageReader> OpenSequence(const std::string& pattern, const ReadOptions& options) {
  return std::make_unique<SequenceReader>(pattern, options);
}

}  // namespace footage
