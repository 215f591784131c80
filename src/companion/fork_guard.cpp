#include "companion/fork_guard.h"

#include <dirent.h>
#include <pthread.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <atomic>

#include "engine/kernel_level.h"

namespace velimage {
namespace {

std::atomic<bool> forked{false};
// Set by the forking thread just before each fork; the child reads its copy.
bool other_threads_at_fork = true;

// Whether the process has threads besides the calling one: true when that cannot be told.
bool other_threads_exist() {
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return true;
  int count = 0;
  while (const dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(tasks);
  return count != 1;
}

// Runs in the parent, on the forking thread, just before the fork.
void count_threads() { other_threads_at_fork = other_threads_exist(); }

// Runs in the child, on its only thread, right after fork returns there. A mark the parent
// had is kept: its runtime was unusable already.
void mark_forked_child() {
  if (other_threads_at_fork) forked.store(true, std::memory_order_relaxed);
}

// Registered while the library is loaded, before any of its functions can be called; the
// mark is inherited by the child's own children. Handlers registered later by other libraries
// run their preparation before this one, so the threads are counted as late as possible.
const int registered = pthread_atfork(count_threads, nullptr, mark_forked_child);

// The CPU level is settled while the library is loaded, before any call. Settled by a first
// call instead, a fork from another thread in the middle of it would leave the child waiting
// forever for the one-time initialisation to finish.
const velboxfilter::kernel_level settled_level = velboxfilter::best_kernel_level();

}  // namespace

bool forked_amid_threads() noexcept {
  (void)registered;
  (void)settled_level;
  return forked.load(std::memory_order_relaxed);
}

int loop_concurrency() {
  if (forked_amid_threads()) return 1;
  return std::max(1, tbb::this_task_arena::max_concurrency());
}

int loop_thread_index() {
  if (forked_amid_threads()) return 0;
  return tbb::this_task_arena::current_thread_index();
}

}  // namespace velimage
