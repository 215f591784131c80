#ifndef VELIMAGE_COMPANION_EXACT_COLUMNS_H
#define VELIMAGE_COMPANION_EXACT_COLUMNS_H

#include <cstdint>

namespace velimage {

// Writes n whole table columns from n whole source columns of integers with contiguous rows,
// when every partial sum is an exact integer: for column j, C = the running sum of the h
// samples at cols[j], table column = prev + C, and prev becomes that column. Exactness makes
// every grouping of these additions give the same bits, which the vector level uses: it forms
// the running sums four rows at a time.
template <typename S>
using exact_columns_fn = void (*)(const S* const* cols, std::int64_t n, std::int64_t h,
                                  double* prev, double* const* out);

struct exact_column_set {
  exact_columns_fn<std::uint8_t> u8;
  exact_columns_fn<std::int8_t> i8;
  exact_columns_fn<std::uint16_t> u16;
  exact_columns_fn<std::int16_t> i16;
  exact_columns_fn<std::uint32_t> u32;
  exact_columns_fn<std::int32_t> i32;
};

// The x86-64 baseline (any CPU) and the AVX2 level (exact_columns_avx2.cpp, the only file
// compiled with -mavx2; call it only where the CPU has AVX2).
const exact_column_set& exact_columns_baseline();
const exact_column_set& exact_columns_avx2();

// The level the engine's CPU detection picks (AVX2 where available).
const exact_column_set& exact_columns_best();

template <typename S>
exact_columns_fn<S> exact_columns_of(const exact_column_set& set);
// Defined for the six integer types in exact_columns.cpp; declared here so that every use sees
// the specializations rather than the primary template.
template <> exact_columns_fn<std::uint8_t> exact_columns_of(const exact_column_set& set);
template <> exact_columns_fn<std::int8_t> exact_columns_of(const exact_column_set& set);
template <> exact_columns_fn<std::uint16_t> exact_columns_of(const exact_column_set& set);
template <> exact_columns_fn<std::int16_t> exact_columns_of(const exact_column_set& set);
template <> exact_columns_fn<std::uint32_t> exact_columns_of(const exact_column_set& set);
template <> exact_columns_fn<std::int32_t> exact_columns_of(const exact_column_set& set);

}  // namespace velimage

#endif
