// The same-traffic floor: a kernel that moves exactly the data a box filter must move and does
// no arithmetic on it. Over the same parallel loop as the engine (one tbb::parallel_for per
// plane over the 2-D output range, grain 1, automatic partitioner), output (r, c) reads table
// element (r + start_row - 1, c + start_col - 1) once and stores it narrowed to T. The library's
// time over the floor's is how far the computation shows above the memory traffic.
#ifndef VELBOXFILTER_BENCH_FLOOR_KERNEL_H
#define VELBOXFILTER_BENCH_FLOOR_KERNEL_H

#include <cstdint>

namespace vbf_bench {

// Every table element the floor reads must lie in the range of int32: the integer types narrow
// through int32, which keeps the conversion well-defined and lets it vectorise (x86 has packed
// double -> int32 conversions before AVX-512, but none to int64).
inline constexpr double kFloorTableMin = -2147483648.0;
inline constexpr double kFloorTableMax = 2147483647.0;

template <typename T>
void floor_filter(const double* table, std::uint64_t table_rows, std::uint64_t table_cols,
                  std::uint64_t start_row, std::uint64_t start_col, T* out,
                  std::uint64_t out_rows, std::uint64_t out_cols, std::uint64_t num_planes);

// "avx2" when the floor runs its AVX2 copy on this CPU, else "baseline".
const char* floor_level_name();

}  // namespace vbf_bench

#endif
