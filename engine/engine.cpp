// The engine's driver: the samples checked, the module's total weight, the copy path, the work split
// into tasks of output rows (and, for groups, column strips that fit the cache), and the kernels of
// the chosen instruction set.
#include "engine/engine.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>

#if __has_include(<unistd.h>)
#include <unistd.h>
#endif

#include "engine/kernel.h"
#include "sampling/pre_render_data.h"
#include "sampling/sample_plan.h"

namespace engine {
namespace {

using zelvane::AddWrap;
using zelvane::SubWrap;
constexpr A_long kCurrentId = zelvane::CHECKOUT_CURRENT;
constexpr A_long kBackwardBase = zelvane::CHECKOUT_BACKWARD_BASE;
constexpr A_long kForwardBase = zelvane::CHECKOUT_FORWARD_BASE;

// ---- Instruction sets ---------------------------------------------------------------------------
bool OnEveryCpu() { return true; }
bool CpuHasAvx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}
bool CpuHasAvx512() {
  return CpuHasAvx2() && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
         __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq");
}

struct IsaEntry {
  Isa isa;
  const char* name;
  bool (*cpu_has)();
  detail::KernelSet (*kernels)();
};
// Narrowest first. SSE2 is the x86-64 baseline.
constexpr IsaEntry kIsas[] = {
    {Isa::kScalar, "scalar", OnEveryCpu, detail::ScalarKernels},
    {Isa::kSse2, "sse2", OnEveryCpu, detail::Sse2Kernels},
    {Isa::kAvx2, "avx2", CpuHasAvx2, detail::Avx2Kernels},
    {Isa::kAvx512, "avx512", CpuHasAvx512, detail::Avx512Kernels},
};
constexpr size_t kIsaCount = sizeof(kIsas) / sizeof(kIsas[0]);

const IsaEntry* EntryOf(Isa isa) {
  for (const IsaEntry& e : kIsas) {
    if (e.isa == isa) return &e;
  }
  return nullptr;
}

// Each set's table is made the first time an engine of that set blends: even the AVX2 file's table
// function is compiled with AVX2 (its stores are VEX-encoded), so it runs only on a CPU that has it.
const detail::KernelSet& Kernels(Isa isa) {
  static std::once_flag made[kIsaCount];
  static detail::KernelSet sets[kIsaCount];
  const size_t i = static_cast<size_t>(EntryOf(isa) - kIsas);
  std::call_once(made[i], [i] { sets[i] = kIsas[i].kernels(); });
  return sets[i];
}

detail::RowsFn RowsFor(const detail::KernelSet& k, minihost::Depth depth) {
  return depth == minihost::Depth::k8 ? k.rows8 : depth == minihost::Depth::k16 ? k.rows16 : k.rows_float;
}

// ---- Samples ------------------------------------------------------------------------------------
bool HasPixels(const minihost::World* w) {
  return w != nullptr && w->record()->data != nullptr && w->width() > 0 && w->height() > 0;
}

Status Check(const FrameSamples& s, const minihost::World& out) {
  if (s.backward < 0 || s.forward < 0) return Status::kBadSamples;
  if (static_cast<int64_t>(s.samples.size()) != 1 + int64_t{s.backward} + int64_t{s.forward}) {
    return Status::kBadSamples;
  }
  for (const Sample& sample : s.samples) {
    if (!std::isfinite(sample.weight) || std::fabs(sample.weight) > kMaxWeight) return Status::kBadSamples;
    if (HasPixels(sample.frame) && sample.frame->depth() != out.depth()) return Status::kDepthMismatch;
  }
  if (!HasPixels(&out)) return Status::kEmptyOutput;
  return Status::kOk;
}

// Counts (0, 0): the current frame copied onto the output as the host's copy does it (its extent
// moved by the offsets, clipped to both worlds); with no current frame every pixel cleared.
void CopyCurrent(const Sample& current, minihost::World& out) {
  const size_t px = minihost::PixelBytes(out.depth());
  const minihost::World* in = current.frame;
  if (in == nullptr || in->record()->data == nullptr) {
    for (A_long y = 0; y < out.height(); ++y) std::memset(out.RowBytes(y), 0, static_cast<size_t>(out.width()) * px);
    return;
  }
  const PF_LRect s = in->record()->extent_hint;
  const PF_LRect d = {AddWrap(s.left, current.offset_x), AddWrap(s.top, current.offset_y),
                      AddWrap(s.right, current.offset_x), AddWrap(s.bottom, current.offset_y)};
  const int64_t sw = int64_t{s.right} - s.left, sh = int64_t{s.bottom} - s.top;
  // Rectangles the wrap made of different sizes: the host refuses the copy and nothing is written.
  if (sw != int64_t{d.right} - d.left || sh != int64_t{d.bottom} - d.top || sw <= 0 || sh <= 0) return;
  const int64_t dx = int64_t{d.left} - s.left, dy = int64_t{d.top} - s.top;
  const int64_t left = std::max({int64_t{s.left}, int64_t{0}, -dx});
  const int64_t top = std::max({int64_t{s.top}, int64_t{0}, -dy});
  const int64_t right = std::min({int64_t{s.right}, int64_t{in->width()}, int64_t{out.width()} - dx});
  const int64_t bottom = std::min({int64_t{s.bottom}, int64_t{in->height()}, int64_t{out.height()} - dy});
  for (int64_t y = top; y < bottom; ++y) {
    std::memmove(out.RowBytes(static_cast<A_long>(y + dy)) + (left + dx) * static_cast<int64_t>(px),
                 in->RowBytes(static_cast<A_long>(y)) + left * static_cast<int64_t>(px),
                 static_cast<size_t>(right - left) * px);
  }
}

// How the 8-bit kernels may form wa = trunc(a x weight), checked against the module's own double
// product for all 256 alphas.
void PrepareAlpha8(detail::Plane& p) {
  const double w = p.weight;
  if (!(w >= 0.0 && w <= 1.0)) return;  // weighted alphas beyond 255 or below 0: double only
  int32_t wa[256];
  for (int a = 0; a < 256; ++a) wa[a] = static_cast<int32_t>(static_cast<int64_t>(static_cast<double>(a) * w));
  if (w == 1.0) {
    p.wa_mode = detail::kWaIdentity;
  } else {
    // The multiplier near 2^16 x weight that is never low and too high for the fewest alphas.
    const int64_t m0 = static_cast<int64_t>(std::ceil(w * 65536.0));
    int best_high = 257;
    for (int64_t m : {m0, m0 - 1, m0 + 1, m0 - 2, m0 + 2}) {
      if (m < 0 || m > 65535) continue;
      int high = 0;
      for (int a = 0; a < 256 && high < 257; ++a) {
        const int64_t d = ((a * m) >> 16) - wa[a];
        high += d == 1 ? 1 : d == 0 ? 0 : 257;
      }
      if (high >= best_high) continue;
      best_high = high;
      p.wa_mode = detail::kWaMultiply;
      p.wa_multiplier = static_cast<uint16_t>(m);
    }
    if (p.wa_mode == detail::kWaMultiply && best_high > 0) {
      p.has_alpha_down = true;
      for (int a = 0; a < 256; ++a) {
        if (((a * int64_t{p.wa_multiplier}) >> 16) != wa[a])
          p.alpha_down[a >> 3] |= static_cast<uint8_t>(1u << (a & 7));
      }
    }
    if (p.wa_mode == detail::kWaDouble) return;
  }
  for (uint16_t k = 0; k < 5; ++k) {
    if (std::find(wa, wa + 256, int32_t{detail::kRoundedDown8[k].wa}) != wa + 256) {
      p.rounded_down[p.rounded_down_count++] = k;
    }
  }
}

// The module's total weight (current frame only when it has pixels, every step always, 0 becomes
// 1) and the frames with pixels, in order.
detail::Job MakeJob(const FrameSamples& s, minihost::World& out, bool unfilled) {
  detail::Job job;
  job.out_unfilled = unfilled;
  job.out = out.RowBytes(0);
  job.out_rowbytes = out.rowbytes();
  job.width = out.width();
  job.height = out.height();
  double total = 0.0;
  for (size_t k = 0; k < s.samples.size(); ++k) {
    const Sample& sample = s.samples[k];
    const bool present = HasPixels(sample.frame);
    if (k == 0) {
      if (present) total = sample.weight;
    } else {
      total += sample.weight;
    }
    if (!present) continue;
    const minihost::World& w = *sample.frame;
    detail::Plane plane;
    plane.data = w.RowBytes(0);
    plane.rowbytes = w.rowbytes();
    plane.offset_x = sample.offset_x;
    plane.offset_y = sample.offset_y;
    plane.width = w.width();
    plane.height = w.height();
    plane.weight = sample.weight;
    if (w.depth() == minihost::Depth::k8) PrepareAlpha8(plane);
    job.planes.push_back(plane);
  }
  if (total == 0.0) total = 1.0;
  job.inv_total_weight = 1.0 / total;
  return job;
}

void RunTasks(int tasks, const std::function<void(int)>& body, const ParallelFor& parallel) {
  if (tasks <= 0) return;
  if (parallel && tasks > 1) {
    parallel(tasks, body);
  } else {
    for (int t = 0; t < tasks; ++t) body(t);
  }
}

// Rows per task for one frame: enough work per task, enough tasks for the threads.
constexpr int64_t kBandRows = 8;
// A group's tasks cover a strip of columns small enough that every sample's part of it stays in a
// core's L2 while each output of the group reads it: three quarters of the L2 the system reports, the
// rest left to the outputs and the kernels' own data. Wider strips mean fewer kernel calls, each of
// which sorts and clips every plane once for its columns. Where the L2 is not known, 192 KB.
int64_t StripBytes() {
  static const int64_t bytes = [] {
    int64_t l2 = 0;
#ifdef _SC_LEVEL2_CACHE_SIZE
    l2 = sysconf(_SC_LEVEL2_CACHE_SIZE);
#endif
    return l2 >= 256 * 1024 ? l2 / 4 * 3 : int64_t{192 * 1024};
  }();
  return bytes;
}

}  // namespace

const char* Name(Isa isa) {
  const IsaEntry* e = EntryOf(isa);
  return e != nullptr ? e->name : "?";
}

bool Supported(Isa isa) {
  const IsaEntry* e = EntryOf(isa);
  return e != nullptr && e->cpu_has();
}

Isa BestIsa() {
  for (size_t i = kIsaCount; i-- > 0;) {
    if (kIsas[i].cpu_has()) return kIsas[i].isa;
  }
  return Isa::kScalar;
}

Isa DefaultIsa() {
  if (const char* v = std::getenv("ZELVANE_ENGINE_ISA")) {
    for (const IsaEntry& e : kIsas) {
      if (std::strcmp(v, e.name) == 0 && e.cpu_has()) return e.isa;
    }
  }
  return BestIsa();
}

Engine::Engine() : isa_(DefaultIsa()) {}

Engine::Engine(Isa isa) : isa_(isa) {
  if (!Supported(isa)) throw std::invalid_argument(std::string("the CPU lacks the instruction set ") + Name(isa));
}

const char* Describe(Status status) {
  switch (status) {
    case Status::kOk:
      return "ok";
    case Status::kNoPreRenderData:
      return "the pre-render left no step counts";
    case Status::kBadPlan:
      return "the pre-render's checkouts are not the effect's plan";
    case Status::kBadSamples:
      return "samples do not match the counts, or a weight is out of range";
    case Status::kDepthMismatch:
      return "a frame is not in the output's depth";
    case Status::kEmptyOutput:
      return "the output has no pixels";
  }
  return "?";
}

double StepWeight(A_long i, A_long count) { return zelvane::StepWeight(i, count); }

FetchFrame FetchFromLayer(std::shared_ptr<minihost::LayerSource> layer, minihost::Depth depth) {
  return [layer = std::move(layer), depth](const minihost::LayerCheckoutRequest& r) -> LentFrame {
    if (layer == nullptr || r.empty) return {};
    const PF_LRect b = layer->Bounds();
    const PF_LRect area = {std::max(r.rect.left, b.left), std::max(r.rect.top, b.top), std::min(r.rect.right, b.right),
                           std::min(r.rect.bottom, b.bottom)};
    if (area.left >= area.right || area.top >= area.bottom) return {};
    minihost::FrameRequest request;
    request.time = r.time;
    request.time_step = r.time_step;
    request.time_scale = r.time_scale;
    request.area = area;
    request.depth = depth;
    return {layer->Frame(request), area.left, area.top};
  };
}

Status PlanFrame(const minihost::PreRenderResult& pre, const FetchFrame& fetch, PlannedFrame* planned) {
  *planned = PlannedFrame{};
  if (pre.err != PF_Err_NONE) return Status::kBadPlan;
  if (!pre.has_pre_render_data) return Status::kNoPreRenderData;
  // The ids in rising order: 0, then 1001 … 1000 + n, then 2001 … 2000 + m, nothing else.
  const std::vector<minihost::LayerCheckoutRequest>& c = pre.checkouts;
  if (c.empty() || c[0].id != kCurrentId) return Status::kBadPlan;
  A_long n = 0, m = 0;
  size_t k = 1;
  while (k < c.size() && c[k].id == kBackwardBase + n + 1) ++n, ++k;
  while (k < c.size() && c[k].id == kForwardBase + m + 1) ++m, ++k;
  const zelvane::StepCounts counts = zelvane::ReadStepCounts(pre.pre_render_data.data(), pre.pre_render_data.size());
  if (k != c.size() || n != counts.backward_count || m != counts.forward_count) return Status::kBadPlan;
  if (n > zelvane::MAX_STEPS_PER_SIDE || m > zelvane::MAX_STEPS_PER_SIDE) return Status::kBadPlan;

  planned->output_rect = pre.result_rect;
  planned->samples.backward = n;
  planned->samples.forward = m;
  planned->samples.samples.resize(c.size());
  planned->held.reserve(c.size());
  for (size_t i = 0; i < c.size(); ++i) {
    LentFrame lent = fetch(c[i]);
    Sample& s = planned->samples.samples[i];
    s.frame = lent.world.get();
    s.offset_x = SubWrap(lent.origin_x, pre.result_rect.left);
    s.offset_y = SubWrap(lent.origin_y, pre.result_rect.top);
    const A_long id = c[i].id;
    s.weight = id == kCurrentId    ? 1.0
               : id < kForwardBase ? StepWeight(id - kBackwardBase, n)
                                   : StepWeight(id - kForwardBase, m);
    if (lent.world != nullptr) planned->held.push_back(std::move(lent.world));
  }
  return Status::kOk;
}

Status Blend(const FrameSamples& samples, minihost::World& output, const ParallelFor& parallel) {
  return Engine().Blend(samples, output, parallel);
}

Status BlendGroup(const std::vector<BlendJob>& jobs, const ParallelFor& parallel) {
  return Engine().BlendGroup(jobs, parallel);
}

Status Engine::Blend(const FrameSamples& samples, minihost::World& output, const ParallelFor& parallel) const {
  return BlendGroup({BlendJob{&samples, &output}}, parallel);
}

Status Engine::BlendGroup(const std::vector<BlendJob>& jobs, const ParallelFor& parallel) const {
  for (const BlendJob& j : jobs) {
    if (const Status st = Check(*j.samples, *j.output); st != Status::kOk) return st;
  }
  std::vector<detail::Job> blends;
  blends.reserve(jobs.size());
  int64_t width = 0, height = 0;
  size_t planes = 0;
  minihost::Depth depth = minihost::Depth::k8;
  const detail::KernelSet& kernels = Kernels(isa_);
  std::vector<detail::RowsFn> rows;
  for (const BlendJob& j : jobs) {
    if (AddWrap(j.samples->backward, j.samples->forward) == 0) {
      if (j.unfilled) CopyCurrent(Sample{}, *j.output);  // what the copy leaves as it was: zero
      CopyCurrent(j.samples->samples[0], *j.output);
      continue;
    }
    blends.push_back(MakeJob(*j.samples, *j.output, j.unfilled));
    rows.push_back(RowsFor(kernels, j.output->depth()));
    width = std::max(width, blends.back().width);
    height = std::max(height, blends.back().height);
    planes = std::max(planes, blends.back().planes.size());
    depth = j.output->depth();
  }
  if (blends.empty()) return Status::kOk;

  // One job: bands of rows over the whole width. Several: one row at a time over strips of columns.
  const bool group = blends.size() > 1;
  const int64_t band = group ? 1 : kBandRows;
  int64_t strip = width;
  if (group && planes > 0) {
    const int64_t bytes_per_column = static_cast<int64_t>(planes * minihost::PixelBytes(depth));
    // At least 64 columns, a multiple of 64; never wider than the frame (which may be narrower).
    strip = std::min(width, std::max<int64_t>(StripBytes() / bytes_per_column / 64 * 64, 64));
  }
  const int64_t bands = (height + band - 1) / band;
  const int64_t strips = (width + strip - 1) / strip;
  RunTasks(
      static_cast<int>(bands * strips),
      [&](int task) {
        const int64_t y0 = (task / strips) * band;
        const int64_t x0 = (task % strips) * strip;
        for (size_t b = 0; b < blends.size(); ++b) {
          const detail::Job& job = blends[b];
          const int64_t y1 = std::min(y0 + band, job.height);
          const int64_t x1 = std::min(x0 + strip, job.width);
          if (y0 < y1 && x0 < x1) rows[b](job, y0, y1, x0, x1);
        }
      },
      parallel);
  return Status::kOk;
}

}  // namespace engine
