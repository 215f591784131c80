// Calls in a forked child. fork copies only the thread that calls it: the parallel runtime's
// worker threads do not exist in the child, and a lock that one of them (or another thread of
// the parent inside a call) held at that moment stays held for good. A child that enters the
// runtime can therefore wait forever or crash. This library marks every child forked, after it
// was loaded, by a process that had other threads at that moment (an at-fork handler counts
// them), and runs the marked child's calls on the calling thread alone, without entering the
// runtime at all. The results are the same bits: no loop's work or its order of additions
// depends on how it is split. A child forked by a process of one thread finds the runtime as
// that thread left it, consistent, and uses it as its parent would.
//
// Every parallel loop of the library goes through parallel_loop or parallel_lanes with a
// loop_context, and every question about threads (how many a call may use) through
// loop_concurrency and loop_lanes, never to the runtime directly.
#ifndef VELIMAGE_COMPANION_FORK_GUARD_H
#define VELIMAGE_COMPANION_FORK_GUARD_H

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <tbb/task_group.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

namespace velimage {

// True in a process forked while its parent had other threads, and in every process forked from
// such a one: calls there must not enter the runtime.
bool forked_amid_threads() noexcept;

// The threads a loop of the calling thread may use at once: 1 in a forked child, else the
// current arena's concurrency or the process's thread limit (velimage_set_max_threads, or any
// other global_control of the host), whichever is smaller.
int loop_concurrency();
// The lanes of a loop of `tasks` tasks (parallel_lanes): loop_concurrency(), no more than the
// tasks, at least 1. A call makes one workspace per lane.
int loop_lanes(std::int64_t tasks);

// Asks the runtime to wake its sleeping worker threads, without waiting for them, when a call
// of `samples` source samples is large enough to run in parallel: called first thing in a
// call, so that the workers' wake-up (a few hundred microseconds on some machines, where each
// woken worker wakes two more) overlaps the call's argument checks and planning rather than
// following them. The runtime runs the empty task it enqueues and lets the workers sleep again
// when no loop follows. Nothing is done for small calls (which a wake-up of every worker would
// cost more CPU time than they take), in a forked child, or where a loop would run on one
// thread; never throws (a wake-up that cannot be asked for is left out).
void wake_workers(std::uint64_t samples) noexcept;
// The samples of an array described by a caller, before it is checked: the product of its
// lengths (0 for a null pointer, a negative length or a dimension count out of range,
// saturated past 2^62).
std::uint64_t described_samples(int ndim, const std::int64_t* shape) noexcept;

// The task group context of the loops of one call: isolated, so that a host that calls from a
// task of a group it cancels does not cut the loops short (the call would otherwise return
// success with work left undone). None is made in a forked child, where loops are serial.
class loop_context {
 public:
  loop_context() {
    if (!forked_amid_threads()) context_.emplace(tbb::task_group_context::isolated);
  }
  loop_context(const loop_context&) = delete;
  loop_context& operator=(const loop_context&) = delete;

  bool serial() const { return !context_.has_value(); }
  tbb::task_group_context& tbb_context() { return *context_; }

 private:
  std::optional<tbb::task_group_context> context_;
};

// tbb::parallel_for over `range` in the context's task group; in a forked child, the body once
// over the whole range, on the calling thread.
template <typename Range, typename Body>
void parallel_loop(const Range& range, const Body& body, loop_context& context) {
  if (context.serial()) {
    body(range);
    return;
  }
  tbb::parallel_for(range, body, context.tbb_context());
}

// The tasks of a loop's lanes: at first an even share of consecutive tasks each, taken by the
// lane's thread from the front a piece at a time (an eighth of what the lane has left, at least
// one task); a lane whose share is done takes the back half of the largest share left, which
// becomes its own. So each thread works on neighbouring tasks (whose source rows overlap, and
// whose next task's rows the kernels fetch ahead), the thread that starts the loop starts at
// once, the shares of lanes whose threads arrive late are taken by those that came, and at
// the end no thread holds a long piece while the others wait.
class lane_ranges {
 public:
  lane_ranges(std::int64_t tasks, int lanes);
  lane_ranges(const lane_ranges&) = delete;
  lane_ranges& operator=(const lane_ranges&) = delete;
  // The next piece [*begin, *end) of `lane`, or false when every task has been taken.
  bool take(int lane, std::int64_t* begin, std::int64_t* end);

 private:
  // A share [first, last) in units of `unit_` tasks (so that both fit in 32 bits), one word
  // that the owner and the thieves change by compare-and-swap.
  struct alignas(64) share {
    std::atomic<std::uint64_t> range{0};
  };
  static constexpr int kInline = 64;
  bool steal(int lane);
  share& of(int lane) { return lanes_ <= kInline ? inline_[lane] : heap_[lane]; }

  std::int64_t tasks_, unit_;
  int lanes_;
  share inline_[kInline];
  std::unique_ptr<share[]> heap_;  // more lanes than kInline: made once per loop
};

// Tasks 0 .. tasks - 1 over `lanes` lanes (loop_lanes): body(lane, range) for pieces of
// consecutive tasks, each piece run once, the pieces of one lane one after the other, on one
// thread at a time, so that a lane's workspace is never used by two bodies at once, however
// many threads the arena has, whichever of them run the lanes and whatever other calls they
// make meanwhile. Which lane (and thread) runs a task depends on timing (lane_ranges): a
// task's result must not depend on it. In a forked child, or with one lane, the body once over
// all the tasks, on the calling thread, lane 0.
template <typename Body>
void parallel_lanes(std::int64_t tasks, int lanes, const Body& body, loop_context& context) {
  if (tasks <= 0) return;
  lanes = static_cast<int>(std::clamp<std::int64_t>(lanes, 1, tasks));
  if (context.serial() || lanes == 1) {
    body(0, tbb::blocked_range<std::int64_t>(0, tasks));
    return;
  }
  lane_ranges shares(tasks, lanes);
  tbb::parallel_for(
      tbb::blocked_range<int>(0, lanes, 1),
      [&](const tbb::blocked_range<int>& mine) {
        for (int lane = mine.begin(); lane != mine.end(); ++lane) {
          std::int64_t begin = 0, end = 0;
          while (shares.take(lane, &begin, &end)) {
            body(lane, tbb::blocked_range<std::int64_t>(begin, end));
          }
        }
      },
      tbb::simple_partitioner(), context.tbb_context());
}

}  // namespace velimage

#endif
