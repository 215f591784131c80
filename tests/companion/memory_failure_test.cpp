// Working memory that cannot be allocated: a failing call returns VELIMAGE_ERROR_MEMORY and, like
// every failing call other than a failure of the parallel runtime, writes nothing at all.
//
// This executable replaces operator new and delete, single and array forms, for the whole
// process (it exports them, so the library's allocations bind to them). When armed, every
// allocation of at least kFailFrom bytes made on a thread other than the test's own fails; the
// calling thread's allocations still succeed, so a library that allocated on its worker threads
// would start writing before such an allocation failed. A call during which no worker thread
// allocated anything must instead be complete and correct.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <cstdlib>
#include <new>
#include <thread>
#include <vector>

#include "companion/filter_check.h"
#include "support/image_reference.h"

namespace {

std::atomic<bool> armed{false};
std::atomic<long> refused{0};
std::thread::id test_thread;
constexpr std::size_t kFailFrom = 4096;
// When at least 0: the calling thread's large allocations fail too, after this many succeeded.
std::atomic<long> own_allowed{-1};

void* allocate(std::size_t n) {
  if (armed.load() && n >= kFailFrom) {
    const bool own = std::this_thread::get_id() == test_thread;
    if (!own || (own_allowed.load() >= 0 && own_allowed.fetch_sub(1) <= 0)) {
      refused.fetch_add(1);
      throw std::bad_alloc();
    }
  }
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}

}  // namespace

#include "support/replaced_allocation.h"

namespace vbf_test {
namespace {

TEST(WorkingMemory, AFailedAllocationWritesNothing) {
  test_thread = std::this_thread::get_id();
  velimage().set_max_threads(0, nullptr);
  // Many tiles, so that worker threads take some while this thread writes others.
  StridedImage src(VELIMAGE_UINT8, 2000, 2000, 4, Layout::fortran);
  fill_random(src, 1);
  StridedImage out(VELIMAGE_UINT8, 2000, 2000, 4, Layout::fortran);
  const velimage_array s = src.view(), o = out.view();
  const velimage_filter f = make_filter(5, 5, VELIMAGE_REFLECT, VELIMAGE_SAME, 1.0 / 25.0);
  velimage_error err{};
  armed = true;
  const int status = velimage().box_filter(&s, &f, &o, &err);
  armed = false;
  if (refused.load() == 0) {
    // No worker thread allocated anything (the library allocates every workspace up front):
    // then the call must simply be complete and correct.
    ASSERT_EQ(status, VELIMAGE_OK) << err.message;
    expect_filtered(src, f, out);
    return;
  }
  EXPECT_EQ(status, VELIMAGE_ERROR_MEMORY) << err.message;
  EXPECT_TRUE(out.all_untouched()) << "the failing call wrote part of the output";
  // And the library still works afterwards.
  ASSERT_EQ(velimage().box_filter(&s, &f, &o, &err), VELIMAGE_OK) << err.message;
  expect_filtered(src, f, out);
}

TEST(WorkingMemory, AFailedAllocationWritesNoTable) {
  test_thread = std::this_thread::get_id();
  velimage().set_max_threads(0, nullptr);
  StridedImage src(VELIMAGE_REAL64, 1500, 1500, 4, Layout::c_order);
  fill_random(src, 2);
  const velimage_array s = src.view();
  const std::size_t n = 1501u * 1501u * 4u;
  std::vector<double> table(n, -7.0);
  velimage_error err{};
  refused = 0;
  armed = true;
  const int status = velimage().integral(&s, nullptr, table.data(), n, &err);
  armed = false;
  if (refused.load() == 0) {
    // No worker thread allocated anything: the table must then be complete and correct.
    ASSERT_EQ(status, VELIMAGE_OK) << err.message;
    const std::vector<double> want = reference_table(src, velimage_padding{});
    ASSERT_EQ(want.size(), table.size());
    EXPECT_EQ(std::memcmp(want.data(), table.data(), n * sizeof(double)), 0)
        << "the table differs from the reference";
    return;
  }
  EXPECT_EQ(status, VELIMAGE_ERROR_MEMORY) << err.message;
  std::size_t written = 0;
  for (double v : table) written += v != -7.0;
  EXPECT_EQ(written, 0u) << "the failing call wrote part of the table";
}

// The calling thread's own allocations fail, the first one or a later one: wherever the working
// memory runs out, the call reports it and has written nothing.
TEST(WorkingMemory, ACallersFailedAllocationWritesNothing) {
  test_thread = std::this_thread::get_id();
  velimage().set_max_threads(0, nullptr);
  StridedImage src(VELIMAGE_REAL32, 1200, 1100, 3, Layout::c_order);
  fill_random(src, 3);
  const velimage_array s = src.view();
  const velimage_filter f = make_filter(7, 4, VELIMAGE_MIRROR, VELIMAGE_SAME, 1.0 / 28.0);
  const std::size_t n = 1201u * 1101u * 3u;
  for (long allowed : {0L, 1L}) {
    SCOPED_TRACE(allowed);
    StridedImage out(VELIMAGE_REAL64, 1200, 1100, 3, Layout::fortran);
    const velimage_array o = out.view();
    std::vector<double> table(n, -7.0);
    velimage_error err{};
    refused = 0;
    own_allowed = allowed;
    armed = true;
    const int filtered = velimage().box_filter(&s, &f, &o, &err);
    own_allowed = allowed;
    const int tabled = velimage().integral(&s, nullptr, table.data(), n, &err);
    armed = false;
    own_allowed = -1;
    ASSERT_GT(refused.load(), 0);
    EXPECT_EQ(filtered, VELIMAGE_ERROR_MEMORY);
    EXPECT_EQ(tabled, VELIMAGE_ERROR_MEMORY);
    EXPECT_TRUE(out.all_untouched()) << "the failing call wrote part of the output";
    std::size_t written = 0;
    for (double v : table) written += v != -7.0;
    EXPECT_EQ(written, 0u) << "the failing call wrote part of the table";
  }
}

}  // namespace
}  // namespace vbf_test
