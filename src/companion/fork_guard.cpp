#include "companion/fork_guard.h"

#include <pthread.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <atomic>

#include "engine/kernel_level.h"

namespace velimage {
namespace {

std::atomic<bool> forked{false};

// Runs in the child, on its only thread, right after fork returns there.
void mark_forked_child() { forked.store(true, std::memory_order_relaxed); }

// Registered while the library is loaded, before any of its functions can be called; the
// mark is inherited by the child's own children.
const int registered = pthread_atfork(nullptr, nullptr, mark_forked_child);

// The CPU level is settled while the library is loaded, before any call. Settled by a first
// call instead, a fork from another thread in the middle of it would leave the child waiting
// forever for the one-time initialisation to finish.
const velboxfilter::kernel_level settled_level = velboxfilter::best_kernel_level();

}  // namespace

bool in_forked_child() noexcept {
  (void)registered;
  (void)settled_level;
  return forked.load(std::memory_order_relaxed);
}

int loop_concurrency() {
  if (in_forked_child()) return 1;
  return std::max(1, tbb::this_task_arena::max_concurrency());
}

int loop_thread_index() {
  if (in_forked_child()) return 0;
  return tbb::this_task_arena::current_thread_index();
}

}  // namespace velimage
