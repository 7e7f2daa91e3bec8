// The renderer end to end, in-process: what it writes equals what the host runtime renders over the
// same footage, counts of (0, 0) give the input back, chunks equal a whole render, the composition's
// rate drives the doubling rule, edges, linear light, and every bad input fails cleanly.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <OpenImageIO/imageio.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "footage/image.h"
#include "footage/oiio_util.h"
#include "footage/sequence.h"
#include "resources/effect_description.h"
#include "tests/tools/support.h"
#include "tools/zelvane/clip_render.h"
#include "tools/zelvane/commands.h"

namespace tooltest {
namespace {

using footage::Image;
using footage::SampleType;
using minihost::Depth;

// Fills the frame number into a printf-style pattern, so in.%04d.png with 3 names in.0003.png. The
// parse result is dereferenced unchecked, so callers must pass a pattern that holds a frame field.
std::string Frame(const std::string& pattern, int64_t number) {
  return footage::SequencePattern::Parse(pattern)->Path(number);
}

// What an output file holds for a host world, by the output's convention.
Image Expected(const minihost::World& world, SampleType type, bool premultiplied) {
  // The world is converted to the file's sample type first and then premultiplied in place, so
  // both steps work on the image that is returned. Only the EXR outputs below ask for
  // premultiplication; PNG and movie outputs are compared with straight alpha.
  Image image = footage::FromWorld(world, type);
  if (premultiplied) footage::Premultiply(image);
  return image;
}

// With no steps either way the current frame is the only sample, so any difference comes from
// reading, depth conversion or writing and not from blending. Input and output are read back
// through the same ReadImage, so they are compared in the same form.
TEST(Render, ZeroCountsGiveTheInputBack) {
  TestDir dir;
  // The 16-bit tolerance is there because the host scale has about half as many steps as the file:
  // a stored 1 is 0.5 host steps and can come back only as 0 or 2. 8-bit and float lose nothing on
  // the way and must match exactly.
  struct Case {
    const char* input;
    SampleType type;
    const char* output;
    double tolerance;  // 16-bit: the host's 0-32768 scale, within 1 of 65535
  } cases[] = {
      {"in8.%04d.png", SampleType::kU8, "out8.%04d.png", 0},
      {"in16.%04d.png", SampleType::kU16, "out16.%04d.png", 1},
      {"inf.%04d.exr", SampleType::kFloat, "outf.%04d.exr", 0},  // bit for bit, premultiplied both ways
  };
  for (const Case& c : cases) {
    WriteSequence(dir / c.input, c.type, 4);
    const RunResult r = Zelvane({"render", dir / c.input, dir / c.output, "--backward", "0", "--forward", "0", "-q"});
    ASSERT_EQ(r.code, 0) << r.err;
    // Under -q a good render prints nothing, so even a stray warning from a library fails here.
    EXPECT_EQ(r.err, "");
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(Differences(ReadImage(Frame(dir / c.output, i)), ReadImage(Frame(dir / c.input, i)), c.tolerance), 0)
          << c.output << " frame " << i;
    }
  }
  // A movie (FFV1, lossless) to PNG.
  WriteMovie(dir / "in.mkv", Depth::k8, 4);
  // The movie's frames are checked against the generated pictures themselves, not against a second
  // read of the movie, so a decoding mistake cannot cancel itself out.
  const RunResult r =
      Zelvane({"render", dir / "in.mkv", dir / "m.%04d.png", "--backward", "0", "--forward", "0", "-q"});
  ASSERT_EQ(r.code, 0) << r.err;
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(Differences(ReadImage(Frame(dir / "m.%04d.png", i)), Picture(SampleType::kU8, i)), 0);
}

// --cache-mb below what one output frame holds (its samples' source frames, its output) is raised to
// that, with a note, on either engine, and no frame is decoded again for want of room (the layer
// says so when one is). Above it, nothing is said.
TEST(Render, ACacheBudgetBelowOneOutputIsRaisedWithANote) {
  TestDir dir;
  // A frame of 640x480 at four 16-bit channels takes 2,457,600 bytes, and 10 steps each way make
  // 21 samples per output. The test holds only while one output needs more than 16 MB and no more
  // than 512, so a change to the size or the counts has to keep both true.
  ASSERT_TRUE(
      Shell("ffmpeg -v error -y -f lavfi -i testsrc2=s=640x480:r=24 -frames:v 4 -pix_fmt rgba64le "
            "-c:v rawvideo " +
            dir / "in.nut"));
  for (const char* engine : {"auto", "module"}) {
    // The notes are read from stderr, so -q is left out. Both engines write the same out.nut, as
    // does the last render below, which is why -y is given.
    const RunResult r = Zelvane({"render", dir / "in.nut", dir / "out.nut", "--backward", "10", "--forward", "10",
                                 "--cache-mb", "16", "--engine", engine, "-y"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("note: --cache-mb 16 is less than one output frame needs here"), std::string::npos)
        << engine << ": " << r.err;
    EXPECT_NE(r.err.find(", and the movie's decoder up to "), std::string::npos) << engine << ": " << r.err;
    EXPECT_EQ(r.err.find("decoded more than once"), std::string::npos) << engine << ": " << r.err;
  }
  const RunResult r = Zelvane(
      {"render", dir / "in.nut", dir / "out.nut", "--backward", "10", "--forward", "10", "--cache-mb", "512", "-y"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err.find("--cache-mb"), std::string::npos) << r.err;
}

// Each case is rendered twice, once by the command line and once by RenderDirect with the same
// counts and depth, and the two must agree with no tolerance given. Settings changed in one of
// them have to be changed in the other.
TEST(Render, WritesWhatTheHostRuntimeRenders) {
  TestDir dir;
  WriteSequence(dir / "in8.%04d.png", SampleType::kU8, 6);
  WriteSequence(dir / "in16.%04d.png", SampleType::kU16, 6);
  WriteSequence(dir / "inf.%04d.exr", SampleType::kFloat, 6);
  WriteMovie(dir / "in.mkv", Depth::k8, 6);
  // The depth is what both renders work at, while stored and premultiplied describe the output
  // file. The last case sets them apart from the input: an 8-bit sequence is rendered and written
  // at 16 bits.
  struct Case {
    const char* input;
    const char* output;
    Depth depth;
    SampleType stored;
    bool premultiplied;
  } cases[] = {
      {"in8.%04d.png", "o8.%04d.png", Depth::k8, SampleType::kU8, false},
      {"in16.%04d.png", "o16.%04d.png", Depth::k16, SampleType::kU16, false},
      {"inf.%04d.exr", "of.%04d.exr", Depth::kFloat, SampleType::kFloat, true},
      {"in.mkv", "om.%04d.png", Depth::k8, SampleType::kU8, false},
      {"in.mkv", "om.mkv", Depth::k8, SampleType::kU8, false},  // a movie out, lossless
      {"in8.%04d.png", "o8in16.%04d.png", Depth::k16, SampleType::kU16, false},
  };
  for (const Case& c : cases) {
    // The enumerator's numeric value becomes the text given to --bits, so Depth's values must stay
    // the numbers that option accepts.
    const std::string bits = std::to_string(static_cast<int>(c.depth));
    const RunResult r =
        Zelvane({"render", dir / c.input, dir / c.output, "--backward", "2", "--forward", "1", "--bits", bits, "-q"});
    ASSERT_EQ(r.code, 0) << r.err;
    DirectRender image_spec;
    image_spec.input = dir / c.input;
    image_spec.backward = 2;
    image_spec.forward = 1;
    image_spec.depth = c.depth;
    const DirectFrames direct = RenderDirect(image_spec);
    ASSERT_EQ(direct.frames.size(), 6u);
    // A movie cannot be opened frame by frame by name, so it is read whole once before the loop; a
    // sequence is read one file at a time.
    const bool movie = footage::ExtensionOf(c.output) == "mkv";
    const std::vector<Image> written = movie ? ReadFootage(dir / c.output) : std::vector<Image>{};
    for (int i = 0; i < 6; ++i) {
      const Image got = movie ? written[static_cast<size_t>(i)] : ReadImage(Frame(dir / c.output, i));
      EXPECT_EQ(Differences(got, Expected(*direct.frames[static_cast<size_t>(i)], c.stored, c.premultiplied)), 0)
          << c.input << " -> " << c.output << " frame " << i;
    }
  }
}

// The blend engine writes, through the renderer, the bytes the module writes: every depth, with and
// without doubling, motion blur and held edges. The render line says which engine ran.
TEST(Render, BothEnginesWriteTheSameBytes) {
  // Every case is rendered with each engine into its own output and the decoded frames are
  // compared one by one. Steps differ between backward and forward in three of the cases, so
  // swapped directions would show.
  TestDir dir;
  WriteSequence(dir / "in8.%04d.png", SampleType::kU8, 6);
  WriteSequence(dir / "in16.%04d.png", SampleType::kU16, 6);
  WriteSequence(dir / "inf.%04d.exr", SampleType::kFloat, 6);
  // The output is only a stem; engine and extension are added below, as in 8d-auto.nut. The cases
  // at 60 and 48 fps over 24 have ratios of 2.5 and 2, both above 5/3, so both double their
  // samples.
  struct Case {
    const char* input;
    const char* output;  // .nut and .exr keep every bit of the frames' depth
    std::vector<std::string> args;
  } cases[] = {
      {"in8.%04d.png", "8", {"--backward", "3", "--forward", "2"}},
      {"in8.%04d.png",
       "8d",
       {"--backward", "2", "--forward", "1", "--fps", "60", "--source-fps", "24", "--motion-blur"}},
      {"in16.%04d.png", "16", {"--backward", "1", "--forward", "4", "--edges", "hold"}},
      {"inf.%04d.exr", "f", {"--backward", "2", "--forward", "2", "--fps", "48", "--source-fps", "24"}},
      {"in8.%04d.png", "8z", {"--backward", "0", "--forward", "0"}},
  };
  for (const Case& c : cases) {
    // Float frames go to an EXR sequence, the 8-bit and 16-bit ones to a .nut movie, chosen by the
    // input's extension.
    const std::string ext = std::string(c.input).find(".exr") != std::string::npos ? ".%04d.exr" : ".nut";
    std::vector<std::vector<Image>> written;
    for (const char* engine : {"auto", "module"}) {
      const std::string output = dir / (std::string(c.output) + "-" + engine + ext);
      // The case's own options are appended after the shared ones. There is no -q because the line
      // naming the engine is checked on stderr.
      std::vector<std::string> args = {"render", dir / c.input, output, "--engine", engine};
      args.insert(args.end(), c.args.begin(), c.args.end());
      const RunResult r = Zelvane(args);
      ASSERT_EQ(r.code, 0) << r.err;
      // Without this check a run with auto that chose the module would compare the module with
      // itself and pass without testing anything.
      EXPECT_NE(
          r.err.find(std::string("engine: ") + (engine == std::string("auto") ? "the blend engine" : "the module")),
          std::string::npos)
          << r.err;
      EXPECT_EQ(r.err.find("went through the module"), std::string::npos) << r.err;
      written.push_back(ReadFootage(output));
    }
    // The sizes are asserted first because the loop indexes both lists by the length of the first
    // one.
    ASSERT_EQ(written[0].size(), written[1].size()) << c.output;
    for (size_t i = 0; i < written[0].size(); ++i) {
      EXPECT_EQ(Differences(written[0][i], written[1][i]), 0) << c.output << " frame " << i;
    }
  }
}

// A module of another version renders through the module itself, and says so.
TEST(Render, AModuleTheEngineDoesNotReproduceRendersThroughTheModule) {
  TestDir dir;
  WriteSequence(dir / "in.%04d.png", SampleType::kU8, 3);
  // The patch is made on a copy in memory and written under another name, so the module used by
  // the other tests stays as it is.
  std::vector<uint8_t> bytes = FileBytes(ModuleFile());
  // The key serves only the failure message. The search uses the form in the binary, where each
  // four-byte code is reversed: 8BIM is stored as MIB8 and eVER as REVe.
  const std::string key = "8BIMeVER";  // the property list's version, its codes stored little-endian
  const std::string stored = {'M', 'I', 'B', '8', 'R', 'E', 'V', 'e'};
  auto at = std::search(bytes.begin(), bytes.end(), stored.begin(), stored.end());
  ASSERT_NE(at, bytes.end()) << key;
  // The two codes take bytes 0 to 7, the property's id 8 to 11 and its length 12 to 15, so the
  // value starts at byte 16. Stored little-endian, 0x000C8600 is 00 86 0C 00, and byte 17 is the
  // 86 that becomes 06. A new module version needs this byte worked out again.
  at[17] = 0x06;  // 1.9.0 (0x000C8600) becomes 1.8.0 (0x000C0600)
  const std::string other = dir / "Other.so";
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the renderer loads it.
  std::ofstream(other, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  const RunResult r = Zelvane({"render", dir / "in.%04d.png", dir / "o.nut", "--module", other});
  ASSERT_EQ(r.code, 0) << r.err;
  // The version in this line also proves that the patch hit the property that is really read, not
  // some other match of the same bytes.
  EXPECT_NE(r.err.find("engine: the module: QX Zelvane 0x000C0600"), std::string::npos) << r.err;
  const RunResult ours = Zelvane({"render", dir / "in.%04d.png", dir / "e.nut"});
  ASSERT_EQ(ours.code, 0) << ours.err;
  // The patch changes the declared version and not the rendering code, so the module's output must
  // equal the default render byte for byte, container included.
  EXPECT_EQ(FileBytes(dir / "o.nut"), FileBytes(dir / "e.nut"));
}

// A chunk must fetch samples beyond its own range: with 3 backward and 2 forward, frame 1006
// blends 1003 to 1008 although its chunk holds only 1006 and 1007. A renderer that clipped the
// samples to the chunk would differ at each seam.
TEST(Render, ChunksEqualOneWholeRender) {
  TestDir dir;
  WriteSequence(dir / "in.%04d.png", SampleType::kU8, 12, 1001);
  WriteSequence(dir / "in.%04d.exr", SampleType::kFloat, 12, 1001);
  WriteMovie(dir / "in.mp4", Depth::k8, 12, {24, 1}, 4);  // long GOP: chunks start between keyframes
  for (const char* ext : {"png", "exr", "mp4"}) {
    const std::string input = std::string(ext) == "mp4" ? dir / "in.mp4" : dir / (std::string("in.%04d.") + ext);
    // Movie frames are numbered from 0, sequence frames by the numbers in their file names, and
    // the outputs keep the source's numbering.
    const int64_t first = std::string(ext) == "mp4" ? 0 : 1001;
    const std::string whole = dir / (std::string("whole-") + ext + ".%04d.png");
    const std::string chunked = dir / (std::string("chunk-") + ext + ".%04d.png");
    ASSERT_EQ(Zelvane({"render", input, whole, "--backward", "3", "--forward", "2", "-q"}).code, 0);
    // Ranges include both ends. From 1001 they are 1001-1005, 1006-1007 and 1008-1012, 5 + 2 + 5 =
    // 12 frames with no gap or overlap. The middle one is shorter than the six samples of a single
    // blend.
    for (const std::string& range : {std::to_string(first) + "-" + std::to_string(first + 4),
                                     std::to_string(first + 5) + "-" + std::to_string(first + 6),
                                     std::to_string(first + 7) + "-" + std::to_string(first + 11)}) {
      // The whole render above uses the default thread count and the chunks use three, so the
      // comparison also shows that the number of threads does not change the bytes.
      const RunResult r = Zelvane(
          {"render", input, chunked, "--backward", "3", "--forward", "2", "--frames", range, "--threads", "3", "-q"});
      ASSERT_EQ(r.code, 0) << r.err;
    }
    for (int64_t n = first; n < first + 12; ++n) {
      const auto a = FileBytes(Frame(whole, n));
      // Two empty results would compare equal, so the whole render's file must have content before
      // the chunk's is held against it.
      ASSERT_FALSE(a.empty()) << Frame(whole, n);
      EXPECT_EQ(a, FileBytes(Frame(chunked, n))) << Frame(chunked, n);
    }
  }
}

// At 24 fps the limit is 24 x 5/3 = 40. The cases 40 and 41 sit on either side of it and fix the
// comparison as strictly greater: exactly 40 does not double.
TEST(Render, CompositionRateAboveFiveThirdsOfTheSourceDoubles) {
  TestDir dir;
  WriteSequence(dir / "in.%04d.png", SampleType::kU8, 5);
  struct Case {
    footage::Rational comp;
    bool doubled;
  } cases[] = {{{24, 1}, false}, {{36, 1}, false}, {{40, 1}, false}, {{41, 1}, true}, {{60, 1}, true}};
  for (const Case& c : cases) {
    DirectRender image_spec;
    image_spec.input = dir / "in.%04d.png";
    image_spec.comp_rate = c.comp;
    image_spec.backward = 1;
    image_spec.forward = 2;
    // One composition frame is enough to see the counts, so the render stops at frame 0.
    image_spec.last = 0;
    const DirectFrames direct = RenderDirect(image_spec);
    ASSERT_EQ(direct.counts.size(), 1u);
    // Doubling applies to the steps on each side and leaves the current frame alone: 1 and 2
    // become 2 and 4, so a blend of 4 samples becomes one of 7.
    EXPECT_EQ(direct.counts[0].backward_count, c.doubled ? 2 : 1) << c.comp.ToString();
    EXPECT_EQ(direct.counts[0].forward_count, c.doubled ? 4 : 2) << c.comp.ToString();
  }
  // The renderer at --fps 60 over the 24 fps sequence: 5 source frames cover 13 composition frames.
  const RunResult r = Zelvane({"render", dir / "in.%04d.png", dir / "o.%04d.png", "--fps", "60", "--source-fps", "24",
                               "--backward", "1", "--forward", "2", "-q"});
  ASSERT_EQ(r.code, 0) << r.err;
  DirectRender image_spec;
  image_spec.input = dir / "in.%04d.png";
  image_spec.comp_rate = footage::Rational{60, 1};
  image_spec.backward = 1;
  image_spec.forward = 2;
  const DirectFrames direct = RenderDirect(image_spec);
  // Five frames at 24 fps last 5/24 s, which is 12.5 frames at 60 fps. The half frame still shows
  // footage, so the count rounds up to 13, numbered 0 to 12.
  ASSERT_EQ(direct.frames.size(), 13u);
  for (int i = 0; i < 13; ++i) {
    EXPECT_EQ(Differences(ReadImage(Frame(dir / "o.%04d.png", i)),
                          Expected(*direct.frames[static_cast<size_t>(i)], SampleType::kU8, false)),
              0)
        << i;
  }
  // The size above belongs to the direct render; this shows that the command line stops at the
  // same frame.
  EXPECT_FALSE(std::filesystem::exists(Frame(dir / "o.%04d.png", 13)));
}

// Doubled, the samples lie half a composition frame apart, also where the rates' common time base
// makes a composition frame one unit long (50 over 25, 72 over 24). Frames black, white, black: the
// composition frame where white starts (0.04 s at 50 fps, 1/24 s at 72) has its two backward samples
// in black and itself and its two forward ones in white, weights 1/3, 2/3, 1, 2/3, 1/3: white by 2/3.
TEST(Render, DoubledSamplesLieHalfACompositionFrameApart) {
  TestDir dir;
  struct Case {
    const char* rate;
    const char* comp;
    // It is the composition rate over the source rate, since white is source frame 1: 50/25 = 2
    // and 72/24 = 3.
    int frame;  // where white starts
  } cases[] = {{"25", "50", 2}, {"24", "72", 3}};
  for (const Case& c : cases) {
    const std::string in = dir / (std::string("bwb") + c.rate + ".mkv");
    // N is the frame number, so mod(N,2) gives 0, 255, 0. The gbrp format with lossless FFV1 keeps
    // the levels exact, with no trip through YUV to round them.
    ASSERT_TRUE(Shell("ffmpeg -v error -y -f lavfi -i \"nullsrc=s=32x24:r=" + std::string(c.rate) +
                      ",format=gbrp,geq=r='255*mod(N,2)':g='255*mod(N,2)':b='255*mod(N,2)'\" -frames:v 3 -c:v ffv1 " +
                      in));
    const std::string out = dir / (std::string("o") + c.comp + ".%04d.png");
    const std::string frame = std::to_string(c.frame);
    // No step options are given, so the default of one step each way is doubled to two. Without -q
    // the render line can be checked for the word that says so.
    const RunResult r = Zelvane({"render", in, out, "--fps", c.comp, "--frames", frame + "-" + frame});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("(doubled)"), std::string::npos) << r.err;
    // At 50 fps the samples lie at 0.02, 0.03, 0.04, 0.05 and 0.06 s and white lasts from 0.04 to
    // 0.08, which gives 2 of a total weight of 3, or 170. Samples a whole frame apart would put
    // the last one at 0.08, in black, and give about 142; a half step cut to zero units would give
    // 255.
    EXPECT_NEAR(ReadImage(Frame(out, c.frame)).data[0], 255.0 * 2 / 3, 1.5) << c.comp << " over " << c.rate;
  }
}

TEST(Render, EdgesTransparentOrHeld) {
  TestDir dir;
  // The flat levels are 40, 100, 160 and 220, so a sample taken from a wrong frame shifts the
  // colour far beyond the tolerance of 1.
  for (int i = 0; i < 4; ++i) WriteImage(Frame(dir / "in.%04d.png", i), Flat(static_cast<uint8_t>(40 + 60 * i)));
  struct Case {
    const char* edges;
    const char* backward;
    const char* forward;
    int frame;         // the edge frame looked at
    bool transparent;  // samples outside the footage count as transparent
  } cases[] = {{"transparent", "2", "0", 0, true},
               {"hold", "2", "0", 0, false},
               {"transparent", "0", "2", 3, true},
               {"hold", "0", "2", 3, false}};
  for (const Case& c : cases) {
    // The name joins the edge mode and the backward count, as in hold2 and hold0, which keeps the
    // four outputs apart.
    const std::string out = dir / (std::string(c.edges) + c.backward + ".%04d.png");
    const RunResult r = Zelvane({"render", dir / "in.%04d.png", out, "--edges", c.edges, "--backward", c.backward,
                                 "--forward", c.forward, "-q"});
    ASSERT_EQ(r.code, 0) << r.err;
    // Every sample of the edge frame is that frame itself or outside: its colour stays; its alpha is
    // whole when held, and the current frame's weight 1 of the total 1 + 2/3 + 1/3 when transparent.
    const Image got = ReadImage(Frame(out, c.frame));
    const Image in = ReadImage(Frame(dir / "in.%04d.png", c.frame));
    // (Within 1: the blend's integer arithmetic truncates.)
    for (size_t p = 0; p < got.data.size(); p += 4) {
      // Pixels are four channels, so p is the red value and p + 3 the alpha. Red stays at the
      // frame's own level because a transparent sample adds no colour; it only lowers the alpha,
      // here to 255 x 1/2 = 127.5.
      ASSERT_NEAR(got.data[p], in.data[p], 1) << c.edges;
      ASSERT_NEAR(got.data[p + 3], c.transparent ? 127.5 : 255, 1) << c.edges;
    }
    // The check above looks at one frame. Comparing all four with the direct render covers windows
    // only partly outside, such as frame 1 with two backward steps, where one sample is footage
    // and the other is not.
    DirectRender image_spec;
    image_spec.input = dir / "in.%04d.png";
    image_spec.backward = std::stoi(c.backward);
    image_spec.forward = std::stoi(c.forward);
    image_spec.edges = c.transparent ? footage::Edges::kTransparent : footage::Edges::kHold;
    const DirectFrames direct = RenderDirect(image_spec);
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(Differences(ReadImage(Frame(out, i)),
                            Expected(*direct.frames[static_cast<size_t>(i)], SampleType::kU8, false)),
                0)
          << c.edges << " frame " << i;
    }
  }
}

TEST(Render, LinearLightBlendsInLinearAndComesBack) {
  TestDir dir;
  // Frame 1 is the white one, with a black neighbour on each side, and the default single step
  // each way takes in both.
  const uint8_t levels[3] = {0, 255, 0};
  for (int i = 0; i < 3; ++i) WriteImage(Frame(dir / "bw.%04d.png", i), Flat(levels[i]));
  ASSERT_EQ(Zelvane({"render", dir / "bw.%04d.png", dir / "plain.%04d.png", "-q"}).code, 0);
  ASSERT_EQ(Zelvane({"render", dir / "bw.%04d.png", dir / "linear.%04d.png", "--linear", "-q"}).code, 0);
  // White between two blacks, weights 1/2, 1, 1/2: half the light. Encoded straight, that is 128;
  // half the light in sRGB is 0.735 of full scale (188).
  const Image plain = ReadImage(Frame(dir / "plain.%04d.png", 1));
  const Image linear = ReadImage(Frame(dir / "linear.%04d.png", 1));
  EXPECT_NEAR(plain.data[0], 127.5, 0.5);
  EXPECT_NEAR(linear.data[0], 187.5, 1.5);
  // Alpha is coverage and not light, so the transfer curve must leave it alone: three opaque
  // frames blend to an opaque one.
  EXPECT_EQ(linear.data[3], 255);
  // With no steps the trip to linear light and back gives the input again.
  WriteSequence(dir / "in.%04d.png", SampleType::kU8, 2);
  ASSERT_EQ(Zelvane({"render", dir / "in.%04d.png", dir / "back.%04d.png", "--linear", "--backward", "0", "--forward",
                     "0", "-q"})
                .code,
            0);
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(Differences(ReadImage(Frame(dir / "back.%04d.png", i)), Picture(SampleType::kU8, i)), 0);
  // Linear light does not fit in 8 bits: sRGB level 6 is 6/12.92 = 0.46 of a linear 8-bit step and
  // would round to black. The combination is therefore refused, not rendered with the loss.
  EXPECT_NE(Zelvane({"render", dir / "in.%04d.png", dir / "x.%04d.png", "--linear", "--bits", "8"}).code, 0);
}

// The value is 16.16 fixed point with one full turn as 0x10000, so it is degrees / 360 x 65536.
// 270 gives 49152, or 0xC000, and 1 gives 182.04, kept as 182. Angles above a turn are not
// wrapped: 720 is two turns, 0x20000.
TEST(Render, ShutterAngleReachesTheHostAsAFractionOfATurn) {
  struct Case {
    double degrees;
    PF_Fixed fixed;
  } cases[] = {{180, 0x8000}, {90, 0x4000}, {360, 0x10000}, {270, 0xC000}, {0, 0}, {720, 0x20000}, {1, 182}};
  for (const Case& c : cases) EXPECT_EQ(zelvane_tool::ShutterAngleFixed(c.degrees), c.fixed) << c.degrees;
}

// Every bad input: one line, a non-zero exit, and nothing written or lost.
TEST(Render, BadInputsFailCleanly) {
  TestDir dir;
  WriteSequence(dir / "in.%04d.png", SampleType::kU8, 4);
  WriteMovie(dir / "whole.mkv", Depth::k8, 8);
  WriteMovie(dir / "raw.nut", Depth::k8, 8);
  {
    // Each damaged file is written through a temporary stream that closes with its statement, so
    // the files are complete on disk before the folder is listed below.
    auto bytes = FileBytes(dir / "whole.mkv");
    std::ofstream(dir / "cut.mkv", std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), bytes.size() / 2);
    bytes = FileBytes(dir / "raw.nut");  // cut inside a frame: found when that frame is decoded
    std::ofstream(dir / "cut.nut", std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), bytes.size() * 2 / 3);
    std::ofstream(dir / "junk.mov") << "not a movie at all, only some text";
    std::ofstream(dir / "keep.0000.png") << "keep";
    // Nothing ever writes to this pipe, so an ordinary open for reading would block and hang the
    // test. The renderer has to find out what kind of file it is before opening it.
    ASSERT_EQ(mkfifo((dir / "pipe.mov").c_str(), 0600), 0);
  }
  for (int i = 0; i < 4; ++i)
    WriteImage(Frame(dir / "mixed.%04d.png", i),
               Picture(SampleType::kU8, i, i == 2 ? 16 : kWidth, i == 2 ? 12 : kHeight));
  // The listing is taken after the last fixture and before the first render. A fixture added later
  // than this would make every case below fail.
  const std::vector<std::string> before = dir.Files();
  const std::string in = dir / "in.%04d.png", out = dir / "out.%04d.png";
  // Exit code 2 is for options and arguments refused as such, 1 for paths, files and formats that
  // cannot be used. The message is only a part of the expected line, so it can leave out the
  // temporary folder's path.
  struct Case {
    std::vector<std::string> args;
    const char* message;
    int code;
  } cases[] = {
      {{"render", dir / "nope.mov", out}, "no such file", 1},
      {{"render", "-", out}, "-: reading standard input (a pipe) is not supported: name the movie's file", 1},
      {{"render", dir / "pipe.mov", out}, "pipe.mov: is a pipe or device, not a file", 1},
      {{"render", in, "-"}, "-: writing to standard output (a pipe) is not supported: name an output file", 1},
      {{"render", dir / "junk.mov", out}, "cannot be read as a movie", 1},
      {{"render", dir / "cut.mkv", out}, "truncated movie", 1},
      {{"render", dir / "cut.nut", dir / "out.mov"}, "corrupt or truncated", 1},
      {{"render", in, dir / "out.xyz"}, "unknown output extension '.xyz'", 1},
      {{"render", dir / "none.%04d.png", out}, "no files match", 1},
      {{"render", dir / "mixed.%04d.png", out}, "mixed.0002.png is 16x12, but the sequence's first frame is 32x24", 1},
      {{"render", in, out, "--backward", "127"}, "--backward: Value 127 not in range 0 to 126", 2},
      {{"render", in, out, "--forward", "-1"}, "--forward", 2},
      {{"render", in, out, "--shutter-angle", "721"}, "--shutter-angle", 2},
      {{"render", in, out, "--bits", "12"}, "--bits", 2},
      {{"render", in, out, "--fps", "fast"}, "is not a frame rate", 2},
      {{"render", in, out, "--frames", "3-1"}, "ends before it starts", 2},
      {{"render", in, out, "--frames", "0-9"}, "the clip has frames 0-3", 2},
      {{"render", in, dir / "keep.%04d.png"}, "keep.0000.png exists (use -y to overwrite it)", 1},
      {{"render", in, dir / "missing/deeper/out.%04d.png"}, "no such folder", 1},
      {{"render", in, "/proc/zelvane-out.%04d.png"}, "cannot write", 1},
      {{"render", in, dir / "out.png"}, "needs a frame number in its name", 1},
      // An option of another kind of output is refused, not ignored.
      {{"render", in, dir / "out.%04d.tif", "--dpx-bits", "10"}, "--dpx-bits: ", 2},
      {{"render", in, dir / "out.%04d.dpx", "--exr-compression", "piz"}, "--exr-compression: ", 2},
      {{"render", in, out, "--codec", "h264"}, "--codec: ", 2},
      {{"render", in, dir / "out.%04d.exr", "--crf", "20"}, "--crf: ", 2},
      {{"render", in, dir / "out.%04d.png", "--encoder-threads", "2"}, "--encoder-threads: ", 2},
      {{"render", in, "/dev/null", "--prores", "422"}, "--prores: /dev/null is not a movie", 2},
      {{"render", in, dir / "out.mov", "--start-number", "7"}, "--start-number: ", 2},
      {{"render", in}, "OUTPUT is required", 2},
      {{"render", in, "-.mkv"},
       "OUTPUT is required: -.mkv is taken for an option; a name that starts with '-' is written ./-.mkv",
       2},
      {{"render", in, out, "--module", dir / "junk.mov"}, ": neither an ELF shared object nor a PE image", 1},
      {{"frobnicate"}, "unknown command 'frobnicate'", 2},
  };
  // The cases are taken by non-const reference because -q is appended to their arguments. Only
  // render gets it; the unknown command is passed just as written.
  for (Case& c : cases) {
    if (c.args[0] == "render") c.args.push_back("-q");  // errors only
    const RunResult r = Zelvane(c.args);
    EXPECT_EQ(r.code, c.code) << c.message << "\n" << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << "wanted: " << c.message << "\ngot: " << r.err;
    // Exactly one newline means one line of output, so a library's own message beside the
    // renderer's would fail here.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    // Searching backwards from position 0 can match only at the start, so this tests for the
    // prefix.
    EXPECT_EQ(r.err.rfind("zelvane: ", 0), 0u) << r.err;
    // Checked after each case, so a leftover is blamed on the render that made it. The cut .nut
    // case matters here, since it fails only once decoding is under way.
    EXPECT_EQ(dir.Files(), before) << c.message;  // nothing new, not even a temporary file
  }
  // The refused overwrite must leave the content as it was, not only the file's name.
  EXPECT_EQ(FileBytes(dir / "keep.0000.png"), (std::vector<uint8_t>{'k', 'e', 'e', 'p'}));
  // A file that is no module is named once.
  {
    const RunResult r = Zelvane({"info", dir / "junk.mov"});
    const std::string file = dir / "junk.mov";
    EXPECT_EQ(r.code, 1);
    // This comes before the comparison below because, for a missing name, find and rfind both
    // return npos and would agree. With the name present, equal positions mean that it occurs
    // once.
    EXPECT_NE(r.err.find(file), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(file), r.err.rfind(file)) << r.err;
  }
  // With -y the existing file is replaced.
  ASSERT_EQ(Zelvane({"render", in, dir / "keep.%04d.png", "-y", "-q"}).code, 0);
  // The file held only the text "keep" before, so reading it as an image of the right width proves
  // that it was replaced.
  EXPECT_EQ(ReadImage(dir / "keep.0000.png").width, kWidth);
}

TEST(Demo, WritesItsFramesAndAContactSheet) {
  TestDir dir;
  const RunResult r = Zelvane({"demo", dir.path(), "-q"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find(dir / "contact-sheet.png"), std::string::npos) << r.out;
  // The opened file owns the reader; the raw pointer taken from it below is valid only while this
  // object lives.
  const footage::OpenedImage file = footage::OpenImageFile(dir / "contact-sheet.png");
  ASSERT_TRUE(file.input) << file.error;
  OIIO::ImageInput* in = file.input.get();
  EXPECT_STREQ(in->format_name(), "png");
  const OIIO::ImageSpec& desc = file.desc;
  // 6 columns of 192 and 4 rows of 108, with margins, gaps and label lines.
  EXPECT_EQ(desc.width, 2 * 16 + 6 * 192 + 5 * 8);
  // The width comes to 32 + 1152 + 40 = 1224 and the height to 32 + 22 + 4 x 138 = 606. Each row
  // is an 8 pixel gap, a 22 pixel label line and a 108 pixel picture, and a new row or column in
  // the sheet changes these sums.
  EXPECT_EQ(desc.height, 2 * 16 + 22 + 4 * (8 + 22 + 108));
  std::vector<uint8_t> pixels(static_cast<size_t>(desc.image_pixels()) * desc.nchannels);
  // The size comes from the header alone; reading the pixels shows that the image data behind it
  // decodes as well.
  EXPECT_TRUE(in->read_image(0, 0, 0, desc.nchannels, OIIO::TypeDesc::UINT8, pixels.data()));
  for (const char* folder : {"source", "defaults", "wide", "wide-motion-blur"}) {
    const std::string pattern = dir / (std::string(folder) + "/" + folder + ".%04d.png");
    EXPECT_EQ(footage::SequencePattern::Parse(pattern)->ListFrames().size(), 24u) << folder;
  }
  // The settings differ where it shows: the wide blend is not the default one, and the layer's own
  // motion blur changes the wide blend again.
  EXPECT_NE(FileBytes(dir / "defaults/defaults.0010.png"), FileBytes(dir / "wide/wide.0010.png"));
  EXPECT_NE(FileBytes(dir / "wide/wide.0010.png"), FileBytes(dir / "wide-motion-blur/wide-motion-blur.0010.png"));
  EXPECT_NE(FileBytes(dir / "source/source.0010.png"), FileBytes(dir / "defaults/defaults.0010.png"));
}

TEST(Info, ShowsWhatAHostLearns) {
  const RunResult r = Zelvane({"info", ModuleFile()});
  ASSERT_EQ(r.code, 0) << r.err;
  // These are matched as plain substrings, so the padding between the columns counts too: a change
  // in the report's layout fails here even when the values are right.
  for (const char* line :
       {"Property list (13 properties", "name          \"QX Zelvane\"", "category      \"Time\"",
        "entry point  \"MainEntry\"", "PF_OutFlag2_SUPPORTS_SMART_RENDER", "PF_OutFlag_WIDE_TIME_INPUT",
        "Forward Steps        slider  valid 0..126, slider 0..16, default 1",
        "Backward Steps       slider  valid 0..126, slider 0..16, default 1",
        "Native Motion Blur   popup   choices \"On|Off\", default 2", "Weighted blend of frames"}) {
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
  }
  EXPECT_EQ(r.out.find("DIFFERS"), std::string::npos) << r.out;
  // The path does not exist, which must give exit code 1 and a message of its own.
  const RunResult missing = Zelvane({"info", "/nonexistent/Zelvane.so"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_NE(missing.err.find("no such module"), std::string::npos) << missing.err;
}

TEST(Info, ShowsWhatAnOfxHostLearns) {
  // The bundle's path is a macro that must be defined when the test is built.
  const RunResult r = Zelvane({"info", "--ofx", ZELVANE_OFX_BUNDLE});
  ASSERT_EQ(r.code, 0) << r.err;
  for (const char* line :
       {"1 plug-in(s)", "OfxImageEffectPluginAPI version 1", "version      1.9", "label        QX Zelvane",
        "grouping     Time", "OfxImageEffectContextFilter, OfxImageEffectContextGeneral",
        "OfxBitDepthByte, OfxBitDepthShort, OfxBitDepthFloat",
        "clip  Source: OfxImageComponentRGBA, OfxImageComponentRGB, OfxImageComponentAlpha, temporal access",
        "fields       render twice always 1, sequential render 0",
        "clip  Output: OfxImageComponentRGBA, fields OfxFieldDoubled",
        "param backwardSteps \"Backward Steps\": OfxParamTypeInteger, default 1, range 0..126, "
        "display 0..16, animates"}) {
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
  }
  // A missing bundle is reported as a failed load, worded differently from the missing module
  // above, with the same exit code.
  const RunResult missing = Zelvane({"info", "--ofx", "/nonexistent/Zelvane.ofx.bundle"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_NE(missing.err.find("cannot load the OFX binary"), std::string::npos) << missing.err;
}

// Versions as info shows them, a major version of 8 or more included (its high bits packed apart).
TEST(Info, ShowsTheVersionAsPacked) {
  struct Case {
    uint32_t packed;
    const char* text;
  };
  // The fields are the major version's low three bits from bit 19, minor from 15, bug from 11,
  // stage from 9 and build below; the major's higher bits start at 26. 1.9.0 is 0x80000 + 0x48000
  // + 0x600 = 0xC8600. For 77, binary 1001101, the low part 5 gives 0x280000 and the high part 9
  // gives 0x24000000. The last case also fills minor, bug and build to their maximum, so a field
  // spilling into its neighbour would show.
  for (const Case& c : {Case{zelvane::EffectDescription::kVersion, "0x000C8600 (1.9.0 release, build 0)"},
                        Case{zelvane::PackVersion(8, 1, 2, 3, 4), "0x04009604 (8.1.2 release, build 4)"},
                        Case{zelvane::PackVersion(77, 15, 15, 0, 511), "0x242FF9FF (77.15.15 develop, build 511)"}}) {
    EXPECT_EQ(zelvane_tool::PackedVersionText(c.packed), c.text);
  }
}

}  // namespace
}  // namespace tooltest
