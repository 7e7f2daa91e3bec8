/*
 * Recycles large malloc blocks through a list ordered by age. Acquire takes the tightest fit out
 * of the list, so a block handed out is no longer counted as kept; Release appends at the back and
 * evicts from the front to stay within the byte and block limits. The list, its byte total, the
 * budget and the closed flag change together under one mutex. Kept blocks are poisoned under
 * AddressSanitizer, so both ways out of the list, reuse and Free, unpoison first.
 */
#include "minihost/block_pool.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

// Under AddressSanitizer a kept block is poisoned, so that a module writing through a handle it has
// disposed of is still caught while the block waits for its next user.
#if defined(__SANITIZE_ADDRESS__)
#define MINIHOST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MINIHOST_ASAN 1
#endif
#endif
#if defined(MINIHOST_ASAN)
#include <sanitizer/asan_interface.h>
#define MINIHOST_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define MINIHOST_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define MINIHOST_POISON(p, n) ((void)(p), (void)(n))
#define MINIHOST_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace minihost {

namespace {

BlockPool::Block Fresh(size_t bytes, bool zeroed) {
  // malloc(0) may return null, which a caller would take for out of memory, so an empty request
  // gets one byte.
  const size_t n = bytes == 0 ? 1 : bytes;
  void* data = zeroed ? std::calloc(n, 1) : std::malloc(n);  // calloc: fresh pages need no clearing
  return data == nullptr ? BlockPool::Block{} : BlockPool::Block{data, n};
}

}  // namespace

BlockPool::BlockPool(size_t budget_bytes, size_t max_blocks) : budget_(budget_bytes), max_blocks_(max_blocks) {
  kept_.reserve(max_blocks_);
}

BlockPool::~BlockPool() { Close(); }

BlockPool::Block BlockPool::Acquire(size_t bytes, bool zeroed) {
  if (bytes >= kMinBytes) {
    Block found;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto best = kept_.end();
      // For a request of 8 MiB, blocks of 8 to 10 MiB qualify and the smallest of them wins. A
      // larger one stays for a request nearer its size, and a fresh block is made instead.
      const size_t most = bytes + bytes / 4;
      for (auto it = kept_.begin(); it != kept_.end(); ++it) {
        if (it->capacity >= bytes && it->capacity <= most && (best == kept_.end() || it->capacity < best->capacity)) {
          best = it;
        }
      }
      if (best != kept_.end()) {
        found = *best;
        kept_bytes_ -= best->capacity;
        kept_.erase(best);
      }
    }
    if (found.data != nullptr) {
      MINIHOST_UNPOISON(found.data, bytes);  // the slack beyond `bytes` stays poisoned
      if (zeroed) std::memset(found.data, 0, bytes);
      return found;
    }
  }
  return Fresh(bytes, zeroed);
}

void BlockPool::Release(Block block) noexcept {
  if (block.data == nullptr) return;
  if (block.capacity >= kMinBytes && max_blocks_ > 0) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!closed_ && block.capacity <= budget_) {
      size_t evict = 0;  // the oldest ones, until the block fits
      size_t bytes = kept_bytes_;
      // With a budget of 100 MiB and 40, 30 and 20 kept, giving back 35 would make 125, so the 40
      // is freed and the total becomes 85. An empty list ends the loop, and the block then fits
      // because its capacity was checked against the budget above.
      while (evict < kept_.size() && (bytes + block.capacity > budget_ || kept_.size() - evict >= max_blocks_)) {
        bytes -= kept_[evict].capacity;
        Free(kept_[evict++]);
      }
      kept_.erase(kept_.begin(), kept_.begin() + static_cast<std::ptrdiff_t>(evict));
      MINIHOST_POISON(block.data, block.capacity);
      kept_.push_back(block);
      kept_bytes_ = bytes + block.capacity;
      return;
    }
  }
  // Reached by small blocks, by ones larger than the whole budget, and by anything given back
  // after Close.
  std::free(block.data);
}

void BlockPool::Close() noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  closed_ = true;
  for (const Block& b : kept_) Free(b);
  kept_.clear();
  kept_bytes_ = 0;
}

void BlockPool::Free(const Block& block) noexcept {
  MINIHOST_UNPOISON(block.data, block.capacity);
  std::free(block.data);
}

void BlockPool::SetBudget(size_t bytes) noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  budget_ = bytes;
  size_t evict = 0;
  while (evict < kept_.size() && kept_bytes_ > budget_) {
    kept_bytes_ -= kept_[evict].capacity;
    Free(kept_[evict++]);
  }
  kept_.erase(kept_.begin(), kept_.begin() + static_cast<std::ptrdiff_t>(evict));
}

size_t BlockPool::budget() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return budget_;
}

size_t BlockPool::kept_bytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return kept_bytes_;
}

size_t BlockPool::kept_blocks() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return kept_.size();
}

BlockPool::Block AcquireBlock(BlockPool* pool, size_t bytes, bool zeroed) {
  return pool != nullptr ? pool->Acquire(bytes, zeroed) : Fresh(bytes, zeroed);
}

void ReleaseBlock(BlockPool* pool, BlockPool::Block block) noexcept {
  if (pool != nullptr) {
    pool->Release(block);
  } else {
    std::free(block.data);
  }
}

}  // namespace minihost
