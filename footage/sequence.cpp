/*
 * Turns a sequence pattern into a folder, a prefix, a suffix and a digit width, and matches these
 * against the files on disk. Parse splits the pattern once and resolves "%%", so the fields hold
 * names as they stand on disk; Text escapes them again. Path goes from number to name and NumberIn
 * from name to number. ListFiles runs NumberIn over the folder, and ListFrames reduces its sorted
 * result to distinct numbers.
 */
#include "footage/sequence.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <system_error>

namespace footage {

namespace fs = std::filesystem;

std::string ExtensionOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  const size_t dot = path.find_last_of('.');
  // A dot before the last slash belongs to a folder: "shots.v2/plate" has no extension.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  std::string ext = path.substr(dot + 1);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

namespace {

// "%%" as "%".
std::string Unescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    out += text[i];
    if (text[i] == '%' && i + 1 < text.size() && text[i + 1] == '%') ++i;
  }
  return out;
}

std::string Escape(const std::string& text) {
  std::string out;
  for (char c : text) out += c == '%' ? std::string("%%") : std::string(1, c);
  return out;
}

}  // namespace

std::optional<SequencePattern> SequencePattern::Parse(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  const size_t name_begin = slash == std::string::npos ? 0 : slash + 1;
  const std::string name = path.substr(name_begin);
  SequencePattern p;
  // Only the file name is searched for a field, so in the folder part "#" and "%04d" are literal
  // text and just "%%" is resolved.
  p.directory = Unescape(path.substr(0, name_begin));
  // The last frame field of the file name wins; "%%" is a percent sign.
  size_t field = std::string::npos, field_end = 0;
  for (size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '%' && i + 1 < name.size() && name[i + 1] == '%') {
      ++i;
    } else if (name[i] == '%') {
      size_t j = i + 1;
      int padding = 0;
      while (j < name.size() && std::isdigit(static_cast<unsigned char>(name[j]))) {
        padding = padding * 10 + (name[j] - '0');
        ++j;
      }
      // A "%" that starts no valid field stays literal text. "%4d" and "%04d" both give padding 4,
      // and "%d" gives 0.
      if (j < name.size() && name[j] == 'd' && padding <= 12) {
        field = i;
        field_end = j + 1;
        p.padding = padding;
        i = j;
      }
    } else if (name[i] == '#') {
      size_t j = i;
      while (j < name.size() && name[j] == '#') ++j;
      field = i;
      field_end = j;
      p.padding = static_cast<int>(j - i);
      i = j - 1;
    }
  }
  if (field == std::string::npos) return std::nullopt;
  p.prefix = Unescape(name.substr(0, field));
  p.suffix = Unescape(name.substr(field_end));
  return p;
}

std::string SequencePattern::Path(int64_t number) const {
  char digits[32];
  std::snprintf(digits, sizeof digits, "%0*lld", padding, static_cast<long long>(number));
  return directory + prefix + digits + suffix;
}

std::string SequencePattern::Extension() const { return ExtensionOf(suffix); }

std::string SequencePattern::Text() const {
  return Escape(directory + prefix) + (padding > 0 ? "%0" + std::to_string(padding) + "d" : "%d") + Escape(suffix);
}

std::optional<int64_t> SequencePattern::NumberIn(const std::string& name) const {
  // At least one character must remain between prefix and suffix, which also stops them from
  // overlapping: "shot.png" would otherwise match both "shot." and ".png" by sharing its dot.
  if (name.size() <= prefix.size() + suffix.size()) return std::nullopt;
  if (name.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  if (name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) return std::nullopt;
  std::string digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  const bool negative = digits[0] == '-';
  if (negative) digits.erase(0, 1);
  // Twelve digits at most keep std::stoll below from overflowing.
  if (digits.empty() || digits.size() > 12 ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  // Padded to exactly the width, or longer only where the number needs it: the digits are the
  // number's own, zero-padded to `width`.
  const int64_t magnitude = std::stoll(digits);
  // With width 4, "0012" and "12345" pass, but "012" and "00012" do not; width 0 or less accepts
  // only unpadded numbers.
  auto padded_to = [&](int width) {
    const size_t own = std::to_string(magnitude).size();
    return digits.size() == std::max(own, static_cast<size_t>(std::max(width, 1)));
  };
  if (!negative) return padded_to(padding) ? std::optional<int64_t>(magnitude) : std::nullopt;
  // A negative number's sign inside the width (printf's "-002" for %04d) or before it ("-0002").
  if (magnitude == 0 || !(padded_to(padding - 1) || padded_to(padding))) return std::nullopt;
  return -magnitude;
}

std::vector<std::pair<int64_t, std::string>> SequencePattern::ListFiles() const {
  std::vector<std::pair<int64_t, std::string>> files;
  std::error_code ec;
  const fs::path dir = directory.empty() ? fs::path(".") : fs::path(directory);
  // The error_code overloads keep the iterator from throwing: a folder that cannot be opened gives
  // an empty list.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (auto number = NumberIn(name)) files.emplace_back(*number, std::move(name));
  }
  // Directory order is unspecified. Sorting by number, then name, puts files of the same number
  // side by side, which std::unique in ListFrames relies on.
  std::sort(files.begin(), files.end());
  return files;
}

std::vector<int64_t> SequencePattern::ListFrames() const {
  std::vector<int64_t> numbers;
  for (const auto& file : ListFiles()) numbers.push_back(file.first);
  numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
  return numbers;
}

}  // namespace footage
