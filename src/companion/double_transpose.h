// Blocks of doubles transposed with the compilers' generic vectors: moves only, so exact at
// every CPU level, and lowered to each level's shuffles (the loops of single moves that they
// replace are left scalar by the compilers).
#ifndef VELIMAGE_COMPANION_DOUBLE_TRANSPOSE_H
#define VELIMAGE_COMPANION_DOUBLE_TRANSPOSE_H

#include <cstdint>
#include <cstring>

namespace velimage {
// Internal linkage: every CPU level compiles its own copy.
namespace {
namespace transpose {

typedef double eight __attribute__((vector_size(64)));

inline eight load8(const double* p) {
  eight v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The three steps of an 8 x 8 transpose: elements, pairs and halves of two vectors, interleaved.
inline eight elements_lo(eight a, eight b) {
  return __builtin_shufflevector(a, b, 0, 8, 2, 10, 4, 12, 6, 14);
}
inline eight elements_hi(eight a, eight b) {
  return __builtin_shufflevector(a, b, 1, 9, 3, 11, 5, 13, 7, 15);
}
inline eight pairs_lo(eight a, eight b) {
  return __builtin_shufflevector(a, b, 0, 1, 8, 9, 4, 5, 12, 13);
}
inline eight pairs_hi(eight a, eight b) {
  return __builtin_shufflevector(a, b, 2, 3, 10, 11, 6, 7, 14, 15);
}
inline eight halves_lo(eight a, eight b) {
  return __builtin_shufflevector(a, b, 0, 1, 2, 3, 8, 9, 10, 11);
}
inline eight halves_hi(eight a, eight b) {
  return __builtin_shufflevector(a, b, 4, 5, 6, 7, 12, 13, 14, 15);
}

// An 8 x 8 block of doubles transposed into registers: v[i][j] = in[j * in_step + i] for
// i, j < 8. Named vectors rather than arrays inside, so that the block stays in registers.
inline void block8_to(const double* in, std::int64_t in_step, eight v[8]) {
  const eight r0 = load8(in), r1 = load8(in + in_step), r2 = load8(in + 2 * in_step),
              r3 = load8(in + 3 * in_step), r4 = load8(in + 4 * in_step),
              r5 = load8(in + 5 * in_step), r6 = load8(in + 6 * in_step),
              r7 = load8(in + 7 * in_step);
  const eight t0 = elements_lo(r0, r1), t1 = elements_hi(r0, r1), t2 = elements_lo(r2, r3),
              t3 = elements_hi(r2, r3), t4 = elements_lo(r4, r5), t5 = elements_hi(r4, r5),
              t6 = elements_lo(r6, r7), t7 = elements_hi(r6, r7);
  const eight u0 = pairs_lo(t0, t2), u2 = pairs_hi(t0, t2), u1 = pairs_lo(t1, t3),
              u3 = pairs_hi(t1, t3), u4 = pairs_lo(t4, t6), u6 = pairs_hi(t4, t6),
              u5 = pairs_lo(t5, t7), u7 = pairs_hi(t5, t7);
  v[0] = halves_lo(u0, u4);
  v[1] = halves_lo(u1, u5);
  v[2] = halves_lo(u2, u6);
  v[3] = halves_lo(u3, u7);
  v[4] = halves_hi(u0, u4);
  v[5] = halves_hi(u1, u5);
  v[6] = halves_hi(u2, u6);
  v[7] = halves_hi(u3, u7);
}

// out[i * out_step + j] = in[j * in_step + i] for i, j < 8 (in and out do not overlap).
inline void block8(const double* in, std::int64_t in_step, double* out, std::int64_t out_step) {
  eight v[8];
  block8_to(in, in_step, v);
  for (int i = 0; i < 8; ++i) std::memcpy(out + i * out_step, &v[i], sizeof v[i]);
}

// The same for 16 x 16: out[i * out_step + j] = in[j * in_step + i] for i, j < 16.
inline void block16(const double* in, std::int64_t in_step, double* out, std::int64_t out_step) {
  for (int j = 0; j < 16; j += 8) {
    for (int i = 0; i < 16; i += 8) block8(in + j * in_step + i, in_step, out + i * out_step + j, out_step);
  }
}

}  // namespace transpose
}  // namespace
}  // namespace velimage

#endif
