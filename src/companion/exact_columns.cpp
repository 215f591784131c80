/*
 * Supplies the functions that turn whole integer source columns into table columns, as one set per
 * CPU level. A caller picks a set for the running CPU, then takes from it the function for its
 * sample type.
 */
#include "companion/exact_columns.h"

#include "companion/table_scan.h"
#include "engine/kernel_level.h"

namespace velimage {

// The set is a constexpr static, so the returned reference stays valid for good and needs no
// initialisation at run time.
const exact_column_set& exact_columns_baseline() {
  // The shared scan of whole source columns: plain additions, one row at a time.
  static constexpr exact_column_set set{
      scan_source_columns<std::uint8_t>,  scan_source_columns<std::int8_t>,
      scan_source_columns<std::uint16_t>, scan_source_columns<std::int16_t>,
      scan_source_columns<std::uint32_t>, scan_source_columns<std::int32_t>};
  return set;
}

// The level is tested before the AVX2 set is chosen, so a CPU without AVX2 gets the baseline.
const exact_column_set& exact_columns_best() {
  // Every level from AVX2 up runs the AVX2 code.
  return velboxfilter::kernel_level_supported(velboxfilter::kernel_level::avx2)
             ? exact_columns_avx2()
             : exact_columns_baseline();
}

template <> exact_columns_fn<std::uint8_t> exact_columns_of(const exact_column_set& s) { return s.u8; }
template <> exact_columns_fn<std::int8_t> exact_columns_of(const exact_column_set& s) { return s.i8; }
template <> exact_columns_fn<std::uint16_t> exact_columns_of(const exact_column_set& s) { return s.u16; }
template <> exact_columns_fn<std::int16_t> exact_columns_of(const exact_column_set& s) { return s.i16; }
template <> exact_columns_fn<std::uint32_t> exact_columns_of(const exact_column_set& s) { return s.u32; }
template <> exact_columns_fn<std::int32_t> exact_columns_of(const exact_column_set& s) { return s.i32; }

}  // namespace velimage
