// The same-traffic floor: a kernel that moves exactly the data a box filter must move and does
// no arithmetic on it. Output (r, c) reads table element (r + start_row - 1, c + start_col - 1)
// once and stores it narrowed to T. Three ways of running it, each one tbb::parallel_for per
// plane:
//   same_cut       over the engine's loop (the 2-D output range, grain 1, automatic
//                  partitioner), with ordinary stores: the library's time over this floor's is
//                  how far the computation shows above the memory traffic of the same pieces;
//   whole_columns  over the output columns only (grain 1, automatic partitioner), each piece
//                  whole columns: what the 2-D cut itself costs;
//   streaming      the same cut with non-temporal stores, which write past the caches: what an
//                  output far larger than the last-level cache could gain from them.
#ifndef VELBOXFILTER_BENCH_FLOOR_KERNEL_H
#define VELBOXFILTER_BENCH_FLOOR_KERNEL_H

#include <cstdint>

namespace vbf_bench {

// Every table element the floor reads must lie in the range of int32: the integer types narrow
// through int32, which keeps the conversion well-defined and lets it vectorise (x86 has packed
// double -> int32 conversions before AVX-512, but none to int64).
inline constexpr double kFloorTableMin = -2147483648.0;
inline constexpr double kFloorTableMax = 2147483647.0;

enum class floor_loop { same_cut, whole_columns, streaming };

template <typename T>
void floor_filter(const double* table, std::uint64_t table_rows, std::uint64_t table_cols,
                  std::uint64_t start_row, std::uint64_t start_col, T* out,
                  std::uint64_t out_rows, std::uint64_t out_cols, std::uint64_t num_planes,
                  floor_loop loop = floor_loop::same_cut);

// "avx2" when the floor runs its AVX2 copy on this CPU, else "baseline".
const char* floor_level_name();

}  // namespace vbf_bench

#endif
