// The demo's layer: a few shapes that move and turn over a transparent ground, with soft edges and
// partial alpha, drawn from nothing but the time asked for (the same request always gives the same
// pixels). A request with a non-zero time step is integrated over its shutter span [time,
// time + time_step), so the layer shows its own motion blur when the effect asks for it. The last
// frames drawn are kept, since neighbouring output frames ask for the same times.
#pragma once

#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <tuple>

#include "minihost/layer_source.h"

namespace footage {

class ProceduralLayer final : public minihost::LayerSource {
 public:
  static constexpr int kShutterSamples = 16;  // instants averaged over a non-zero time step
  static constexpr size_t kKeep = 64;         // frames kept

  ProceduralLayer(int width, int height);

  PF_LRect Bounds() const override { return PF_LRect{0, 0, width_, height_}; }
  std::shared_ptr<const minihost::World> Frame(const minihost::FrameRequest& request) override;

 private:
  using Key = std::tuple<A_long, A_long, A_u_long, int, A_long, A_long, A_long, A_long>;
  std::shared_ptr<const minihost::World> Draw(const minihost::FrameRequest& request) const;

  int width_;
  int height_;
  std::mutex mutex_;
  std::map<Key, std::shared_future<std::shared_ptr<const minihost::World>>> kept_;  // drawn or being drawn
  std::deque<Key> order_;                                                           // oldest first
};

}  // namespace footage
