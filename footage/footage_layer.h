// A layer over footage on disk: maps the layer's time to the source's frames, decodes each frame
// once into a cache with a memory budget, and answers the host runtime's requests with shared,
// immutable worlds (the cached world itself when the request covers the whole frame).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "footage/rational.h"
#include "footage/reader.h"
#include "minihost/layer_source.h"

namespace footage {

enum class Edges {
  kTransparent,  // before the first and after the last frame the layer is transparent, as in the host
  kHold,         // the first and last frames are repeated
};

constexpr size_t kDefaultCacheMegabytes = 2048;

struct FootageLayerOptions {
  Edges edges = Edges::kTransparent;
  size_t cache_bytes = kDefaultCacheMegabytes << 20;
  // The layer's frame rate; default the footage's own (sequences: 24).
  std::optional<Rational> rate;
  // Deliver linear light: colour converted from the footage's space to linear, in float.
  bool linear = false;
  // Told once, when frames have to be decoded again because the cache cannot hold the window.
  std::function<void(const std::string&)> warn;
};

class FootageLayer final : public minihost::LayerSource {
 public:
  FootageLayer(std::unique_ptr<FootageReader> reader, FootageLayerOptions options = {});
  ~FootageLayer() override;

  PF_LRect Bounds() const override;
  // Never throws: a frame that cannot be read is answered transparent and its error kept for
  // TakeError().
  std::shared_ptr<const minihost::World> Frame(const minihost::FrameRequest& request) override;

  const FootageInfo& info() const { return reader_->info(); }
  Rational rate() const { return rate_; }
  // The source frame shown at `time` (units of 1/time_scale s): floor(time * rate / time_scale), so
  // that a time just before 0 is frame -1. May lie outside 0 .. frame_count - 1. FootageError for a
  // time scale of 0.
  int64_t SourceFrameAt(A_long time, A_u_long time_scale) const;

  // The first error a Frame() met since the last call, if any.
  std::optional<std::string> TakeError();

  struct Stats {
    int64_t requests = 0;   // Frame() calls inside the footage
    int64_t hits = 0;       // answered from the cache
    int64_t decodes = 0;    // frames the reader decoded (those decoded on the way included)
    int64_t redecodes = 0;  // frames asked for again after the cache had let them go
    int64_t damaged = 0;    // frames that decoded with errors (the reader's damaged_frames())
    size_t bytes = 0;       // held by the cache now
    size_t peak_bytes = 0;
  };
  Stats stats() const;
  size_t cache_bytes() const;
  // A new budget (the frames a render needs, once it knows them), set before frames are asked for.
  void SetCacheBytes(size_t bytes);
  // Decodes source frame `index` (as Frame() would show it: edges held or transparent) into the
  // cache, to begin a render with the earliest frame its first outputs read: a movie's decoder then
  // goes forward from there, never back to the keyframe for a frame below one asked for first.
  // Never throws; an error is kept for TakeError().
  void Prefetch(int64_t index, minihost::Depth depth);
  // Bytes of one whole frame in a depth.
  size_t FrameBytes(minihost::Depth depth) const;

 private:
  using Key = std::pair<int64_t, minihost::Depth>;
  using WorldPtr = std::shared_ptr<const minihost::World>;
  struct Entry {
    std::shared_ptr<std::promise<WorldPtr>> promise;  // until ready
    std::shared_future<WorldPtr> future;
    bool ready = false;
    bool claimed = false;  // a decode under way will deliver it
    size_t bytes = 0;
    std::list<Key>::iterator lru;
  };

  WorldPtr Get(int64_t index, minihost::Depth depth);
  WorldPtr MakeWorld(Image&& image, minihost::Depth depth) const;
  // Under mutex_: makes the entry ready (creating it if need be) and lets the cache shrink.
  void Fulfil(const Key& key, const WorldPtr& world);
  void Evict();
  WorldPtr Transparent(const PF_LRect& area, minihost::Depth depth);
  void NoteError(const std::string& message);

  std::unique_ptr<FootageReader> reader_;
  FootageLayerOptions options_;
  Rational rate_;

  mutable std::mutex mutex_;  // the cache, the statistics, the errors
  std::map<Key, Entry> entries_;
  std::list<Key> lru_;                 // ready entries, most recently used first
  std::vector<uint8_t> decoded_once_;  // per frame, a bit per depth
  Stats stats_;
  bool warned_ = false;
  std::optional<std::string> error_;
  WorldPtr transparent_[3];
};

}  // namespace footage
