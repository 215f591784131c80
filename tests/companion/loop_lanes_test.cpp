// The threads a call may use and the lanes of its loops (fork_guard.h, workspace_pool.h): the
// lane count follows the arena and the process's thread limit, a pool makes one workspace per
// lane, and however the runtime's threads come and go (late, nested in another loop's wait,
// several host threads in one arena at once) every task runs exactly once and no lane's
// workspace is ever used by two bodies at the same time.
#include <gtest/gtest.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "companion/fork_guard.h"
#include "companion/workspace_pool.h"

namespace {

using velimage::loop_concurrency;
using velimage::loop_context;
using velimage::loop_lanes;
using velimage::parallel_lanes;
using velimage::workspace_pool;

using limit = tbb::global_control;

// Lanes under a thread limit (0: none) inside an arena of `arena` threads (0: the default one).
int lanes_seen(std::size_t thread_limit, int arena, std::int64_t tasks) {
  std::unique_ptr<limit> l;
  if (thread_limit > 0) l = std::make_unique<limit>(limit::max_allowed_parallelism, thread_limit);
  if (arena == 0) return loop_lanes(tasks);
  tbb::task_arena a(arena);
  return a.execute([&] { return loop_lanes(tasks); });
}

TEST(LoopLanes, FollowTheArenaTheThreadLimitAndTheTasks) {
  const int all = tbb::this_task_arena::max_concurrency();
  // With no limit set, the runtime's own one: the machine's CPUs. An arena of more slots than
  // that still runs no more threads at once (the caller and the workers the limit allows).
  const int cpus = static_cast<int>(limit::active_value(limit::max_allowed_parallelism));
  struct Case {
    std::size_t thread_limit;
    int arena;
    std::int64_t tasks;
    int want;
  };
  const Case cases[] = {
      {0, 0, 1000, all},
      {2, 0, 1000, std::min(2, all)},  // the default arena keeps its slots under a limit
      {1, 0, 1000, 1},
      {0, 3, 1000, std::min(3, cpus)},
      {2, 3, 1000, 2},
      {5, 3, 1000, 3},
      {0, 0, 2, std::min(2, all)},     // no more lanes than tasks
      {0, 0, 0, 1},                    // and at least one
      {2, 4, 1, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lanes_seen(c.thread_limit, c.arena, c.tasks), c.want)
        << "limit " << c.thread_limit << ", arena " << c.arena << ", tasks " << c.tasks;
  }
  // The limit ends with its global_control.
  EXPECT_EQ(loop_concurrency(), all);
}

TEST(LoopLanes, APoolMakesOneWorkspacePerLane) {
  for (std::size_t thread_limit : {std::size_t{1}, std::size_t{2}, std::size_t{3}}) {
    limit l(limit::max_allowed_parallelism, thread_limit);
    int made = 0;
    workspace_pool<int> pool(loop_lanes(1000), [&] { return std::make_unique<int>(made++); });
    const int want = std::min<int>(static_cast<int>(thread_limit),
                                   tbb::this_task_arena::max_concurrency());
    EXPECT_EQ(made, want) << "limit " << thread_limit;
    EXPECT_EQ(pool.lanes(), want);
    for (int lane = 0; lane < pool.lanes(); ++lane) EXPECT_EQ(pool[lane], lane);
  }
}

// A loop of `tasks` tasks whose bodies mark each task they run and hold their lane's
// workspace (a busy flag) while they run, spinning a little so that bodies overlap. Returns
// the number of faults: tasks not run exactly once, lanes out of range, a lane's workspace
// taken while another body held it. `inner` runs inside every body (a nested loop).
template <typename Inner>
int faults_of_a_loop(std::int64_t tasks, int lanes, Inner inner) {
  std::vector<std::atomic<int>> runs(static_cast<std::size_t>(tasks));
  for (auto& r : runs) r = 0;
  std::vector<std::atomic<bool>> busy(static_cast<std::size_t>(lanes));
  for (auto& b : busy) b = false;
  std::atomic<int> faults{0};
  loop_context context;
  parallel_lanes(
      tasks, lanes,
      [&](int lane, const tbb::blocked_range<std::int64_t>& range) {
        if (lane < 0 || lane >= lanes) {
          ++faults;
          return;
        }
        if (busy[static_cast<std::size_t>(lane)].exchange(true)) ++faults;
        for (std::int64_t t = range.begin(); t != range.end(); ++t) {
          ++runs[static_cast<std::size_t>(t)];
          for (volatile int spin = 0; spin < 2000; spin = spin + 1) {
          }
          inner();
        }
        busy[static_cast<std::size_t>(lane)] = false;
      },
      context);
  for (auto& r : runs) faults += r != 1;
  return faults;
}

TEST(LoopLanes, EveryTaskOnceAndNoLaneTwiceAtOnce) {
  struct Case {
    std::int64_t tasks;
    int lanes;
  };
  // More tasks than lanes, fewer, one lane, more lanes than the arena has threads.
  const Case cases[] = {{1000, 4}, {3, 8}, {50, 1}, {200, 64}, {1, 15}};
  for (const Case& c : cases) {
    EXPECT_EQ(faults_of_a_loop(c.tasks, c.lanes, [] {}), 0)
        << c.tasks << " tasks, " << c.lanes << " lanes";
  }
}

// A thread that waits for an inner loop may run another lane of the outer one meanwhile: that
// lane has its own workspace.
TEST(LoopLanes, NestedLoopsKeepTheirLanesApart) {
  std::atomic<int> inner_faults{0};
  const int outer = faults_of_a_loop(64, 6, [&] {
    inner_faults += faults_of_a_loop(8, 3, [] {});
  });
  EXPECT_EQ(outer, 0);
  EXPECT_EQ(inner_faults.load(), 0);
}

// Several host threads' loops at once in one arena (the bodies of the host's own loop, each
// running a loop of its own, whose lanes the other host threads may pick up), under a limit of
// two threads and without one, and from plain threads each in its own arena.
TEST(LoopLanes, LoopsOfSeveralHostThreadsAtOnce) {
  for (std::size_t thread_limit : {std::size_t{0}, std::size_t{2}}) {
    std::unique_ptr<limit> l;
    if (thread_limit > 0)
      l = std::make_unique<limit>(limit::max_allowed_parallelism, thread_limit);
    std::atomic<int> faults{0};
    tbb::task_arena four(4);
    four.execute([&] {
      tbb::parallel_for(0, 16, [&](int) { faults += faults_of_a_loop(100, loop_lanes(100), [] {}); });
    });
    std::vector<std::thread> hosts;
    for (int i = 0; i < 4; ++i) {
      hosts.emplace_back([&] {
        for (int k = 0; k < 8; ++k) faults += faults_of_a_loop(100, loop_lanes(100), [] {});
      });
    }
    for (auto& h : hosts) h.join();
    EXPECT_EQ(faults.load(), 0) << "limit " << thread_limit;
  }
}

// The shares handed out by one thread draining every lane in turn (thieves included): pieces
// that tile 0 .. tasks exactly, with task counts past 2^32 (counted in units of several tasks)
// and fewer tasks than lanes.
TEST(LoopLanes, SharesTileTheTasksExactly) {
  struct Case {
    std::int64_t tasks;
    int lanes;
  };
  const Case cases[] = {{1000, 7}, {(std::int64_t{3} << 31) + 5, 3}, {5, 8}, {1, 1}};
  for (const Case& c : cases) {
    velimage::lane_ranges shares(c.tasks, c.lanes);
    std::vector<std::pair<std::int64_t, std::int64_t>> pieces;
    std::int64_t begin = 0, end = 0;
    // Lane 0 first takes a few of its own, then every lane in turn until all are done, so
    // that the later lanes find their shares partly stolen.
    for (int k = 0; k < 3 && shares.take(0, &begin, &end); ++k) pieces.emplace_back(begin, end);
    for (int lane = c.lanes - 1; lane >= 0; --lane) {
      while (shares.take(lane, &begin, &end)) pieces.emplace_back(begin, end);
    }
    std::sort(pieces.begin(), pieces.end());
    std::int64_t at = 0;
    bool tiled = true;
    for (const auto& p : pieces) {
      tiled = tiled && p.first == at && p.second > p.first;
      at = p.second;
    }
    EXPECT_TRUE(tiled && at == c.tasks) << c.tasks << " tasks over " << c.lanes << " lanes";
  }
}

TEST(LoopLanes, SamplesOfADescribedArray) {
  struct Case {
    int ndim;
    std::vector<std::int64_t> shape;
    std::uint64_t want;
  };
  const Case cases[] = {
      {2, {4096, 4096}, std::uint64_t{1} << 24},
      {0, {7}, 1},  // no axes: one sample
      {3, {10, 0, 10}, 0},
      {2, {-1, 5}, 0},  // not yet checked: a bad length wakes nobody
      {33, std::vector<std::int64_t>(33, 1), 0},
      {3, {std::int64_t{1} << 40, std::int64_t{1} << 40, 2}, std::uint64_t{1} << 62},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(velimage::described_samples(c.ndim, c.shape.data()), c.want) << c.ndim;
  }
  EXPECT_EQ(velimage::described_samples(2, nullptr), 0u);
}

}  // namespace
