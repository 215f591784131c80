#include "engine/kernel_level.h"

#include <cpuid.h>

#include <cstdint>

#include "engine/kernel_set.h"

namespace velboxfilter {
namespace {

// The CPU features a kernel level may need (the FEATURE column of the level list).
enum class cpu_feature { none, avx2, avx512 };

// XCR0, the register state the OS saves on a context switch; readable only where OSXSAVE is
// set (CPUID leaf 1, ECX), which the callers check first.
std::uint32_t os_saved_state() {
  std::uint32_t xcr0_lo = 0, xcr0_hi = 0;
  __asm__ volatile("xgetbv" : "=a"(xcr0_lo), "=d"(xcr0_hi) : "c"(0));
  return xcr0_lo;
}

// XCR0 bits: 1 SSE, 2 AVX (the upper halves of the YMM registers), 5 the opmask registers,
// 6 the upper halves of ZMM0-15, 7 ZMM16-31.
constexpr std::uint32_t kYmmState = 0x6u;
constexpr std::uint32_t kZmmState = 0xE6u;

struct cpu_features {
  bool avx2 = false;
  bool avx512 = false;  // F, BW, DQ and VL together

  cpu_features() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return;
    if (!(c & bit_OSXSAVE) || !(c & bit_AVX)) return;
    const std::uint32_t xcr0 = os_saved_state();
    if ((xcr0 & kYmmState) != kYmmState) return;
    if (__get_cpuid_max(0, nullptr) < 7) return;
    __cpuid_count(7, 0, a, b, c, d);
    avx2 = (b & bit_AVX2) != 0;
    // An OS may save the YMM state but not the ZMM and opmask state; AVX-512 instructions then
    // fault, whatever CPUID says.
    constexpr unsigned kAvx512 = bit_AVX512F | bit_AVX512BW | bit_AVX512DQ | bit_AVX512VL;
    avx512 = avx2 && (b & kAvx512) == kAvx512 && (xcr0 & kZmmState) == kZmmState;
  }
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
    case cpu_feature::avx512:
      return detected().avx512;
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
