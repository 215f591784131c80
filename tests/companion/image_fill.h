// Filling test images: random values of an element type's whole range, and small helpers the
// companion tests share.
#ifndef VELBOXFILTER_TESTS_COMPANION_IMAGE_FILL_H
#define VELBOXFILTER_TESTS_COMPANION_IMAGE_FILL_H

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>

#include "support/bits.h"
#include "support/strided_image.h"

namespace vbf_test {

// Every element of `img` from `value(r, c, k)`.
template <typename F>
void fill(StridedImage& img, F value) {
  for (std::int64_t k = 0; k < img.planes(); ++k)
    for (std::int64_t c = 0; c < img.cols(); ++c)
      for (std::int64_t r = 0; r < img.rows(); ++r) img.set(r, c, k, value(r, c, k));
}

// Random values over the type's whole range, its extremes among them; real types get fractions
// of mixed magnitudes in [-1e6, 1e6].
inline void fill_random(StridedImage& img, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  const velimage_type t = img.type();
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  fill(img, [&](std::int64_t, std::int64_t, std::int64_t) {
    const double u = unit(rng);
    if (u < 0.05) return type_min(t);
    if (u < 0.1) return type_max(t);
    if (is_real(t)) return (unit(rng) - 0.5) * std::pow(10.0, std::floor(unit(rng) * 12.0) - 5.0);
    return std::floor(type_min(t) + unit(rng) * (type_max(t) - type_min(t) + 1.0));
  });
}

// Equal bits, or both NaN (which NaN two NaN operands give is not part of any contract).
inline bool same_double(double a, double b) {
  return bits_of(a) == bits_of(b) || (std::isnan(a) && std::isnan(b));
}

}  // namespace vbf_test

#endif
