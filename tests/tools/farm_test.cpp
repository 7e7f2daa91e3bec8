// A render split for a farm: the chunks' ranges, the job scripts `zelvane farm slurm` writes (run
// here as a scheduler runs them, task by task, without one), and `zelvane join`, whose movie holds
// what a whole render's does, as ffmpeg reads both.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/tools/support.h"

namespace tooltest {
namespace {

namespace fs = std::filesystem;

// What ffmpeg sees of a movie: its video packets (times, sizes and hashes), its audio samples
// (decoded), and its tags.
// A command expected to fail: its exit status, its output (and errors) into `output`.
int Failing(const std::string& command, std::string* output) {
  FILE* pipe = popen((command + " 2>&1 </dev/null").c_str(), "r");
  if (pipe == nullptr) return -1;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output->append(buffer, n);
  return pclose(pipe);
}

// `zelvane farm ARGS`, its jobs running the program built here (this test runs the commands in-process).
RunResult Farm(std::vector<std::string> args) {
  args.insert(args.begin(), "farm");
  if (args.size() > 1 && args[1] == "slurm") {
    args.push_back("--program");
    args.push_back(fs::absolute(ZELVANE_TOOL_FILE).string());
  }
  return Zelvane(args);
}

std::string Packets(const std::string& path) {
  std::string video;
  EXPECT_TRUE(
      Shell("ffmpeg -nostdin -v error -i " + Quote(path) + " -map 0:v -c copy -f framemd5 - | grep -v '^#'", &video));
  return video;
}

std::string Contents(const std::string& path) {
  std::string audio, tags;
  const std::string video = Packets(path);
  EXPECT_TRUE(Shell(
      "ffmpeg -nostdin -v error -i " + Quote(path) + " -map 0:a? -c:a pcm_s32le -f framemd5 - | grep -v '^#' || true",
      &audio));
  EXPECT_TRUE(Shell("ffprobe -v error -show_entries format_tags -of flat " + Quote(path), &tags));
  return video + "\n" + audio + "\n" + tags;
}

// A 2-second clip with audio, a timecode and a title.
std::string Clip(const TestDir& dir) {
  const std::string clip = dir / "src.mov";
  EXPECT_TRUE(
      Shell("ffmpeg -nostdin -v error -f lavfi -i testsrc2=s=64x48:r=24:d=2 -f lavfi -i "
            "anoisesrc=r=48000:d=2:seed=5 -timecode 01:00:10:00 -metadata title=Shot -c:v prores_ks "
            "-c:a pcm_s16le " +
            Quote(clip)));
  return clip;
}

// Runs the render array's tasks and then the join, as Slurm would (task i with SLURM_ARRAY_TASK_ID=i).
void RunJobs(const std::string& jobs, int tasks, bool join) {
  for (int i = 0; i < tasks; ++i) {
    std::string log;
    EXPECT_TRUE(Shell("SLURM_ARRAY_TASK_ID=" + std::to_string(i) + " bash " + Quote(jobs + "/render.sbatch"), &log))
        << log;
  }
  if (join) {
    std::string log;
    EXPECT_TRUE(Shell("bash " + Quote(jobs + "/join.sbatch"), &log)) << log;
  }
}

TEST(Farm, PrintsTheChunksRanges) {
  struct Case {
    std::vector<std::string> args;
    std::string ranges;
  } cases[] = {
      {{"1001-1100", "--chunk-size", "30"}, "1001-1030\n1031-1060\n1061-1090\n1091-1100\n"},
      {{"0-47", "--chunk-size", "12"}, "0-11\n12-23\n24-35\n36-47\n"},
      {{"5", "--chunk-size", "10"}, "5-5\n"},
      {{"-8-3", "--chunk-size", "5"}, "-8--4\n-3-1\n2-3\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"farm", "ranges"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult r = Zelvane(args);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, c.ranges) << c.args[0];
  }
  // The clip's own range, from the farm command: a 2-second clip at 24 fps.
  TestDir dir;
  const RunResult clip = Farm({"slurm", Clip(dir), dir / "o.mov", "--chunk-size", "20", "--print-ranges"});
  EXPECT_EQ(clip.out, "0-19\n20-39\n40-47\n") << clip.err;
  EXPECT_FALSE(fs::exists(dir / "o.mov.farm"));
  EXPECT_NE(Zelvane({"farm", "ranges", "9-3", "--chunk-size", "2"}).code, 0);
  EXPECT_NE(Zelvane({"farm", "ranges", "0-9", "--chunk-size", "0"}).code, 0);
}

// A --cache-mb below what one output frame needs is raised to that need by the render, so a task
// asks Slurm for the same memory under any budget below it, as it holds the same.
TEST(Farm, ATaskAsksForTheMemoryOfTheRaisedBudget) {
  TestDir dir;
  ASSERT_TRUE(
      Shell("ffmpeg -nostdin -v error -f lavfi -i testsrc2=s=1280x720:r=24 -frames:v 2 -pix_fmt rgba64le "
            "-c:v rawvideo " +
            Quote(dir / "in.nut")));
  std::vector<std::string> mems;
  for (const char* budget : {"1", "64"}) {
    const std::string out = dir / (std::string("o") + budget + ".mkv");
    const RunResult r = Farm({"slurm", dir / "in.nut", out, "--chunk-size", "1", "--backward", "10", "--forward", "10",
                              "--cache-mb", budget});
    ASSERT_EQ(r.code, 0) << r.err;
    std::ifstream script(out + ".farm/render.sbatch");
    const std::string text((std::istreambuf_iterator<char>(script)), std::istreambuf_iterator<char>());
    const size_t at = text.find("#SBATCH --mem=");
    ASSERT_NE(at, std::string::npos) << text;
    mems.push_back(text.substr(at, text.find('\n', at) - at));
  }
  EXPECT_EQ(mems[0], mems[1]);
}

// Each movie output's chunks joined: the same video packets as a whole render (H.264 and H.265
// through lossless chunks, encoded once), the same audio samples, timecode and tags; paths with
// spaces, quotes and dollars mean what they say in the scripts.
TEST(Farm, JobScriptsAndTheJoinWriteWhatAWholeRenderWrites) {
  TestDir dir;
  const std::string clip = Clip(dir);
  const std::string odd = dir / "a 'b' $HOME `x`";
  fs::create_directories(odd);
  struct Case {
    std::string output;
    std::vector<std::string> options;
  } cases[] = {
      {"o.mov", {"--backward", "2", "--forward", "2"}},
      {"o.mkv", {"--bits", "8"}},
      {"o.nut", {}},
      {"o.mp4", {"--crf", "20", "--preset", "veryfast"}},
      {"o265.mkv", {"--codec", "h265", "--preset", "ultrafast"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    const std::string out = odd + "/" + c.output, whole = dir / ("whole." + c.output);
    std::vector<std::string> args = {"slurm", clip, out, "--chunk-size", "13"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const RunResult farm = Farm(args);
    ASSERT_EQ(farm.code, 0) << farm.err;
    EXPECT_NE(farm.err.find("4 tasks of up to 13 frames"), std::string::npos) << farm.err;
    RunJobs(out + ".farm", 4, true);
    std::vector<std::string> render = {"render", clip, whole, "-q"};
    render.insert(render.end(), c.options.begin(), c.options.end());
    ASSERT_EQ(Zelvane(render).code, 0);
    ASSERT_TRUE(fs::exists(out));
    EXPECT_EQ(Contents(out), Contents(whole));
  }
  // Every file the shell might have made of a path taken apart is absent.
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(name == "src.mov" || name.rfind("whole.", 0) == 0 || entry.path() == odd) << name;
  }
}

// An image sequence needs no join: the tasks write its frames in place, the bytes of a whole render.
TEST(Farm, ImageSequenceTasksWriteTheFramesInPlace) {
  TestDir dir;
  const std::string clip = Clip(dir);
  fs::create_directories(dir / "farm");
  fs::create_directories(dir / "whole");
  const RunResult farm = Farm({"slurm", clip, dir / "farm/f.%04d.png", "--chunk-size", "20"});
  ASSERT_EQ(farm.code, 0) << farm.err;
  EXPECT_FALSE(fs::exists(dir / "farm/f.png.farm/join.sbatch"));
  RunJobs(dir / "farm/f.png.farm", 3, false);
  ASSERT_EQ(Zelvane({"render", clip, dir / "whole/f.%04d.png", "-q"}).code, 0);
  for (int f = 0; f < 48; ++f) {
    char name[16];
    std::snprintf(name, sizeof name, "f.%04d.png", f);
    EXPECT_TRUE(FileBytes(dir / "farm/" + name) == FileBytes(dir / "whole/" + name)) << name;
  }
}

// A task that fails leaves no output, says how to submit it again, and once run again the join
// completes.
TEST(Farm, AFailedTaskSaysHowToResubmitIt) {
  TestDir dir;
  const std::string clip = Clip(dir);
  const std::string out = dir / "o.mov", jobs = dir / "jobs";
  ASSERT_EQ(Farm({"slurm", clip, out, "--chunk-size", "24", "--jobs", jobs}).code, 0);
  RunJobs(jobs, 1, false);
  fs::rename(clip, dir / "away.mov");  // task 1 cannot read its input
  std::string log;
  EXPECT_NE(Failing("SLURM_ARRAY_TASK_ID=1 bash " + Quote(jobs + "/render.sbatch"), &log), 0);
  EXPECT_NE(log.find("task 1 (frames 24-47) failed"), std::string::npos) << log;
  EXPECT_NE(log.find("Resubmit it with: bash " + jobs + "/submit.sh 1"), std::string::npos) << log;
  std::string join_log;
  EXPECT_NE(Failing("bash " + Quote(jobs + "/join.sbatch"), &join_log), 0);
  EXPECT_FALSE(fs::exists(out));
  fs::rename(dir / "away.mov", clip);
  RunJobs(jobs, 0, false);
  EXPECT_TRUE(Shell("SLURM_ARRAY_TASK_ID=1 bash " + Quote(jobs + "/render.sbatch") + " 2>/dev/null"));
  RunJobs(jobs, 0, true);
  EXPECT_TRUE(fs::exists(out));
}

// The join refuses what is not one render's chunks, each frame once, naming the frames.
TEST(Farm, JoinRefusesChunksThatDoNotMakeOneRender) {
  TestDir dir;
  const std::string clip = Clip(dir);
  auto chunk = [&](const std::string& name, const std::string& frames, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"render", clip, dir / name, "--frames", frames, "-q"};
    args.insert(args.end(), extra.begin(), extra.end());
    EXPECT_EQ(Zelvane(args).code, 0);
    return dir / name;
  };
  const std::string a = chunk("a.mkv", "0-9"), b = chunk("b.mkv", "10-19"), c = chunk("c.mkv", "15-29"),
                    d = chunk("d.mkv", "25-29"), other = chunk("e.mkv", "10-19", {"--backward", "3"});
  ASSERT_EQ(Zelvane({"render", clip, dir / "whole.mkv", "-q"}).code, 0);
  struct Case {
    std::vector<std::string> chunks;
    std::string error;
  } cases[] = {
      {{a, d}, "frames 10-24 are in no chunk"},
      {{a, b, c}, "frames 15-19 are in two chunks"},
      {{a, other}, "are chunks of different renders (zelvane_render: "},
      {{a, dir / "whole.mkv"}, "not a chunk of a render"},
  };
  for (const Case& k : cases) {
    std::vector<std::string> args = {"join", dir / "out.mkv"};
    args.insert(args.end(), k.chunks.begin(), k.chunks.end());
    const RunResult r = Zelvane(args);
    EXPECT_NE(r.code, 0);
    EXPECT_NE(r.err.find(k.error), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(dir / "out.mkv"));
  }
  // In any order: the frames of one render of the range.
  const RunResult r = Zelvane({"join", dir / "out.mkv", b, a, "-q"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Packets(dir / "out.mkv"), Packets(chunk("ab.mkv", "0-19")));
}

}  // namespace
}  // namespace tooltest
