// velimage_table_size and velimage_integral: whole-image summed-area tables. The checks and the
// padded size are table_geometry's, the build table_build's.
#include "companion/public_api.h"

#include <cinttypes>
#include <cstdint>

#include "companion/array_checks.h"
#include "companion/fork_guard.h"
#include "companion/status.h"
#include "companion/table_build.h"
#include "companion/table_geometry.h"

namespace velimage {
namespace {

// Both entry points pass the source and padding through padded_geometry first, so the size that
// one reports and the size that the other requires come from the same padded row and column
// counts. The size query then writes two numbers and touches no samples. The build goes on to
// check the table pointer, element count, capacity, address range and overlap, in that order,
// since each check relies on the ones before it. The table is written only after all of them pass,
// so a rejected call leaves it as it was.
constexpr const char* kIntegral = "velimage_integral";

}  // namespace
}  // namespace velimage

using namespace velimage;

extern "C" int velimage_table_size(const velimage_array* source, const velimage_padding* padding,
                                   double table_size[2], velimage_error* error) {
  padded_source s{};
  byte_span span{};
  if (const int status =
          padded_geometry(source, padding, "velimage_table_size", &s, &span, error)) {
    return status;
  }
  if (table_size == nullptr) {
    return fail(error, VELIMAGE_ERROR_ARGUMENT, "velimage_table_size: table_size is a null pointer");
  }
  // One extra row and column: a padded 5 x 7 plane gives 6 and 8. The plane count is not reported,
  // so a caller multiplies by it to get the capacity.
  table_size[0] = static_cast<double>(s.padded_rows + 1);
  table_size[1] = static_cast<double>(s.padded_cols + 1);
  return VELIMAGE_OK;
}

extern "C" int velimage_integral(const velimage_array* source, const velimage_padding* padding,
                                 double* table, size_t table_capacity, velimage_error* error) {
  if (source != nullptr) velimage::wake_workers(velimage::array_samples(*source));
  padded_source s{};
  byte_span source_span{};
  if (const int status = padded_geometry(source, padding, kIntegral, &s, &source_span, error)) {
    return status;
  }
  if (table == nullptr) {
    return fail(error, VELIMAGE_ERROR_ARGUMENT, "%s: table is a null pointer", kIntegral);
  }
  std::uint64_t needed = 0;
  // The cap of 2^60 doubles keeps the byte count below at 2^63 or less, so needed * sizeof(double)
  // cannot wrap.
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(s.padded_rows + 1),
                             static_cast<std::uint64_t>(s.padded_cols + 1), &needed) ||
      __builtin_mul_overflow(needed, static_cast<std::uint64_t>(s.planes), &needed) ||
      needed > (std::uint64_t{1} << 60)) {
    return fail(error, VELIMAGE_ERROR_SIZE, "%s: the table would be too large", kIntegral);
  }
  if (table_capacity < needed) {
    return fail(error, VELIMAGE_ERROR_SIZE,
                "%s: table_capacity is %zu doubles; the table needs %" PRIu64, kIntegral,
                table_capacity, needed);
  }
  // The span's last byte is inclusive: 48 doubles at address 1000 end at 1383.
  const std::uintptr_t table_first = reinterpret_cast<std::uintptr_t>(table);
  std::uintptr_t table_last = 0;
  if (__builtin_add_overflow(table_first, needed * sizeof(double) - 1, &table_last)) {
    return fail(error, VELIMAGE_ERROR_SIZE, "%s: the table wraps around the address space",
                kIntegral);
  }
  if (spans_meet(source_span, byte_span{table_first, table_last})) {
    return fail(error, VELIMAGE_ERROR_OVERLAP, "%s: table shares memory with source->data",
                kIntegral);
  }
  return guarded(error, kIntegral, [&]() {
    build_table(source->type, s, table);
    return static_cast<int>(VELIMAGE_OK);
  });
}
