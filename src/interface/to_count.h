#ifndef VELBOXFILTER_INTERFACE_TO_COUNT_H
#define VELBOXFILTER_INTERFACE_TO_COUNT_H

#include <cstdint>

#include "engine/count.h"

namespace velboxfilter {

// Turns a double-encoded size into a count: values in [0, 2^64) are truncated toward zero.
// Outside that range the result is still defined: NaN, negative values and -0.0 give 0, and
// +infinity or values of 2^64 or more give 2^64 - 1.
inline count_t to_count(double v) {
  constexpr double two_63 = 9223372036854775808.0;
  constexpr double two_64 = 18446744073709551616.0;
  if (!(v >= 0.0)) return 0;  // NaN and negatives
  if (v >= two_64) return UINT64_MAX;
  if (v >= two_63) {
    // Past the signed range: convert the part above 2^63, then set the top bit.
    return static_cast<count_t>(static_cast<std::int64_t>(v - two_63)) | (count_t{1} << 63);
  }
  return static_cast<count_t>(static_cast<std::int64_t>(v));
}

}  // namespace velboxfilter

#endif
