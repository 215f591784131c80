// Every one of the nine size values of a call, set in turn to NaN, an infinity, a negative or
// fractional value, a tiny or a huge one, while the other eight keep a valid geometry. What the
// call must do follows from the decoding rules (support/call_model.h): a valid call gives the
// reference's output, any other writes nothing at all. The table ends flush against an
// inaccessible page, so a read past it faults; the output lies between guard bytes.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "support/call_model.h"
#include "support/fenced_array.h"
#include "support/geometry.h"
#include "support/guarded_buffer.h"
#include "support/library.h"
#include "support/reference.h"
#include "support/same_bits.h"

namespace vbf_test {
namespace {

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// A value put in place of one size: either fixed, or (`relative`) added to the size's own
// valid value.
struct SizeValue {
  const char* what;
  double value;
  bool relative = false;
};

const SizeValue kSizeValues[] = {
    {"NaN", kNaN},
    {"-NaN", -kNaN},
    {"+inf", kInf},
    {"-inf", -kInf},
    {"-1", -1.0},
    {"-0.0", -0.0},
    {"-1e300", -1e300},
    {"-DBL_TRUE_MIN", -DBL_TRUE_MIN},
    {"DBL_TRUE_MIN", DBL_TRUE_MIN},
    {"0.999", 0.999},
    {"valid + 0.75", 0.75, true},
    {"valid + 1", 1.0, true},
    {"valid + 0.999999", 0.999999, true},
    {"2^63", 0x1p63},
    {"2^64 - 2048", 0x1p64 - 2048},
    {"2^64", 0x1p64},
    {"1e19", 1e19},
    {"1e300", 1e300},
    {"DBL_MAX", DBL_MAX},
};

const char* const kSizeNames[9] = {"table rows",  "table columns", "box rows",
                                   "box columns", "start row",     "start column",
                                   "output rows", "output columns", "planes"};

double& size_slot(CallSizes& s, int i) {
  switch (i) {
    case 0: return s.integral_size[0];
    case 1: return s.integral_size[1];
    case 2: return s.box_size[0];
    case 3: return s.box_size[1];
    case 4: return s.start_index[0];
    case 5: return s.start_index[1];
    case 6: return s.out_size[0];
    case 7: return s.out_size[1];
    default: return s.num_planes;
  }
}

template <typename T>
class SizeArguments : public ::testing::Test {};

using ElementTypes = ::testing::Types<std::uint8_t, std::int8_t, std::uint16_t, std::int16_t,
                                      std::uint32_t, std::int32_t, float, double>;
TYPED_TEST_SUITE(SizeArguments, ElementTypes);

TYPED_TEST(SizeArguments, EachSizeOutOfRangeWritesOnlyInsideTheOutput) {
  using T = TypeParam;
  // Table 9 x 11, boxes 2 x 3 from (2, 3), outputs 6 x 6, two planes: the window ends exactly
  // at the table's last row and column, so any larger size leaves the table.
  const Geometry base{9, 11, 2, 3, 2, 3, 6, 6, 2};
  ASSERT_EQ(model_call(CallSizes::from(base)).kind, CallKind::valid);
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  int valid_calls = 0, calls_writing_nothing = 0;

  for (int slot = 0; slot < 9; ++slot) {
    for (const SizeValue& sv : kSizeValues) {
      CallSizes s = CallSizes::from(base);
      double& v = size_slot(s, slot);
      v = sv.relative ? v + sv.value : sv.value;
      const ModelledCall m = model_call(s);
      const Geometry& g = m.geometry;
      const std::string what = std::string(kSizeNames[slot]) + " = " + sv.what;

      if (m.kind == CallKind::valid) {
        // Only decodings that keep the buffers small are generated here.
        ASSERT_LE(g.table_elements(), 2 * base.table_elements()) << what;
        ++valid_calls;
        FencedArray<double> table(g.table_elements(), FencedArray<double>::Fence::after);
        for (std::size_t i = 0; i < table.size(); ++i) table[i] = std::floor(unit(rng) * 900.0);
        GuardedBuffer<T> out(g.out_elements());
        entry_point<T>()(table.data(), s.integral_size, s.box_size, 0.25, s.start_index,
                         out.data(), s.out_size, s.num_planes);
        EXPECT_TRUE(out.guards_intact()) << what;
        const std::vector<double> copy(table.data(), table.data() + table.size());
        const std::vector<T> want = reference_filter<T>(copy, g, 0.25);
        EXPECT_TRUE(same_bits(out.data(), want.data(), want.size())) << what << ": " << g;
      } else {
        // The buffers of the valid geometry; nothing of them may be touched.
        ++calls_writing_nothing;
        FencedArray<double> table(base.table_elements(), FencedArray<double>::Fence::after);
        for (std::size_t i = 0; i < table.size(); ++i) table[i] = 1.0;
        GuardedBuffer<T> out(base.out_elements());
        entry_point<T>()(table.data(), s.integral_size, s.box_size, 0.25, s.start_index,
                         out.data(), s.out_size, s.num_planes);
        EXPECT_TRUE(out.all_untouched()) << what << " (decoded " << g << ")";
      }
    }
  }
  // Both outcomes occur for the values above.
  EXPECT_GT(valid_calls, 9);
  EXPECT_GT(calls_writing_nothing, 9 * 8);
}

}  // namespace
}  // namespace vbf_test
