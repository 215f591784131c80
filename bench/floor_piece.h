// The floor's piece kernel, compiled once per CPU level (floor_piece_baseline.cpp,
// floor_piece_avx2.cpp). Everything here has internal linkage so that the AVX2 copy can never
// be picked by the linker for code that runs on any CPU.
#ifndef VELBOXFILTER_BENCH_FLOOR_PIECE_H
#define VELBOXFILTER_BENCH_FLOOR_PIECE_H

#include <cstdint>
#include <type_traits>

namespace vbf_bench {

template <typename T>
struct floor_plane {
  const double* table;      // table plane k
  std::uint64_t table_rows;  // leading dimension of the table
  std::uint64_t row_offset;  // start_row - 1
  std::uint64_t col_offset;  // start_col - 1
  T* out;                    // output plane k
  std::uint64_t out_rows;    // leading dimension of the output
};

template <typename T>
using floor_piece_fn = void (*)(const floor_plane<T>& plane, std::uint64_t r0, std::uint64_t r1,
                                std::uint64_t c0, std::uint64_t c1);

struct floor_piece_set {
  floor_piece_fn<std::uint8_t> u8;
  floor_piece_fn<std::int8_t> i8;
  floor_piece_fn<std::uint16_t> u16;
  floor_piece_fn<std::int16_t> i16;
  floor_piece_fn<std::uint32_t> u32;
  floor_piece_fn<std::int32_t> i32;
  floor_piece_fn<float> f32;
  floor_piece_fn<double> f64;
};

const floor_piece_set& floor_pieces_baseline();
const floor_piece_set& floor_pieces_avx2();

namespace {

// A plain narrowing. Integers go through int32 (table values are kept inside its range), then
// wrap to T; real32 rounds to nearest; real64 is a copy.
template <typename T>
inline T narrow(double v) {
  if constexpr (std::is_floating_point_v<T>) {
    return static_cast<T>(v);
  } else {
    return static_cast<T>(static_cast<std::int32_t>(v));
  }
}

template <typename T>
void floor_piece(const floor_plane<T>& p, std::uint64_t r0, std::uint64_t r1, std::uint64_t c0,
                 std::uint64_t c1) {
  const std::uint64_t n = r1 - r0;
  const std::uint64_t x = r0 + p.row_offset;
  for (std::uint64_t c = c0; c != c1; ++c) {
    const double* __restrict src = p.table + (x + p.table_rows * (c + p.col_offset));
    T* __restrict dst = p.out + (r0 + p.out_rows * c);
    for (std::uint64_t i = 0; i < n; ++i) dst[i] = narrow<T>(src[i]);
  }
}

#define VBF_BENCH_FLOOR_PIECE_SET                                                        \
  floor_piece_set {                                                                      \
    &floor_piece<std::uint8_t>, &floor_piece<std::int8_t>, &floor_piece<std::uint16_t>,  \
        &floor_piece<std::int16_t>, &floor_piece<std::uint32_t>,                         \
        &floor_piece<std::int32_t>, &floor_piece<float>, &floor_piece<double>            \
  }

}  // namespace
}  // namespace vbf_bench

#endif
