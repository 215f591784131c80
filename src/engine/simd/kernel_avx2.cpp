// The AVX2 level: the vector column kernel over four-lane operations. This file alone is
// compiled with -mavx2; nothing in it has external linkage except the accessor below, so no
// AVX2 code can be picked by the linker for code that runs on every CPU.
#include "engine/kernel_set.h"
#include "engine/simd/ops_avx2.h"
#include "engine/simd/column_kernel.simd.h"

namespace velboxfilter {

const kernel_set& avx2_kernels() {
#define VELBOXFILTER_AVX2_PIECE(T) &simd_column<T, ops_avx2>::piece
  static constexpr kernel_set set = VELBOXFILTER_KERNEL_SET_OF(VELBOXFILTER_AVX2_PIECE);
#undef VELBOXFILTER_AVX2_PIECE
  return set;
}

}  // namespace velboxfilter
