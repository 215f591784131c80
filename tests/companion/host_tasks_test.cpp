// Calls made from the host's own TBB tasks, in a task group the host cancels before the call or
// while it runs. The call is the library's own business: it must either complete, returning
// VELIMAGE_OK with every output element right, or report VELIMAGE_ERROR_RUNTIME (the one
// status that allows a partly written output). Returning VELIMAGE_OK with tiles left unwritten
// would be wrong.
#include <gtest/gtest.h>
#include <tbb/task_group.h>

#include <atomic>
#include <thread>

#include "companion/filter_check.h"

namespace vbf_test {
namespace {

enum class Cancel { before_the_call, while_it_runs };

void call_in_cancelled_group(Cancel when, bool table) {
  StridedImage src(VELIMAGE_INT16, 900, 800, 4, Layout::fortran);
  fill_random(src, 9);
  const velimage_filter f = make_filter(5, 4, VELIMAGE_REFLECT, VELIMAGE_SAME, 0.05);
  StridedImage out(VELIMAGE_INT32, 900, 800, 4, Layout::fortran);
  const velimage_padding p{VELIMAGE_WRAP, 0.0, 2, 2, 2, 2};
  std::vector<double> tab(static_cast<std::size_t>(905 * 805 * 4), -7.0);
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
    status = table ? velimage().integral(&s, &p, tab.data(), tab.size(), nullptr)
                   : velimage().box_filter(&s, &f, &o, nullptr);
    while (!cancelled.load()) std::this_thread::yield();
  });
  group.wait();
  if (canceller.joinable()) canceller.join();
  ASSERT_TRUE(status == VELIMAGE_OK || status == VELIMAGE_ERROR_RUNTIME) << status;
  if (status != VELIMAGE_OK) return;
  if (table) {
    const std::vector<double> want = reference_table(src, p);
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < want.size(); ++i) wrong += tab[i] != want[i];
    EXPECT_EQ(wrong, 0u) << "VELIMAGE_OK, but table elements are wrong or unwritten";
  } else {
    EXPECT_EQ(expect_filtered(src, f, out), 0u) << "VELIMAGE_OK, but outputs are wrong or unwritten";
  }
}

TEST(HostTasks, FilterInAGroupCancelledBeforeTheCall) {
  call_in_cancelled_group(Cancel::before_the_call, false);
}
TEST(HostTasks, FilterInAGroupCancelledWhileItRuns) {
  call_in_cancelled_group(Cancel::while_it_runs, false);
}
TEST(HostTasks, TableInAGroupCancelledBeforeTheCall) {
  call_in_cancelled_group(Cancel::before_the_call, true);
}
TEST(HostTasks, TableInAGroupCancelledWhileItRuns) {
  call_in_cancelled_group(Cancel::while_it_runs, true);
}

}  // namespace
}  // namespace vbf_test
