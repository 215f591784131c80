// Conversion of a scaled box sum to each element type, seen through the real entry points.
// Every case is one call whose box sums are all exactly 1, so that each output element is the
// conversion of `scale` itself. The output is 64 rows x 2048 columns: the parallel loop cuts an
// output that large into pieces of up to 16 rows, long enough for the vector kernels' blocks,
// while smaller outputs reach only the one-element-at-a-time tails. Every element of a case
// must hold the same value.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "support/bits.h"
#include "support/geometry.h"
#include "support/guarded_buffer.h"
#include "support/library.h"
#include "support/same_bits.h"

namespace vbf_test {
namespace {

// Output 64 x 2048 from 64 x 1 boxes over a 128 x 2049 table whose upper 64 rows are zero and
// whose row 64 + r of column c holds c. The box sum of output (r, c) is then
// ((S(r+64, c+1) + S(r, c)) - S(r, c+1)) - S(r+64, c) = ((c + 1 + 0) - 0) - c = 1, exactly.
const Geometry kConversionCall{128, 2049, 64, 1, 1, 1, 64, 2048, 1};

const std::vector<double>& ones_table() {
  static const std::vector<double> table = [] {
    const Geometry& g = kConversionCall;
    std::vector<double> t(g.table_elements(), 0.0);
    for (std::uint64_t c = 0; c < g.table_cols; ++c)
      for (std::uint64_t r = g.box_rows; r < g.table_rows; ++r)
        t[r + g.table_rows * c] = static_cast<double>(c);
    return t;
  }();
  return table;
}

template <typename T>
T convert_through_library(double scale) {
  const CallSizes s = CallSizes::from(kConversionCall);
  GuardedBuffer<T> out(kConversionCall.out_elements());
  entry_point<T>()(ones_table().data(), s.integral_size, s.box_size, scale, s.start_index,
                   out.data(), s.out_size, s.num_planes);
  EXPECT_TRUE(out.guards_intact()) << "scale " << scale;
  const T first = out[0];
  std::size_t differing = 0;
  for (std::size_t i = 1; i < out.size(); ++i) differing += !same_bits(out[i], first);
  EXPECT_EQ(differing, 0u) << entry_point_name<T>() << ": the elements of one call differ, scale "
                           << std::hexfloat << scale;
  return first;
}

struct IntegerCase {
  double v;
  double expected;  // exact in a double for every integer type here
};

template <typename T>
void check_integer_cases(const std::vector<IntegerCase>& cases) {
  for (const auto& c : cases) {
    const T got = convert_through_library<T>(c.v);
    EXPECT_EQ(static_cast<std::int64_t>(got), static_cast<std::int64_t>(c.expected))
        << entry_point_name<T>() << " of " << std::hexfloat << c.v << std::defaultfloat << " ("
        << c.v << ")";
  }
}

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kBelowHalf = 0.5 - 0x1p-54;  // the largest double below one half

// Cases that behave alike for every integer type.
std::vector<IntegerCase> with_common(std::vector<IntegerCase> cases, bool is_signed) {
  const std::vector<IntegerCase> common = {
      {kNaN, 0},         {-kNaN, 0},       {0.0, 0},         {-0.0, 0},
      {kBelowHalf, 1},   {0.5, 1},         {1.5, 2},         {2.5, 3},
      {0.49999999, 0},   {DBL_TRUE_MIN, 0}, {1.0, 1},
  };
  cases.insert(cases.end(), common.begin(), common.end());
  if (is_signed) {
    cases.insert(cases.end(), {{-kBelowHalf, -1}, {-0.5, -1}, {-1.5, -2}, {-2.5, -3},
                               {-0.4, 0}, {-DBL_TRUE_MIN, 0}});
  } else {
    cases.insert(cases.end(), {{-kBelowHalf, 0}, {-0.5, 0}, {-2.5, 0}, {-DBL_TRUE_MIN, 0}});
  }
  return cases;
}

TEST(Conversion, Uint8) {
  check_integer_cases<std::uint8_t>(with_common(
      {{254.5, 255}, {254.49, 254}, {255.0, 255}, {255.2, 255}, {300, 255},
       {std::nextafter(255.0, 0.0), 255}, {std::nextafter(255.0, kInf), 255}, {-0.4, 0},
       {-0.6, 0}, {kInf, 255}, {-kInf, 0}, {DBL_MAX, 255}, {-DBL_MAX, 0}, {127.5, 128}},
      false));
}

TEST(Conversion, Int8) {
  check_integer_cases<std::int8_t>(with_common(
      {{2.5, 3}, {-2.5, -3}, {0.4, 0}, {127.4, 127}, {127.6, 127}, {127.0, 127}, {128, 127},
       {-127.6, -128}, {-128.0, -128}, {-128.4, -128}, {-129, -128}, {kInf, 127}, {-kInf, -128},
       {DBL_MAX, 127}, {-DBL_MAX, -128}},
      true));
}

TEST(Conversion, Uint16) {
  check_integer_cases<std::uint16_t>(with_common(
      {{65535.0, 65535}, {65534.5, 65535}, {65534.49, 65534}, {65535.0000001, 65535},
       {65536, 65535}, {256, 256}, {-0.6, 0}, {kInf, 65535}, {-kInf, 0}},
      false));
}

TEST(Conversion, Int16) {
  check_integer_cases<std::int16_t>(with_common(
      {{32767.0, 32767}, {32767.4, 32767}, {32767.6, 32767}, {32768, 32767},
       {-32767.6, -32768}, {-32768.0, -32768}, {-32768.4, -32768}, {-40000, -32768},
       {kInf, 32767}, {-kInf, -32768}},
      true));
}

TEST(Conversion, Uint32) {
  check_integer_cases<std::uint32_t>(with_common(
      {{4294967295.0, 4294967295.0}, {4294967294.6, 4294967295.0}, {4294967294.5, 4294967295.0},
       {4294967294.4, 4294967294.0}, {std::nextafter(4294967295.0, kInf), 4294967295.0},
       {1e10, 4294967295.0}, {3e9 + 0.4, 3e9}, {2147483648.0, 2147483648.0},
       {2147483647.5, 2147483648.0}, {-0.6, 0}, {kInf, 4294967295.0}, {-kInf, 0}},
      false));
}

TEST(Conversion, Int32) {
  check_integer_cases<std::int32_t>(with_common(
      {{2147483647.0, 2147483647.0}, {2147483646.5, 2147483647.0},
       {std::nextafter(2147483647.0, kInf), 2147483647.0}, {2147483647.4, 2147483647.0},
       {3e9, 2147483647.0}, {-2147483648.0, -2147483648.0}, {-2147483647.6, -2147483648.0},
       {-2147483648.4, -2147483648.0}, {-3e9, -2147483648.0}, {kInf, 2147483647.0},
       {-kInf, -2147483648.0}, {-1e6 - 0.5, -1e6 - 1}},
      true));
}

TEST(Conversion, Real32RoundsToNearestEven) {
  const double overflow_edge = 0x1p128 - 0x1p103;  // halfway past the largest float
  struct Case {
    double v;
    std::uint32_t bits;
  };
  const std::vector<Case> cases = {
      {1e39, 0x7f800000u},
      {-1e39, 0xff800000u},
      {overflow_edge, 0x7f800000u},
      {std::nextafter(overflow_edge, 0.0), 0x7f7fffffu},
      {-overflow_edge, 0xff800000u},
      {0x1p128 - 0x1p104, 0x7f7fffffu},
      {kInf, 0x7f800000u},
      {-kInf, 0xff800000u},
      {-0.0, 0x80000000u},
      {0.0, 0x00000000u},
      {1.0, 0x3f800000u},
      {0.1, 0x3dcccccdu},
      {1.0 / 3.0, 0x3eaaaaabu},
      {1.0 + 0x1p-24, 0x3f800000u},      // tie, goes to the even neighbour 1.0
      {1.0 + 3 * 0x1p-24, 0x3f800002u},  // tie, goes up to the even neighbour
      {0x1p-149, 0x00000001u},           // smallest subnormal float
      {0x1p-150, 0x00000000u},           // tie between 0 and the smallest subnormal
      {-0x1p-151, 0x80000000u},          // underflows to -0
  };
  for (const auto& c : cases)
    EXPECT_EQ(bits_of(convert_through_library<float>(c.v)), c.bits)
        << std::hexfloat << c.v;
  EXPECT_TRUE(std::isnan(convert_through_library<float>(kNaN)));
  EXPECT_TRUE(std::isnan(convert_through_library<float>(-kNaN)));
}

TEST(Conversion, Real64StoresBitForBit) {
  const std::vector<std::uint64_t> patterns = {
      0x7ff8000000000123ull,  // quiet NaN with a payload
      0xfff80000deadbeefull,  // negative quiet NaN with a payload
      0x8000000000000000ull,  // -0.0
      0x0000000000000000ull,  0x7ff0000000000000ull, 0xfff0000000000000ull,
      0x7fefffffffffffffull,  // largest finite
      0x0000000000000001ull,  // smallest subnormal
      0x3fd5555555555555ull,  // 1/3
      0xc0dfffc000000000ull,  // -32767
  };
  for (const std::uint64_t p : patterns)
    EXPECT_EQ(bits_of(convert_through_library<double>(double_from_bits(p))), p)
        << std::hex << p;
}

}  // namespace
}  // namespace vbf_test
