// The program itself, run as a person runs it: it finds the module built beside it, and an
// interrupted render leaves nothing behind.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/tools/support.h"
#include "tools/zelvane/interrupts.h"

extern char** environ;

namespace tooltest {
namespace {

struct Child {
  pid_t pid = -1;
  std::string out_file, err_file;
};

Child Spawn(const TestDir& dir, std::vector<std::string> args) {
  Child child;
  child.out_file = dir / "stdout.txt";
  child.err_file = dir / "stderr.txt";
  const std::string program = std::filesystem::absolute(ZELVANE_TOOL_FILE).string();
  args.insert(args.begin(), program);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, child.out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, child.err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (posix_spawn(&child.pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) child.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return child;
}

int Wait(const Child& child) {
  int status = 0;
  EXPECT_EQ(waitpid(child.pid, &status, 0), child.pid);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string Text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Interrupt scopes nest: a signal inside the inner one is still seen after it ends, the outer one
// keeps catching signals, and the program's own handler is back once the outermost one has ended.
volatile sig_atomic_t g_program_handler_ran = 0;
void ProgramHandler(int) { g_program_handler_ran = 1; }

TEST(Program, InterruptScopesNest) {
  struct sigaction mine;
  struct sigaction before;
  std::memset(&mine, 0, sizeof mine);
  mine.sa_handler = ProgramHandler;
  sigemptyset(&mine.sa_mask);
  ASSERT_EQ(sigaction(SIGINT, &mine, &before), 0);
  {
    zelvane_tool::InterruptScope outer;
    EXPECT_FALSE(zelvane_tool::Interrupted());
    {
      zelvane_tool::InterruptScope inner;
      raise(SIGINT);
      EXPECT_TRUE(zelvane_tool::Interrupted());
    }
    EXPECT_TRUE(zelvane_tool::Interrupted());  // the inner scope's end keeps the request
    {
      zelvane_tool::InterruptScope again;
      EXPECT_TRUE(zelvane_tool::Interrupted());  // nor does an inner scope's start clear it
    }
    raise(SIGTERM);  // still caught: the process goes on
    EXPECT_EQ(g_program_handler_ran, 0);
  }
  raise(SIGINT);
  EXPECT_EQ(g_program_handler_ran, 1);
  {
    zelvane_tool::InterruptScope next;  // a new outermost scope starts clear
    EXPECT_FALSE(zelvane_tool::Interrupted());
  }
  sigaction(SIGINT, &before, nullptr);
}

TEST(Program, FindsTheModuleBuiltBesideIt) {
  TestDir dir;
  const Child child = Spawn(dir, {"info"});
  ASSERT_GT(child.pid, 0);
  ASSERT_EQ(Wait(child), 0) << Text(child.err_file);
  EXPECT_NE(Text(child.out_file).find("Module: " + ModuleFile()), std::string::npos) << Text(child.out_file);
}

TEST(Program, AnInterruptedRenderLeavesNothingBehind) {
  TestDir dir;
  const std::string out_dir = dir / "out";
  std::filesystem::create_directories(out_dir);
  // A clip slow enough to be caught in the middle: 126 steps each way, in float, on one thread.
  WriteSequence(dir / "in.%04d.png", footage::SampleType::kU8, 40);
  const Child child = Spawn(dir, {"render", dir / "in.%04d.png", out_dir + "/o.%04d.exr", "--backward", "126",
                                  "--forward", "126", "--bits", "32", "--threads", "1"});
  ASSERT_GT(child.pid, 0);  // never signal pid -1
  // Wait until the first frame's file is being written, then press Ctrl-C.
  bool started = false;
  for (int i = 0; i < 2000 && !started; ++i) {
    for (const auto& entry : std::filesystem::directory_iterator(out_dir)) {
      started |= entry.path().filename().string().find(".zelvane-partial") != std::string::npos;
    }
    if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(started) << Text(child.err_file);
  kill(child.pid, SIGINT);
  EXPECT_EQ(Wait(child), 130) << Text(child.err_file);
  EXPECT_NE(Text(child.err_file).find("zelvane: interrupted; nothing was written"), std::string::npos)
      << Text(child.err_file);
  EXPECT_TRUE(std::filesystem::is_empty(out_dir));
}

// Movies are written in order by the encoder on one thread: an interrupt (Ctrl-C or SIGTERM) stops
// them once frames flow as well, long before the clip could have been rendered, and leaves nothing.
TEST(Program, AnInterruptedMovieRenderLeavesNothingBehind) {
  TestDir dir;
  const std::string input = dir / "long.mp4";  // 2400 frames: far more than are written before the signal
  ASSERT_EQ(std::system(("ffmpeg -v error -nostdin -y -f lavfi -i testsrc2=size=640x360:rate=24 -frames:v 2400 "
                         "-c:v libx264 -preset ultrafast -crf 30 '" +
                         input + "'")
                            .c_str()),
            0);
  struct Case {
    const char* extension;
    int signal;
  };
  for (const Case& c : {Case{"mov", SIGINT}, Case{"mkv", SIGTERM}, Case{"mp4", SIGINT}, Case{"nut", SIGTERM}}) {
    SCOPED_TRACE(c.extension);
    const std::string out_dir = dir / (std::string("out-") + c.extension);
    std::filesystem::create_directories(out_dir);
    const Child child =
        Spawn(dir, {"render", input, out_dir + "/o." + c.extension, "--backward", "0", "--forward", "0"});
    ASSERT_GT(child.pid, 0);
    // Wait until the encoder's file holds a megabyte (frames are flowing), then signal.
    bool flowing = false;
    for (int i = 0; i < 4000 && !flowing; ++i) {
      std::error_code ec;
      for (const auto& entry : std::filesystem::directory_iterator(out_dir)) flowing |= entry.file_size(ec) > (1 << 20);
      if (!flowing) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(flowing) << Text(child.err_file);
    kill(child.pid, c.signal);
    EXPECT_EQ(Wait(child), 130) << Text(child.err_file);
    EXPECT_NE(Text(child.err_file).find("zelvane: interrupted; nothing was written"), std::string::npos)
        << Text(child.err_file);
    EXPECT_TRUE(std::filesystem::is_empty(out_dir));
  }
}

}  // namespace
}  // namespace tooltest
