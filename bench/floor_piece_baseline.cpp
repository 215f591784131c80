// The floor's piece kernels for any x86-64 CPU (SSE2).
#include "floor_piece.h"

namespace vbf_bench {

const floor_piece_set& floor_pieces_baseline() {
  static constexpr floor_piece_set set = VBF_BENCH_FLOOR_PIECE_SET;
  return set;
}

}  // namespace vbf_bench
