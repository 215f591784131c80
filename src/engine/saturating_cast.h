#ifndef VELBOXFILTER_ENGINE_SATURATING_CAST_H
#define VELBOXFILTER_ENGINE_SATURATING_CAST_H

#include <limits>
#include <type_traits>

namespace velboxfilter {
// Internal linkage: every CPU level compiles its own copy, so the linker can never pick a copy
// built for a higher level in code that runs on any CPU.
namespace {

// Converts one scaled box sum to the output element type.
//
// Integers: strict limit tests first (a value equal to a limit goes on to rounding, which gives
// the limit back), then rounding by adding or subtracting one half in double precision and
// truncating toward zero. No library rounding routine is involved, so the largest double below
// 0.5 becomes 1. NaN fails every comparison and becomes 0.
// float: the ordinary round-to-nearest narrowing. double: the value itself, bit for bit.
template <typename T>
inline T saturating_cast(double v) {
  if constexpr (std::is_same_v<T, double>) {
    return v;
  } else if constexpr (std::is_same_v<T, float>) {
    return static_cast<float>(v);
  } else {
    static_assert(std::is_integral_v<T> && sizeof(T) <= 4, "unsupported element type");
    // Constants, not calls: an unoptimised build would call numeric_limits<T>::max(), a weak
    // function every unit emits, and the linker could keep the copy compiled for a higher CPU
    // level.
    constexpr T max = std::numeric_limits<T>::max();
    constexpr T min = std::numeric_limits<T>::min();
    constexpr double upper = static_cast<double>(max);
    constexpr double lower = static_cast<double>(min);
    if (v > upper) return max;
    if (v < lower) return min;
    if constexpr (std::is_unsigned_v<T>) {
      // Here v is in [0, upper] or NaN.
      if (v >= 0.0) return static_cast<T>(v + 0.5);
      return 0;
    } else {
      if (v < 0.0) return static_cast<T>(v - 0.5);
      if (v > 0.0) return static_cast<T>(v + 0.5);
      return 0;  // +0.0, -0.0 and NaN
    }
  }
}

}  // namespace
}  // namespace velboxfilter

#endif
