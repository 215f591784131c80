// The bit patterns of floating-point values, and values made from bit patterns.
#ifndef VELBOXFILTER_TESTS_BITS_H
#define VELBOXFILTER_TESTS_BITS_H

#include <cstdint>
#include <cstring>

namespace vbf_test {

inline std::uint32_t bits_of(float f) {
  std::uint32_t b;
  std::memcpy(&b, &f, sizeof b);
  return b;
}

inline std::uint64_t bits_of(double d) {
  std::uint64_t b;
  std::memcpy(&b, &d, sizeof b);
  return b;
}

inline double double_from_bits(std::uint64_t b) {
  double d;
  std::memcpy(&d, &b, sizeof d);
  return d;
}

}  // namespace vbf_test

#endif
