// One output frame through the OFX bundle in the project's own OFX host: the plug-in's blend by the
// engine's fused kernels beside its pixel-by-pixel blend (ZELVANE_OFX_ENGINE=0), 1920x1080, in the
// three depths, at a window of 5 and of 21 frames, on one thread (an OFX host threads by frames and
// slices). The source images are made before the timing.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"
#include "ofxhost/host.h"

namespace {

constexpr int kWidth = 1920, kHeight = 1080, kFrames = 32;

std::shared_ptr<ofxhost::Binary> Binary() {
  static const std::shared_ptr<ofxhost::Binary> binary = [] {
    std::string error;
    auto b = ofxhost::Binary::Load(ofxhost::BinaryInBundle(ZELVANE_OFX_BUNDLE), &error);
    if (b == nullptr) std::abort();
    return b;
  }();
  return binary;
}

// Partly transparent noise, a different frame at every whole time.
std::vector<std::shared_ptr<const ofxhost::Image>> MakeFrames(ofxhost::Depth depth) {
  std::vector<std::shared_ptr<const ofxhost::Image>> frames;
  uint32_t state = 12345;
  for (int f = 0; f < kFrames; ++f) {
    auto image = std::make_shared<ofxhost::Image>(depth, OfxRectI{0, 0, kWidth, kHeight});
    for (size_t i = 0; i < image->pixels.size(); ++i) {
      state = state * 1664525u + 1013904223u;
      image->pixels[i] = static_cast<uint8_t>(state >> 24);
    }
    if (depth == ofxhost::Depth::kFloat) {  // floats in 0..1
      float* p = reinterpret_cast<float*>(image->pixels.data());
      for (size_t i = 0; i < image->pixels.size() / 4; ++i) p[i] = static_cast<float>(i % 251) / 250.0f;
    }
    frames.push_back(std::move(image));
  }
  return frames;
}

void Frame(benchmark::State& state) {
  const auto depth = static_cast<ofxhost::Depth>(state.range(0));
  const int steps = static_cast<int>(state.range(1));
  const bool engine = state.range(2) != 0;
  setenv("ZELVANE_OFX_ENGINE", engine ? "1" : "0", 1);
  const auto frames = MakeFrames(depth);
  ofxhost::Host host(Binary());
  host.Load();
  host.Describe();
  host.DescribeInContext(kOfxImageEffectContextFilter);
  ofxhost::InstanceSetup setup;
  setup.source.depth = depth;
  setup.source.region_of_definition = {0, 0, kWidth, kHeight};
  setup.source.images = [&frames](double t, const OfxRectD&) {
    return frames[static_cast<size_t>(static_cast<int64_t>(t) % kFrames)];
  };
  OfxStatus st = kOfxStatFailed;
  auto instance = host.CreateInstance(kOfxImageEffectContextFilter, setup, &st);
  instance->SetParam("backwardSteps", steps);
  instance->SetParam("forwardSteps", steps);
  ofxhost::PropertySet prefs;
  instance->ClipPreferences(&prefs);
  ofxhost::Image out(depth, {0, 0, kWidth, kHeight});
  for (auto _ : state) {
    if (instance->Render(16, {0, 0, kWidth, kHeight}, {1, 1}, &out) != kOfxStatOK) state.SkipWithError("render failed");
  }
  state.SetLabel(std::string(ofxhost::DepthName(depth)) + (engine ? " engine" : " pixel by pixel"));
}

}  // namespace

BENCHMARK(Frame)->Apply([](benchmark::internal::Benchmark* b) {
  bench::Configure(b)->ArgsProduct({{static_cast<int>(ofxhost::Depth::k8), static_cast<int>(ofxhost::Depth::k16),
                                     static_cast<int>(ofxhost::Depth::kFloat)},
                                    {2, 10},
                                    {0, 1}});
});
BENCHMARK_MAIN();
