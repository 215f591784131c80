// From a box sum to an output element: the mean or the scaled sum, then libvelboxfilter's
// rounding (halves away from zero) and saturation for integer outputs.
#ifndef VELIMAGE_COMPANION_ND_OUTPUTS_H
#define VELIMAGE_COMPANION_ND_OUTPUTS_H

#include "companion/public_api.h"

#include <algorithm>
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

// The same for a 64-bit integer, in 64-bit operations only (so that a loop of it vectorises).
template <typename U>
inline U from_exact64(std::int64_t v) {
  if constexpr (std::is_same_v<U, std::int64_t>) {
    return v;
  } else if constexpr (std::is_same_v<U, std::uint64_t>) {
    return static_cast<U>(std::max<std::int64_t>(v, 0));
  } else {
    constexpr std::int64_t max = std::numeric_limits<U>::max();
    constexpr std::int64_t min = std::numeric_limits<U>::min();
    return static_cast<U>(std::min(std::max(v, min), max));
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

// s / count rounded half away from zero, exactly, for 64-bit s and count >= 1: one 64-bit
// division gives the truncated quotient and its remainder (an __int128 division is a library
// call, several times slower). |q| <= |s| / 2 when count >= 2, so the step away from zero
// cannot overflow, and count = 1 leaves no remainder.
inline std::int64_t rounded_quotient64(std::int64_t s, std::int64_t count) {
  std::int64_t q = s / count;
  const std::int64_t rem = s % count;
  const std::uint64_t magnitude =
      rem < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(rem) : static_cast<std::uint64_t>(rem);
  if (2 * magnitude >= static_cast<std::uint64_t>(count)) q += s < 0 ? -1 : 1;
  return q;
}

// The same quotient with no integer division, for 2 <= count < 2^52 and any 64-bit s
// (count_real = count): q1, the quotient s / count from doubles, is within 1 + 2^11 / count of
// the exact floor, so the remainder s - q1 * count (exact in wrapping 64-bit arithmetic) has a
// magnitude below count + 2^11 < 2^53; its own double quotient is then near enough to give
// the exact floor of remainder / count. From the floor Q and the remainder 0 <= R < count,
// the quotient rounded half away from zero is Q + 1 when 2R > count, or when 2R = count and
// s >= 0. Straight-line code on every lane, so that a loop of it vectorises.
inline std::int64_t rounded_quotient_real(std::int64_t s, std::int64_t count, double count_real) {
  const std::uint64_t c = static_cast<std::uint64_t>(count);
  // The first estimate may be the truncated quotient rather than the floor: it is as near.
  const std::int64_t q1 = static_cast<std::int64_t>(static_cast<double>(s) / count_real);
  const std::int64_t r1 = static_cast<std::int64_t>(static_cast<std::uint64_t>(s) -
                                                    static_cast<std::uint64_t>(q1) * c);
  // floor(y) as the truncation, less one where that lies above y (std::floor does not
  // vectorise without -fno-trapping-math).
  const double y = static_cast<double>(r1) / count_real;
  const std::int64_t t = static_cast<std::int64_t>(y);
  const std::int64_t q2 = t - static_cast<std::int64_t>(static_cast<double>(t) > y);
  const std::int64_t rem = static_cast<std::int64_t>(static_cast<std::uint64_t>(r1) -
                                                     static_cast<std::uint64_t>(q2) * c);
  const std::int64_t q = static_cast<std::int64_t>(static_cast<std::uint64_t>(q1) +
                                                   static_cast<std::uint64_t>(q2));
  const std::int64_t twice = 2 * rem;
  const int up = static_cast<int>(twice > count) |
                 (static_cast<int>(twice == count) & static_cast<int>(s >= 0));
  return q + up;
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
    } else if constexpr (sizeof(Acc) == 8) {
      return from_exact<U>(rounded_quotient64(s, r.count));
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
