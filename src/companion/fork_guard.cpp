#include "companion/fork_guard.h"

#include <dirent.h>
#include <pthread.h>
#include <tbb/global_control.h>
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
  // The arena's concurrency does not follow a global_control: a default arena keeps all its
  // slots under a limit of 2, and then only two threads (the caller and one worker) run.
  const std::size_t limit =
      tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism);
  const int arena = std::max(1, tbb::this_task_arena::max_concurrency());
  return limit > 0 && limit < static_cast<std::size_t>(arena) ? static_cast<int>(limit) : arena;
}

int loop_lanes(std::int64_t tasks) {
  return static_cast<int>(std::clamp<std::int64_t>(tasks, 1, loop_concurrency()));
}

void wake_workers(std::uint64_t samples) noexcept {
  // Below 2^16 samples the cheapest filters take a few microseconds on one thread: less than
  // the CPU time that every worker spends awake, looking for work, once woken.
  constexpr std::uint64_t kWorthWaking = std::uint64_t{1} << 16;
  if (samples < kWorthWaking) return;
  try {
    if (loop_concurrency() < 2) return;
    tbb::this_task_arena::enqueue([] {});
  } catch (...) {
  }
}

std::uint64_t described_samples(int ndim, const std::int64_t* shape) noexcept {
  constexpr std::uint64_t kMost = std::uint64_t{1} << 62;
  if (shape == nullptr || ndim < 0 || ndim > 32) return 0;
  std::uint64_t n = 1;
  for (int k = 0; k < ndim; ++k) {
    if (shape[k] < 0) return 0;
    const std::uint64_t length = static_cast<std::uint64_t>(shape[k]);
    if (length != 0 && n > kMost / length) return kMost;
    n *= length;
  }
  return n;
}

namespace {

constexpr std::uint64_t pack(std::uint64_t first, std::uint64_t last) { return first << 32 | last; }
constexpr std::uint64_t first_of(std::uint64_t r) { return r >> 32; }
constexpr std::uint64_t last_of(std::uint64_t r) { return r & 0xffffffffu; }

}  // namespace

lane_ranges::lane_ranges(std::int64_t tasks, int lanes) : tasks_(tasks), lanes_(lanes) {
  constexpr std::int64_t kMostUnits = std::int64_t{1} << 31;
  unit_ = tasks <= kMostUnits ? 1 : (tasks + kMostUnits - 1) / kMostUnits;
  const std::int64_t units = (tasks + unit_ - 1) / unit_;
  if (lanes > kInline) heap_ = std::make_unique<share[]>(static_cast<std::size_t>(lanes));
  for (int i = 0; i < lanes; ++i) {
    const std::uint64_t first = static_cast<std::uint64_t>(units * i / lanes);
    const std::uint64_t last = static_cast<std::uint64_t>(units * (i + 1) / lanes);
    of(i).range.store(pack(first, last), std::memory_order_relaxed);
  }
}

bool lane_ranges::take(int lane, std::int64_t* begin, std::int64_t* end) {
  std::atomic<std::uint64_t>& own = of(lane).range;
  for (;;) {
    std::uint64_t r = own.load(std::memory_order_relaxed);
    while (first_of(r) < last_of(r)) {
      const std::uint64_t left = last_of(r) - first_of(r);
      const std::uint64_t n = std::max<std::uint64_t>(1, left / 8);
      if (own.compare_exchange_weak(r, pack(first_of(r) + n, last_of(r)),
                                    std::memory_order_relaxed)) {
        *begin = static_cast<std::int64_t>(first_of(r)) * unit_;
        *end = std::min(tasks_, static_cast<std::int64_t>(first_of(r) + n) * unit_);
        return true;
      }
    }
    if (!steal(lane)) return false;
  }
}

// Moves the back half of the largest share left into `lane`'s own (empty) share; false when
// every share is empty. Only its own thread fills an empty share, so `lane`'s stays as this
// leaves it until its owner takes from it.
bool lane_ranges::steal(int lane) {
  for (;;) {
    int victim = -1;
    std::uint64_t most = 0, seen = 0;
    for (int i = 0; i < lanes_; ++i) {
      const std::uint64_t r = of(i).range.load(std::memory_order_relaxed);
      const std::uint64_t left = first_of(r) < last_of(r) ? last_of(r) - first_of(r) : 0;
      if (left > most) {
        most = left;
        victim = i;
        seen = r;
      }
    }
    if (victim < 0) return false;
    const std::uint64_t half = (most + 1) / 2;
    const std::uint64_t split = last_of(seen) - half;
    if (of(victim).range.compare_exchange_strong(seen, pack(first_of(seen), split),
                                                 std::memory_order_relaxed)) {
      of(lane).range.store(pack(split, last_of(seen)), std::memory_order_relaxed);
      return true;
    }
  }
}

}  // namespace velimage
