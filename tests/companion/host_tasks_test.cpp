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
#include <thread>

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

// Calls from the bodies of the host's own parallel loop, inside an arena of three threads and in
// the default one: every result exact.
TEST(HostTasks, CallsFromAHostParallelLoop) {
  std::vector<StridedImage> sources, outputs;
  for (int i = 0; i < 12; ++i) {
    sources.emplace_back(VELIMAGE_UINT8, 300 + i, 200 + 3 * i, 2, Layout::c_order);
    fill_random(sources.back(), static_cast<std::uint64_t>(i));
    outputs.emplace_back(VELIMAGE_UINT16, 300 + i, 200 + 3 * i, 2, Layout::fortran);
  }
  const velimage_filter f = make_filter(6, 5, VELIMAGE_MIRROR, VELIMAGE_SAME, 1.0);
  std::vector<int> status(12, -1);
  auto loop = [&] {
    tbb::parallel_for(0, 12, [&](int i) {
      const velimage_array s = sources[static_cast<std::size_t>(i)].view(),
                           o = outputs[static_cast<std::size_t>(i)].view();
      status[static_cast<std::size_t>(i)] = velimage().box_filter(&s, &f, &o, nullptr);
    });
  };
  tbb::task_arena three(3);
  three.execute(loop);
  for (std::size_t i = 0; i < 12; ++i) {
    ASSERT_EQ(status[i], VELIMAGE_OK) << i;
    expect_filtered(sources[i], f, outputs[i]);
  }
  for (auto& o : outputs) o.reset();
  loop();
  for (std::size_t i = 0; i < 12; ++i) {
    ASSERT_EQ(status[i], VELIMAGE_OK) << i;
    expect_filtered(sources[i], f, outputs[i]);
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
