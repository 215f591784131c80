// From a box sum to an output element: the mean or the scaled sum, then libvelboxfilter's
// rounding (halves away from zero) and saturation for integer outputs.
#ifndef VELIMAGE_COMPANION_ND_OUTPUTS_H
#define VELIMAGE_COMPANION_ND_OUTPUTS_H

#include "companion/public_api.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "engine/saturating_cast.h"

namespace velimage {

struct finish_rule {
  int reduce;           // a velimage_reduce
  std::int64_t count;   // samples in a box
  double count_real;    // the same, as a double
  double scale;         // VELIMAGE_SCALED_SUM
  double unscale;       // real sources: 2^k, undoing the scaling of the samples as they were read
};

// Internal linkage: every CPU level compiles its own copy.
namespace {

// A double to U: as libvelboxfilter's saturating_cast, extended to 64-bit integers (NaN gives 0,
// values past the range the type's limit, others rounded half away from zero). A real output
// gets one NaN, the positive quiet one, for every NaN sum: a box holding a NaN sample and
// infinities of both signs adds NaNs of both signs, and which one a sum keeps depends on the
// order in which each CPU level's code takes the operands.
template <typename U>
inline U from_real(double v) {
  if constexpr (std::is_floating_point_v<U>) {
    if (v != v) return std::numeric_limits<U>::quiet_NaN();
    return velboxfilter::saturating_cast<U>(v);
  } else if constexpr (sizeof(U) <= 4) {
    return velboxfilter::saturating_cast<U>(v);
  } else if constexpr (std::is_signed_v<U>) {
    if (!(v == v)) return 0;
    if (v >= 9223372036854775808.0) return std::numeric_limits<U>::max();
    if (v < -9223372036854775808.0) return std::numeric_limits<U>::min();
    // From 2^52 on, every double is an integer (and adding a half could round up).
    if (std::fabs(v) >= 4503599627370496.0) return static_cast<U>(v);
    if (v < 0.0) return static_cast<U>(v - 0.5);
    return static_cast<U>(v + 0.5);
  } else {
    if (!(v > 0.0)) return 0;
    if (v >= 18446744073709551616.0) return std::numeric_limits<U>::max();
    if (v >= 4503599627370496.0) return static_cast<U>(v);
    return static_cast<U>(v + 0.5);
  }
}

// An exact integer to U: saturated for integer types, rounded to nearest for real ones.
template <typename U>
inline U from_exact(__int128 v) {
  if constexpr (std::is_floating_point_v<U>) {
    return static_cast<U>(v);
  } else {
    constexpr __int128 max = std::numeric_limits<U>::max();
    constexpr __int128 min = std::numeric_limits<U>::min();
    if (v > max) return std::numeric_limits<U>::max();
    if (v < min) return std::numeric_limits<U>::min();
    return static_cast<U>(v);
  }
}

// The mean or scaled sum of a real sum s taken of samples scaled by 2^-k as they were read
// (r.unscale = 2^k). The sum is scaled back first, which gives exactly the unscaled
// arithmetic's result; only a sum past the largest double is divided or scaled before it is
// scaled back, so that a finite result stays finite.
inline double real_result(double s, const finish_rule& r) {
  const double back = s * r.unscale;
  const bool mean = r.reduce == VELIMAGE_MEAN;
  if (std::fabs(back) <= std::numeric_limits<double>::max() || !std::isfinite(s)) {
    return mean ? back / r.count_real : back * r.scale;
  }
  return (mean ? s / r.count_real : s * r.scale) * r.unscale;
}

// Real sums (already scaled by 2^-k as read).
template <typename U>
inline U finish_real(double s, const finish_rule& r) {
  if (r.unscale == 1.0) {
    return from_real<U>(r.reduce == VELIMAGE_MEAN ? s / r.count_real : s * r.scale);
  }
  return from_real<U>(real_result(s, r));
}

// Exact integer sums.
template <typename U, typename Acc>
inline U finish_exact(Acc s, const finish_rule& r) {
  if (r.reduce == VELIMAGE_SCALED_SUM) return from_real<U>(static_cast<double>(s) * r.scale);
  if constexpr (sizeof(Acc) <= 4) {
    // |s| < 2^31 and the count below 2^29: the quotient below is always the exact one rounded.
    return from_real<U>(static_cast<double>(s) / r.count_real);
  } else {
    constexpr Acc kExactQuotient = Acc{1} << 52;
    if (s < kExactQuotient && s > -kExactQuotient && r.count < (std::int64_t{1} << 52)) {
      // Both operands exact and |s / count| < 2^52: the quotient is correctly rounded and never
      // lands on a half unless the exact one does, so rounding it half away from zero rounds
      // the exact quotient.
      return from_real<U>(static_cast<double>(s) / r.count_real);
    }
    if constexpr (std::is_floating_point_v<U>) {
      return static_cast<U>(static_cast<long double>(s) / static_cast<long double>(r.count));
    } else {
      const __int128 c = r.count;
      __int128 q = static_cast<__int128>(s) / c;
      const __int128 rem = static_cast<__int128>(s) % c;
      const __int128 twice = rem < 0 ? -2 * rem : 2 * rem;
      if (twice >= c) q += s < 0 ? -1 : 1;
      return from_exact<U>(q);
    }
  }
}

}  // namespace
}  // namespace velimage

#endif
