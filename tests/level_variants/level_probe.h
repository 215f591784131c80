#ifndef VELBOXFILTER_TESTS_LEVEL_VARIANTS_LEVEL_PROBE_H
#define VELBOXFILTER_TESTS_LEVEL_VARIANTS_LEVEL_PROBE_H

namespace velboxfilter_test {

// Instruction sets a compilation was allowed to use, as its predefined macros say.
enum instruction_set : unsigned {
  kAvx = 1u << 0,
  kAvx2 = 1u << 1,
  kAvx512 = 1u << 2,  // F, BW, DQ and VL, all four
};

// What one compilation of level_probe.levels.cpp saw and does.
struct level_probe {
  const char* level;                 // the level it was compiled for
  unsigned instruction_sets;         // instruction_set bits
  bool at_least_avx2;                // VELBOXFILTER_LEVEL_AT_LEAST(avx2)
  // out[i] = a[i] * b[i] + c[i], each product rounded on its own.
  void (*multiply_add)(const double* a, const double* b, const double* c, double* out, int n);
};

}  // namespace velboxfilter_test

#endif
