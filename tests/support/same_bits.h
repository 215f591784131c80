// Bit-for-bit comparison of results.
//
// An emulated CPU may not reproduce which NaN x86 hardware returns when two NaN operands meet
// (or the sign of the NaN it makes from inf - inf). Tests run under such an emulator set
// VELBOXFILTER_TEST_ANY_NAN=1, and then any NaN matches any NaN; everything else still has to
// match bit for bit.
#ifndef VELBOXFILTER_TESTS_SAME_BITS_H
#define VELBOXFILTER_TESTS_SAME_BITS_H

#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <type_traits>

namespace vbf_test {

inline bool any_nan_matches() {
  static const bool relaxed = [] {
    const char* v = std::getenv("VELBOXFILTER_TEST_ANY_NAN");
    return v != nullptr && std::strcmp(v, "1") == 0;
  }();
  return relaxed;
}

template <typename T>
bool same_bits(const T& a, const T& b) {
  if (std::memcmp(&a, &b, sizeof(T)) == 0) return true;
  if constexpr (std::is_floating_point_v<T>) {
    return any_nan_matches() && std::isnan(a) && std::isnan(b);
  }
  return false;
}

template <typename T>
bool same_bits(const T* a, const T* b, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (!same_bits(a[i], b[i])) return false;
  return true;
}

}  // namespace vbf_test

#endif
