// `zelvane demo [DIR]`: the built-in procedural clip through the effect with its defaults and with
// wider settings, every frame written, and a contact sheet that shows them side by side.
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "footage/procedural_layer.h"
#include "footage/writer.h"
#include "tools/zelvane/commands.h"
#include "tools/zelvane/contact_sheet.h"
#include "footage/usable_cpus.h"
#include "tools/zelvane/tool_error.h"

namespace zelvane_tool {

namespace {

using L = DemoLayout;

// One line of the sheet and one output folder. When `blended` is false the layer's own frames are
// written and `settings` is not read.
struct Row {
  const char* folder;
  const char* label;
  bool blended;
  EffectSettings settings;
};

const Row kRows[L::kRows] = {
    {"source", "SOURCE", false, {}},
    {"defaults", "DEFAULTS: BACKWARD 1, FORWARD 1", true, {1, 1, false, 180.0}},
    {"wide", "WIDE: BACKWARD 6, FORWARD 6", true, {6, 6, false, 180.0}},
    {"wide-motion-blur", "WIDE + NATIVE MOTION BLUR (SHUTTER 180)", true, {6, 6, true, 180.0}},
};

int ColumnFrame(int column) { return 2 + 4 * column; }
// The inverse of ColumnFrame: frame 10 gives column 2, while frame 11 is on no column and gives
// -1, which callers take as "file only".
int ColumnOf(int64_t frame) {
  for (int c = 0; c < L::kColumns; ++c) {
    if (ColumnFrame(c) == frame) return c;
  }
  return -1;
}

// Frames to their PNG files and, where a column shows them, onto the sheet.
class DemoSink final : public FrameSink {
 public:
  // Holds references only, so the writer, the sheet and the mutex must outlive the render that
  // uses this sink.
  DemoSink(footage::FrameWriter& writer, ContactSheet& sheet, std::mutex& sheet_mutex, int row)
      : writer_(writer), sheet_(sheet), sheet_mutex_(sheet_mutex), row_(row) {}
  // Each frame carries its number, which picks both its file and its column, so the order of
  // arrival does not matter.
  bool in_order() const override { return false; }
  void Take(int64_t number, const minihost::World& frame) override {
    writer_.Write(number, frame);
    const int column = ColumnOf(number);
    if (column >= 0) {
      // Render workers share the one sheet, so drawing is serialised. The file is written before
      // the lock is taken, which keeps workers from waiting on each other's output.
      std::lock_guard<std::mutex> lock(sheet_mutex_);
      sheet_.Place(row_, column, frame);
    }
  }

 private:
  footage::FrameWriter& writer_;
  ContactSheet& sheet_;
  std::mutex& sheet_mutex_;
  int row_;
};

}  // namespace

void RunDemo(const DemoOptions& o, Console& console) {
  namespace fs = std::filesystem;
  InterruptScope interrupts;
  auto module = LoadModule(o.module);
  std::error_code ec;
  fs::create_directories(o.dir, ec);
  // The error_code overload reports failure instead of throwing, so it is turned into a ToolError
  // here. An empty name also ends here, which is why back() on the next line has a character to
  // read.
  if (ec || !fs::is_directory(o.dir)) throw ToolError(o.dir + ": cannot make this folder (" + ec.message() + ")");
  const std::string dir = o.dir.back() == '/' ? o.dir : o.dir + "/";

  auto layer = std::make_shared<footage::ProceduralLayer>(L::kWidth, L::kHeight);
  ClipPlan plan;
  // Frame n lies at time 100 * n, so the last one, 23, is at 2300 of 2400 units. The source row
  // below computes its times from the same time base, which keeps its columns level with the
  // blended rows.
  plan.time_base.time_scale = 2400;  // 24 frames per second, 100 units a frame
  plan.time_base.time_step = 100;
  plan.time_base.local_time_step = 100;
  plan.time_base.total_time = 100 * L::kFrames;
  plan.depth = minihost::Depth::k8;
  plan.first_number = 0;
  plan.last_number = L::kFrames - 1;
  plan.threads = o.threads > 0 ? o.threads : footage::UsableCpus();
  plan.iterate_threads = plan.threads;
  plan.pool = std::make_shared<minihost::IteratePool>(plan.threads, 0);  // one pool for every row's render
  plan.fused = ChooseEngine(module, EngineRequest::kAuto).fused;  // the blend engine where it reproduces the module

  ContactSheet sheet(L::kColumns, L::kRows, L::kWidth, L::kHeight);
  std::mutex sheet_mutex;
  for (int c = 0; c < L::kColumns; ++c) sheet.ColumnLabel(c, "FRAME " + std::to_string(ColumnFrame(c)));

  // Every row's writer opens with these same options; only the pattern differs.
  footage::WriterOptions frames;
  frames.width = L::kWidth;
  frames.height = L::kHeight;
  frames.depth = plan.depth;
  frames.first_number = plan.first_number;
  frames.last_number = plan.last_number;
  frames.overwrite = true;  // the demo's own folder, rewritten each run

  std::vector<std::string> written;
  for (int r = 0; r < L::kRows; ++r) {
    const Row& row = kRows[r];
    sheet.RowLabel(r, row.label);
    fs::create_directories(dir + row.folder, ec);
    // With the default folder, the row "wide" gets "zelvane-demo/wide/wide.%04d.png".
    const std::string pattern = dir + row.folder + "/" + row.folder + ".%04d.png";
    auto writer = footage::OpenWriter(pattern, frames);
    if (!row.blended) {
      // The source row asks the layer for its frames directly, without the module or RenderClip.
      // It runs on this thread alone, so it draws on the sheet without taking the mutex.
      for (int k = 0; k < L::kFrames; ++k) {
        minihost::FrameRequest request;
        request.time = k * plan.time_base.time_step;
        request.time_scale = plan.time_base.time_scale;
        request.area = layer->Bounds();
        request.depth = plan.depth;
        auto frame = layer->Frame(request);
        writer->Write(k, *frame);
        if (ColumnOf(k) >= 0) sheet.Place(r, ColumnOf(k), *frame);
      }
    } else {
      // The plan is reused from row to row and only the shutter angle changes in it; the other
      // settings reach RenderClip through row.settings.
      plan.time_base.shutter_angle = ShutterAngleFixed(row.settings.shutter_angle);
      DemoSink sink(*writer, sheet, sheet_mutex, r);
      Progress progress(console.err, console.err_is_terminal, o.quiet, std::string("zelvane demo: ") + row.folder,
                        L::kFrames);
      RenderClip(module, layer, row.settings, plan, sink, progress);
    }
    // Reached only once all the row's frames are written. If a render throws or is interrupted,
    // this row is not committed and no contact sheet is made, but earlier rows already have been.
    writer->Commit();
    written.push_back(pattern);
  }

  footage::WriterOptions still;
  still.width = sheet.width();
  still.height = sheet.height();
  still.overwrite = true;
  const std::string sheet_path = dir + "contact-sheet.png";
  // The sheet goes out last, after every row has drawn its cells, as a single frame numbered 0
  // under a plain name without a number pattern.
  auto sheet_writer = footage::OpenWriter(sheet_path, still);
  sheet_writer->Write(0, *footage::ToWorld(sheet.image(), minihost::Depth::k8));
  sheet_writer->Commit();

  console.out << "zelvane demo: wrote " << sheet_path << " (" << sheet.width() << "x" << sheet.height()
              << "): source frames above the blended ones\n";
  for (int r = 0; r < L::kRows; ++r) {
    // `written` gained one pattern per row in the order of kRows, so the same index fits both.
    console.out << "  " << kRows[r].label << ": " << written[static_cast<size_t>(r)] << " (" << L::kFrames
                << " frames)\n";
  }
}

}  // namespace zelvane_tool
