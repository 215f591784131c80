// Quick checks of libvelimage, loaded with dlopen as a host loads it: tables and tiled filters
// against a plain reference, the precision and non-finite rules, thread-count invariance and
// argument errors. The thorough suite lives beside the other library tests.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <velimage.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "companion/tiling.h"

namespace {

// Calls libvelimage through looked-up function pointers and compares its tables and filtered
// planes with slow, direct references computed here. Random samples are held as doubles in an
// image and copied into a strided array of the sample type; the library reads the array, while the
// reference reads the image through the extension rules. Integer filter results also pass through
// a restated conversion before they are compared. The tests share one loaded library and its
// thread limit, so a test that changes the limit has to set it back to 0. Where a refused call
// must write nothing, the output is first filled with a marker value.
struct api {
  // The pointer types come from the header's declarations. decltype does not evaluate its operand,
  // so naming the functions here does not make the test link against them.
  decltype(&velimage_table_size) table_size;
  decltype(&velimage_integral) integral;
  decltype(&velimage_box_filter) box_filter;
  decltype(&velimage_set_max_threads) set_max_threads;
  decltype(&velimage_status_name) status_name;

  // The local static opens the library on the first call and reuses the result afterwards; the
  // language makes that initialization thread-safe. The handle is not closed, so the pointers stay
  // valid until the process ends.
  static const api& get() {
    static const api a = [] {
      // RTLD_NOW resolves the library's undefined functions during the load, so a missing one
      // fails here and not in the middle of a test. RTLD_LOCAL keeps its symbols from resolving
      // references in libraries loaded later.
      void* h = dlopen(VELIMAGE_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
      if (h == nullptr) throw std::runtime_error(dlerror());
      api r{};
      r.table_size = reinterpret_cast<decltype(r.table_size)>(dlsym(h, "velimage_table_size"));
      r.integral = reinterpret_cast<decltype(r.integral)>(dlsym(h, "velimage_integral"));
      r.box_filter = reinterpret_cast<decltype(r.box_filter)>(dlsym(h, "velimage_box_filter"));
      r.set_max_threads =
          reinterpret_cast<decltype(r.set_max_threads)>(dlsym(h, "velimage_set_max_threads"));
      r.status_name = reinterpret_cast<decltype(r.status_name)>(dlsym(h, "velimage_status_name"));
      return r;
    }();
    return a;
  }
};

// The extension rules written as folding loops, independently of the library's arithmetic.
std::int64_t extended(std::int64_t i, std::int64_t n, velimage_mode mode) {
  // One fold may land beyond the other end, so folding repeats until i is inside. With n = 3 under
  // REFLECT, 7 becomes 2 * 3 - 1 - 7 = -2 and then -1 - (-2) = 1.
  while (i < 0 || i >= n) {
    switch (mode) {
      // -1 is no valid index, so it can mark a sample that has to be replaced by the constant.
      case VELIMAGE_CONSTANT: return -1;
      case VELIMAGE_NEAREST: return i < 0 ? 0 : n - 1;
      case VELIMAGE_REFLECT: i = i < 0 ? -1 - i : 2 * n - 1 - i; break;
      case VELIMAGE_MIRROR:
        // With one sample the mirror period 2 * n - 2 is 0, and an index of 1 would swap with -1
        // for ever.
        if (n == 1) return 0;
        i = i < 0 ? -i : 2 * n - 2 - i;
        break;
      case VELIMAGE_WRAP: i = i < 0 ? i + n : i - n; break;
    }
  }
  return i;
}

// A plane of doubles with rows and columns, read by (r, c) through any mode.
struct image {
  std::int64_t rows, cols;
  std::vector<double> v;  // column-major
  double at(std::int64_t r, std::int64_t c, velimage_mode mode, double cval) const {
    const std::int64_t rr = extended(r, rows, mode), cc = extended(c, cols, mode);
    // Being outside along one axis is enough to read the constant, even if the other index is
    // inside. The other modes do not yield a negative index.
    if (rr < 0 || cc < 0) return cval;
    return v[static_cast<std::size_t>(rr + rows * cc)];
  }
};

// The library's conversion rule, restated for the reference: the scaled sum, then halves away
// from zero and saturation for integers.
template <typename T>
T convert(double v) {
  if constexpr (!std::numeric_limits<T>::is_integer) {
    return static_cast<T>(v);
  } else {
    // NaN has to be handled first: it fails both range comparisons below, and converting it to an
    // integer is undefined.
    if (std::isnan(v)) return 0;
    // Saturating before the cast keeps the rounded value in range. For int8, 300 gives 127, while
    // 126.5 passes both tests and becomes 127 by adding a half; -2.5 becomes -3.
    if (v >= static_cast<double>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
    if (v <= static_cast<double>(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
    return static_cast<T>(v < 0 ? v - 0.5 : v + 0.5);
  }
}

// The primary template has no definition, so using a sample type without a specialization fails at
// link time instead of passing a wrong type code.
template <typename T> velimage_type type_of();
template <> velimage_type type_of<std::uint8_t>() { return VELIMAGE_UINT8; }
template <> velimage_type type_of<std::int8_t>() { return VELIMAGE_INT8; }
template <> velimage_type type_of<std::uint16_t>() { return VELIMAGE_UINT16; }
template <> velimage_type type_of<std::int16_t>() { return VELIMAGE_INT16; }
template <> velimage_type type_of<std::uint32_t>() { return VELIMAGE_UINT32; }
template <> velimage_type type_of<std::int32_t>() { return VELIMAGE_INT32; }
template <> velimage_type type_of<float>() { return VELIMAGE_REAL32; }
template <> velimage_type type_of<double>() { return VELIMAGE_REAL64; }

// An array of T stored column-major, optionally with the rows reversed (a negative row stride).
template <typename T>
struct strided {
  // The descriptor a points into store. Moving the struct hands over the vector's buffer, so a
  // stays right, but a copy's descriptor would still point at the original's samples.
  std::vector<T> store;
  velimage_array a;
  strided(std::int64_t rows, std::int64_t cols, std::int64_t planes, bool reversed_rows) {
    store.assign(static_cast<std::size_t>(rows * cols * planes), T{});
    const std::int64_t s = sizeof(T);
    // The strides are in bytes, not elements: one sample down a column, rows * s to the next
    // column, and rows * cols * s to the next plane.
    a = velimage_array{store.data(), type_of<T>(), rows, cols, planes, s, rows * s, rows * cols * s};
    if (reversed_rows) {
      // Row 0 now sits at the end of each stored column and rows run backwards. With 10 rows,
      // at(0, 0) is store[9] and at(9, 0) is store[0].
      a.data = store.data() + (rows - 1);
      a.row_stride = -s;
    }
  }
  // Goes through the descriptor's strides, so callers use logical rows and columns whichever way
  // the rows are stored. Code that walks store directly sees storage order instead.
  T& at(std::int64_t r, std::int64_t c, std::int64_t k = 0) {
    char* p = static_cast<char*>(a.data) + r * a.row_stride + c * a.col_stride + k * a.plane_stride;
    return *reinterpret_cast<T*>(p);
  }
};

// The exact box sum under SAME (or VALID) of one plane.
double box_sum(const image& img, std::int64_t r, std::int64_t c, const velimage_filter& f) {
  const bool same = f.extent == VELIMAGE_SAME;
  // Under SAME an even box reaches one sample further up than down: with 4 rows, origin 0 and r =
  // 10 it covers rows 8 to 11. A positive origin moves the box up. Under VALID the box starts at
  // the output index and the origin is ignored.
  const std::int64_t top = same ? r - f.box_rows / 2 - f.origin_row : r;
  const std::int64_t left = same ? c - f.box_cols / 2 - f.origin_col : c;
  // For the integer cases the sum is exact also after the return as double: the largest box has
  // 120 * 9 = 1080 samples below 4.2e9, which is about 4.5e12 and far below 2^53.
  long double s = 0;
  for (std::int64_t j = 0; j < f.box_cols; ++j)
    for (std::int64_t i = 0; i < f.box_rows; ++i) s += img.at(top + i, left + j, f.mode, f.cval);
  return static_cast<double>(s);
}

template <typename S>
image random_image(std::int64_t rows, std::int64_t cols, std::mt19937_64& rng, double lo,
                   double hi) {
  image img{rows, cols, std::vector<double>(static_cast<std::size_t>(rows * cols))};
  std::uniform_real_distribution<double> d(lo, hi);
  for (double& x : img.v) {
    x = d(rng);
    // Flooring makes hi an exclusive bound for integers: the range 0 to 256 yields 0 to 255, which
    // fits uint8, so the cast below stays in range.
    if (std::numeric_limits<S>::is_integer) x = std::floor(x);
    // The round trip through S rounds the double to what S can hold. Without it a float source
    // would differ from the image that the reference sums.
    x = static_cast<double>(static_cast<S>(x));
  }
  return img;
}

// The image is indexed densely and the array through its strides, so both hold the same logical
// plane even when the array's rows are reversed.
template <typename S>
strided<S> array_of(const image& img, bool reversed_rows) {
  strided<S> a(img.rows, img.cols, 1, reversed_rows);
  for (std::int64_t c = 0; c < img.cols; ++c)
    for (std::int64_t r = 0; r < img.rows; ++r)
      a.at(r, c) = static_cast<S>(img.v[static_cast<std::size_t>(r + img.rows * c)]);
  return a;
}

int filter(const velimage_array& src, const velimage_filter& f, const velimage_array& out,
           velimage_error* e = nullptr) {
  return api::get().box_filter(&src, &f, &out, e);
}

velimage_filter make_filter(std::int64_t br, std::int64_t bc, velimage_mode mode, double scale,
                            velimage_extent extent = VELIMAGE_SAME) {
  // Value initialization leaves both origins at 0; tests that need a shifted box set them
  // afterwards.
  velimage_filter f{};
  f.box_rows = br;
  f.box_cols = bc;
  f.scale = scale;
  f.mode = mode;
  // A nonzero constant makes a border that was wrongly read as zero show up in the sums. The
  // non-finite test counts on this 3 for its samples outside the source.
  f.cval = 3;
  f.extent = extent;
  f.nonfinite = VELIMAGE_NONFINITE_LOCAL;
  return f;
}

// For VALID the box must not exceed the source in either direction, since the output size is
// computed as source - box + 1.
struct filter_case {
  std::int64_t rows, cols, box_rows, box_cols;
  velimage_extent extent;
};

// Outputs smaller than a tile, of one tile, of several tiles with ragged last ones, and a box
// larger than a tile.
const filter_case kCases[] = {
    {7, 5, 3, 3, VELIMAGE_SAME},   {1, 9, 4, 2, VELIMAGE_SAME},
    {64, 64, 5, 5, VELIMAGE_SAME}, {301, 203, 15, 7, VELIMAGE_SAME},
    {90, 70, 120, 9, VELIMAGE_SAME}, {301, 203, 15, 7, VELIMAGE_VALID},
    {600, 37, 2, 40, VELIMAGE_SAME},
};

// Guards the case list itself: if the tile sizes change so that no case fits in one tile, spans at
// least three by two tiles, or has a box taller than its tile, this fails, where the filter tests
// would go on passing with less coverage.
TEST(CompanionTiling, CasesCoverOneAndManyTilesAndBoxesLargerThanATile) {
  bool one = false, many = false, larger_box = false;
  for (const filter_case& c : kCases) {
    const velimage::tile_partition t =
        velimage::partition_tiles(c.rows, c.cols, 1, c.box_rows, c.box_cols, 0);
    ASSERT_GT(t.tile_rows, 0);
    one |= t.grid_rows * t.grid_cols == 1;
    many |= t.grid_rows > 2 && t.grid_cols > 1;
    larger_box |= t.grid_rows * t.grid_cols > 1 && c.box_rows > t.tile_rows;
  }
  EXPECT_TRUE(one);
  EXPECT_TRUE(many);
  EXPECT_TRUE(larger_box);
}

// Integer sources: exactly convert(S * scale) with S the exact sum, for every mode, origin and
// output type, through contiguous and reversed outputs.
template <typename S, typename T>
void check_integer_exact(double lo, double hi, double scale_kind) {
  std::mt19937_64 rng(7);
  for (const filter_case& c : kCases) {
    for (velimage_mode mode : {VELIMAGE_CONSTANT, VELIMAGE_NEAREST, VELIMAGE_REFLECT,
                               VELIMAGE_MIRROR, VELIMAGE_WRAP}) {
      const image img = random_image<S>(c.rows, c.cols, rng, lo, hi);
      // The source rows are reversed for one mode and the output rows for another, so both stride
      // directions are exercised without multiplying the number of runs.
      const strided<S> src = array_of<S>(img, mode == VELIMAGE_MIRROR);
      velimage_filter f = make_filter(c.box_rows, c.box_cols, mode,
                                      scale_kind / static_cast<double>(c.box_rows * c.box_cols),
                                      c.extent);
      // These are the two extreme origins. Under SAME, -(box_rows / 2) makes the box start at the
      // output row, and (box_cols - 1) / 2 makes it end at the output column: with 40 columns,
      // left = c - 20 - 19 = c - 39.
      f.origin_row = mode == VELIMAGE_REFLECT ? -(c.box_rows / 2) : 0;
      f.origin_col = mode == VELIMAGE_WRAP ? (c.box_cols - 1) / 2 : 0;
      const bool same = c.extent == VELIMAGE_SAME;
      // A 301 x 203 source under a 15 x 7 VALID box gives 287 x 197 outputs.
      const std::int64_t orows = same ? c.rows : c.rows - c.box_rows + 1;
      const std::int64_t ocols = same ? c.cols : c.cols - c.box_cols + 1;
      strided<T> out(orows, ocols, 1, mode == VELIMAGE_NEAREST);
      ASSERT_EQ(filter(src.a, f, out.a), VELIMAGE_OK);
      for (std::int64_t cc = 0; cc < ocols; ++cc) {
        for (std::int64_t r = 0; r < orows; ++r) {
          // The exact sum is multiplied once in double and then converted. The library has to
          // round at the same points, or the last bit of a float or double output could differ.
          const T want = convert<T>(box_sum(img, r, cc, f) * f.scale);
          const T got = out.at(r, cc);
          // Comparing bytes makes even the sign of a zero count in float outputs. The unary plus
          // in the message prints 8-bit values as numbers, not characters.
          ASSERT_EQ(std::memcmp(&want, &got, sizeof(T)), 0)
              << "case " << c.rows << "x" << c.cols << " box " << c.box_rows << "x"
              << c.box_cols << " mode " << mode << " at " << r << "," << cc << ": " << +got
              << " vs " << +want;
        }
      }
    }
  }
}

TEST(CompanionBoxFilter, Uint8MeansToUint8) { check_integer_exact<std::uint8_t, std::uint8_t>(0, 256, 1); }
TEST(CompanionBoxFilter, Int16SumsSaturateToInt8) { check_integer_exact<std::int16_t, std::int8_t>(-300, 300, 1e3); }
TEST(CompanionBoxFilter, Uint16SumsToFloat) { check_integer_exact<std::uint16_t, float>(0, 65536, -7); }
// The samples average about 2.1e9, close to the int32 limit of 2147483647, so box means fall on
// both sides of the saturation point.
TEST(CompanionBoxFilter, Uint32SumsSaturateToInt32) { check_integer_exact<std::uint32_t, std::int32_t>(0, 4.2e9, 1); }
TEST(CompanionBoxFilter, Int32MeansToDouble) { check_integer_exact<std::int32_t, double>(-2e9, 2e9, 1); }

// Whole-image tables against plain sums of the padded source, for every mode, with borders
// wider than the source and a reversed source.
TEST(CompanionIntegral, MatchesPaddedSums) {
  std::mt19937_64 rng(3);
  for (velimage_mode mode : {VELIMAGE_CONSTANT, VELIMAGE_NEAREST, VELIMAGE_REFLECT,
                             VELIMAGE_MIRROR, VELIMAGE_WRAP}) {
    const image img = random_image<std::int16_t>(29, 11, rng, -30000, 30000);
    const strided<std::int16_t> src = array_of<std::int16_t>(img, true);
    // The border is 3 rows before and 40 after, 13 columns before and 1 after. As 40 exceeds the
    // 29 rows and 13 the 11 columns, the far indices need more than one fold: under REFLECT column
    // -13 goes to 12 and then to 9.
    const velimage_padding pad{mode, -5.0, 3, 40, 13, 1};
    double size[2];
    ASSERT_EQ(api::get().table_size(&src.a, &pad, size, nullptr), VELIMAGE_OK);
    // A table has one more row and column than the padded source, for the empty sums at index 0:
    // 29 + 43 + 1 = 73 by 11 + 14 + 1 = 26.
    const std::int64_t R = 29 + 43 + 1, C = 11 + 14 + 1;
    ASSERT_EQ(size[0], R);
    ASSERT_EQ(size[1], C);
    std::vector<double> table(static_cast<std::size_t>(R * C), -1.0);
    ASSERT_EQ(api::get().integral(&src.a, &pad, table.data(), table.size(), nullptr), VELIMAGE_OK);
    for (std::int64_t y = 0; y < C; ++y) {
      for (std::int64_t x = 0; x < R; ++x) {
        double want = 0;
        for (std::int64_t j = 0; j < y; ++j)
          for (std::int64_t i = 0; i < x; ++i) want += img.at(i - 3, j - 13, mode, -5.0);
        ASSERT_EQ(table[static_cast<std::size_t>(x + R * y)], want) << mode << " " << x << "," << y;
      }
    }
  }
}

// Integer tables without a border read whole source columns (through the CPU's vector level,
// which groups the additions differently): still every table element exact, for sample types
// whose conversion differs (unsigned bytes, signed bytes, 32-bit unsigned above 2^31), with
// row counts that are not multiples of the vector width and several column chunks.
template <typename S>
void check_integer_table(double lo, double hi) {
  std::mt19937_64 rng(17);
  const std::int64_t rows = 1031, cols = 77;
  const image img = random_image<S>(rows, cols, rng, lo, hi);
  const strided<S> src = array_of<S>(img, false);
  std::vector<double> table(static_cast<std::size_t>((rows + 1) * (cols + 1)), -1.0);
  ASSERT_EQ(api::get().integral(&src.a, nullptr, table.data(), table.size(), nullptr), VELIMAGE_OK);
  // prev holds the table column finished last. Adding the running sum down source column y - 1
  // turns it into column y, so the reference needs a single pass over the samples.
  std::vector<std::int64_t> prev(static_cast<std::size_t>(rows + 1), 0);
  for (std::int64_t y = 1; y <= cols; ++y) {
    std::int64_t column = 0;
    for (std::int64_t x = 1; x <= rows; ++x) {
      column += static_cast<std::int64_t>(img.v[static_cast<std::size_t>(x - 1 + rows * (y - 1))]);
      prev[x] += column;
      // The comparison can be exact: 1031 * 77 samples below 2^32 add up to less than 3.5e14, so
      // every sum fits a double without rounding.
      ASSERT_EQ(table[static_cast<std::size_t>(x + (rows + 1) * y)], static_cast<double>(prev[x]))
          << x << "," << y;
    }
  }
}

TEST(CompanionIntegral, IntegerTablesWithoutABorderAreExact) {
  check_integer_table<std::uint8_t>(0, 256);
  check_integer_table<std::int8_t>(-128, 128);
  check_integer_table<std::uint32_t>(0, 4294967296.0);
  check_integer_table<std::int32_t>(-2147483648.0, 2147483648.0);
}

// The table order is documented, so a real table equals the same sums done in that order, for
// one column chunk, for many row blocks and column chunks, and for a table large enough to be
// written with non-temporal stores.
TEST(CompanionIntegral, RealTableFollowsTheDocumentedOrder) {
  std::mt19937_64 rng(5);
  // The last shape gives a table of 1101 * 1001 doubles, about 8.8 MB.
  const std::int64_t shapes[][2] = {{700, 9}, {700, 300}, {1100, 1000}};
  for (const auto& shape : shapes) {
    const std::int64_t rows = shape[0], cols = shape[1];
    const image img = random_image<double>(rows, cols, rng, -1e3, 1e3);
    const strided<double> src = array_of<double>(img, false);
    std::vector<double> table(static_cast<std::size_t>((rows + 1) * (cols + 1)), -1.0);
    ASSERT_EQ(api::get().integral(&src.a, nullptr, table.data(), table.size(), nullptr),
              VELIMAGE_OK);
    std::vector<double> prev(static_cast<std::size_t>(rows + 1), 0.0);
    for (std::int64_t x = 0; x <= rows; ++x) ASSERT_EQ(table[x], 0.0);
    for (std::int64_t y = 1; y <= cols; ++y) {
      ASSERT_EQ(table[static_cast<std::size_t>((rows + 1) * y)], 0.0);
      double column = 0;
      for (std::int64_t x = 1; x <= rows; ++x) {
        // The order matters for real samples: first the running sum down the column, then the
        // previous table column added to it. Another grouping could round differently and fail the
        // exact comparison.
        column += img.v[static_cast<std::size_t>(x - 1 + rows * (y - 1))];
        prev[x] = prev[x] + column;
        ASSERT_EQ(table[static_cast<std::size_t>(x + (rows + 1) * y)], prev[x])
            << rows << "x" << cols << " at " << x << "," << y;
      }
    }
  }
}

// One huge sample must not spoil boxes away from it.
TEST(CompanionPrecision, HugeSampleInACorner) {
  for (int corner = 0; corner < 4; ++corner) {
    strided<double> src(50, 50, 1, false);
    for (double& x : src.store) x = 1.0;
    // Bit 0 of corner picks the last row and bit 1 the last column, so corner 2 is row 0, column
    // 49. Neighbouring doubles at 1e17 are 16 apart, so a running sum that took this sample in
    // would lose the ones added after it.
    src.at(corner & 1 ? 49 : 0, corner & 2 ? 49 : 0) = 1e17;
    strided<double> out(50, 50, 1, false);
    ASSERT_EQ(filter(src.a, make_filter(3, 3, VELIMAGE_NEAREST, 1.0), out.a), VELIMAGE_OK);
    for (std::int64_t c = 0; c < 50; ++c) {
      for (std::int64_t r = 0; r < 50; ++r) {
        const bool near = std::abs(r - (corner & 1 ? 49 : 0)) <= 1 &&
                          std::abs(c - (corner & 2 ? 49 : 0)) <= 1;
        if (!near) {
          // Nine ones must give exactly 9, also at the edges, where NEAREST repeats ones. Boxes
          // that touch the huge sample are left unchecked.
          ASSERT_EQ(out.at(r, c), 9.0) << corner << " " << r << "," << c;
        }
      }
    }
  }
}

// A large common value with small variations: the error stays far below the variations.
TEST(CompanionPrecision, LargeMeanSmallNoise) {
  std::mt19937_64 rng(11);
  const std::int64_t n = 600;
  image img{n, n, std::vector<double>(static_cast<std::size_t>(n * n))};
  std::uniform_real_distribution<double> d(0, 1);
  for (double& x : img.v) x = 1e9 + d(rng);
  const strided<double> src = array_of<double>(img, false);
  strided<double> out(n, n, 1, false);
  const velimage_filter f = make_filter(5, 5, VELIMAGE_REFLECT, 1.0 / 25);
  ASSERT_EQ(filter(src.a, f, out.a), VELIMAGE_OK);
  double worst = 0;
  // Checking every seventh column keeps the reference cheap while still crossing the whole width.
  for (std::int64_t c = 0; c < n; c += 7)
    for (std::int64_t r = 0; r < n; ++r) {
      long double s = 0;
      for (int j = -2; j <= 2; ++j)
        for (int i = -2; i <= 2; ++i) s += (long double)img.at(r + i, c + j, f.mode, 0) - 1e9L;
      worst = std::max(worst, std::fabs(out.at(r, c) - static_cast<double>(1e9L + s / 25)));
    }
  // Doubles near 1e9 are about 1.2e-7 apart, so the bound leaves room for some rounding. Sums over
  // the whole image would reach 3.6e14, where the spacing is 0.0625; even divided by 25 that is
  // 0.0025, far over the bound.
  EXPECT_LT(worst, 1.5e-5);
}

// NaN where a box holds a NaN or both infinities, an infinity where it holds one sign only.
TEST(CompanionNonfinite, EachBoxOnItsOwn) {
  strided<float> src(20, 20, 1, false);
  for (float& x : src.store) x = 2.0f;
  const float inf = std::numeric_limits<float>::infinity();
  src.at(2, 2) = inf;
  // The two infinities are two columns apart, so 3 x 3 boxes centred on column 9 hold both and
  // must give NaN, while those on columns 7 and 8 see the positive one alone.
  src.at(2, 8) = inf;
  src.at(2, 10) = -inf;
  src.at(12, 3) = std::numeric_limits<float>::quiet_NaN();
  strided<double> out(20, 20, 1, false);
  ASSERT_EQ(filter(src.a, make_filter(3, 3, VELIMAGE_CONSTANT, 0.5), out.a), VELIMAGE_OK);
  auto holds = [](std::int64_t r, std::int64_t c, std::int64_t sr, std::int64_t sc) {
    return std::abs(r - sr) <= 1 && std::abs(c - sc) <= 1;
  };
  for (std::int64_t c = 0; c < 20; ++c)
    for (std::int64_t r = 0; r < 20; ++r) {
      const bool p = holds(r, c, 2, 2) || holds(r, c, 2, 8), m = holds(r, c, 2, 10),
                 nan = holds(r, c, 12, 3);
      const double v = out.at(r, c);
      if (nan || (p && m)) {
        EXPECT_TRUE(std::isnan(v)) << r << "," << c;
      } else if (p) {
        EXPECT_EQ(v, INFINITY) << r << "," << c;
      } else if (m) {
        EXPECT_EQ(v, -INFINITY) << r << "," << c;
      } else {
        double want = 0;
        // Counts the samples outside as the constant 3 and those inside as 2. At a corner that is
        // 4 * 2 + 5 * 3 = 23, so the scaled output is 11.5.
        for (int j = -1; j <= 1; ++j)
          for (int i = -1; i <= 1; ++i)
            want += (r + i < 0 || r + i >= 20 || c + j < 0 || c + j >= 20) ? 3.0 : 2.0;
        EXPECT_EQ(v, want * 0.5) << r << "," << c;
      }
    }
}

// The exact-integer bound: uint32 boxes of 2^21 samples of the largest magnitude are still
// exact (each tile shrinks to one output); one more row is refused before anything is written.
TEST(CompanionBoxFilter, LargestExactUint32Box) {
  strided<std::uint32_t> src(3, 3, 1, false);
  // Distinct samples make a wrongly wrapped or counted position change the sum, which equal
  // samples would hide.
  for (std::size_t i = 0; i < src.store.size(); ++i) src.store[i] = 4294967295u - static_cast<std::uint32_t>(i * 977);
  strided<double> out(3, 3, 1, false);
  // 2048 * 1024 = 2^21 samples of at most 2^32 - 1 stay below 2^53, the limit up to which a double
  // holds each integer. With 2049 rows the largest possible sum passes it.
  velimage_filter f = make_filter(2048, 1024, VELIMAGE_WRAP, 1.0);
  ASSERT_EQ(filter(src.a, f, out.a), VELIMAGE_OK);
  for (std::int64_t c = 0; c < 3; ++c) {
    for (std::int64_t r = 0; r < 3; ++r) {
      std::int64_t want = 0;
      for (std::int64_t j = 0; j < 1024; ++j)
        for (std::int64_t i = 0; i < 2048; ++i)
          want += src.at(extended(r - 1024 + i, 3, VELIMAGE_WRAP), extended(c - 512 + j, 3, VELIMAGE_WRAP));
      ASSERT_EQ(out.at(r, c), static_cast<double>(want)) << r << "," << c;
    }
  }
  f.box_rows = 2049;
  // Sums of these unsigned samples cannot be negative, so a -1 that survives proves the element
  // was not written.
  std::fill(out.store.begin(), out.store.end(), -1.0);
  velimage_error e{};
  EXPECT_EQ(filter(src.a, f, out.a, &e), VELIMAGE_ERROR_SIZE);
  EXPECT_NE(std::string(e.message).find("exact"), std::string::npos) << e.message;
  for (double v : out.store) ASSERT_EQ(v, -1.0);
}

// The same bits for one thread and for all of them, for a real source over many tiles.
TEST(CompanionThreads, ResultsDoNotDependOnTheThreadCount) {
  std::mt19937_64 rng(13);
  const image img = random_image<float>(777, 555, rng, -1e4, 1e4);
  const strided<float> src = array_of<float>(img, false);
  const velimage_filter f = make_filter(9, 4, VELIMAGE_MIRROR, 1.0 / 36);
  strided<float> all(777, 555, 1, false), one(777, 555, 1, false);
  ASSERT_EQ(filter(src.a, f, all.a), VELIMAGE_OK);
  // The limit stays in force for later calls, so it is put back to 0 after the single-threaded
  // run; otherwise the reversed output below and later tests would also run on one thread.
  ASSERT_EQ(api::get().set_max_threads(1, nullptr), VELIMAGE_OK);
  ASSERT_EQ(filter(src.a, f, one.a), VELIMAGE_OK);
  ASSERT_EQ(api::get().set_max_threads(0, nullptr), VELIMAGE_OK);
  EXPECT_EQ(std::memcmp(all.store.data(), one.store.data(), all.store.size() * sizeof(float)), 0);
  // The same bits through an output written by strides (rows reversed).
  strided<float> reversed(777, 555, 1, true);
  ASSERT_EQ(filter(src.a, f, reversed.a), VELIMAGE_OK);
  for (std::int64_t c = 0; c < 555; ++c) {
    for (std::int64_t r = 0; r < 777; ++r) {
      // The two buffers store their rows in opposite orders, so elements are compared by logical
      // position instead of with one memcmp over the storage.
      ASSERT_EQ(std::memcmp(&reversed.at(r, c), &all.at(r, c), sizeof(float)), 0) << r << "," << c;
    }
  }
  velimage_error e{};
  EXPECT_EQ(api::get().set_max_threads(-1, &e), VELIMAGE_ERROR_ARGUMENT);
  EXPECT_NE(std::string(e.message).find("threads"), std::string::npos);
}

// Stores a value no enumerator has, as a C caller can.
template <typename E>
void set_enum(E& field, int value) {
  static_assert(sizeof(E) == sizeof(int), "C enums are ints here");
  // Copying the bytes avoids a cast to the enum, which is undefined for values outside its range.
  // The assertion above guarantees that the copy fills the field exactly.
  std::memcpy(&field, &value, sizeof value);
}

// Every bad argument: its code, a message naming it, and no output written.
TEST(CompanionErrors, BadArgumentsWriteNothing) {
  strided<std::uint8_t> src(10, 10, 2, false);
  // Samples of the type's largest magnitude: the exactness bound on boxes is the type's.
  std::fill(src.store.begin(), src.store.end(), std::uint8_t{255});
  strided<std::uint8_t> out(10, 10, 2, false);
  // what must occur in the error message, and spoil makes the change that has to be refused. The
  // lambdas capture nothing, so they convert to plain function pointers.
  struct bad {
    const char* what;
    int code;
    void (*spoil)(velimage_array& s, velimage_filter& f, velimage_array& o);
  };
  // Some cases rest on sizes: origin 2 passes the limit (3 - 1) / 2 = 1; a plane stride of 50
  // bytes makes 100-byte planes overlap; an output at byte 50 meets the source's bytes 0 to 99;
  // and 2^62 planes of 100 samples overflow int64_t.
  const bad cases[] = {
      {"source->data", VELIMAGE_ERROR_ARGUMENT, [](velimage_array& s, velimage_filter&, velimage_array&) { s.data = nullptr; }},
      {"output->type", VELIMAGE_ERROR_ARGUMENT, [](velimage_array&, velimage_filter&, velimage_array& o) { set_enum(o.type, 8); }},
      {"filter->mode", VELIMAGE_ERROR_ARGUMENT, [](velimage_array&, velimage_filter& f, velimage_array&) { set_enum(f.mode, 5); }},
      {"filter->extent", VELIMAGE_ERROR_ARGUMENT, [](velimage_array&, velimage_filter& f, velimage_array&) { set_enum(f.extent, 2); }},
      {"filter->nonfinite", VELIMAGE_ERROR_ARGUMENT, [](velimage_array&, velimage_filter& f, velimage_array&) { set_enum(f.nonfinite, -1); }},
      {"filter->box_cols", VELIMAGE_ERROR_SIZE, [](velimage_array&, velimage_filter& f, velimage_array&) { f.box_cols = 0; }},
      {"filter->origin_row", VELIMAGE_ERROR_SIZE, [](velimage_array&, velimage_filter& f, velimage_array&) { f.origin_row = 2; }},
      {"source->rows", VELIMAGE_ERROR_SIZE, [](velimage_array& s, velimage_filter&, velimage_array&) { s.rows = 0; }},
      {"output is 10 x 9", VELIMAGE_ERROR_SIZE, [](velimage_array&, velimage_filter&, velimage_array& o) { o.cols = 9; }},
      {"output->planes", VELIMAGE_ERROR_SIZE, [](velimage_array&, velimage_filter&, velimage_array& o) { o.planes = 1; }},
      {"VELIMAGE_VALID", VELIMAGE_ERROR_SIZE, [](velimage_array&, velimage_filter& f, velimage_array&) { f.extent = VELIMAGE_VALID; f.box_rows = 11; }},
      {"source->row_stride", VELIMAGE_ERROR_LAYOUT, [](velimage_array& s, velimage_filter&, velimage_array&) { s.type = VELIMAGE_UINT16; s.cols = 5; }},
      {"overlap", VELIMAGE_ERROR_LAYOUT, [](velimage_array&, velimage_filter&, velimage_array& o) { o.plane_stride = 50; }},
      {"shares memory", VELIMAGE_ERROR_OVERLAP, [](velimage_array& s, velimage_filter&, velimage_array& o) { o.data = static_cast<char*>(s.data) + 50; o.planes = 1; s.planes = 1; }},
      {"more elements", VELIMAGE_ERROR_SIZE, [](velimage_array& s, velimage_filter&, velimage_array&) { s.planes = std::int64_t{1} << 62; }},
      {"exact sums", VELIMAGE_ERROR_SIZE, [](velimage_array&, velimage_filter& f, velimage_array&) { f.box_rows = INT64_MAX; }},
  };
  for (const bad& c : cases) {
    // Each case spoils fresh copies of the descriptors, so changes do not pile up and src and out
    // stay usable.
    velimage_array s = src.a, o = out.a;
    velimage_filter f = make_filter(3, 3, VELIMAGE_NEAREST, 1.0 / 9);
    c.spoil(s, f, o);
    std::fill(out.store.begin(), out.store.end(), 0xAB);
    velimage_error e{};
    EXPECT_EQ(filter(s, f, o, &e), c.code) << c.what;
    EXPECT_EQ(e.code, c.code) << c.what;
    EXPECT_NE(std::string(e.message).find(c.what), std::string::npos) << e.message;
    for (std::uint8_t b : out.store) ASSERT_EQ(b, 0xAB) << c.what;
  }
  // The same arguments unspoiled succeed, which shows that the refusals above came from the
  // changes and not from the common setup.
  EXPECT_EQ(filter(src.a, make_filter(3, 3, VELIMAGE_NEAREST, 1.0 / 9), out.a), VELIMAGE_OK);
  {
    // A real source has no exactness bound; a box as large as int64_t allows is still refused.
    strided<float> real_src(10, 10, 1, false), real_out(10, 10, 1, false);
    velimage_error e{};
    EXPECT_EQ(filter(real_src.a, make_filter(INT64_MAX, INT64_MAX, VELIMAGE_WRAP, 1.0), real_out.a, &e),
              VELIMAGE_ERROR_SIZE);
    EXPECT_NE(std::string(e.message).find("too large"), std::string::npos) << e.message;
  }
  EXPECT_STREQ(api::get().status_name(VELIMAGE_ERROR_OVERLAP), "overlap");
  // Two 10 x 10 planes need two 11 x 11 tables, 242 doubles in all; the call below offers one
  // fewer and must be refused.
  std::vector<double> table(11 * 11 * 2);
  velimage_error e{};
  EXPECT_EQ(api::get().integral(&src.a, nullptr, table.data(), table.size() - 1, &e),
            VELIMAGE_ERROR_SIZE);
  EXPECT_NE(std::string(e.message).find("table_capacity"), std::string::npos) << e.message;
  velimage_padding pad{VELIMAGE_WRAP, 0.0, 1, 1, 1, 1};
  set_enum(pad.mode, 9);
  EXPECT_EQ(api::get().integral(&src.a, &pad, table.data(), table.size(), &e),
            VELIMAGE_ERROR_ARGUMENT);
  EXPECT_NE(std::string(e.message).find("padding->mode"), std::string::npos) << e.message;
}

}  // namespace
