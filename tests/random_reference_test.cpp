// Every entry point against the independent reference on random geometries and random tables.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "support/geometry.h"
#include "support/guarded_buffer.h"
#include "support/library.h"
#include "support/random_case.h"
#include "support/reference.h"
#include "support/same_bits.h"

namespace vbf_test {
namespace {

// Empty fixture: it holds no state, so each element type's run builds its own generator, tables
// and buffers inside the test body.
template <typename T>
class RandomReference : public ::testing::Test {};

using ElementTypes = ::testing::Types<std::uint8_t, std::int8_t, std::uint16_t, std::int16_t,
                                      std::uint32_t, std::int32_t, float, double>;
TYPED_TEST_SUITE(RandomReference, ElementTypes);

TYPED_TEST(RandomReference, MatchesTheScalarReferenceBitForBit) {
  using T = TypeParam;
  // The fixed seed makes a failing iteration repeatable. The offset is 2 for uint8_t, 3 for int8_t
  // and 17 for double; int32_t and float both get 9 and so start from the same generator state.
  std::mt19937_64 rng(0x5eed0000u + sizeof(T) * 2 + std::is_signed_v<T>);
  for (int iteration = 0; iteration < 400; ++iteration) {
    const RandomCase rc = random_case(rng);
    const Geometry& g = rc.geometry;
    // Random fractional parts on every size, which the call must drop.
    const CallSizes s = CallSizes::from(g, rc.fraction);
    GuardedBuffer<T> out(g.out_elements());
    entry_point<T>()(rc.table.data(), s.integral_size, s.box_size, rc.scale, s.start_index,
                     out.data(), s.out_size, s.num_planes);
    // Fatal, so a write outside the output ends this type's run before any element is compared.
    ASSERT_TRUE(out.guards_intact()) << g;
    const std::vector<T> want = reference_filter<T>(rc.table, g, rc.scale);
    std::size_t mismatches = 0;
    for (std::size_t i = 0; i < want.size(); ++i) {
      const T got = out[i];
      // The count rises only when the bits differ, and it goes on past the three mismatches that
      // are printed. Unary plus promotes the 8-bit types, which would otherwise print as
      // characters.
      if (!same_bits(got, want[i]) && ++mismatches <= 3)
        ADD_FAILURE() << g << " scale " << rc.scale << " table kind " << rc.kind << ": element "
                      << i << " is " << +got << ", expected " << +want[i];
    }
    // ADD_FAILURE lets the loop continue; this assertion stops at the first bad iteration and
    // gives its full mismatch count.
    ASSERT_EQ(mismatches, 0u) << "iteration " << iteration;
  }
}

}  // namespace
}  // namespace vbf_test
