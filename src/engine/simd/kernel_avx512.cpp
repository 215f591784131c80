// The AVX-512 level: the vector column kernel over eight-lane operations. This file alone is
// compiled with AVX-512F, BW, DQ and VL; nothing in it has external linkage except the accessor
// below, so no AVX-512 code can be picked by the linker for code that runs on every CPU.
#include "engine/kernel_set.h"
#include "engine/simd/ops_avx512.h"
#include "engine/simd/column_kernel.simd.h"

namespace velboxfilter {

const kernel_set& avx512_kernels() {
#define VELBOXFILTER_AVX512_PIECE(T) &simd_column<T, ops_avx512>::piece
  static constexpr kernel_set set = VELBOXFILTER_KERNEL_SET_OF(VELBOXFILTER_AVX512_PIECE);
#undef VELBOXFILTER_AVX512_PIECE
  return set;
}

}  // namespace velboxfilter
