// Rendered frames to disk: image sequences through OpenImageIO (PNG, EXR, TIFF, DPX, JPEG, TGA, BMP
// by extension) and movies through FFmpeg's libraries (.mov ProRes, .mkv FFV1 lossless, .mp4 H.264,
// .nut uncompressed; H.264 and H.265 also in .mov and .mkv), tagged with the colour they hold. Nothing appears under
// its final name before Commit(); a writer destroyed without it removes everything it wrote.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "footage/image.h"
#include "footage/rational.h"
#include "footage/reader.h"
#include "minihost/world.h"

namespace footage {

// The movie codecs, and ProRes's profiles.
enum class Codec { kProres, kH264, kH265, kFfv1, kRaw };
enum class ProresProfile { k422, k422Hq, k4444, k4444Xq };

// The words that name them (the command line's): "prores", "h264", "h265", "ffv1", "raw"; "422",
// "422hq", "4444", "4444xq". In the order of these lists, one table each.
const std::vector<std::pair<std::string, Codec>>& CodecWords();
const std::vector<std::pair<std::string, ProresProfile>>& ProresWords();
std::string WordOf(Codec codec);
std::string WordOf(ProresProfile profile);
// The codecs each movie container takes, its default first: ".mov prores|h264|h265, .mp4 h264|h265, ...".
std::string MovieCodecsText();

// A movie's encoder: the codec and its settings, each absent (or empty, 0) for the default.
struct EncoderSettings {
  std::optional<Codec> codec;           // absent: the container's default
  std::optional<ProresProfile> prores;  // default 4444 with alpha, 422hq without
  std::optional<int> crf;               // H.264 / H.265 constant rate factor, 0-51
  std::string preset;                   // H.264 / H.265 speed preset ("medium")
  // The encoder's threads: 0 for the default, which bounds the encoder's memory (README, "Memory").
  int threads = 0;
};

struct WriterOptions {
  int width = 0;
  int height = 0;
  Rational rate{24, 1};                         // a movie's frame rate
  minihost::Depth depth = minihost::Depth::k8;  // of the frames handed in
  int64_t first_number = 0;                     // the frame numbers to be written (a sequence's file numbers)
  int64_t last_number = 0;
  bool overwrite = false;     // replace existing outputs
  bool half_float = false;    // EXR: half channels also for float frames
  int keyframe_interval = 0;  // .mp4: frames from one keyframe to the next (0: the encoder's choice)
  // Integer formats store this many bits rather than the frames' own (float frames of 8-bit footage
  // blended in linear light go back to 8 bits).
  std::optional<SampleType> store_as;
  // Write an alpha channel (where the format has one); false writes colour only.
  bool alpha = true;
  // The footage the frames were rendered from, for what an output carries over from it (audio,
  // timecode, pixel aspect, descriptive metadata); absent for generated frames.
  std::optional<FootageInfo> source;
  // The composition frame of first_number counted from the footage's frame 0 (for the timecode and
  // the audio of a chunk).
  int64_t source_offset = 0;
  // The files the render reads (FootageReader::files()): no output may be one of them, not even
  // with `overwrite`.
  std::vector<std::string> inputs;
  EncoderSettings encoder;  // movies
  bool audio = true;  // carry the footage's audio over
  // Image sequences: frame n is written as file number n + file_offset.
  int64_t file_offset = 0;
  // EXR: OpenImageIO's compression name (none, rle, zips, zip, piz, pxr24, b44, b44a, dwaa, dwab);
  // empty: zip.
  std::string exr_compression;
  // DPX: 8, 10, 12 or 16 bits a channel; 0: 8 for 8-bit frames, else 16.
  int dpx_bits = 0;
  // Movies: tags of the container's own besides the footage's (what a chunk records of its render).
  std::vector<std::pair<std::string, std::string>> tags;
  // Movies: the video packets copied from these movies in turn (chunks of one render, joined)
  // rather than frames encoded; Write() takes nothing, Commit() writes the whole movie.
  std::vector<std::string> copy_video_from;
  // Asked between copied packets: true stops the copy (FootageError), leaving nothing.
  std::function<bool()> stop;
};

class FrameWriter {
 public:
  virtual ~FrameWriter();  // removes the output's folder when OpenWriter made it and it stayed empty

  // Writes frame `number` (first_number .. last_number). Movies take frames in order on one thread
  // at a time; sequences in any order, from several threads at once.
  virtual void Write(int64_t number, const minihost::World& frame) = 0;
  virtual bool in_order() const = 0;
  // Moves every file into place.
  virtual void Commit() = 0;
  // What is written, for the report: "PNG sequence out.%04d.png, 8-bit".
  virtual std::string Describe() const = 0;
  // Things the person should know (alpha dropped by a format without it).
  const std::vector<std::string>& notes() const { return notes_; }

 protected:
  std::vector<std::string> notes_;

 private:
  friend std::unique_ptr<FrameWriter> OpenWriter(const std::string& path, const WriterOptions& options);
  std::string created_folder_;
};

// Opens OUTPUT by its extension. Refuses (FootageError) an unknown extension, an output file that
// is one of the render's inputs (by device and inode, through links), an output that exists unless
// `overwrite`, a folder it cannot write in, and a sequence name without a frame field when more
// than one frame is to be written. Makes the output's folder when it is missing (only that one,
// not its parents), and removes the partial files that killed renders left for the same output;
// each with a note. The path "/dev/null" renders and writes nothing.
std::unique_ptr<FrameWriter> OpenWriter(const std::string& path, const WriterOptions& options);

std::unique_ptr<FrameWriter> OpenMovieWriter(const std::string& path, const WriterOptions& options);
std::unique_ptr<FrameWriter> OpenMovieCopy(const std::string& path, const WriterOptions& options);
std::unique_ptr<FrameWriter> OpenSequenceWriter(const std::string& path, const WriterOptions& options);

// The movie extensions, for messages (the image ones: kImageExtensions in reader.h).
inline const char* kMovieExtensions = "mov mkv mp4 nut";
bool IsMovieExtension(const std::string& extension);

}  // namespace footage
