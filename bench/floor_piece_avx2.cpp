// The floor's piece kernels compiled with -mavx2 (no FMA), so that the floor runs at the speed
// the CPU allows and a ratio against it is not flattered. Only the accessor has external
// linkage.
#include "floor_piece.h"

namespace vbf_bench {

const floor_piece_set& floor_pieces_avx2() {
  static constexpr floor_piece_set set = VBF_BENCH_FLOOR_PIECE_SET;
  return set;
}

}  // namespace vbf_bench
