/*
 * Turns a source array and its optional padding into one padded_source record that holds the
 * sample layout, the border settings and the padded size. Checks run first and return at the first
 * failure: the array, then the padding mode and widths, then the table size. Only after that is
 * the record filled in, and its exact flag is worked out last from the sample type, the constant
 * and the padded area.
 */
#include "companion/table_geometry.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

#include "companion/axis_map.h"
#include "companion/element_visit.h"
#include "companion/enum_value.h"
#include "companion/status.h"

namespace velimage {

// `out` is written only once every check has passed, so a failing call leaves it untouched.
int padded_geometry(const velimage_array* source, const velimage_padding* padding,
                    const char* function, padded_source* out, byte_span* span,
                    velimage_error* error) {
  if (const int status = check_array(source, function, "source", false, span, error)) {
    return status;
  }
  // These defaults stand when padding is null: a constant border of 0 with no width on any side.
  velimage_padding pad{VELIMAGE_CONSTANT, 0.0, 0, 0, 0, 0};
  if (padding != nullptr) {
    std::memcpy(&pad, padding, sizeof pad);
    if (!mode_is_known(enum_value(pad.mode))) {
      return fail(error, VELIMAGE_ERROR_ARGUMENT,
                  "%s: padding->mode is %d, not a velimage_mode", function,
                  enum_value(pad.mode));
    }
    const std::int64_t widths[4] = {pad.rows_before, pad.rows_after, pad.cols_before,
                                    pad.cols_after};
    static const char* const names[4] = {"rows_before", "rows_after", "cols_before",
                                         "cols_after"};
    for (int i = 0; i < 4; ++i) {
      if (widths[i] < 0) {
        return fail(error, VELIMAGE_ERROR_SIZE,
                    "%s: padding->%s is %" PRId64 "; it must not be negative", function,
                    names[i], widths[i]);
      }
    }
  }
  std::int64_t R = 0, C = 0;
  // R and C are table sizes, one more than the padded sizes: 5 rows with 2 before and 3 after give
  // R = 11 and padded_rows = 10.
  if (__builtin_add_overflow(source->rows, pad.rows_before, &R) ||
      __builtin_add_overflow(R, pad.rows_after, &R) ||
      __builtin_add_overflow(R, std::int64_t{1}, &R) ||
      __builtin_add_overflow(source->cols, pad.cols_before, &C) ||
      __builtin_add_overflow(C, pad.cols_after, &C) ||
      __builtin_add_overflow(C, std::int64_t{1}, &C)) {
    return fail(error, VELIMAGE_ERROR_SIZE, "%s: the padded source is too large", function);
  }
  // The sizes are handed over as doubles: past 2^53 they would be rounded, and a table of the
  // rounded size is not this source's.
  constexpr std::int64_t kExactDoubles = std::int64_t{1} << 53;
  if (R > kExactDoubles || C > kExactDoubles) {
    // When both sizes are too large, the rows are the ones reported.
    const bool rows = R > kExactDoubles;
    return fail(error, VELIMAGE_ERROR_SIZE,
                "%s: the padded source's table would have %" PRId64 " %s, more than a double "
                "holds exactly (2^53)",
                function, rows ? R : C, rows ? "rows" : "columns");
  }
  *out = padded_source{static_cast<const char*>(source->data),
                       source->rows,
                       source->cols,
                       source->planes,
                       source->row_stride,
                       source->col_stride,
                       source->plane_stride,
                       pad.mode,
                       pad.cval,
                       pad.rows_before,
                       pad.cols_before,
                       R - 1,
                       C - 1,
                       false};
  // Integer samples (the constant an integer too) whose plane sum cannot reach 2^53: every
  // partial sum is an exact integer, whatever the grouping.
  double largest = 0.0;
  // `largest` stays 0 for floating-point and wider integer types, which leaves exact false. Signed
  // types use the minimum, whose magnitude is the greater (128 against 127 for 8 bits), converted
  // to double before negation so that it cannot overflow.
  visit_type(source->type, [&](auto tag) {
    using T = typename decltype(tag)::type;
    if constexpr (std::is_integral_v<T> && sizeof(T) <= 4) {
      largest = std::is_signed_v<T> ? -static_cast<double>(std::numeric_limits<T>::min())
                                    : static_cast<double>(std::numeric_limits<T>::max());
    }
  });
  if (largest > 0.0 && pad.mode == VELIMAGE_CONSTANT) {
    // NaN differs from itself and is caught here. An infinity equals its rounded value, so it
    // makes `largest` infinite and the comparison below fails instead.
    if (std::nearbyint(pad.cval) != pad.cval) largest = 0.0;  // non-integer or non-finite
    else largest = std::max(largest, std::fabs(pad.cval));
  }
  // For 32-bit unsigned samples, 2048 x 1024 padded elements give 2^21 * (2^32 - 1), just under
  // 2^53, so exact is true; doubling the rows makes it false.
  out->exact = largest > 0.0 && static_cast<double>(R - 1) * static_cast<double>(C - 1) *
                                        largest <= 9007199254740992.0;
  return VELIMAGE_OK;
}

}  // namespace velimage
