#include "footage/footage_layer.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include "footage/colour.h"
#include "footage/error.h"
#include "footage/image_library.h"

namespace footage {

using minihost::Depth;
using minihost::FrameRequest;
using minihost::World;

namespace {

int DepthSlot(Depth d) { return d == Depth::k8 ? 0 : d == Depth::k16 ? 1 : 2; }

bool Covers(const PF_LRect& area, int width, int height) {
  return area.left == 0 && area.top == 0 && area.right == width && area.bottom == height;
}

std::shared_ptr<const World> CopyArea(const World& frame, const PF_LRect& area) {
  auto part = std::make_shared<World>(frame.depth(), area.right - area.left, area.bottom - area.top);
  const size_t row = static_cast<size_t>(part->width()) * minihost::PixelBytes(frame.depth());
  const size_t offset = static_cast<size_t>(area.left) * minihost::PixelBytes(frame.depth());
  for (A_long y = 0; y < part->height(); ++y) {
    std::memcpy(part->RowBytes(y), frame.RowBytes(area.top + y) + offset, row);
  }
  return part;
}

}  // namespace

FootageLayer::FootageLayer(std::unique_ptr<FootageReader> reader, FootageLayerOptions options)
    : reader_(std::move(reader)), options_(std::move(options)) {
  rate_ = options_.rate ? *options_.rate : reader_->info().rate;
  decoded_once_.assign(static_cast<size_t>(reader_->info().frame_count), 0);
}

FootageLayer::~FootageLayer() = default;

PF_LRect FootageLayer::Bounds() const { return PF_LRect{0, 0, info().width, info().height}; }

size_t FootageLayer::FrameBytes(Depth depth) const {
  return static_cast<size_t>(info().width) * static_cast<size_t>(info().height) * minihost::PixelBytes(depth);
}

int64_t FootageLayer::SourceFrameAt(A_long time, A_u_long time_scale) const {
  if (time_scale == 0) throw FootageError(info().path + ": a frame asked for with a time scale of 0");
  const Int128 num = static_cast<Int128>(time) * rate_.num;
  const Int128 den = static_cast<Int128>(time_scale) * rate_.den;
  Int128 q = num / den;
  if (num % den != 0 && num < 0) --q;
  return static_cast<int64_t>(q);
}

std::optional<std::string> FootageLayer::TakeError() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::optional<std::string> e = std::move(error_);
  error_.reset();
  return e;
}

FootageLayer::Stats FootageLayer::stats() const {
  std::lock_guard<std::mutex> lock(mutex_);
  Stats s = stats_;
  s.decodes = reader_->decoded_frames();
  s.damaged = reader_->damaged_frames();
  return s;
}

size_t FootageLayer::cache_bytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return options_.cache_bytes;
}

void FootageLayer::SetCacheBytes(size_t bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  options_.cache_bytes = bytes;
  Evict();
}

void FootageLayer::NoteError(const std::string& message) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!error_) error_ = message;
}

std::shared_ptr<const World> FootageLayer::Frame(const FrameRequest& request) {
  try {
    int64_t index = SourceFrameAt(request.time, request.time_scale);
    const int64_t count = info().frame_count;
    if (index < 0 || index >= count) {
      if (options_.edges == Edges::kTransparent || count == 0) return Transparent(request.area, request.depth);
      index = index < 0 ? 0 : count - 1;
    }
    WorldPtr frame = Get(index, request.depth);
    if (Covers(request.area, frame->width(), frame->height())) return frame;
    return CopyArea(*frame, request.area);
  } catch (const std::exception& e) {
    NoteError(e.what());
  } catch (...) {
    NoteError(info().path + ": reading a frame failed");
  }
  try {
    return std::make_shared<World>(request.depth, request.area.right - request.area.left,
                                   request.area.bottom - request.area.top);
  } catch (...) {
    return nullptr;
  }
}

void FootageLayer::Prefetch(int64_t index, Depth depth) {
  const int64_t count = info().frame_count;
  if (count == 0 || ((index < 0 || index >= count) && options_.edges == Edges::kTransparent)) return;
  try {
    Get(std::clamp<int64_t>(index, 0, count - 1), depth);
  } catch (const std::exception& e) {
    NoteError(e.what());
  } catch (...) {
    NoteError(info().path + ": reading a frame failed");
  }
}

FootageLayer::WorldPtr FootageLayer::Transparent(const PF_LRect& area, Depth depth) {
  const int width = info().width, height = info().height;
  if (!Covers(area, width, height)) {
    return std::make_shared<World>(depth, area.right - area.left, area.bottom - area.top);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  WorldPtr& slot = transparent_[DepthSlot(depth)];
  if (!slot) slot = std::make_shared<World>(depth, width, height);
  return slot;
}

FootageLayer::WorldPtr FootageLayer::MakeWorld(Image&& image, Depth depth) const {
  if (options_.linear) {
    image = Convert(image, SampleType::kFloat);
    Images().convert_colour_space(image, info().colour_space, kLinear);
  }
  return ToWorld(image, depth);
}

void FootageLayer::Fulfil(const Key& key, const WorldPtr& world) {
  Entry& entry = entries_[key];
  if (entry.ready) return;
  entry.ready = true;
  entry.bytes = static_cast<size_t>(world->rowbytes()) * static_cast<size_t>(world->height());
  if (entry.promise) {
    entry.promise->set_value(world);
    entry.promise.reset();
  } else {
    std::promise<WorldPtr> p;
    p.set_value(world);
    entry.future = p.get_future().share();
  }
  lru_.push_front(key);
  entry.lru = lru_.begin();
  decoded_once_[static_cast<size_t>(key.first)] |= static_cast<uint8_t>(1u << DepthSlot(key.second));
  stats_.bytes += entry.bytes;
  Evict();
  if (stats_.bytes > stats_.peak_bytes) stats_.peak_bytes = stats_.bytes;
}

void FootageLayer::Evict() {
  // A render moves forward through the footage: the frames behind those its outputs in flight read
  // (the lowest frame a caller holds or waits for) are done with, and the frames ahead of it within
  // the cache's reach (decoded on the way, or read next) are the ones those outputs read. So the
  // frames behind go first, lowest first, then those beyond the reach; never the newest entry (also
  // when it alone is over the budget), never one that a caller still holds (letting it go would free
  // nothing: it lives on in the caller's hands) and never one within the reach: either would only be
  // decoded again. Outputs in flight that hold more than the budget let the cache run over it by
  // those frames until they give them back.
  auto held = [](const Entry& e) { return !e.ready || e.future.get().use_count() > 1; };
  int64_t front = INT64_MAX;
  for (const auto& [key, entry] : entries_) {
    if (held(entry)) {
      front = key.first;
      break;
    }
  }
  const Key newest = lru_.empty() ? Key{} : lru_.front();
  for (auto it = entries_.begin(); stats_.bytes > options_.cache_bytes && it != entries_.end();) {
    const size_t reach = options_.cache_bytes / std::max<size_t>(1, it->second.bytes);
    const bool within = it->first.first >= front && static_cast<uint64_t>(it->first.first - front) < reach;
    if (within || it->first == newest || held(it->second)) {
      ++it;
      continue;
    }
    stats_.bytes -= it->second.bytes;
    lru_.erase(it->second.lru);
    it = entries_.erase(it);
  }
}

FootageLayer::WorldPtr FootageLayer::Get(int64_t index, Depth depth) {
  const Key key{index, depth};
  std::shared_future<WorldPtr> mine;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    ++stats_.requests;
    auto it = entries_.find(key);
    if (it != entries_.end()) {
      if (it->second.ready) {
        ++stats_.hits;
        lru_.splice(lru_.begin(), lru_, it->second.lru);
        return it->second.future.get();
      }
      std::shared_future<WorldPtr> pending = it->second.future;
      lock.unlock();
      return pending.get();  // being decoded by another thread
    }
    Entry& entry = entries_[key];
    entry.promise = std::make_shared<std::promise<WorldPtr>>();
    entry.future = entry.promise->get_future().share();
    mine = entry.future;
    if (decoded_once_[static_cast<size_t>(index)] & (1u << DepthSlot(depth))) {
      ++stats_.redecodes;
      if (!warned_ && options_.warn) {
        warned_ = true;
        const size_t frames = options_.cache_bytes / std::max<size_t>(1, FrameBytes(depth));
        options_.warn("frames are decoded more than once: the frame cache of " +
                      std::to_string(options_.cache_bytes >> 20) + " MB holds " + std::to_string(frames) +
                      (frames == 1 ? " frame" : " frames") + " of this footage, fewer than the blend window needs");
      }
    }
  }
  // Frames this call promised to deliver (the one asked for, and those a movie decodes on its way
  // that nobody holds yet): they are all made ready, or failed, before it returns.
  std::vector<Key> claimed;
  try {
    const size_t capacity = options_.cache_bytes / std::max<size_t>(1, FrameBytes(depth));
    std::function<bool(int64_t)> claim = [&](int64_t i) {
      if (i != index && static_cast<size_t>(i < index ? index - i : i - index) >= capacity) return false;
      const Key k{i, depth};
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = entries_.find(k);
      if (it == entries_.end()) {
        Entry& entry = entries_[k];
        entry.promise = std::make_shared<std::promise<WorldPtr>>();
        entry.future = entry.promise->get_future().share();
        it = entries_.find(k);
      } else if (it->second.ready || it->second.claimed) {
        return false;
      }
      it->second.claimed = true;
      claimed.push_back(k);
      return true;
    };
    auto deliver = [&](int64_t i, const WorldPtr& world) {
      std::lock_guard<std::mutex> lock(mutex_);
      Fulfil(Key{i, depth}, world);
    };
    WorldPtr world;
    if (options_.linear) {  // through an image, converted to linear light in float
      FootageReader::OnTheWay claims{
          claim, [&](int64_t i, Image&& passing) { deliver(i, MakeWorld(std::move(passing), depth)); }};
      std::optional<Image> image = reader_->Decode(index, &claims);
      if (image) world = MakeWorld(std::move(*image), depth);
    } else {  // straight from the decoder's frame where the reader can
      FootageReader::OnTheWayWorlds claims{claim, deliver};
      world = reader_->DecodeWorld(index, depth, &claims);
    }
    if (!world) return mine.get();  // another thread decoded it on its way to a later frame
    std::lock_guard<std::mutex> lock(mutex_);
    Fulfil(key, world);
    return world;
  } catch (...) {
    // Those waiting for a frame this call was to deliver learn of the failure too.
    std::lock_guard<std::mutex> lock(mutex_);
    claimed.push_back(key);
    for (const Key& k : claimed) {
      auto it = entries_.find(k);
      if (it != entries_.end() && !it->second.ready && it->second.promise) {
        it->second.promise->set_exception(std::current_exception());
        entries_.erase(it);
      }
    }
    throw;
  }
}

}  // namespace footage
