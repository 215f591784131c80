#include "engine/kernel_level.h"

#include <cpuid.h>

#include <cstdint>

#include "engine/kernel_set.h"

namespace velboxfilter {
namespace {

// The CPU features a kernel level may need (the FEATURE column of the level list).
enum class cpu_feature { none, avx2 };

// AVX2 is usable when the CPU has it and the OS saves the SSE and AVX register state (XCR0 bits
// 1 and 2), which OSXSAVE lets us read.
bool cpu_runs_avx2() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  if (!(c & bit_OSXSAVE) || !(c & bit_AVX)) return false;
  std::uint32_t xcr0_lo = 0, xcr0_hi = 0;
  __asm__ volatile("xgetbv" : "=a"(xcr0_lo), "=d"(xcr0_hi) : "c"(0));
  if ((xcr0_lo & 0x6u) != 0x6u) return false;
  if (__get_cpuid_max(0, nullptr) < 7) return false;
  __cpuid_count(7, 0, a, b, c, d);
  return (b & bit_AVX2) != 0;
}

struct cpu_features {
  bool avx2;
  cpu_features() : avx2(cpu_runs_avx2()) {}
};

const cpu_features& detected() {
  static const cpu_features features;  // initialised once, thread-safely, on first use
  return features;
}

bool cpu_has(cpu_feature feature) {
  switch (feature) {
    case cpu_feature::none:
      return true;
    case cpu_feature::avx2:
      return detected().avx2;
  }
  return false;
}

const kernel_set& kernels_of(kernel_level level) {
  switch (level) {
#define VELBOXFILTER_KERNELS_OF(name, feature) \
  case kernel_level::name:                     \
    return name##_kernels();
    VELBOXFILTER_FOR_EACH_KERNEL_LEVEL(VELBOXFILTER_KERNELS_OF)
#undef VELBOXFILTER_KERNELS_OF
  }
  return scalar_kernels();
}

}  // namespace

const char* kernel_level_name(kernel_level level) {
  switch (level) {
#define VELBOXFILTER_LEVEL_NAME(name, feature) \
  case kernel_level::name:                     \
    return #name;
    VELBOXFILTER_FOR_EACH_KERNEL_LEVEL(VELBOXFILTER_LEVEL_NAME)
#undef VELBOXFILTER_LEVEL_NAME
  }
  return "?";
}

bool kernel_level_supported(kernel_level level) {
  switch (level) {
#define VELBOXFILTER_LEVEL_SUPPORTED(name, feature) \
  case kernel_level::name:                          \
    return cpu_has(cpu_feature::feature);
    VELBOXFILTER_FOR_EACH_KERNEL_LEVEL(VELBOXFILTER_LEVEL_SUPPORTED)
#undef VELBOXFILTER_LEVEL_SUPPORTED
  }
  return false;
}

// The list runs slowest first: the last supported level is the fastest.
kernel_level best_kernel_level() {
  static const kernel_level best = [] {
    kernel_level b = kAllKernelLevels[0];
    for (kernel_level level : kAllKernelLevels)
      if (kernel_level_supported(level)) b = level;
    return b;
  }();
  return best;
}

#define VELBOXFILTER_PIECE_KERNEL_FOR(suffix, T)            \
  template <>                                               \
  piece_kernel<T> piece_kernel_for<T>(kernel_level level) { \
    return kernels_of(level).suffix;                        \
  }
VELBOXFILTER_FOR_EACH_ELEMENT_TYPE(VELBOXFILTER_PIECE_KERNEL_FOR)
#undef VELBOXFILTER_PIECE_KERNEL_FOR

}  // namespace velboxfilter
