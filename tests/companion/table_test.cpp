// velimage_table_size and velimage_integral: the table's shape, every source type and stride
// layout, the five border modes, exact integer tables, the documented summation order and the
// same bits for any thread count.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "companion/image_fill.h"
#include "support/fenced_array.h"
#include "support/image_reference.h"
#include "support/velimage_library.h"

namespace vbf_test {
namespace {

constexpr double kSentinel = 12345.25;  // what the table holds before the call

// Builds the table of `src` into a buffer of exactly the documented size whose end is fenced,
// starting from a sentinel so that the leading zeros must be written too.
std::vector<double> integral_of(StridedImage& src, const velimage_padding* padding) {
  double size[2] = {-1, -1};
  velimage_error err{};
  const velimage_array a = src.view();
  EXPECT_EQ(velimage().table_size(&a, padding, size, &err), VELIMAGE_OK) << err.message;
  const std::size_t n = static_cast<std::size_t>(size[0] * size[1]) *
                        static_cast<std::size_t>(src.planes());
  FencedArray<double> table(n, FencedArray<double>::Fence::after);
  for (std::size_t i = 0; i < n; ++i) table[i] = kSentinel;
  const int status = velimage().integral(&a, padding, table.data(), n, &err);
  EXPECT_EQ(status, VELIMAGE_OK) << err.message;
  EXPECT_TRUE(src.outside_untouched());
  return std::vector<double>(table.data(), table.data() + n);
}

void expect_same_table(const std::vector<double>& got, const std::vector<double>& want) {
  ASSERT_EQ(got.size(), want.size());
  std::size_t bad = 0;
  for (std::size_t i = 0; i < got.size(); ++i)
    if (!same_double(got[i], want[i]) && bad++ < 5)
      ADD_FAILURE() << "table element " << i << ": " << got[i] << " (bits " << std::hex
                    << bits_of(got[i]) << "), the reference " << want[i] << " (bits "
                    << bits_of(want[i]) << std::dec << ")";
  EXPECT_EQ(bad, 0u) << "differing table elements";
}

TEST(Tables, SizeIsTheSourcePlusBorderPlusOne) {
  StridedImage src(VELIMAGE_INT16, 7, 3, 2);
  const velimage_array a = src.view();
  struct Case {
    bool padded;
    std::int64_t rb, ra, cb, ca;
    double rows, cols;
  };
  const Case cases[] = {{false, 0, 0, 0, 0, 8, 4},   {true, 0, 0, 0, 0, 8, 4},
                        {true, 2, 0, 0, 0, 10, 4},   {true, 0, 3, 0, 0, 11, 4},
                        {true, 0, 0, 5, 0, 8, 9},    {true, 0, 0, 0, 1, 8, 5},
                        {true, 20, 30, 40, 50, 58, 94}};
  for (const Case& c : cases) {
    const velimage_padding p{VELIMAGE_REFLECT, 0.0, c.rb, c.ra, c.cb, c.ca};
    double size[2] = {-1, -1};
    EXPECT_EQ(velimage().table_size(&a, c.padded ? &p : nullptr, size, nullptr), VELIMAGE_OK);
    EXPECT_EQ(size[0], c.rows) << c.rb << " " << c.ra;
    EXPECT_EQ(size[1], c.cols) << c.cb << " " << c.ca;
  }
}

// The sizes are returned as doubles: a call whose sizes a double cannot hold exactly (past 2^53)
// must be refused rather than answered with a neighbouring value, which a host would pass on
// to libvelboxfilter as the table's size.
TEST(Tables, SizesPast2To53AreRefusedNotRounded) {
  unsigned char byte = 0;
  for (std::int64_t rows : {(std::int64_t{1} << 53), (std::int64_t{1} << 60) + 6}) {
    const velimage_array a{&byte, VELIMAGE_UINT8, rows, 1, 1, 0, 0, 0};
    double size[2] = {-1, -1};
    const int status = velimage().table_size(&a, nullptr, size, nullptr);
    if (status == VELIMAGE_OK) {
      EXPECT_EQ(static_cast<long double>(size[0]), static_cast<long double>(rows) + 1)
          << "rows " << rows << ": the size was rounded";
    } else {
      EXPECT_EQ(status, VELIMAGE_ERROR_SIZE) << "rows " << rows;
    }
  }
}

// Every source type in every stride layout, several planes, with a border: the table has the
// documented order's bits, and integer tables are the exact sums.
TEST(Tables, EveryTypeAndLayoutGivesTheReferenceTable) {
  const velimage_padding p{VELIMAGE_MIRROR, 0.0, 2, 1, 1, 3};
  for (velimage_type t : kAllTypes)
    for (Layout l : kAllLayouts) {
      SCOPED_TRACE(std::string(type_name(t)) + " " + layout_name(l));
      StridedImage src(t, 9, 7, 3, l);
      fill_random(src, 17 * t + static_cast<int>(l));
      const std::vector<double> got = integral_of(src, &p);
      expect_same_table(got, reference_table(src, p));
      if (!is_real(t)) {
        const std::vector<std::int64_t> exact = exact_integer_table(src, p);
        for (std::size_t i = 0; i < got.size(); ++i)
          ASSERT_EQ(got[i], static_cast<double>(exact[i])) << "element " << i;
      }
    }
}

// The five modes on sources down to one sample, with borders up to several times wider than
// the source, and the constant's value (fractional, and outside an integer type's range).
TEST(Tables, BordersOfEveryModeAndWidth) {
  struct Case {
    std::int64_t rows, cols, rb, ra, cb, ca;
    double cval;
  };
  const Case cases[] = {
      {4, 5, 2, 2, 2, 2, 7.0},       // narrower than the source
      {4, 5, 4, 3, 5, 4, -3.0},      // as wide as the source, and one less
      {3, 4, 11, 7, 9, 13, 2.5},     // several times wider: folded back and forth
      {1, 1, 3, 2, 2, 3, -1.5},      // a single sample
      {1, 6, 4, 5, 7, 1, 300.0},     // a one-sample line along the rows
      {6, 1, 0, 9, 3, 0, -200.0},    // a one-sample line along the columns, one-sided borders
      {2, 2, 5, 5, 5, 5, 1e10},      // two samples: mirror's period is 2
  };
  for (velimage_mode m : kAllModes)
    for (const Case& c : cases)
      for (velimage_type t : {VELIMAGE_UINT8, VELIMAGE_INT32, VELIMAGE_REAL32, VELIMAGE_REAL64}) {
        SCOPED_TRACE(std::string(mode_name(m)) + " " + type_name(t) + " source " +
                     std::to_string(c.rows) + "x" + std::to_string(c.cols) + " border " +
                     std::to_string(c.rb) + "," + std::to_string(c.ra) + "," +
                     std::to_string(c.cb) + "," + std::to_string(c.ca));
        StridedImage src(t, c.rows, c.cols, 2, Layout::sliced);
        // Distinct small values, so that a wrong fold shows in the sums.
        fill(src, [](std::int64_t r, std::int64_t col, std::int64_t k) {
          return static_cast<double>(1 + r + 10 * col + 100 * k);
        });
        const velimage_padding p{m, c.cval, c.rb, c.ra, c.cb, c.ca};
        expect_same_table(integral_of(src, &p), reference_table(src, p));
      }
}

// The fold itself, against the header's own picture of a b c d two samples beyond each end.
TEST(Tables, ReferenceFoldsMatchTheHeadersPicture) {
  struct Case {
    velimage_mode mode;
    std::int64_t before[2], after[2];  // indices of -2, -1 and 4, 5
  };
  const Case cases[] = {{VELIMAGE_NEAREST, {0, 0}, {3, 3}},
                        {VELIMAGE_REFLECT, {1, 0}, {3, 2}},
                        {VELIMAGE_MIRROR, {2, 1}, {2, 1}},
                        {VELIMAGE_WRAP, {2, 3}, {0, 1}}};
  for (const Case& c : cases) {
    EXPECT_EQ(fold_index(-2, 4, c.mode), c.before[0]) << mode_name(c.mode);
    EXPECT_EQ(fold_index(-1, 4, c.mode), c.before[1]) << mode_name(c.mode);
    EXPECT_EQ(fold_index(4, 4, c.mode), c.after[0]) << mode_name(c.mode);
    EXPECT_EQ(fold_index(5, 4, c.mode), c.after[1]) << mode_name(c.mode);
  }
}

// Real samples of very different magnitudes, where any other order of the additions gives other
// bits: the table must be the documented order's, NaN and infinities included.
TEST(Tables, RealSourcesAreSummedInTheDocumentedOrder) {
  const double inf = std::numeric_limits<double>::infinity();
  for (velimage_type t : {VELIMAGE_REAL32, VELIMAGE_REAL64}) {
    SCOPED_TRACE(type_name(t));
    StridedImage src(t, 23, 19, 2, Layout::c_order);
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    fill(src, [&](std::int64_t, std::int64_t, std::int64_t) {
      return (unit(rng) - 0.5) * std::pow(10.0, std::floor(unit(rng) * 30.0) - 10.0);
    });
    const velimage_padding p{VELIMAGE_CONSTANT, 0.1, 3, 2, 2, 3};
    const std::vector<double> want = reference_table(src, p);

    // The fixture tells the orders apart: rows summed first, then columns, gives other bits.
    const TableShape shape = table_shape(src, p);
    std::vector<double> rows_first(want.size(), 0.0);
    for (std::int64_t k = 0; k < 2; ++k) {
      double* T = rows_first.data() + k * shape.rows * shape.cols;
      for (std::int64_t x = 1; x < shape.rows; ++x) {
        double row = 0.0;
        for (std::int64_t y = 1; y < shape.cols; ++y) {
          row = row + extended_sample(src, k, x - 1 - p.rows_before, y - 1 - p.cols_before,
                                      p.mode, p.cval);
          T[x + shape.rows * y] = T[x - 1 + shape.rows * y] + row;
        }
      }
    }
    bool orders_differ = false;
    for (std::size_t i = 0; i < want.size(); ++i)
      orders_differ = orders_differ || !same_double(rows_first[i], want[i]);
    ASSERT_TRUE(orders_differ) << "the fixture does not tell the summation orders apart";
    expect_same_table(integral_of(src, &p), want);

    // Non-finite samples are summed like any other.
    src.set(4, 3, 0, std::numeric_limits<double>::quiet_NaN());
    src.set(10, 12, 1, inf);
    src.set(15, 2, 1, -inf);
    expect_same_table(integral_of(src, &p), reference_table(src, p));
  }
}

// A source whose rows and planes are all one line (stride 0), as numpy broadcasting gives:
// elements may share bytes in a source.
TEST(Tables, BroadcastSourcesAreAccepted) {
  StridedImage src(VELIMAGE_INT16, 6, 5, 2, Strides{0, 1, 0});
  for (std::int64_t c = 0; c < 5; ++c) src.set(0, c, 0, static_cast<double>(c * 7 - 11));
  const velimage_padding p{VELIMAGE_WRAP, 0.0, 1, 2, 3, 4};
  const std::vector<double> got = integral_of(src, &p);
  const std::vector<std::int64_t> exact = exact_integer_table(src, p);
  ASSERT_EQ(got.size(), exact.size());
  for (std::size_t i = 0; i < got.size(); ++i)
    ASSERT_EQ(got[i], static_cast<double>(exact[i])) << "element " << i;
}

// Integer tables stay exact up to the documented bound: uint32 maxima whose sums pass 2^32 and
// 2^48, in planes large enough to be cut up by any parallel loop.
TEST(Tables, LargeIntegerSumsAreExact) {
  StridedImage src(VELIMAGE_UINT32, 700, 300, 1, Layout::c_order);
  fill(src, [](std::int64_t r, std::int64_t c, std::int64_t) {
    return (r + c) % 3 == 0 ? 4294967295.0 : static_cast<double>((r * 31 + c * 17) % 1000);
  });
  const velimage_padding p{VELIMAGE_NEAREST, 0.0, 5, 5, 5, 5};
  const std::vector<double> got = integral_of(src, &p);
  const std::vector<std::int64_t> exact = exact_integer_table(src, p);
  ASSERT_GT(exact.back(), std::int64_t{1} << 48);
  for (std::size_t i = 0; i < got.size(); ++i)
    ASSERT_EQ(got[i], static_cast<double>(exact[i])) << "element " << i;
}

// One thread, three, and the runtime's default give the same bits on a table large enough for
// every thread to have a share.
TEST(Tables, SameBitsForAnyThreadCount) {
  StridedImage src(VELIMAGE_REAL64, 1100, 900, 2, Layout::fortran);
  fill_random(src, 99);
  const velimage_padding p{VELIMAGE_REFLECT, 0.0, 7, 8, 9, 10};
  const std::vector<double> want = reference_table(src, p);
  for (int threads : {1, 3, 0}) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    ASSERT_EQ(velimage().set_max_threads(threads, nullptr), VELIMAGE_OK);
    expect_same_table(integral_of(src, &p), want);
  }
  velimage().set_max_threads(0, nullptr);
}

}  // namespace
}  // namespace vbf_test
