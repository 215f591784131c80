// Code compiled through velboxfilter_level_variants (cmake/VelboxfilterKernelLevels.cmake), as
// the companion library's vectorised code is: one compilation per CPU level with that level's
// options, and a dispatch that agrees with the engine's.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/kernel_level.h"
#include "level_variants/level_probe_levels.h"

namespace {

using velboxfilter::kernel_level;
using velboxfilter_test::level_probe;

// The instruction sets each level's compilation must see, and no more. A new level needs its
// row here.
struct expected_sets {
  const char* level;
  unsigned sets;
};
constexpr unsigned kAvx = velboxfilter_test::kAvx, kAvx2 = velboxfilter_test::kAvx2,
                   kAvx512 = velboxfilter_test::kAvx512;
constexpr expected_sets kExpected[] = {
    {"scalar", 0},
    {"sse2", 0},
    {"avx2", kAvx | kAvx2},
    {"avx512", kAvx | kAvx2 | kAvx512},
};

const expected_sets* expectation_of(const char* level) {
  for (const expected_sets& e : kExpected)
    if (std::strcmp(e.level, level) == 0) return &e;
  return nullptr;
}

TEST(LevelVariants, EachLevelIsCompiledWithItsOwnOptionsAndDispatchedToByName) {
  const int avx2_index = static_cast<int>(kernel_level::avx2);
  for (kernel_level level : velboxfilter::kAllKernelLevels) {
    const char* name = velboxfilter::kernel_level_name(level);
    if (!velboxfilter::kernel_level_supported(level)) {
      std::printf("level %s: not supported by this CPU, skipped\n", name);
      continue;
    }
    const level_probe& probe = velboxfilter_test::level_probe_for(level);
    EXPECT_STREQ(probe.level, name);
    const expected_sets* expected = expectation_of(name);
    ASSERT_NE(expected, nullptr) << "no expected instruction sets for level " << name;
    EXPECT_EQ(probe.instruction_sets, expected->sets) << name;
    EXPECT_EQ(probe.at_least_avx2, static_cast<int>(level) >= avx2_index) << name;
  }
}

// Products that a fused multiply-add would not round: (1 + 2^-30)(1 - 2^-30) = 1 - 2^-60
// rounds to 1, so a*b + c with c = -1 is 0 when the product is rounded and -2^-60 when fused.
// The loop is long enough to be vectorised, with a tail.
TEST(LevelVariants, EveryLevelGivesTheBaselineBitsWithoutFusingMultiplyAdds) {
  const int n = 37;
  std::vector<double> a(n), b(n), c(n), expected(n);
  for (int i = 0; i < n; ++i) {
    a[i] = 1.0 + 0x1p-30 * (i + 1);
    b[i] = 1.0 - 0x1p-30 * (i + 1);
    c[i] = i % 3 == 0 ? -1.0 : 0.25 * i;
    const volatile double product = a[i] * b[i];  // rounded on its own here too
    expected[i] = product + c[i];
  }
  ASSERT_EQ(expected[0], 0.0);
  for (kernel_level level : velboxfilter::kAllKernelLevels) {
    if (!velboxfilter::kernel_level_supported(level)) continue;
    std::vector<double> out(n, 7.0);
    velboxfilter_test::level_probe_for(level).multiply_add(a.data(), b.data(), c.data(),
                                                           out.data(), n);
    for (int i = 0; i < n; ++i)
      ASSERT_EQ(std::memcmp(&out[i], &expected[i], sizeof(double)), 0)
          << velboxfilter::kernel_level_name(level) << " element " << i << ": " << out[i]
          << " instead of " << expected[i];
  }
}

// The best set is the engine's best level; on an emulated CPU the test is told which one that
// must be (VELBOXFILTER_TEST_EXPECTED_LEVEL), as the engine's dispatch test is.
TEST(LevelVariants, BestIsTheEnginesBestLevel) {
  const level_probe& best = velboxfilter_test::level_probe_best();
  EXPECT_STREQ(best.level, velboxfilter::kernel_level_name(velboxfilter::best_kernel_level()));
  if (const char* expected = std::getenv("VELBOXFILTER_TEST_EXPECTED_LEVEL")) {
    EXPECT_STREQ(best.level, expected);
  }
}

}  // namespace
