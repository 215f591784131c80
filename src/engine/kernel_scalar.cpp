// The scalar level: one element at a time, exactly as the conversion rules read.
#include "engine/column_kernel.h"
#include "engine/kernel_set.h"
#include "engine/piece_columns.h"

namespace velboxfilter {
namespace {

template <typename T>
void scalar_piece(const plane_view<T>& p, count_t r0, count_t r1, count_t c0, count_t c1) {
  for_each_piece_column(p, r0, r1, c0, c1, filter_column<T>);
}

}  // namespace

const kernel_set& scalar_kernels() {
#define VELBOXFILTER_SCALAR_PIECE(T) &scalar_piece<T>
  static constexpr kernel_set set = VELBOXFILTER_KERNEL_SET_OF(VELBOXFILTER_SCALAR_PIECE);
#undef VELBOXFILTER_SCALAR_PIECE
  return set;
}

}  // namespace velboxfilter
