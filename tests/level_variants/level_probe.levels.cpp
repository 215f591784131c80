// Compiled once per CPU level by velboxfilter_level_variants: reports what the compilation saw,
// and runs a loop the compiler vectorises with that level's instructions.
#include "level_variants/level_probe.h"

namespace velboxfilter_test {
namespace {

#define VELBOXFILTER_PROBE_STRING(x) #x
#define VELBOXFILTER_PROBE_NAME(x) VELBOXFILTER_PROBE_STRING(x)

constexpr unsigned seen_instruction_sets() {
  unsigned sets = 0;
#ifdef __AVX__
  sets |= kAvx;
#endif
#ifdef __AVX2__
  sets |= kAvx2;
#endif
#if defined(__AVX512F__) && defined(__AVX512BW__) && defined(__AVX512DQ__) && defined(__AVX512VL__)
  sets |= kAvx512;
#endif
  return sets;
}

// With contraction forbidden, a * b + c stays a multiplication and an addition at every level.
void multiply_add(const double* a, const double* b, const double* c, double* out, int n) {
  for (int i = 0; i < n; ++i) out[i] = a[i] * b[i] + c[i];
}

}  // namespace

const level_probe& VELBOXFILTER_LEVEL_ACCESSOR() {
  static constexpr level_probe probe{VELBOXFILTER_PROBE_NAME(VELBOXFILTER_LEVEL),
                                     seen_instruction_sets(),
                                     VELBOXFILTER_LEVEL_AT_LEAST(avx2), multiply_add};
  return probe;
}

}  // namespace velboxfilter_test
