// The exact rounded quotients of 64-bit box sums (src/companion/nd_outputs.h) against a 128-bit
// reference: the one from a 64-bit division and the one found with doubles, at exact halves
// of both signs, at the ends of the 64-bit range, for boxes from 2 samples to just under 2^52,
// and for random sums of every magnitude.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "companion/nd_outputs.h"

namespace vbf_test {
namespace {

// s / count rounded half away from zero, in 128-bit arithmetic.
std::int64_t reference_quotient(std::int64_t s, std::int64_t count) {
  const __int128 c = count;
  __int128 q = static_cast<__int128>(s) / c;
  const __int128 rem = static_cast<__int128>(s) % c;
  if (2 * (rem < 0 ? -rem : rem) >= c) q += s < 0 ? -1 : 1;
  return static_cast<std::int64_t>(q);
}

void expect_both(std::int64_t s, std::int64_t count) {
  const std::int64_t want = reference_quotient(s, count);
  EXPECT_EQ(velimage::rounded_quotient64(s, count), want) << s << " / " << count;
  if (count >= 2) {
    EXPECT_EQ(velimage::rounded_quotient_real(s, count, static_cast<double>(count)), want)
        << s << " / " << count;
  }
}

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t k52 = std::int64_t{1} << 52;

TEST(RoundedQuotient, EdgesOfTheRangeAndExactHalves) {
  struct Case {
    std::int64_t s, count;
  };
  const std::vector<Case> cases = {
      {3, 2}, {-3, 2}, {5, 2}, {-5, 2}, {1, 4}, {-1, 4}, {2, 4}, {-2, 4}, {0, 7},
      {kMax, 2}, {kMin, 2}, {kMax - 1, 2}, {kMin + 1, 2}, {kMax, 3}, {kMin, 3},
      {kMax, 1}, {kMin, 1}, {kMax, k52 - 1}, {kMin, k52 - 1},
      // Sums at and around 2^52 and 2^53 times the count, and halves there.
      {k52 * 3 + 1, 2}, {-(k52 * 3 + 1), 2}, {(std::int64_t{1} << 53) + 1, 2},
      {(std::int64_t{1} << 53) + 3, 6}, {-((std::int64_t{1} << 53) + 3), 6},
      // uint32 at full range under a box of 1448 x 1448 and 1449 x 1449 samples.
      {2096704 * std::int64_t{4294967295}, 2096704},
      {2096704 * std::int64_t{4294967295} - 1048352, 2096704},
      {2096704 * std::int64_t{4294967295} - 1048353, 2096704},
      {-(2099601 * std::int64_t{2147483648}) + 1049800, 2099601},
      {-(2099601 * std::int64_t{2147483648}) + 1049801, 2099601},
  };
  for (const Case& c : cases) expect_both(c.s, c.count);
  // Exact halves of the largest even box below 2^52 near both ends of the range, and one
  // either side of them.
  const std::int64_t even = k52 - 2;
  const std::int64_t half = (kMax / even - 1) * even + even / 2;
  for (std::int64_t d : {-1, 0, 1}) {
    expect_both(half + d, even);
    expect_both(-(half + d), even);
  }
}

TEST(RoundedQuotient, RandomSumsOfEveryMagnitude) {
  std::mt19937_64 rng(5);
  for (int i = 0; i < 200000; ++i) {
    const int bits = 1 + static_cast<int>(rng() % 63);
    std::int64_t s = static_cast<std::int64_t>(rng() >> (64 - bits));
    if (rng() & 1) s = -s;
    const int count_bits = 1 + static_cast<int>(rng() % 52);
    std::int64_t count = static_cast<std::int64_t>(rng() >> (64 - count_bits));
    if (count < 1) count = 1;
    // Every fourth sum an exact half (or one either side of it) of the count.
    if (i % 4 == 0 && count >= 2 && bits < 62) {
      const std::int64_t q = s / count;
      s = q * count + (s < 0 ? -1 : 1) * (count / 2) + static_cast<std::int64_t>(rng() % 3) - 1;
    }
    expect_both(s, count);
  }
}

}  // namespace
}  // namespace vbf_test
