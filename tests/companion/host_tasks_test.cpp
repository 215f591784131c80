// Calls made from the host's own TBB tasks, in a task group the host cancels before the call or
// while it runs. The call is the library's own business: it must either complete, returning
// VELIMAGE_OK with every output element right, or report VELIMAGE_ERROR_RUNTIME (the one
// status that allows a partly written output). Returning VELIMAGE_OK with tiles left unwritten
// would be wrong.
#include <gtest/gtest.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "companion/filter_check.h"
#include "support/library.h"

namespace vbf_test {
namespace {

enum class Cancel { before_the_call, while_it_runs };
enum class Work { filter, table, table_box_filter };

void call_in_cancelled_group(Cancel when, Work work) {
  StridedImage src(VELIMAGE_INT16, 900, 800, 4, Layout::fortran);
  fill_random(src, 9);
  const velimage_filter f = make_filter(5, 4, VELIMAGE_REFLECT, VELIMAGE_SAME, 0.05);
  StridedImage out(VELIMAGE_INT32, 900, 800, 4, Layout::fortran);
  const velimage_padding p{VELIMAGE_WRAP, 0.0, 2, 2, 2, 2};
  std::vector<double> tab(static_cast<std::size_t>(905 * 805 * 4), -7.0);
  // velimage_table_box_filter: 5 x 4 box sums times 0.05 of the padded table, every box inside
  // it, against libvelboxfilter's entry point called outside any group.
  const double table_dims[2] = {905, 805}, box[2] = {5, 4}, start[2] = {1, 1};
  const double sums_dims[2] = {900, 801};
  std::vector<std::int32_t> sums(900 * 801 * 4, -7), want_sums(sums.size(), -9);
  if (work == Work::table_box_filter) {
    const velimage_array s = src.view();
    ASSERT_EQ(velimage().integral(&s, &p, tab.data(), tab.size(), nullptr), VELIMAGE_OK);
    entry_point<std::int32_t>()(tab.data(), table_dims, box, 0.05, start, want_sums.data(),
                                sums_dims, 4.0);
  }
  std::atomic<bool> started{false}, cancelled{false};
  int status = -1;
  tbb::task_group group;
  std::thread canceller;
  if (when == Cancel::while_it_runs)
    canceller = std::thread([&] {
      while (!started.load()) std::this_thread::yield();
      group.cancel();
      cancelled = true;
    });
  group.run([&] {
    if (when == Cancel::before_the_call) {
      group.cancel();
      cancelled = true;
    }
    const velimage_array s = src.view(), o = out.view();
    started = true;
    switch (work) {
      case Work::filter: status = velimage().box_filter(&s, &f, &o, nullptr); break;
      case Work::table: status = velimage().integral(&s, &p, tab.data(), tab.size(), nullptr); break;
      case Work::table_box_filter:
        status = velimage().table_box_filter(tab.data(), table_dims, box, 0.05, start,
                                             VELIMAGE_INT32, sums.data(), sums_dims, 4.0, nullptr);
    }
    while (!cancelled.load()) std::this_thread::yield();
  });
  group.wait();
  if (canceller.joinable()) canceller.join();
  ASSERT_TRUE(status == VELIMAGE_OK || status == VELIMAGE_ERROR_RUNTIME) << status;
  if (status != VELIMAGE_OK) return;
  if (work == Work::table_box_filter) {
    EXPECT_TRUE(sums == want_sums) << "VELIMAGE_OK, but box sums differ or are unwritten";
  } else if (work == Work::table) {
    const std::vector<double> want = reference_table(src, p);
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < want.size(); ++i) wrong += tab[i] != want[i];
    EXPECT_EQ(wrong, 0u) << "VELIMAGE_OK, but table elements are wrong or unwritten";
  } else {
    EXPECT_EQ(expect_filtered(src, f, out), 0u) << "VELIMAGE_OK, but outputs are wrong or unwritten";
  }
}

// The thread limit is the process's: the TBB runtime the host shares with the library reports
// it, and 0 gives back the default.
TEST(HostTasks, ThreadLimitIsTheRuntimes) {
  using gc = tbb::global_control;
  const std::size_t before = gc::active_value(gc::max_allowed_parallelism);
  ASSERT_EQ(velimage().set_max_threads(2, nullptr), VELIMAGE_OK);
  EXPECT_EQ(gc::active_value(gc::max_allowed_parallelism), 2u);
  ASSERT_EQ(velimage().set_max_threads(1, nullptr), VELIMAGE_OK);
  EXPECT_EQ(gc::active_value(gc::max_allowed_parallelism), 1u);
  ASSERT_EQ(velimage().set_max_threads(0, nullptr), VELIMAGE_OK);
  EXPECT_EQ(gc::active_value(gc::max_allowed_parallelism), before);
}

// Calls from the bodies of the host's own parallel loop (inside an arena of three threads and in
// the default one) and from several plain threads at once, without a thread limit and under
// one of two threads: then the runtime's threads of one arena may run the lanes of several
// calls at once, and a call makes workspaces for two threads only, whatever the arena's size.
// Every result exact, and the same bytes as the call made alone on one thread. One case per
// route: the general engine (uint8 to uint16), the strip means (uint8) and the float tiles.
TEST(HostTasks, CallsFromHostLoopsAndThreadsAtOnce) {
  struct Route {
    const char* name;
    velimage_type in, out;
  };
  const Route routes[] = {{"engine", VELIMAGE_UINT8, VELIMAGE_UINT16},
                          {"strip means", VELIMAGE_UINT8, VELIMAGE_UINT8},
                          {"float tiles", VELIMAGE_REAL32, VELIMAGE_REAL32}};
  const velimage_filter f = make_filter(6, 5, VELIMAGE_MIRROR, VELIMAGE_SAME, 1.0 / 30);
  constexpr int kCalls = 12;
  for (const Route& route : routes) {
    SCOPED_TRACE(route.name);
    std::vector<StridedImage> sources, outputs, alone;
    for (int i = 0; i < kCalls; ++i) {
      sources.emplace_back(route.in, 300 + i, 200 + 3 * i, 2, Layout::c_order);
      fill_random(sources.back(), static_cast<std::uint64_t>(i));
      outputs.emplace_back(route.out, 300 + i, 200 + 3 * i, 2, Layout::c_order);
      alone.emplace_back(route.out, 300 + i, 200 + 3 * i, 2, Layout::c_order);
    }
    ASSERT_EQ(velimage().set_max_threads(1, nullptr), VELIMAGE_OK);
    for (int i = 0; i < kCalls; ++i) {
      const velimage_array s = sources[static_cast<std::size_t>(i)].view(),
                           o = alone[static_cast<std::size_t>(i)].view();
      ASSERT_EQ(velimage().box_filter(&s, &f, &o, nullptr), VELIMAGE_OK);
    }
    std::vector<int> status(kCalls, -1);
    auto call = [&](int i) {
      const velimage_array s = sources[static_cast<std::size_t>(i)].view(),
                           o = outputs[static_cast<std::size_t>(i)].view();
      status[static_cast<std::size_t>(i)] = velimage().box_filter(&s, &f, &o, nullptr);
    };
    auto host_loop = [&] { tbb::parallel_for(0, kCalls, call); };
    auto host_threads = [&] {
      std::vector<std::thread> threads;
      for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
          for (int i = t; i < kCalls; i += 4) call(i);
        });
      }
      for (auto& t : threads) t.join();
    };
    tbb::task_arena three(3);
    const std::function<void()> ways[] = {[&] { three.execute(host_loop); }, host_loop,
                                          host_threads};
    const char* way_names[] = {"a host loop in an arena of 3", "a host loop", "host threads"};
    for (int limit : {0, 2}) {
      ASSERT_EQ(velimage().set_max_threads(limit, nullptr), VELIMAGE_OK);
      for (int w = 0; w < 3; ++w) {
        SCOPED_TRACE(std::string(way_names[w]) + ", thread limit " + std::to_string(limit));
        for (auto& o : outputs) o.reset();
        std::fill(status.begin(), status.end(), -1);
        ways[w]();
        for (std::size_t i = 0; i < kCalls; ++i) {
          ASSERT_EQ(status[i], VELIMAGE_OK) << i;
          EXPECT_TRUE(outputs[i].bytes() == alone[i].bytes()) << "call " << i;
        }
      }
    }
    ASSERT_EQ(velimage().set_max_threads(0, nullptr), VELIMAGE_OK);
    for (std::size_t i = 0; i < kCalls; ++i) expect_filtered(sources[i], f, alone[i], 1e-6);
  }
}

TEST(HostTasks, FilterInAGroupCancelledBeforeTheCall) {
  call_in_cancelled_group(Cancel::before_the_call, Work::filter);
}
TEST(HostTasks, FilterInAGroupCancelledWhileItRuns) {
  call_in_cancelled_group(Cancel::while_it_runs, Work::filter);
}
TEST(HostTasks, TableInAGroupCancelledBeforeTheCall) {
  call_in_cancelled_group(Cancel::before_the_call, Work::table);
}
TEST(HostTasks, TableInAGroupCancelledWhileItRuns) {
  call_in_cancelled_group(Cancel::while_it_runs, Work::table);
}
TEST(HostTasks, TableBoxFilterInAGroupCancelledBeforeTheCall) {
  call_in_cancelled_group(Cancel::before_the_call, Work::table_box_filter);
}
TEST(HostTasks, TableBoxFilterInAGroupCancelledWhileItRuns) {
  call_in_cancelled_group(Cancel::while_it_runs, Work::table_box_filter);
}

}  // namespace
}  // namespace vbf_test
