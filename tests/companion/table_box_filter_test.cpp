// velimage_table_box_filter against libvelboxfilter's entry points: the same bytes for random
// valid calls of every output type (each output between guards, so that a write outside it is
// seen), and its refusals, each of which leaves the output untouched.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "support/geometry.h"
#include "support/guarded_buffer.h"
#include "support/library.h"
#include "support/random_case.h"
#include "support/same_bits.h"
#include "support/velimage_library.h"

namespace vbf_test {
namespace {

// Both calls on one case; true when the outputs and their guards are the same bytes.
template <typename T>
::testing::AssertionResult same_as_entry_point(const RandomCase& rc, int out_type) {
  const Geometry& g = rc.geometry;
  const CallSizes sizes = CallSizes::from(g);
  GuardedBuffer<T> theirs(g.out_elements()), ours(g.out_elements());
  entry_point<T>()(rc.table.data(), sizes.integral_size, sizes.box_size, rc.scale,
                   sizes.start_index, theirs.data(), sizes.out_size, sizes.num_planes);
  velimage_error err{};
  const int status = velimage().table_box_filter(
      rc.table.data(), sizes.integral_size, sizes.box_size, rc.scale, sizes.start_index, out_type,
      ours.data(), sizes.out_size, sizes.num_planes, &err);
  if (status != VELIMAGE_OK) {
    return ::testing::AssertionFailure() << g << ": status " << status << ": " << err.message;
  }
  if (!ours.guards_intact()) return ::testing::AssertionFailure() << g << ": guards written";
  for (std::size_t i = 0; i < ours.size(); ++i) {
    const T a = ours[i], b = theirs[i];
    if (!same_bits(a, b)) {
      return ::testing::AssertionFailure()
             << g << " (" << rc.kind << ", scale " << rc.scale << "): element " << i << " is "
             << +a << ", the entry point's " << +b;
    }
  }
  return ::testing::AssertionSuccess();
}

template <typename T>
void compare_on_random_cases(int out_type, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  for (int n = 0; n < 200; ++n) {
    const RandomCase rc = random_case(rng);
    ASSERT_TRUE(same_as_entry_point<T>(rc, out_type)) << "type " << out_type << ", case " << n;
  }
  // A table plane too large for the caches (the kernels' streamed path) and several pieces of
  // the parallel loop: 800 x 700 doubles, its boxes reaching the last row and column.
  RandomCase large;
  large.geometry = Geometry{800, 700, 9, 7, 1, 2, 791, 692, 2};
  large.table.resize(large.geometry.table_elements());
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  for (double& v : large.table) v = std::floor(unit(rng) * 4000.0) * 0.5;
  large.scale = 1.0 / 63;
  large.kind = "large plane";
  ASSERT_TRUE(same_as_entry_point<T>(large, out_type)) << "type " << out_type;
}

TEST(TableBoxFilter, SameBytesAsTheEntryPointsForEveryOutputType) {
  compare_on_random_cases<std::uint8_t>(VELIMAGE_UINT8, 101);
  compare_on_random_cases<std::int8_t>(VELIMAGE_INT8, 102);
  compare_on_random_cases<std::uint16_t>(VELIMAGE_UINT16, 103);
  compare_on_random_cases<std::int16_t>(VELIMAGE_INT16, 104);
  compare_on_random_cases<std::uint32_t>(VELIMAGE_UINT32, 105);
  compare_on_random_cases<std::int32_t>(VELIMAGE_INT32, 106);
  compare_on_random_cases<float>(VELIMAGE_REAL32, 107);
  compare_on_random_cases<double>(VELIMAGE_REAL64, 108);
}

// The arguments of one call, valid as made: a 10 x 9 table of two planes, 3 x 2 boxes from
// table position (2, 3), 6 x 5 outputs, whose boxes reach the table's last row and column
// (rows 2 .. 2 + 6 + 3 - 1 = 10, columns 3 .. 3 + 5 + 2 - 1 = 9).
struct Call {
  std::vector<double> table = std::vector<double>(10 * 9 * 2);
  double table_size[2] = {10, 9};
  double box_size[2] = {3, 2};
  double start_index[2] = {2, 3};
  double out_size[2] = {6, 5};
  double num_planes = 2;
  int out_type = VELIMAGE_REAL64;
  const double* table_arg = nullptr;
  const double* table_size_arg = table_size;
  const double* box_size_arg = box_size;
  const double* start_index_arg = start_index;
  const double* out_size_arg = out_size;
  void* out = nullptr;

  Call() {
    for (std::size_t i = 0; i < table.size(); ++i) table[i] = static_cast<double>(i % 17);
    table_arg = table.data();
  }
  int run(velimage_error* err) const {
    return velimage().table_box_filter(table_arg, table_size_arg, box_size_arg, 0.5,
                                       start_index_arg, out_type, out, out_size_arg, num_planes,
                                       err);
  }
};

struct Refusal {
  const char* what;
  std::function<void(Call&)> change;
  int code;
  const char* named;  // in the message
};

TEST(TableBoxFilter, RefusalsWriteNothingAndSayWhy) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const double two_64 = 18446744073709551616.0;
  const std::vector<Refusal> refusals = {
      {"a 64-bit output type", [](Call& c) { c.out_type = VELIMAGE_INT64; }, VELIMAGE_ERROR_ARGUMENT,
       "out_type is 8"},
      {"a negative output type", [](Call& c) { c.out_type = -1; }, VELIMAGE_ERROR_ARGUMENT,
       "out_type is -1"},
      {"no table_size", [](Call& c) { c.table_size_arg = nullptr; }, VELIMAGE_ERROR_ARGUMENT,
       "table_size is a null pointer"},
      {"no box_size", [](Call& c) { c.box_size_arg = nullptr; }, VELIMAGE_ERROR_ARGUMENT,
       "box_size is a null pointer"},
      {"no start_index", [](Call& c) { c.start_index_arg = nullptr; }, VELIMAGE_ERROR_ARGUMENT,
       "start_index is a null pointer"},
      {"no out_size", [](Call& c) { c.out_size_arg = nullptr; }, VELIMAGE_ERROR_ARGUMENT,
       "out_size is a null pointer"},
      {"no table", [](Call& c) { c.table_arg = nullptr; }, VELIMAGE_ERROR_ARGUMENT,
       "table is a null pointer"},
      {"no output", [](Call& c) { c.out = nullptr; }, VELIMAGE_ERROR_ARGUMENT,
       "out is a null pointer"},
      // Sizes the entry points decode to 0 or truncate: refused, not taken as another call.
      {"a NaN box", [nan](Call& c) { c.box_size[0] = nan; }, VELIMAGE_ERROR_SIZE, "box_size[0]"},
      {"a negative box", [](Call& c) { c.box_size[1] = -1; }, VELIMAGE_ERROR_SIZE, "box_size[1]"},
      {"a fractional output size", [](Call& c) { c.out_size[0] = 4.5; }, VELIMAGE_ERROR_SIZE,
       "out_size[0]"},
      {"an infinite table", [inf](Call& c) { c.table_size[1] = inf; }, VELIMAGE_ERROR_SIZE,
       "table_size[1]"},
      {"2^64 as a start index", [two_64](Call& c) { c.start_index[0] = two_64; },
       VELIMAGE_ERROR_SIZE, "start_index[0]"},
      {"a fractional plane count", [](Call& c) { c.num_planes = 1.5; }, VELIMAGE_ERROR_SIZE,
       "num_planes"},
      {"-0.5 planes", [](Call& c) { c.num_planes = -0.5; }, VELIMAGE_ERROR_SIZE, "num_planes"},
      // Whole numbers whose boxes the table does not hold.
      {"start index 0", [](Call& c) { c.start_index[1] = 0; }, VELIMAGE_ERROR_SIZE,
       "positions start at 1"},
      {"one output row too many", [](Call& c) { c.out_size[0] = 7; }, VELIMAGE_ERROR_SIZE,
       "leave the 10 x 9 table"},
      {"a box one column too wide", [](Call& c) { c.box_size[1] = 3; }, VELIMAGE_ERROR_SIZE,
       "leave"},
      {"a start one row too far", [](Call& c) { c.start_index[0] = 3; }, VELIMAGE_ERROR_SIZE,
       "leave"},
      {"a table past 2^64 bytes",
       [](Call& c) {
         c.table_size[0] = 4294967296.0;
         c.table_size[1] = 4294967296.0;
       },
       VELIMAGE_ERROR_SIZE, "2^64 bytes"},
  };
  for (const Refusal& r : refusals) {
    Call call;
    GuardedBuffer<double> out(6 * 5 * 2);
    call.out = out.data();
    r.change(call);
    velimage_error err{};
    EXPECT_EQ(call.run(&err), r.code) << r.what;
    EXPECT_EQ(err.code, r.code) << r.what;
    EXPECT_NE(std::string(err.message).find(r.named), std::string::npos)
        << r.what << ": " << err.message;
    EXPECT_TRUE(out.all_untouched()) << r.what;
    EXPECT_EQ(call.run(nullptr), r.code) << r.what << ", without an error to fill";
  }
}

TEST(TableBoxFilter, AnOutputSharingTheTablesMemoryIsRefused) {
  // The table's 180 doubles, then room for the 60 outputs.
  for (const int offset : {0, 5, 179, 180}) {  // the first element, inside, the last, past it
    std::vector<double> memory(10 * 9 * 2 + 6 * 5 * 2, 1.0);
    Call call;
    std::copy(call.table.begin(), call.table.end(), memory.begin());
    call.table_arg = memory.data();
    call.out = memory.data() + offset;
    velimage_error err{};
    const int status = call.run(&err);
    if (offset < 180) {
      EXPECT_EQ(status, VELIMAGE_ERROR_OVERLAP) << offset;
      EXPECT_TRUE(std::equal(call.table.begin(), call.table.end(), memory.begin())) << offset;
    } else {
      EXPECT_EQ(status, VELIMAGE_OK) << err.message;
    }
  }
}

// An empty output reads and writes nothing and succeeds, whatever the table's size, as in the
// entry points; null arrays included.
TEST(TableBoxFilter, EmptyOutputsSucceedWithoutTouchingAnything) {
  const std::vector<std::function<void(Call&)>> empties = {
      [](Call& c) { c.num_planes = 0; },
      [](Call& c) { c.out_size[0] = 0; },
      [](Call& c) {
        c.out_size[1] = 0;
        c.start_index[0] = 0;       // not looked at
        c.table_size[0] = 1e15;     // nor this
        c.table_arg = nullptr;
        c.out = nullptr;
      },
  };
  for (std::size_t i = 0; i < empties.size(); ++i) {
    Call call;
    GuardedBuffer<double> out(6 * 5 * 2);
    call.out = out.data();
    empties[i](call);
    velimage_error err{};
    err.code = -7;
    EXPECT_EQ(call.run(&err), VELIMAGE_OK) << i << ": " << err.message;
    EXPECT_EQ(err.code, -7) << i << ": the error is untouched on success";
    EXPECT_TRUE(out.all_untouched()) << i;
  }
}

}  // namespace
}  // namespace vbf_test
