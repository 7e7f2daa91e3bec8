// What a render split into --frames chunks relies on, as separate processes on one machine or a
// farm's nodes run them: each chunk's audio starts on the sample a whole render puts there, a
// render in another pid namespace keeps its partial files, and the default thread count follows the
// CPUs the process may use.
#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "footage/usable_cpus.h"
#include "tests/tools/support.h"

namespace tooltest {
namespace {

namespace fs = std::filesystem;

std::string Program() { return fs::absolute(ZELVANE_TOOL_FILE).string(); }

// Mono 16-bit samples of a movie's first audio stream as ffmpeg decodes them.
std::vector<int16_t> Samples(const std::string& path) {
  std::string bytes;
  EXPECT_TRUE(Shell("ffmpeg -nostdin -v error -i " + Quote(path) + " -map 0:a:0 -f s16le -ac 1 -", &bytes));
  std::vector<int16_t> samples(bytes.size() / 2);
  std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
  return samples;
}

// Matroska stamps packets in whole milliseconds (48 samples at 48 kHz), so a chunk placed by its
// first packet's stamp starts up to half a millisecond off; noise makes any offset show.
TEST(Chunks, PcmAudioStartsOnTheSampleOfTheFirstFrame) {
  TestDir dir;
  const std::string src = dir / "src.mkv";
  ASSERT_TRUE(
      Shell("ffmpeg -nostdin -v error -f lavfi -i testsrc2=s=32x24:r=24:d=4 -f lavfi -i "
            "anoisesrc=r=48000:d=4:seed=7:a=0.5 -c:v ffv1 -c:a pcm_s16le " +
            Quote(src)));
  const std::vector<int16_t> whole = Samples(src);
  ASSERT_EQ(whole.size(), 192000u);
  struct Case {
    int first, last;
  } cases[] = {{60, 69}, {62, 71}, {0, 9}, {61, 61}, {23, 47}, {71, 95}};
  for (const char* ext : {"mkv", "mov"}) {
    for (const Case& c : cases) {
      const std::string out = dir / ("c" + std::to_string(c.first) + "." + ext);
      SCOPED_TRACE(out);
      const RunResult r =
          Zelvane({"render", src, out, "--frames", std::to_string(c.first) + "-" + std::to_string(c.last), "-q"});
      ASSERT_EQ(r.code, 0) << r.err;
      const std::vector<int16_t> got = Samples(out);
      const size_t begin = static_cast<size_t>(c.first) * 2000,
                   count = static_cast<size_t>(c.last - c.first + 1) * 2000;
      ASSERT_EQ(got.size(), count);
      EXPECT_TRUE(std::equal(got.begin(), got.end(), whole.begin() + static_cast<ptrdiff_t>(begin)));
    }
  }
}

// A chunk that begins inside a group of pictures decodes its keyframe's frames up to the last one
// it reads once, on any number of threads: never the group's prefix again for a frame below one
// asked for first, nor a frame the cache let go while an output in flight still reads it. Each
// output reads its frame and the two beside it; the reader decodes frame 0 when it opens a movie.
TEST(Chunks, AChunkDecodesEachSourceFrameOnce) {
  TestDir dir;
  struct Footage {
    const char* name;
    const char* codec;  // 72 frames of 160x90 at 24 fps
  } footage[] = {
      {"long.mp4", "-c:v libx264 -g 72 -bf 3"},  // one group of pictures
      {"short.mov", "-c:v libx264 -g 12 -bf 0"},    {"short.ts", "-c:v libx264 -g 12 -bf 2"},
      {"b-frames.mov", "-c:v libx264 -g 12 -bf 3"},  // sought to the keyframe, not to the one before
      {"b-frames.mkv", "-c:v libx264 -g 12 -bf 3"},
  };
  struct Case {
    const char* footage;
    const char* frames;
    int64_t decoded;
  } cases[] = {
      {"long.mp4", "40-43", 45},   // 0-44
      {"long.mp4", "39-50", 52},   // 0-51
      {"short.mov", "40-43", 10},  // 36-44 and frame 0
      {"short.mov", "39-50", 17},  // 36-51 and frame 0
      {"short.ts", "40-43", 10},     {"short.ts", "39-50", 17},
      {"b-frames.mov", "40-43", 10}, {"b-frames.mkv", "39-50", 17},
  };
  for (const Footage& f : footage) {
    ASSERT_TRUE(Shell("ffmpeg -nostdin -v error -f lavfi -i testsrc2=s=160x90:r=24:d=3 " + std::string(f.codec) + " " +
                      Quote(dir / f.name)));
  }
  for (const Case& c : cases) {
    for (const char* threads : {"1", "4", "8"}) {
      SCOPED_TRACE(std::string(c.footage) + " --frames " + c.frames + " --threads " + threads);
      for (int run = 0; run < 3; ++run) {
        const RunResult r =
            Zelvane({"render", dir / c.footage, dir / "c.nut", "--frames", c.frames, "--threads", threads, "-y"});
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_NE(r.err.find("; " + std::to_string(c.decoded) + " source frames decoded"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("decoded more than once"), std::string::npos) << r.err;
      }
    }
  }
}

// Two renders to one output folder, one of them in a pid namespace of its own (a container): the
// other one may not take the first one's partial files for a stopped render's, whatever process
// has the first one's id here.
TEST(Chunks, ARenderInAnotherPidNamespaceKeepsItsPartialFiles) {
  if (!Shell("unshare --pid --fork --mount-proc true 2>/dev/null")) {
    GTEST_SKIP() << "unshare --pid is not permitted here: cannot start a render in a pid namespace of its own";
  }
  TestDir dir;
  WriteSequence(dir / "in.%04d.png", footage::SampleType::kU8, 30);
  const std::string shared = dir / "shared";
  fs::create_directories(shared);
  // Slow enough to be caught while it writes: 126 steps each way, in float, on one thread.
  const pid_t first = ::fork();
  if (first == 0) {
    ::setpgid(0, 0);
    const std::string program = Program(), module = ModuleFile(), input = dir / "in.%04d.png",
                      output = shared + "/f.%04d.exr";
    ::execlp("unshare", "unshare", "--pid", "--fork", "--mount-proc", program.c_str(), "render", input.c_str(),
             output.c_str(), "--frames", "0-24", "--backward", "126", "--forward", "126", "--bits", "32", "--threads",
             "1", "-q", "--module", module.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(first, 0);
  ::setpgid(first, first);
  auto partial_files = [&]() {
    int n = 0;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(shared, ec)) {
      n += entry.path().filename().string().find(".zelvane-partial") != std::string::npos;
    }
    return n;
  };
  for (int i = 0; i < 3000 && partial_files() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ::kill(-first, SIGSTOP);                                      // held while the other render runs
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the signal reaches it on its own CPU
  const int held = partial_files();
  const RunResult second = Zelvane({"render", dir / "in.%04d.png", shared + "/f.%04d.exr", "--frames", "25-29"});
  const int kept = partial_files();
  ::kill(-first, SIGCONT);
  int status = 0;
  ASSERT_EQ(::waitpid(first, &status, 0), first);
  EXPECT_GT(held, 0);
  EXPECT_EQ(second.code, 0) << second.err;
  EXPECT_EQ(second.err.find("removed"), std::string::npos) << second.err;
  EXPECT_EQ(kept, held);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  for (int f = 0; f < 30; ++f) {
    char name[32];
    std::snprintf(name, sizeof name, "/f.%04d.exr", f);
    EXPECT_TRUE(fs::exists(shared + name)) << name;
  }
}

// The default thread count is what the process may run on: under `taskset -c 0-2` (a scheduler's
// task confined to three CPUs) three.
TEST(Chunks, DefaultThreadsFollowTheCpuAffinity) {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0 || !CPU_ISSET(0, &set) || !CPU_ISSET(1, &set) ||
      !CPU_ISSET(2, &set) || footage::UsableCpus() < 3) {
    GTEST_SKIP() << "this test may not use CPUs 0-2 (its affinity or its CPU quota)";
  }
  TestDir dir;
  WriteSequence(dir / "in.%04d.png", footage::SampleType::kU8, 2);
  struct Case {
    std::string prefix, threads;
  } cases[] = {{"taskset -c 0-2 ", "3 threads (the CPUs this process may use)"},
               {"taskset -c 1 ", "1 thread (the CPUs this process may use)"},
               {"taskset -c 0-2 ", "5 threads\n"}};
  for (const Case& c : cases) {
    const bool given = c.threads[0] == '5';
    std::string err;
    ASSERT_TRUE(Shell(c.prefix + Quote(Program()) + " render " + Quote(dir / "in.%04d.png") + " " +
                          Quote(dir / "out.%04d.png") + " -y --module " + Quote(ModuleFile()) +
                          (given ? " --threads 5" : "") + " 2>&1",
                      &err));
    EXPECT_NE(err.find("; " + c.threads), std::string::npos) << err;
  }
}

}  // namespace
}  // namespace tooltest
