// The SSE2 level (x86-64 baseline): the vector column kernel over two-lane operations.
#include "engine/kernel_set.h"
#include "engine/simd/ops_sse2.h"
#include "engine/simd/column_kernel.simd.h"

namespace velboxfilter {

const kernel_set& sse2_kernels() {
#define VELBOXFILTER_SSE2_PIECE(T) &simd_column<T, ops_sse2>::piece
  static constexpr kernel_set set = VELBOXFILTER_KERNEL_SET_OF(VELBOXFILTER_SSE2_PIECE);
#undef VELBOXFILTER_SSE2_PIECE
  return set;
}

}  // namespace velboxfilter
