#ifndef VELIMAGE_COMPANION_EXACT_COLUMNS_H
#define VELIMAGE_COMPANION_EXACT_COLUMNS_H

#include <cstdint>
#include <type_traits>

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

// The set of each CPU level is compiled from simd/exact_columns.levels.cpp through the level
// list; level_variants/exact_columns_levels.h gives exact_columns_best() and exact_columns_for().

// The function of `set` for samples of type S.
template <typename S>
inline exact_columns_fn<S> exact_columns_of(const exact_column_set& set) {
  if constexpr (std::is_same_v<S, std::uint8_t>) return set.u8;
  else if constexpr (std::is_same_v<S, std::int8_t>) return set.i8;
  else if constexpr (std::is_same_v<S, std::uint16_t>) return set.u16;
  else if constexpr (std::is_same_v<S, std::int16_t>) return set.i16;
  else if constexpr (std::is_same_v<S, std::uint32_t>) return set.u32;
  else return set.i32;
}

}  // namespace velimage

#endif
