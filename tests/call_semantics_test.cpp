// What one call computes and touches: the box geometry, plane addressing, size decoding, and the
// calls that must leave the output alone.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "support/geometry.h"
#include "support/guarded_buffer.h"
#include "support/library.h"
#include "support/reference.h"

namespace vbf_test {
namespace {

// The plain sum of a block of a column-major source, straight from the source elements.
double block_sum(const std::vector<double>& src, std::uint64_t rows, std::uint64_t cols,
                 std::uint64_t k, std::uint64_t r0, std::uint64_t c0, std::uint64_t h,
                 std::uint64_t w) {
  double s = 0;
  for (std::uint64_t c = c0; c < c0 + w; ++c)
    for (std::uint64_t r = r0; r < r0 + h; ++r) s += src[r + rows * c + k * rows * cols];
  return s;
}

template <typename T>
void call(const std::vector<double>& table, const CallSizes& s, double scale, T* out) {
  entry_point<T>()(table.data(), s.integral_size, s.box_size, scale, s.start_index, out,
                   s.out_size, s.num_planes);
}

TEST(CallSemantics, WorkedExampleOfOnesGivesBoxMeans) {
  // A 4x5 source of ones; its table is 5x6; 3x3 boxes at start (1, 1), 2x3 outputs of means.
  const std::vector<double> table = summed_area_table(std::vector<double>(20, 1.0), 4, 5, 1);
  ASSERT_EQ(table.size(), 30u);
  const double table_size[2] = {5, 6}, box[2] = {3, 3}, start[2] = {1, 1}, out_size[2] = {2, 3};
  GuardedBuffer<std::uint8_t> out(6);
  entry_point<std::uint8_t>()(table.data(), table_size, box, 1.0 / 9.0, start, out.data(),
                              out_size, 1);
  EXPECT_TRUE(out.guards_intact());
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(out[i], 1) << "element " << i;
}

TEST(CallSemantics, FractionalSizesAreTruncated) {
  const std::vector<double> source = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};  // 3x4
  const std::vector<double> table = summed_area_table(source, 3, 4, 1);       // 4x5
  // (4.9, 5.5) table, (2.7, 2.2) box, (1.99, 1.2) start, (2.7, 3.2) output, 1.9 planes mean
  // 4x5, 2x2, (1, 1), 2x3 and one plane.
  const double table_size[2] = {4.9, 5.5}, box[2] = {2.7, 2.2}, start[2] = {1.99, 1.2},
               out_size[2] = {2.7, 3.2};
  GuardedBuffer<double> out(6);
  entry_point<double>()(table.data(), table_size, box, 1.0, start, out.data(), out_size, 1.9);
  EXPECT_TRUE(out.guards_intact());
  for (std::uint64_t c = 0; c < 3; ++c)
    for (std::uint64_t r = 0; r < 2; ++r)
      EXPECT_EQ(out[r + 2 * c], block_sum(source, 3, 4, 0, r, c, 2, 2)) << r << "," << c;
}

TEST(CallSemantics, StartIndexShiftsTheBoxes) {
  // Start (2, 3) puts the top-left element of output (0, 0)'s box at source (1, 2).
  std::vector<double> source(6 * 7);
  for (std::size_t i = 0; i < source.size(); ++i) source[i] = static_cast<double>((i * 7) % 11);
  const std::vector<double> table = summed_area_table(source, 6, 7, 1);
  const double table_size[2] = {7, 8}, box[2] = {2, 3}, start[2] = {2, 3}, out_size[2] = {4, 3};
  GuardedBuffer<std::int32_t> out(12);
  entry_point<std::int32_t>()(table.data(), table_size, box, 1.0, start, out.data(), out_size, 1);
  EXPECT_TRUE(out.guards_intact());
  for (std::uint64_t c = 0; c < 3; ++c)
    for (std::uint64_t r = 0; r < 4; ++r)
      EXPECT_EQ(out[r + 4 * c], block_sum(source, 6, 7, 0, r + 1, c + 2, 2, 3)) << r << "," << c;
}

TEST(CallSemantics, PlanesUseTheirOwnTablePlaneAndStride) {
  // Three planes whose table planes (6x8) and output planes (3x4) differ in size; each source
  // plane holds different values, so a plane read from the wrong place shows.
  const std::uint64_t rows = 5, cols = 7, planes = 3;
  std::vector<double> source(rows * cols * planes);
  for (std::size_t i = 0; i < source.size(); ++i)
    source[i] = static_cast<double>((i * 13) % 17) + 100.0 * static_cast<double>(i / (rows * cols));
  const std::vector<double> table = summed_area_table(source, rows, cols, planes);
  const double table_size[2] = {6, 8}, box[2] = {2, 3}, start[2] = {2, 2}, out_size[2] = {3, 4};
  GuardedBuffer<double> out(3 * 4 * planes);
  entry_point<double>()(table.data(), table_size, box, 1.0, start, out.data(), out_size, 3);
  EXPECT_TRUE(out.guards_intact());
  for (std::uint64_t k = 0; k < planes; ++k)
    for (std::uint64_t c = 0; c < 4; ++c)
      for (std::uint64_t r = 0; r < 3; ++r)
        EXPECT_EQ(out[r + 3 * c + 12 * k], block_sum(source, rows, cols, k, r + 1, c + 1, 2, 3))
            << "plane " << k << " (" << r << "," << c << ")";
}

TEST(CallSemantics, ZeroHeightBoxesKeepTheRoundingOfTheFirstAddition) {
  // Table row 0: S(0, 0) = 1, S(0, 1) = 1e16. With box (0, 1) the sum is
  // ((1e16 + 1) - 1e16) - 1, and 1e16 + 1 rounds to 1e16, so the result is -1, not 0.
  const std::vector<double> table = {1.0, 1e16};
  const double table_size[2] = {1, 2}, box[2] = {0, 1}, start[2] = {1, 1}, out_size[2] = {1, 1};
  GuardedBuffer<double> out(1);
  entry_point<double>()(table.data(), table_size, box, 1.0, start, out.data(), out_size, 1);
  EXPECT_TRUE(out.guards_intact());
  EXPECT_EQ(out[0], -1.0);

  // With whole numbers of small magnitude every empty box gives exactly zero.
  const std::vector<double> small = {3, 5, 7, 11, 13, 17};  // 2x3
  const double small_size[2] = {2, 3}, empty_box[2] = {0, 2}, small_out[2] = {2, 1};
  GuardedBuffer<double> zeros(2);
  entry_point<double>()(small.data(), small_size, empty_box, 1.0, start, zeros.data(), small_out,
                        1);
  EXPECT_EQ(zeros[0], 0.0);
  EXPECT_EQ(zeros[1], 0.0);
}

TEST(CallSemantics, ScaleReachesTheKernelUnaltered) {
  // -0.0 and NaN as scale: an all-zero table gives 0 * -0.0 = -0.0, a sum of 1 gives NaN.
  const std::vector<double> table = {0, 0, 0, 1};
  const double table_size[2] = {2, 2}, box[2] = {1, 1}, start[2] = {1, 1}, out_size[2] = {1, 1};
  GuardedBuffer<double> out(1);
  const std::vector<double> zeros(4, 0.0);
  entry_point<double>()(zeros.data(), table_size, box, -0.0, start, out.data(), out_size, 1);
  EXPECT_TRUE(std::signbit(out[0]) && out[0] == 0.0);
  entry_point<double>()(table.data(), table_size, box, std::nan(""), start, out.data(), out_size,
                        1);
  EXPECT_TRUE(std::isnan(out[0]));
}

// Calls that must neither read the table nor write any output element.
struct NoWriteCase {
  const char* what;
  double table_size[2], box[2], start[2], out_size[2];
  double planes;
};

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

const NoWriteCase kNoWriteCases[] = {
    // Nothing to do.
    {"zero planes", {5, 6}, {3, 3}, {1, 1}, {2, 3}, 0},
    {"planes below one", {5, 6}, {3, 3}, {1, 1}, {2, 3}, 0.99},
    {"zero output rows", {5, 6}, {3, 3}, {1, 1}, {0, 3}, 2},
    {"zero output columns", {5, 6}, {3, 3}, {1, 1}, {2, 0}, 2},
    {"NaN planes", {5, 6}, {3, 3}, {1, 1}, {2, 3}, kNaN},
    {"negative planes", {5, 6}, {3, 3}, {1, 1}, {2, 3}, -1},
    {"-0.0 planes", {5, 6}, {3, 3}, {1, 1}, {2, 3}, -0.0},
    {"NaN output rows", {5, 6}, {3, 3}, {1, 1}, {kNaN, 3}, 1},
    {"negative output columns", {5, 6}, {3, 3}, {1, 1}, {2, -3}, 1},
    // Boxes that would leave the table plane.
    {"start row 0", {5, 6}, {3, 3}, {0, 1}, {2, 3}, 1},
    {"start column 0", {5, 6}, {3, 3}, {1, 0}, {2, 3}, 1},
    {"start row NaN", {5, 6}, {3, 3}, {kNaN, 1}, {2, 3}, 1},
    {"start column negative", {5, 6}, {3, 3}, {1, -2}, {2, 3}, 1},
    {"one row past the table", {5, 6}, {3, 3}, {2, 1}, {2, 3}, 1},
    {"one column past the table", {5, 6}, {3, 3}, {1, 2}, {2, 3}, 1},
    {"output rows past the table", {5, 6}, {3, 3}, {1, 1}, {3, 3}, 1},
    {"box columns past the table", {5, 6}, {3, 4}, {1, 1}, {2, 3}, 1},
    {"infinite box rows", {5, 6}, {kInf, 3}, {1, 1}, {2, 3}, 1},
    {"box rows of 2^64", {5, 6}, {18446744073709551616.0, 3}, {1, 1}, {2, 3}, 1},
    // 2^64 - 2048 is the largest double below 2^64; with 2050 output rows the row sum is
    // 2^64 + 2, which wraps to 2 in 64-bit arithmetic.
    {"box rows that wrap the row sum", {5, 6}, {18446744073709549568.0, 3}, {1, 1}, {2050, 3}, 1},
    {"start column that wraps the column sum", {5, 6}, {3, 3}, {1, 18446744073709549568.0},
     {2, 2049}, 1},
    {"start row of 2^63", {5, 6}, {3, 3}, {9223372036854775808.0, 1}, {2, 3}, 1},
    {"infinite output columns", {5, 6}, {3, 3}, {1, 1}, {2, kInf}, 1},
    {"infinite table with wrapping start", {kInf, kInf}, {3, 3}, {1, 18446744073709549568.0},
     {2, 3}, 1},
    // Sizes whose plane products do not fit in 64 bits.
    {"table plane of 2^80 elements", {1099511627776.0, 1099511627776.0}, {1, 1}, {1, 1}, {1, 1},
     1},
    {"2^62 table elements, 2^65 bytes", {2147483648.0, 2147483648.0}, {1, 1}, {1, 1}, {1, 1}, 1},
    {"2^70 table elements over the planes", {1048576, 1048576}, {1, 1}, {1, 1}, {1, 1},
     1073741824.0},
    {"infinite planes", {5, 6}, {3, 3}, {1, 1}, {2, 3}, kInf},
};

TEST(CallSemantics, CallsThatMustWriteNothing) {
  // A valid 5x6 table; a call that read past it would show as a crash under test, and one that
  // wrote anything shows in the untouched buffer around and inside the output.
  const std::vector<double> table = summed_area_table(std::vector<double>(20, 1.0), 4, 5, 1);
  for (const auto& c : kNoWriteCases) {
    GuardedBuffer<std::uint8_t> out8(12);
    entry_point<std::uint8_t>()(table.data(), c.table_size, c.box, 1.0, c.start, out8.data(),
                                c.out_size, c.planes);
    EXPECT_TRUE(out8.all_untouched()) << c.what << " (uint8)";
    GuardedBuffer<double> out64(12);
    entry_point<double>()(table.data(), c.table_size, c.box, 1.0, c.start, out64.data(),
                          c.out_size, c.planes);
    EXPECT_TRUE(out64.all_untouched()) << c.what << " (real64)";
  }
}

TEST(CallSemantics, NothingIsReadWhenThereIsNothingToWrite) {
  // With no planes or an empty output, not even the table pointer is used.
  const double table_size[2] = {5, 6}, box[2] = {3, 3}, start[2] = {1, 1};
  const double empty_rows[2] = {0, 3}, full[2] = {2, 3};
  GuardedBuffer<std::int16_t> out(6);
  entry_point<std::int16_t>()(nullptr, table_size, box, 1.0, start, out.data(), full, 0);
  entry_point<std::int16_t>()(nullptr, table_size, box, 1.0, start, out.data(), empty_rows, 4);
  entry_point<std::int16_t>()(nullptr, table_size, box, 1.0, start, nullptr, full, 0);
  EXPECT_TRUE(out.all_untouched());
}

// Windows that end exactly at the table's last row and column, and sizes decoded at the edges
// of the count range that still make a valid call, write every output element.
TEST(CallSemantics, WindowsThatJustFitAreFiltered) {
  std::vector<double> source(4 * 5);
  for (std::size_t i = 0; i < source.size(); ++i) source[i] = static_cast<double>(i % 5);
  const std::vector<double> table = summed_area_table(source, 4, 5, 1);  // 5x6
  struct Case {
    const char* what;
    Geometry g;
  };
  const Case cases[] = {
      {"rows and columns to the edge", {5, 6, 3, 3, 1, 1, 2, 3, 1}},
      {"shifted to the edge", {5, 6, 2, 2, 3, 4, 1, 1, 1}},
      {"whole table, empty boxes", {5, 6, 0, 0, 1, 1, 5, 6, 1}},
      {"one box over the whole source", {5, 6, 4, 5, 1, 1, 1, 1, 1}},
  };
  for (const auto& c : cases) {
    const CallSizes s = CallSizes::from(c.g, 0.5);
    GuardedBuffer<double> out(c.g.out_elements());
    call<double>(table, s, 1.0, out.data());
    EXPECT_TRUE(out.guards_intact()) << c.what;
    const std::vector<double> want = reference_filter<double>(table, c.g, 1.0);
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(out[i], want[i]) << c.what << " " << i;
  }
  // A negative box size counts as 0: the call is valid and writes zeros.
  const double table_size[2] = {5, 6}, box[2] = {-3, -7}, start[2] = {1, 1}, out_size[2] = {2, 2};
  GuardedBuffer<std::uint16_t> zeros(4);
  entry_point<std::uint16_t>()(table.data(), table_size, box, 1.0, start, zeros.data(), out_size,
                               1);
  EXPECT_TRUE(zeros.guards_intact());
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(zeros[i], 0u);
}

}  // namespace
}  // namespace vbf_test
