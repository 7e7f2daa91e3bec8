#include "tools/zelvane/clip_render.h"

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "tools/zelvane/tool_error.h"

namespace zelvane_tool {

using minihost::Depth;
using minihost::FrameResult;
using minihost::Host;
using minihost::World;

namespace {

using WorldPtr = std::shared_ptr<const World>;

// The output as a world of the layer's whole area (the host's output covers the result rectangle).
WorldPtr WholeFrame(const FrameResult& result, const PF_LRect& bounds, Depth depth) {
  const A_long width = bounds.right - bounds.left, height = bounds.bottom - bounds.top;
  const PF_LRect& r = result.pre_render.result_rect;
  if (result.output && result.output->width() == width && result.output->height() == height && r.left == bounds.left &&
      r.top == bounds.top) {
    return result.output;
  }
  auto whole = std::make_shared<World>(depth, width, height);
  if (!result.output) return whole;
  const size_t pixel = minihost::PixelBytes(depth);
  for (A_long y = 0; y < result.output->height(); ++y) {
    const A_long wy = r.top - bounds.top + y;
    if (wy < 0 || wy >= height) continue;
    for (A_long x = 0; x < result.output->width(); ++x) {
      const A_long wx = r.left - bounds.left + x;
      if (wx < 0 || wx >= width) continue;
      std::memcpy(whole->RowBytes(wy) + static_cast<size_t>(wx) * pixel,
                  result.output->RowBytes(y) + static_cast<size_t>(x) * pixel, pixel);
    }
  }
  return whole;
}

bool SameRect(const PF_LRect& a, const PF_LRect& b) {
  return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

// The engine stands in for the module on a frame when every sample is lent at the output's area
// (the layer's frames whole, the output the layer's bounds).
bool LentAtOutput(const minihost::PreRenderResult& pre, const PF_LRect& bounds) {
  if (!SameRect(pre.result_rect, bounds)) return false;
  for (const minihost::LayerCheckoutRequest& c : pre.checkouts) {
    if (c.empty || !SameRect(c.rect, bounds)) return false;
  }
  return true;
}

// The frames a group of outputs reads, each distinct request fetched once.
struct FetchedFrames {
  std::vector<minihost::LayerCheckoutRequest> requests;
  std::vector<engine::LentFrame> frames;  // frames[i] answers requests[i]

  // The index of the request equal to `r`, or requests.size().
  size_t IndexOf(const minihost::LayerCheckoutRequest& r) const {
    for (size_t i = 0; i < requests.size(); ++i) {
      const minihost::LayerCheckoutRequest& q = requests[i];
      if (q.time == r.time && q.time_step == r.time_step && q.time_scale == r.time_scale && SameRect(q.rect, r.rect) &&
          q.empty == r.empty) {
        return i;
      }
    }
    return requests.size();
  }
  // The fetched frame that answers `r`; null when it was not fetched.
  const engine::LentFrame* Find(const minihost::LayerCheckoutRequest& r) const {
    const size_t i = IndexOf(r);
    return i < frames.size() ? &frames[i] : nullptr;
  }
};

std::string EffectFailure(int64_t number, bool pre, PF_Err err) {
  return "the effect failed on frame " + std::to_string(number) + " (" + (pre ? "pre-render" : "render") + " error " +
         ErrorCodeText(err) + ")";
}

// One render: the host instance and the plan, the worker threads that claim groups of output frames
// and render them (through the engine or the module), and the calling thread, which hands in-order
// frames to the sink and watches for interrupts.
class ClipRenderer {
 public:
  ClipRenderer(std::shared_ptr<const minihost::Module> module, std::shared_ptr<minihost::LayerSource> layer,
               const EffectSettings& settings, const ClipPlan& plan, FrameSink& sink, Progress& progress)
      : plan_(plan),
        sink_(sink),
        progress_(progress),
        layer_(std::move(layer)),
        bounds_(layer_->Bounds()),
        pool_(plan.pool != nullptr ? plan.pool
                                   : std::make_shared<minihost::IteratePool>(PoolThreads(plan.iterate_threads), 0)),
        blocks_(plan.blocks != nullptr ? plan.blocks : std::make_shared<minihost::BlockPool>()),
        blocks_budget_(blocks_->budget()),
        host_(std::move(module), HostOptionsFor(), minihost::HostPools{pool_, blocks_}),
        fetch_(engine::FetchFromLayer(layer_, plan.depth)),
        total_(plan.last_number - plan.first_number + 1),
        group_(plan.fused ? std::max(1, plan.group) : 1),
        workers_(
            static_cast<int>(std::max<int64_t>(1, std::min<int64_t>(plan.threads, (total_ + group_ - 1) / group_)))),
        // Frames ahead of an in-order sink at most: those being rendered and one more group.
        window_(static_cast<int64_t>(workers_ + 1) * group_),
        next_claim_(plan.first_number),
        next_take_(plan.first_number) {
    SetUpEffect(host_, settings);
    host_.SetTimeBase(plan.time_base);
    host_.SetLayer(layer_);
    CheckTimes();
    options_.depth = plan.depth;
    if (plan.fused) {
      parallel_ = [pool = pool_](int n, const std::function<void(int)>& body) { pool->RunTasks(n, body); };
    }
    blocks_->SetBudget(plan.kept_bytes);  // last: the destructor puts it back
  }
  ~ClipRenderer() {
    if (!threads_.empty()) {  // a failure before Run joined them
      Fail(nullptr);
      for (std::thread& t : threads_) {
        if (t.joinable()) t.join();
      }
    }
    // A render's own pool keeps nothing once it is done; the program's keeps what it kept before.
    if (plan_.blocks == nullptr) {
      blocks_->Close();
    } else {
      blocks_->SetBudget(blocks_budget_);
    }
  }
  ClipRenderer(const ClipRenderer&) = delete;
  ClipRenderer& operator=(const ClipRenderer&) = delete;

  ClipStats Run() {
    StartWorkers();
    Deliver();
    for (std::thread& t : threads_) t.join();
    threads_.clear();
    if (failure_) std::rethrow_exception(failure_);
    progress_.Finish(done_);
    ClipStats stats;
    stats.frames = done_;
    stats.module_frames = module_frames_;
    stats.seconds = progress_.Seconds();
    return stats;
  }

 private:
  static int PoolThreads(int asked) {
    return asked > 0 ? asked : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  }
  static minihost::HostOptions HostOptionsFor() {
    minihost::HostOptions o;
    o.record_calls = false;
    return o;
  }

  // The plan's times fit the host's 32-bit time.
  void CheckTimes() const {
    const int64_t step = static_cast<int64_t>(plan_.time_base.time_step);
    const int64_t last_time = (plan_.last_number - plan_.zero_number) * step;
    const int64_t first_time = (plan_.first_number - plan_.zero_number) * step;
    if (last_time > INT_MAX || first_time < INT_MIN) {
      throw ToolError("frame " + std::to_string(plan_.last_number) + " lies beyond the host's 32-bit time");
    }
  }

  A_long TimeOf(int64_t number) const {
    return static_cast<A_long>((number - plan_.zero_number) * plan_.time_base.time_step);
  }

  // ---- Rendering a group of output frames (on a worker) -------------------------------------------
  // One frame through the module.
  WorldPtr ThroughModule(int64_t number) {
    FrameResult result = host_.RenderFrame(TimeOf(number), options_);
    if (plan_.after_frame) plan_.after_frame();
    if (result.pre_render_err != PF_Err_NONE || result.render_err != PF_Err_NONE) {
      const bool pre = result.pre_render_err != PF_Err_NONE;
      throw ToolError(EffectFailure(number, pre, pre ? result.pre_render_err : result.render_err));
    }
    return WholeFrame(result, bounds_, plan_.depth);
  }

  // Every frame the outputs marked in `lent` check out, each distinct request once, fetched as tasks
  // of the pool so that several decoders work at once. A fetch waits for nothing but a decode under
  // way on another thread, never for other tasks, so the pool cannot deadlock on it.
  FetchedFrames FetchAll(const std::vector<minihost::PreRenderResult>& pres, const std::vector<bool>& lent) const {
    FetchedFrames fetched;
    for (size_t i = 0; i < pres.size(); ++i) {
      if (!lent[i]) continue;
      for (const minihost::LayerCheckoutRequest& c : pres[i].checkouts) {
        if (fetched.IndexOf(c) == fetched.requests.size()) fetched.requests.push_back(c);
      }
    }
    fetched.frames.resize(fetched.requests.size());
    pool_->RunTasks(static_cast<int>(fetched.requests.size()), [&](int k) {
      fetched.frames[static_cast<size_t>(k)] = fetch_(fetched.requests[static_cast<size_t>(k)]);
    });
    return fetched;
  }

  // The output of a frame without steps, when its current frame is the whole output: that frame
  // itself, handed on (the blend would copy it into a fresh output whole); else null.
  static WorldPtr HandedOn(const engine::PlannedFrame& planned, Depth depth, A_long width, A_long height) {
    const engine::FrameSamples& s = planned.samples;
    if (s.backward != 0 || s.forward != 0 || s.samples.size() != 1) return nullptr;
    const engine::Sample& current = s.samples[0];
    if (current.frame == nullptr || current.offset_x != 0 || current.offset_y != 0 || current.frame->depth() != depth ||
        current.frame->width() != width || current.frame->height() != height) {
      return nullptr;
    }
    for (const WorldPtr& held : planned.held) {
      if (held.get() == current.frame) return held;
    }
    return nullptr;
  }

  // Frames first .. first + count - 1 through the engine, together; any the engine does not stand
  // in for through the module. The frames the group's outputs read are fetched first, then planned
  // in the outputs' order and blended.
  std::vector<WorldPtr> Fused(int64_t first, int64_t count) {
    const size_t n = static_cast<size_t>(count);
    std::vector<WorldPtr> out(n);
    std::vector<minihost::PreRenderResult> pres(n);
    std::vector<bool> lent(n);
    for (size_t i = 0; i < n; ++i) {
      pres[i] = host_.PreRender(TimeOf(first + static_cast<int64_t>(i)), options_, nullptr);
      if (pres[i].err != PF_Err_NONE) {
        throw ToolError(EffectFailure(first + static_cast<int64_t>(i), true, pres[i].err));
      }
      lent[i] = LentAtOutput(pres[i], bounds_);
    }
    // The outputs the engine blends into, made unfilled: the engine writes every pixel (a frame
    // without steps, one checkout, needs none).
    const A_long width = bounds_.right - bounds_.left, height = bounds_.bottom - bounds_.top;
    std::vector<std::shared_ptr<World>> fresh(n);
    for (size_t i = 0; i < n; ++i) {
      if (lent[i] && pres[i].checkouts.size() > 1) {
        fresh[i] = std::make_shared<World>(minihost::kUnfilled, plan_.depth, width, height, 0, blocks_);
      }
    }
    const FetchedFrames fetched = FetchAll(pres, lent);
    const engine::FetchFrame from_fetched = [&](const minihost::LayerCheckoutRequest& request) {
      const engine::LentFrame* frame = fetched.Find(request);
      return frame != nullptr ? *frame : fetch_(request);
    };
    std::vector<engine::PlannedFrame> planned(n);
    std::vector<engine::BlendJob> jobs;
    for (size_t i = 0; i < n; ++i) {
      engine::Status status = engine::Status::kBadPlan;
      if (lent[i]) status = engine::PlanFrame(pres[i], from_fetched, &planned[i]);
      if (status != engine::Status::kOk) {
        out[i] = ThroughModule(first + static_cast<int64_t>(i));
        std::lock_guard<std::mutex> lock(mutex_);
        ++module_frames_;
        continue;
      }
      const bool unfilled = fresh[i] != nullptr;
      if (fresh[i] == nullptr) {
        if (WorldPtr source = HandedOn(planned[i], plan_.depth, width, height)) {
          out[i] = std::move(source);
          continue;
        }
        fresh[i] = std::make_shared<World>(plan_.depth, width, height, 0, blocks_);  // zeroed
      }
      jobs.push_back(engine::BlendJob{&planned[i].samples, fresh[i].get(), unfilled});
      out[i] = fresh[i];
    }
    if (plan_.after_frame) plan_.after_frame();
    if (!jobs.empty()) {
      const engine::Status status = engine::BlendGroup(jobs, parallel_);
      if (status != engine::Status::kOk) {
        throw ToolError(std::string("the blend engine failed on frames from ") + std::to_string(first) + " (" +
                        engine::Describe(status) + ")");
      }
    }
    return out;
  }

  // ---- The workers ----------------------------------------------------------------------------------
  void StartWorkers() {
    threads_.reserve(static_cast<size_t>(workers_));
    try {
      for (int i = 0; i < workers_; ++i) threads_.emplace_back([this] { Work(); });
    } catch (...) {
      Fail(std::current_exception());
    }
  }

  // The next group of output frames to render, once an in-order sink is near enough; false when
  // there is none or the render stops.
  bool Claim(int64_t* first, int64_t* count) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] {
      return stop_ || next_claim_ > plan_.last_number || !sink_.in_order() ||
             next_claim_ < next_take_ + window_ - group_ + 1;
    });
    if (stop_ || next_claim_ > plan_.last_number) return false;
    *first = next_claim_;
    *count = std::min<int64_t>(group_, plan_.last_number - next_claim_ + 1);
    next_claim_ += *count;
    return true;
  }

  // Rendered frames to the sink: in-order sinks through the calling thread, others at once.
  void Hand(int64_t first, std::vector<WorldPtr>& frames) {
    for (size_t i = 0; i < frames.size(); ++i) {
      const int64_t number = first + static_cast<int64_t>(i);
      if (sink_.in_order()) {
        std::lock_guard<std::mutex> lock(mutex_);
        ready_[number] = std::move(frames[i]);
        changed_.notify_all();
      } else {
        sink_.Take(number, *frames[i]);
        frames[i].reset();
        std::lock_guard<std::mutex> lock(mutex_);
        ++done_;
        changed_.notify_all();
      }
    }
  }

  void Work() {
    for (int64_t first, count; Claim(&first, &count);) {
      try {
        std::vector<WorldPtr> frames;
        if (plan_.fused) {
          frames = Fused(first, count);
        } else {
          frames.push_back(ThroughModule(first));
        }
        Hand(first, frames);
      } catch (...) {
        Fail(std::current_exception());
        return;
      }
    }
  }

  void Fail(std::exception_ptr e) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!failure_) failure_ = e;
    stop_ = true;
    changed_.notify_all();
  }

  // ---- The calling thread ---------------------------------------------------------------------------
  // Hands in-order frames to the sink, one at a time, watches for interrupts between any two of them
  // and draws the progress as frames are written.
  void Deliver() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_ && done_ < total_) {
      if (Interrupted()) {
        stop_ = true;
        if (!failure_)
          failure_ = std::make_exception_ptr(ToolError("interrupted; nothing was written", kExitInterrupted));
        changed_.notify_all();
        break;
      }
      auto it = sink_.in_order() ? ready_.find(next_take_) : ready_.end();
      if (it == ready_.end()) {
        changed_.wait_for(lock, std::chrono::milliseconds(50));
      } else {
        WorldPtr frame = std::move(it->second);
        ready_.erase(it);
        lock.unlock();
        try {
          sink_.Take(next_take_, *frame);
        } catch (...) {
          lock.lock();
          stop_ = true;
          if (!failure_) failure_ = std::current_exception();
          changed_.notify_all();
          break;
        }
        frame.reset();
        lock.lock();
        ++next_take_;
        ++done_;
        changed_.notify_all();
      }
      const int64_t now_done = done_;
      lock.unlock();
      progress_.Update(now_done);
      lock.lock();
    }
  }

  const ClipPlan& plan_;
  FrameSink& sink_;
  Progress& progress_;
  const std::shared_ptr<minihost::LayerSource> layer_;
  const PF_LRect bounds_;
  const std::shared_ptr<minihost::IteratePool> pool_;
  const std::shared_ptr<minihost::BlockPool> blocks_;
  const size_t blocks_budget_;  // the program's pool's budget before the render
  Host host_;
  const engine::FetchFrame fetch_;
  engine::ParallelFor parallel_;  // fused: the engine's tasks on the pool
  minihost::FrameOptions options_;
  const int64_t total_;
  const int group_;
  const int workers_;
  const int64_t window_;

  std::mutex mutex_;  // everything below
  std::condition_variable changed_;
  std::map<int64_t, WorldPtr> ready_;  // in-order sinks: rendered, not yet taken
  int64_t next_claim_;
  int64_t next_take_;
  int64_t done_ = 0;
  int64_t module_frames_ = 0;
  bool stop_ = false;
  std::exception_ptr failure_;
  std::vector<std::thread> threads_;
};

}  // namespace

ClipStats RenderClip(std::shared_ptr<const minihost::Module> module, std::shared_ptr<minihost::LayerSource> layer,
                     const EffectSettings& settings, const ClipPlan& plan, FrameSink& sink, Progress& progress) {
  ClipRenderer renderer(std::move(module), std::move(layer), settings, plan, sink, progress);
  return renderer.Run();
}

}  // namespace zelvane_tool
