#ifndef VELIMAGE_COMPANION_WORKSPACE_POOL_H
#define VELIMAGE_COMPANION_WORKSPACE_POOL_H

#include <algorithm>
#include <cstddef>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "companion/fork_guard.h"

namespace velimage {

// Working memory for the bodies of one parallel loop, all of it allocated by the constructor,
// on the calling thread, before the loop starts. A call that cannot have its memory therefore
// fails before it writes anything, and no body allocates. A loop never runs more bodies at
// once than its arena has threads or than it has tasks, so the pool holds the smaller of the
// two. With one workspace per thread of the arena, each thread always uses its own (which
// stays in its core's cache from one task to the next); otherwise each body borrows one and
// gives it back when it returns.
template <typename W>
class workspace_pool {
 public:
  template <typename Make>
  workspace_pool(std::size_t tasks, Make make)
      : slots_(static_cast<std::size_t>(loop_concurrency())) {
    const std::size_t count = std::min(slots_, tasks);
    all_.reserve(count);
    free_.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      all_.push_back(make());
      free_.push_back(all_.back().get());
    }
  }

  // One workspace for the time the lease lives.
  class lease {
   public:
    explicit lease(workspace_pool& pool) : pool_(pool), w_(pool.take()) {}
    ~lease() { pool_.give(w_); }
    lease(const lease&) = delete;
    lease& operator=(const lease&) = delete;
    W& operator*() const { return *w_; }
    W* operator->() const { return w_; }

   private:
    workspace_pool& pool_;
    W* w_;
  };

 private:
  W* take() {
    if (all_.size() == slots_) {
      const int slot = loop_thread_index();
      if (slot >= 0 && static_cast<std::size_t>(slot) < slots_) {
        return all_[static_cast<std::size_t>(slot)].get();
      }
      throw std::runtime_error("a task ran outside the arena's thread slots");
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // More bodies at once than the arena has threads: a broken promise of the runtime, reported
    // as its failure rather than met with an allocation after outputs have been written.
    if (free_.empty()) throw std::runtime_error("more concurrent tasks than threads");
    W* w = free_.back();
    free_.pop_back();
    return w;
  }
  void give(W* w) {
    if (all_.size() == slots_) return;
    std::lock_guard<std::mutex> lock(mutex_);
    free_.push_back(w);
  }

  std::size_t slots_;
  std::vector<std::unique_ptr<W>> all_;
  std::vector<W*> free_;
  std::mutex mutex_;
};

}  // namespace velimage

#endif
