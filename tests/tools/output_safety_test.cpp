// What an output may never do, for every kind of output: replace a file the render reads, replace a
// file that appeared while it ran (without -y), or leave partial files behind; and the folder it
// makes when the output's own folder is missing.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "footage/error.h"
#include "footage/pending_file.h"
#include "footage/sequence.h"
#include "footage/writer.h"
#include "tests/tools/support.h"

namespace tooltest {
namespace {

namespace fs = std::filesystem;
using footage::SampleType;
using minihost::Depth;

std::string Frame(const std::string& pattern, int64_t number) {
  return footage::SequencePattern::Parse(pattern)->Path(number);
}

void WriteText(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

std::string Text(const std::string& path) {
  const std::vector<uint8_t> bytes = FileBytes(path);
  return std::string(bytes.begin(), bytes.end());
}

TEST(OutputSafety, NeverReplacesAFileTheRenderReads) {
  TestDir dir;
  fs::create_directories(dir / "s");
  WriteSequence(dir / "s/g.%04d.png", SampleType::kU8, 3);
  WriteMovie(dir / "s/in.mkv", Depth::k8, 3);
  fs::create_symlink("in.mkv", dir / "s/link.mkv");
  fs::create_hard_link(dir / "s/in.mkv", dir / "s/hard.mkv");
  struct Case {
    std::string input, output;
    bool refused;
  } cases[] = {
      {dir / "s/in.mkv", dir / "s/in.mkv", true},            // a movie onto itself
      {dir / "s/in.mkv", dir / "s/../s/in.mkv", true},       // by another path
      {dir / "s/in.mkv", dir / "s/link.mkv", true},          // through a link to it
      {dir / "s/link.mkv", dir / "s/hard.mkv", true},        // a link read, a hard link written
      {dir / "s/g.%04d.png", dir / "s/g.%04d.png", true},    // a sequence onto itself
      {dir / "s/g.%04d.png", dir / "s/./g.####.png", true},  // written another way
      {dir / "s/in.mkv", dir / "s/g.%04d.png", false},       // a movie onto frames it does not read, with -y
  };
  const std::vector<uint8_t> movie = FileBytes(dir / "s/in.mkv");
  const std::vector<uint8_t> frame = FileBytes(dir / "s/g.0000.png");
  for (const Case& c : cases) {
    const RunResult r = Zelvane({"render", c.input, c.output, "-y", "-q"});
    if (!c.refused) {
      EXPECT_EQ(r.code, 0) << r.err;
      continue;
    }
    EXPECT_EQ(r.code, 1) << c.output << "\n" << r.err;
    EXPECT_NE(r.err.find("is an input of this render"), std::string::npos) << r.err;
    EXPECT_EQ(FileBytes(dir / "s/in.mkv"), movie) << c.output;
    EXPECT_EQ(FileBytes(dir / "s/g.0000.png"), frame) << c.output;
  }
  // Nothing but the movie's frames was written, and no partial file is left.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir / "s")) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names,
            (std::vector<std::string>{"g.0000.png", "g.0001.png", "g.0002.png", "hard.mkv", "in.mkv", "link.mkv"}));
}

// Only files are replaced: the null device by any name renders and writes nothing, and any other
// device, a pipe or a socket at the output's name is refused and left as it is, -y or not.
TEST(OutputSafety, NeverReplacesADeviceOrAPipe) {
  TestDir dir;
  WriteMovie(dir / "in.mkv", Depth::k8, 3);
  ASSERT_EQ(::mkfifo((dir / "pipe.nut").c_str(), 0600), 0);
  fs::create_symlink("/dev/null", dir / "null-link.mkv");
  const bool devices = ::mknod((dir / "null.nut").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0 &&
                       ::mknod((dir / "zero.nut").c_str(), S_IFCHR | 0666, makedev(1, 5)) == 0;
  struct Case {
    std::string output;
    bool written;  // rendered into nothing
    bool device;   // needs device nodes (root)
  } cases[] = {
      {dir / "pipe.nut", false, false}, {dir / "null-link.mkv", true, false}, {"/dev/./null", true, false},
      {dir / "null.nut", true, true},   {dir / "zero.nut", false, true},
  };
  for (const Case& c : cases) {
    if (c.device && !devices) continue;  // not root: no device nodes to try
    const RunResult r = Zelvane({"render", dir / "in.mkv", c.output, "-y", "-q"});
    if (c.written) {
      EXPECT_EQ(r.code, 0) << c.output << "\n" << r.err;
    } else {
      EXPECT_EQ(r.code, 1) << c.output << "\n" << r.err;
      EXPECT_NE(r.err.find("is not a file"), std::string::npos) << r.err;
    }
  }
  struct stat st;
  ASSERT_EQ(::lstat((dir / "pipe.nut").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  ASSERT_EQ(::lstat((dir / "null-link.mkv").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(::stat("/dev/null", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  if (devices) {
    for (const char* name : {"null.nut", "zero.nut"}) {
      ASSERT_EQ(::lstat((dir / name).c_str(), &st), 0);
      EXPECT_TRUE(S_ISCHR(st.st_mode)) << name;
    }
  }
  // No partial file anywhere.
  for (const auto& entry : fs::directory_iterator(dir.path()))
    EXPECT_EQ(entry.path().filename().string().find("partial"), std::string::npos) << entry.path();
}

// The final move never replaces a file that was not there when the render started, unless -y.
TEST(OutputSafety, AFileThatAppearsWhileRenderingIsKept) {
  TestDir dir;
  for (const bool overwrite : {false, true}) {
    const std::string name = dir / (overwrite ? "y.txt" : "n.txt");
    {
      footage::PendingFile file(name, overwrite);
      WriteText(file.temp_path(), "ours");
      WriteText(name, "theirs");
      if (overwrite) {
        file.Commit();
      } else {
        EXPECT_THROW(file.Commit(), footage::FootageError);
      }
    }
    EXPECT_EQ(Text(name), overwrite ? "ours" : "theirs");
  }
  // A sequence: all its frames or none.
  for (const bool overwrite : {false, true}) {
    const std::string pattern = dir / (overwrite ? "y.%04d.png" : "n.%04d.png");
    footage::WriterOptions options;
    options.width = kWidth;
    options.height = kHeight;
    options.first_number = 1;
    options.last_number = 3;
    options.overwrite = overwrite;
    {
      auto writer = footage::OpenWriter(pattern, options);
      for (int n = 1; n <= 3; ++n) writer->Write(n, *footage::ToWorld(Picture(SampleType::kU8, n), Depth::k8));
      WriteText(Frame(pattern, 2), "theirs");
      if (overwrite) {
        writer->Commit();
      } else {
        try {
          writer->Commit();
          ADD_FAILURE() << "committed over a new file";
        } catch (const footage::FootageError& e) {
          EXPECT_NE(std::string(e.what()).find("appeared while rendering"), std::string::npos) << e.what();
        }
      }
    }
    EXPECT_EQ(fs::exists(Frame(pattern, 1)), overwrite);
    EXPECT_EQ(Text(Frame(pattern, 2)) == "theirs", !overwrite);
    EXPECT_EQ(fs::exists(Frame(pattern, 3)), overwrite);
  }
  for (const std::string& file : dir.Files()) EXPECT_EQ(file.find("partial"), std::string::npos) << file;
}

// A process id that no process has now: a child's, after it exited.
long DeadProcess() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

TEST(OutputSafety, RemovesWhatStoppedRendersLeft) {
  TestDir dir;
  WriteSequence(dir / "in.%04d.png", SampleType::kU8, 2);
  WriteMovie(dir / "in.mkv", Depth::k8, 2);
  // This machine (its name, boot id and pid namespace) and this process's id and start as they
  // appear in a temporary name.
  std::string host, self, boot, space;
  {
    footage::PendingFile probe(dir / "probe", false);
    const std::string file =
        fs::path(probe.temp_path()).filename().string();  // .probe.HOST-BOOT-SPACE-PID-START-N.zelvane-partial
    const size_t begin = std::string(".probe.").size();
    const std::string tag = file.substr(begin, file.size() - begin - std::string(".zelvane-partial").size());
    std::vector<std::string> parts;
    std::istringstream fields(tag);
    for (std::string part; std::getline(fields, part, '-');) parts.push_back(part);
    ASSERT_EQ(parts.size(), 6u) << file;
    boot = parts[1];
    space = parts[2];
    host = parts[0] + "-" + boot + "-" + space;  // the machine and pid namespace, as one field here
    self = parts[3] + "-" + parts[4];            // PID-START
  }
  const std::string other_boot = std::string(boot.size(), boot[0] == 'a' ? 'b' : 'a'), other_space = space + "1";
  const std::string dead = std::to_string(DeadProcess());
  const std::string reused = std::to_string(::getpid()) + "-1";  // this id, but another process's start
  auto partial = [&](const std::string& name, const std::string& owner_host, const std::string& owner) {
    const std::string path = dir / ("." + name + "." + owner_host + "-" + owner + "-0.zelvane-partial");
    WriteText(path, std::string(1000, 'x'));
    return fs::path(path).filename().string();
  };
  struct Case {
    std::string file;
    bool removed;
  } cases[] = {
      {partial("out.0001.png", host, dead + "-77"), true},  // its process is gone
      {partial("out.0005.png", host, reused), true},        // its id now belongs to another process
      {partial("out.0000.png", host, self), false},         // a render still running (this one)
      {partial("out.0000.png", "elsewhere" + host.substr(host.find('-')), dead + "-77"), false},  // another machine's
      // The same name but another machine (another boot), or another container's process ids.
      {partial("out.0002.png", host.substr(0, host.find('-')) + "-" + other_boot + "-" + space, dead + "-77"), false},
      {partial("out.0003.png", host.substr(0, host.find('-')) + "-" + boot + "-" + other_space, dead + "-77"), false},
      // An earlier version's name, which does not tell the container: kept.
      {partial("out.0004.png", host.substr(0, host.find('-')), dead + "-77"), false},
      {partial("other.0000.png", host, dead + "-77"), false},  // another output's
      {partial("out.mkv", host, dead + "-77"), true},          // a movie's
      {partial("out.mov", host, dead + "-77"), false},
  };
  const RunResult seq = Zelvane({"render", dir / "in.%04d.png", dir / "out.%04d.png"});
  ASSERT_EQ(seq.code, 0) << seq.err;
  EXPECT_NE(
      seq.err.find("note: removed 2 partial files (0.0 MB) that stopped renders left for " + dir / "out.%04d.png"),
      std::string::npos)
      << seq.err;
  const RunResult movie = Zelvane({"render", dir / "in.mkv", dir / "out.mkv"});
  ASSERT_EQ(movie.code, 0) << movie.err;
  EXPECT_NE(movie.err.find("note: removed 1 partial file ("), std::string::npos) << movie.err;
  for (const Case& c : cases) EXPECT_EQ(fs::exists(dir / c.file), !c.removed) << c.file;
  // Nothing to remove: no note.
  const RunResult again = Zelvane({"render", dir / "in.mkv", dir / "out.mkv", "-y"});
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(again.err.find("partial"), std::string::npos) << again.err;
}

// Final names up to the file system's limit: the temporary name stays within it, and a killed
// render's partial file of such a name is still recognised.
TEST(OutputSafety, LongOutputNames) {
  TestDir dir;
  WriteMovie(dir / "in.mkv", Depth::k8, 2);
  const std::string suffix = ".zelvane-partial";
  const std::string dead = std::to_string(DeadProcess());
  for (const size_t length : {200, 255}) {
    for (const std::string ext : {".mkv", ".%04d.png"}) {
      const std::string output = dir / (std::string(length - ext.size(), 'n') + ext);
      const std::string first = ext == ".mkv" ? output : Frame(output, 0);
      ASSERT_EQ(fs::path(first).filename().string().size(), length);
      // A partial file as a render killed while writing the first file would have left it.
      std::string stale;
      {
        footage::PendingFile probe(first, false);
        const std::string file = fs::path(probe.temp_path()).filename().string();
        EXPECT_LE(file.size(), size_t{NAME_MAX}) << file;
        const std::string stem = file.substr(0, file.rfind('.', file.size() - suffix.size() - 1));
        const std::string tag = file.substr(stem.size() + 1, file.size() - stem.size() - 1 - suffix.size());
        const size_t owner = tag.find('-', tag.find('-', tag.find('-') + 1) + 1);  // HOST-BOOT-SPACE
        stale = dir / (stem + "." + tag.substr(0, owner) + "-" + dead + "-77-0" + suffix);
      }
      WriteText(stale, "x");
      const RunResult r = Zelvane({"render", dir / "in.mkv", output, "-q"});
      EXPECT_EQ(r.code, 0) << r.err;
      EXPECT_TRUE(fs::exists(first)) << first;
      EXPECT_FALSE(fs::exists(stale)) << stale;
    }
  }
  for (const std::string& file : dir.Files()) EXPECT_EQ(file.find("partial"), std::string::npos) << file;
}

// A file system that takes only part of a file (full; here a file size limit): the render fails
// and leaves nothing, for the formats whose libraries do not say so themselves too.
TEST(OutputSafety, AFileTheDiskTakesOnlyPartOfFailsTheRender) {
  TestDir dir;
  ASSERT_TRUE(
      Shell("ffmpeg -nostdin -v error -f lavfi -i testsrc2=s=320x240:r=24 -frames:v 3 -c:v ffv1 " + dir / "in.mkv"));
  const std::string program = fs::absolute(ZELVANE_TOOL_FILE).string();
  for (const std::string name : {"o.%04d.png", "o.%04d.tga", "o.%04d.bmp", "o.%04d.exr", "o.mov"}) {
    SCOPED_TRACE(name);
    std::string said;
    ASSERT_TRUE(Shell("bash -c \"trap '' XFSZ; ulimit -f 16; exec '" + program + "' render '" + dir / "in.mkv" + "' '" +
                          dir / name + "' -q --module '" + ModuleFile() + "'\" 2>&1 || echo exit $?",
                      &said));
    EXPECT_NE(said.find("exit 1"), std::string::npos) << said;
    EXPECT_NE(said.find("zelvane: cannot write " + dir / ""), std::string::npos) << said;
    EXPECT_EQ(dir.Files(), std::vector<std::string>{"in.mkv"});
  }
}

TEST(OutputSafety, MakesTheOutputsOwnFolderOnly) {
  TestDir dir;
  WriteSequence(dir / "in.%04d.png", SampleType::kU8, 3);
  for (int i = 0; i < 3; ++i)
    WriteImage(Frame(dir / "mixed.%04d.png", i), Picture(SampleType::kU8, i, i == 2 ? 16 : kWidth, kHeight));
  struct Case {
    std::string input, output, folder;
    int code;
    const char* message;
    bool folder_left;
  } cases[] = {
      {dir / "in.%04d.png", dir / "new/out.%04d.png", dir / "new", 0, "note: made the folder ", true},
      {dir / "in.%04d.png", dir / "movie/out.mkv", dir / "movie", 0, "note: made the folder ", true},
      {dir / "in.%04d.png", dir / "a/b/out.%04d.png", dir / "a", 1, "a/b: no such folder", false},
      {dir / "mixed.%04d.png", dir / "failed/out.%04d.png", dir / "failed", 1, "is 16x24", false},
  };
  for (const Case& c : cases) {
    const RunResult r = Zelvane({"render", c.input, c.output});
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(fs::exists(c.folder), c.folder_left) << c.output;
    if (c.code == 0) {
      EXPECT_NE(r.err.find(c.folder), std::string::npos) << r.err;
    }
  }
  EXPECT_TRUE(fs::exists(dir / "new/out.0002.png"));
  EXPECT_TRUE(fs::exists(dir / "movie/out.mkv"));
}

}  // namespace
}  // namespace tooltest
