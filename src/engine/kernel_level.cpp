#include "engine/kernel_level.h"

#include <cpuid.h>

#include <cstdint>

#include "engine/kernel_set.h"

namespace velboxfilter {
namespace {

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

struct cpu_levels {
  bool avx2;
  cpu_levels() : avx2(cpu_runs_avx2()) {}
};

const cpu_levels& detected() {
  static const cpu_levels levels;  // initialised once, thread-safely, on first use
  return levels;
}

const kernel_set& kernels_of(kernel_level level) {
  switch (level) {
    case kernel_level::avx2:
      return avx2_kernels();
    case kernel_level::sse2:
      return sse2_kernels();
    case kernel_level::scalar:
      break;
  }
  return scalar_kernels();
}

}  // namespace

const char* kernel_level_name(kernel_level level) {
  switch (level) {
    case kernel_level::scalar:
      return "scalar";
    case kernel_level::sse2:
      return "sse2";
    case kernel_level::avx2:
      return "avx2";
  }
  return "?";
}

bool kernel_level_supported(kernel_level level) {
  switch (level) {
    case kernel_level::scalar:
    case kernel_level::sse2:  // part of every x86-64 CPU
      return true;
    case kernel_level::avx2:
      return detected().avx2;
  }
  return false;
}

kernel_level best_kernel_level() {
  return detected().avx2 ? kernel_level::avx2 : kernel_level::sse2;
}

#define VELBOXFILTER_PIECE_KERNEL_FOR(suffix, T)               \
  template <>                                                  \
  piece_kernel<T> piece_kernel_for<T>(kernel_level level) {    \
    return kernels_of(level).suffix;                           \
  }
VELBOXFILTER_FOR_EACH_ELEMENT_TYPE(VELBOXFILTER_PIECE_KERNEL_FOR)
#undef VELBOXFILTER_PIECE_KERNEL_FOR

}  // namespace velboxfilter
