/*
 * Runs the no-arithmetic floor over a stack of column-major planes. The element type and loop
 * choice select one piece function, from the AVX2 or the baseline set and from its ordinary or
 * streaming half. Each plane is then described by a floor_plane and given to one TBB loop, whose
 * tasks call that function on disjoint parts of the output. A parallel_for returns only when its
 * pieces are done, so planes run one after another.
 */
#include "floor_kernel.h"

#include <tbb/blocked_range.h>
#include <tbb/blocked_range2d.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>

#include "engine/kernel_level.h"
#include "floor_piece.h"

namespace vbf_bench {
namespace {

// The AVX2 copy runs exactly where the engine would run its AVX2 level.
bool use_avx2() {
  // A function-local static, so the level is queried once, with thread-safe initialisation, and
  // stays the same for the whole process.
  static const bool avx2 = velboxfilter::kernel_level_supported(velboxfilter::kernel_level::avx2);
  return avx2;
}

const floor_piece_fns& pieces(bool streaming) {
  const floor_piece_set& set = use_avx2() ? floor_pieces_avx2() : floor_pieces_baseline();
  return streaming ? set.streaming : set.cached;
}

// Declared without a body, so a type lacking a specialisation below fails the build.
template <typename T>
floor_piece_fn<T> piece_for(bool streaming);
template <> floor_piece_fn<std::uint8_t> piece_for(bool s) { return pieces(s).u8; }
template <> floor_piece_fn<std::int8_t> piece_for(bool s) { return pieces(s).i8; }
template <> floor_piece_fn<std::uint16_t> piece_for(bool s) { return pieces(s).u16; }
template <> floor_piece_fn<std::int16_t> piece_for(bool s) { return pieces(s).i16; }
template <> floor_piece_fn<std::uint32_t> piece_for(bool s) { return pieces(s).u32; }
template <> floor_piece_fn<std::int32_t> piece_for(bool s) { return pieces(s).i32; }
template <> floor_piece_fn<float> piece_for(bool s) { return pieces(s).f32; }
template <> floor_piece_fn<double> piece_for(bool s) { return pieces(s).f64; }

}  // namespace

const char* floor_level_name() { return use_avx2() ? "avx2" : "baseline"; }

template <typename T>
void floor_filter(const double* table, std::uint64_t table_rows, std::uint64_t table_cols,
                  std::uint64_t start_row, std::uint64_t start_col, T* out,
                  std::uint64_t out_rows, std::uint64_t out_cols, std::uint64_t num_planes,
                  floor_loop loop) {
  if (num_planes == 0 || out_rows == 0 || out_cols == 0) return;
  const floor_piece_fn<T> piece = piece_for<T>(loop == floor_loop::streaming);
  const tbb::blocked_range2d<std::uint64_t> plane_range(0, out_rows, 1, 0, out_cols, 1);
  const tbb::blocked_range<std::uint64_t> column_range(0, out_cols, 1);
  for (std::uint64_t k = 0; k < num_planes; ++k) {
    // Planes lie back to back: with a 10 x 12 table, plane 2 starts at element 240. Starts count
    // from 1, and as the subtraction is unsigned, a start of 0 would wrap.
    const floor_plane<T> plane{table + k * table_rows * table_cols, table_rows, start_row - 1,
                               start_col - 1, out + k * out_rows * out_cols, out_rows};
    if (loop == floor_loop::whole_columns) {
      tbb::parallel_for(
          column_range,
          [&](const tbb::blocked_range<std::uint64_t>& r) {
            piece(plane, 0, out_rows, r.begin(), r.end());
          },
          tbb::auto_partitioner());
    } else {
      // Serves both same_cut and streaming, which differ only in the piece chosen above. A column
      // may be split between tasks, but their row ranges never overlap.
      tbb::parallel_for(
          plane_range,
          [&](const tbb::blocked_range2d<std::uint64_t>& r) {
            piece(plane, r.rows().begin(), r.rows().end(), r.cols().begin(), r.cols().end());
          },
          tbb::auto_partitioner());
    }
  }
}

// The template body is visible only here, so each element type callers use needs an instantiation.
#define VBF_BENCH_FLOOR_INSTANTIATE(T)                                                     \
  template void floor_filter<T>(const double*, std::uint64_t, std::uint64_t, std::uint64_t, \
                                std::uint64_t, T*, std::uint64_t, std::uint64_t, std::uint64_t, \
                                floor_loop);
VBF_BENCH_FLOOR_INSTANTIATE(std::uint8_t)
VBF_BENCH_FLOOR_INSTANTIATE(std::int8_t)
VBF_BENCH_FLOOR_INSTANTIATE(std::uint16_t)
VBF_BENCH_FLOOR_INSTANTIATE(std::int16_t)
VBF_BENCH_FLOOR_INSTANTIATE(std::uint32_t)
VBF_BENCH_FLOOR_INSTANTIATE(std::int32_t)
VBF_BENCH_FLOOR_INSTANTIATE(float)
VBF_BENCH_FLOOR_INSTANTIATE(double)
#undef VBF_BENCH_FLOOR_INSTANTIATE

}  // namespace vbf_bench
