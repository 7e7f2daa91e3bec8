// Large blocks kept between frames. A frame's buffer handle and its output world are the same few
// sizes frame after frame; fresh blocks of that size come back from the system as new zero pages,
// faulted in on the render thread. The pool keeps blocks of at least kMinBytes that were given back
// and hands one out again to the next request it fits (no more than a quarter larger), within a
// budget of bytes and blocks; smaller requests go straight to malloc. Thread-safe.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace minihost {

class BlockPool {
 public:
  static constexpr size_t kMinBytes = size_t(1) << 20;
  static constexpr size_t kDefaultBudget = size_t(512) << 20;
  static constexpr size_t kDefaultMaxBlocks = 32;

  explicit BlockPool(size_t budget_bytes = kDefaultBudget, size_t max_blocks = kDefaultMaxBlocks);
  ~BlockPool();  // frees what it keeps
  BlockPool(const BlockPool&) = delete;
  BlockPool& operator=(const BlockPool&) = delete;

  struct Block {
    void* data = nullptr;
    size_t capacity = 0;  // what to give back with Release; at least the bytes asked for
  };
  // A block of at least `bytes` (malloc's alignment), null data when out of memory. Its contents are
  // unspecified unless `zeroed`.
  Block Acquire(size_t bytes, bool zeroed);
  // Gives a block from Acquire back (null data: nothing). Kept when it is large and fits the budget,
  // freed otherwise.
  void Release(Block block) noexcept;
  // Frees everything kept; blocks given back afterwards are freed at once.
  void Close() noexcept;
  // A new budget of bytes kept; the oldest blocks kept beyond it are freed now. A budget of 0 keeps
  // nothing (a program's pool between its renders).
  void SetBudget(size_t bytes) noexcept;

  size_t budget() const;
  size_t kept_bytes() const;
  size_t kept_blocks() const;

 private:
  static void Free(const Block& block) noexcept;

  size_t budget_;  // guarded by mutex_
  const size_t max_blocks_;
  mutable std::mutex mutex_;
  std::vector<Block> kept_;  // oldest first; room for max_blocks_ reserved, so that Release never allocates
  size_t kept_bytes_ = 0;
  bool closed_ = false;
};

// Acquire and Release through a pool when there is one, straight malloc/calloc/free when not.
BlockPool::Block AcquireBlock(BlockPool* pool, size_t bytes, bool zeroed);
void ReleaseBlock(BlockPool* pool, BlockPool::Block block) noexcept;

}  // namespace minihost
