// Every compiled CPU level of the engine against the independent reference. These tests link
// the engine's objects directly (the shared object exports only its public symbols) and run each
// level the CPU supports; a level the CPU lacks is reported as skipped.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "engine/boxfilter_core.h"
#include "engine/kernel_level.h"
#include "support/fenced_array.h"
#include "support/geometry.h"
#include "support/guarded_buffer.h"
#include "support/engine_geometry.h"
#include "support/random_case.h"
#include "support/same_bits.h"
#include "support/reference.h"

namespace vbf_test {
namespace {

using velboxfilter::kernel_level;

template <typename T>
void run_at(kernel_level level, const double* table, const Geometry& g, double scale, T* out) {
  velboxfilter::boxfilter_core_at<T>(level, engine_geometry(g), table, scale, out);
}

// Each plane as one piece, straight to the level's piece kernel, as one thread would see it.
// The parallel loop cuts small planes into pieces of a few rows on a machine with many threads,
// and such pieces rarely reach the vector code; whole planes always do. `prefetch` turns on the
// kernels' requests for table columns ahead, which must not change any result.
template <typename T>
void run_whole_planes(kernel_level level, const double* table, const Geometry& g, double scale,
                      bool prefetch, T* out) {
  const velboxfilter::piece_kernel<T> kernel = velboxfilter::piece_kernel_for<T>(level);
  for (std::uint64_t k = 0; k < g.planes; ++k)
    kernel(plane_view_of<T>(g, k, table, scale, out, prefetch), 0, g.out_rows, 0, g.out_cols);
}

// The three ways into a level that the tests compare with the reference.
enum class Route { parallel_loop, whole_planes, whole_planes_prefetching };
const Route kRoutes[] = {Route::parallel_loop, Route::whole_planes,
                         Route::whole_planes_prefetching};
const char* route_name(Route r) {
  switch (r) {
    case Route::parallel_loop:
      return "parallel loop";
    case Route::whole_planes:
      return "whole planes";
    case Route::whole_planes_prefetching:
      return "whole planes, prefetching";
  }
  return "?";
}

template <typename T>
void run_route(Route route, kernel_level level, const double* table, const Geometry& g,
               double scale, T* out) {
  if (route == Route::parallel_loop) {
    run_at<T>(level, table, g, scale, out);
  } else {
    run_whole_planes<T>(level, table, g, scale, route == Route::whole_planes_prefetching, out);
  }
}

template <typename T>
std::size_t count_mismatches(const T* got, const std::vector<T>& want, const std::string& what) {
  std::size_t bad = 0;
  for (std::size_t i = 0; i < want.size(); ++i)
    if (!same_bits(got[i], want[i]) && ++bad <= 3)
      ADD_FAILURE() << what << ": element " << i << " is " << +got[i] << ", expected "
                    << +want[i];
  return bad;
}

template <typename T>
class KernelLevels : public ::testing::TestWithParam<kernel_level> {
 protected:
  void SetUp() override {
    if (!velboxfilter::kernel_level_supported(GetParam()))
      GTEST_SKIP() << "this CPU cannot run the " << velboxfilter::kernel_level_name(GetParam())
                   << " kernels";
  }
  const char* level_name() const { return velboxfilter::kernel_level_name(GetParam()); }

  // Random valid calls, including columns shorter than one vector and lengths that leave
  // every possible tail.
  void random_geometries() {
    std::mt19937_64 rng(0xC0FFEEu + sizeof(T) + 16 * static_cast<int>(GetParam()));
    for (int iteration = 0; iteration < 300; ++iteration) {
      const RandomCase rc = random_case(rng, iteration % 3 == 0 ? 12 : 80, 3);
      const std::vector<T> want = reference_filter<T>(rc.table, rc.geometry, rc.scale);
      for (Route route : kRoutes) {
        GuardedBuffer<T> out(rc.geometry.out_elements());
        run_route<T>(route, GetParam(), rc.table.data(), rc.geometry, rc.scale, out.data());
        ASSERT_TRUE(out.guards_intact()) << rc.geometry << ", " << route_name(route);
        ASSERT_EQ(count_mismatches(out.data(), want,
                                   std::string(level_name()) + " " + rc.kind + ", " +
                                       route_name(route)),
                  0u)
            << rc.geometry << " scale " << rc.scale;
      }
    }
  }

  // Box sums equal to chosen values: with n output rows and n-row boxes over a two-column
  // table whose only non-zero elements are rows n .. 2n-1 of column 1, the sum of output row r
  // is ((value_r + 0) - 0) - 0. Every column length from 1 up exercises each tail.
  void special_values(double scale) {
    const std::vector<double> values = special_value_list();
    for (std::uint64_t n = 1; n <= values.size(); ++n) {
      Geometry g{2 * n, 2, n, 1, 1, 1, n, 1, 1};
      std::vector<double> table(g.table_elements(), 0.0);
      for (std::uint64_t r = 0; r < n; ++r) table[2 * n + n + r] = values[r];
      const std::vector<T> want = reference_filter<T>(table, g, scale);
      for (Route route : kRoutes) {
        GuardedBuffer<T> out(n);
        run_route<T>(route, GetParam(), table.data(), g, scale, out.data());
        ASSERT_TRUE(out.guards_intact()) << "n " << n << ", " << route_name(route);
        ASSERT_EQ(count_mismatches(out.data(), want,
                                   std::string(level_name()) + " n " + std::to_string(n) + ", " +
                                       route_name(route)),
                  0u);
      }
    }
  }

  static std::vector<double> special_value_list() {
    const double inf = std::numeric_limits<double>::infinity();
    const double below_half = 0.5 - 0x1p-54;
    std::vector<double> v = {
        0.0, -0.0, 0.5, -0.5, below_half, -below_half, 1.5, -1.5, 2.5, -2.5, 0.49, -0.49,
        127.0, 127.4, 127.5, 127.6, 128.0, -127.6, -128.0, -128.4, -128.5, -129.0,
        254.5, 254.49, 255.0, 255.2, 255.5, 256.0, 300.0,
        32767.4, 32767.6, -32767.6, -32768.4, -32768.5, 65534.5, 65535.0, 65535.5, 65536.0,
        2147483646.5, 2147483647.0, 2147483647.4, 2147483647.5, -2147483647.6, -2147483648.0,
        -2147483648.4, -2147483648.5, 2147483648.0, 3e9 + 0.4, 4294967294.4, 4294967294.5,
        4294967295.0, 4294967295.4, 4294967295.5, 4294967296.0, 1e10, -1e10,
        inf, -inf, std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::quiet_NaN(),
        DBL_MAX, -DBL_MAX, DBL_TRUE_MIN, -DBL_TRUE_MIN, DBL_MIN,
        1e39, 0x1p128 - 0x1p103, std::nextafter(0x1p128 - 0x1p103, 0.0), 0x1p-149, 0x1p-150,
        1.0 + 0x1p-24, 1.0 + 3 * 0x1p-24, 1.0 / 3.0, -0.1};
    std::uint64_t nan_payload = 0x7ff8000000000abcull;
    double payload;
    std::memcpy(&payload, &nan_payload, sizeof payload);
    v.push_back(payload);
    return v;
  }

  // The kernel of one level, on one piece in the middle of a plane, writes exactly that piece;
  // table and output end flush against an inaccessible page, so any read or write past the
  // last row the piece needs faults.
  void piece_edges() {
    const kernel_level level = GetParam();
    const velboxfilter::piece_kernel<T> kernel = velboxfilter::piece_kernel_for<T>(level);
    std::mt19937_64 rng(99);
    std::uniform_real_distribution<double> unit(-300.0, 300.0);
    for (std::uint64_t out_rows : {1u, 3u, 4u, 7u, 16u, 17u, 31u, 33u, 50u}) {
      const std::uint64_t out_cols = 5, box_rows = 2, box_cols = 3;
      const std::uint64_t table_rows = out_rows + box_rows, table_cols = out_cols + box_cols;
      FencedArray<double> table(table_rows * table_cols, FencedArray<double>::Fence::after);
      for (std::size_t i = 0; i < table.size(); ++i) table[i] = std::floor(unit(rng));
      FencedArray<T> out(out_rows * out_cols, FencedArray<T>::Fence::after);
      std::memset(out.data(), 0xA5, out.size() * sizeof(T));
      const Geometry g{table_rows, table_cols, box_rows, box_cols, 1, 1, out_rows, out_cols, 1};
      const velboxfilter::plane_view<T> plane =
          plane_view_of<T>(g, 0, table.data(), 0.25, out.data(), true);
      for (std::uint64_t r0 = 0; r0 < out_rows; r0 += 1 + out_rows / 3) {
        const std::uint64_t r1 = out_rows;  // pieces that reach the last row
        std::memset(out.data(), 0xA5, out.size() * sizeof(T));
        kernel(plane, r0, r1, 1, out_cols);
        std::vector<double> copy(table.data(), table.data() + table.size());
        const std::vector<T> want = reference_filter<T>(copy, g, 0.25);
        for (std::uint64_t c = 0; c < out_cols; ++c)
          for (std::uint64_t r = 0; r < out_rows; ++r) {
            const std::size_t i = r + out_rows * c;
            const bool inside = c >= 1 && r >= r0;
            unsigned char pattern[sizeof(T)];
            std::memset(pattern, 0xA5, sizeof(T));
            if (inside) {
              ASSERT_TRUE(same_bits(out[i], want[i]))
                  << level_name() << " rows " << out_rows << " piece from " << r0 << " (" << r
                  << "," << c << ")";
            } else {
              ASSERT_EQ(std::memcmp(&out[i], pattern, sizeof(T)), 0)
                  << level_name() << " wrote outside its piece at (" << r << "," << c << ")";
            }
          }
      }
    }
  }
};

std::string level_test_name(const ::testing::TestParamInfo<kernel_level>& param_info) {
  return velboxfilter::kernel_level_name(param_info.param);
}

#define VELBOXFILTER_LEVEL_TESTS(Name, T)                                                     \
  using Name = KernelLevels<T>;                                                               \
  TEST_P(Name, MatchesTheReferenceOnRandomGeometries) { random_geometries(); }                \
  TEST_P(Name, MatchesTheReferenceOnSpecialValuesAtEveryColumnLength) {                       \
    special_values(1.0);                                                                      \
    special_values(-0.5);                                                                     \
  }                                                                                           \
  TEST_P(Name, PieceKernelTouchesOnlyItsPiece) { piece_edges(); }                             \
  INSTANTIATE_TEST_SUITE_P(Levels, Name,                                                      \
                           ::testing::ValuesIn(velboxfilter::kAllKernelLevels),               \
                           level_test_name);

VELBOXFILTER_LEVEL_TESTS(Uint8Levels, std::uint8_t)
VELBOXFILTER_LEVEL_TESTS(Int8Levels, std::int8_t)
VELBOXFILTER_LEVEL_TESTS(Uint16Levels, std::uint16_t)
VELBOXFILTER_LEVEL_TESTS(Int16Levels, std::int16_t)
VELBOXFILTER_LEVEL_TESTS(Uint32Levels, std::uint32_t)
VELBOXFILTER_LEVEL_TESTS(Int32Levels, std::int32_t)
VELBOXFILTER_LEVEL_TESTS(Real32Levels, float)
VELBOXFILTER_LEVEL_TESTS(Real64Levels, double)

// The level the entry points run (boxfilter_core dispatches to best_kernel_level()) is the
// highest one the CPU supports. Where the build runs the tests on an emulated CPU it also says
// which level that CPU must get (VELBOXFILTER_TEST_EXPECTED_LEVEL), so a detection that
// misreads the CPU fails here rather than only faulting, or silently running a slower level.
TEST(KernelDispatch, ChoosesTheHighestSupportedLevel) {
  const kernel_level best = velboxfilter::best_kernel_level();
  EXPECT_TRUE(velboxfilter::kernel_level_supported(best));
  for (kernel_level level : velboxfilter::kAllKernelLevels)
    if (velboxfilter::kernel_level_supported(level)) {
      EXPECT_GE(static_cast<int>(best), static_cast<int>(level))
          << velboxfilter::kernel_level_name(level) << " is supported but not chosen";
    }
  std::printf("kernel level chosen on this CPU: %s\n", velboxfilter::kernel_level_name(best));
  if (const char* expected = std::getenv("VELBOXFILTER_TEST_EXPECTED_LEVEL")) {
    EXPECT_STREQ(velboxfilter::kernel_level_name(best), expected);
  }
}

// The piece tests above rely on the fences: a fence that was not armed would let a stray read
// or write pass unseen. One element past the end (or before the start) must fault.
TEST(FencedArrayDeathTest, AnAccessJustOutsideTheArrayFaults) {
  FencedArray<double> after(5, FencedArray<double>::Fence::after);
  FencedArray<double> before(5, FencedArray<double>::Fence::before);
  after[4] = 1.0;
  before[0] = 1.0;
  volatile double* past_the_end = after.data() + 5;
  volatile double* before_the_start = before.data() - 1;
  EXPECT_DEATH(*past_the_end = 2.0, "");
  EXPECT_DEATH(static_cast<void>(*before_the_start), "");
}

}  // namespace
}  // namespace vbf_test
