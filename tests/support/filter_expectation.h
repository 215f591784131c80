// What an output element of velimage_box_filter may be, from the reference's box values: the
// filter description the tests and the fuzzer share, and the acceptance rule for one element.
#ifndef VELBOXFILTER_TESTS_FILTER_EXPECTATION_H
#define VELBOXFILTER_TESTS_FILTER_EXPECTATION_H

#include <velimage.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "support/image_reference.h"

namespace vbf_test {

inline velimage_filter make_filter(std::int64_t box_rows, std::int64_t box_cols,
                                   velimage_mode mode = VELIMAGE_REFLECT,
                                   velimage_extent extent = VELIMAGE_SAME, double scale = 1.0) {
  velimage_filter f{};
  f.box_rows = box_rows;
  f.box_cols = box_cols;
  f.origin_row = 0;
  f.origin_col = 0;
  f.scale = scale;
  f.mode = mode;
  f.cval = 0.0;
  f.extent = extent;
  f.nonfinite = VELIMAGE_NONFINITE_LOCAL;
  return f;
}

inline std::string describe(const velimage_filter& f) {
  return "box " + std::to_string(f.box_rows) + "x" + std::to_string(f.box_cols) + " origin (" +
         std::to_string(f.origin_row) + "," + std::to_string(f.origin_col) + ") scale " +
         std::to_string(f.scale) + " " + mode_name(f.mode) + " cval " + std::to_string(f.cval) +
         (f.extent == VELIMAGE_VALID ? " valid" : " same") +
         (f.nonfinite == VELIMAGE_NONFINITE_ASSUME_FINITE ? " assume-finite" : "");
}

// Whether output element `got` (read as a double) is what a box value `value` may give. With
// bound 0 the element must be exactly the converted value * scale; otherwise the box sum may
// be off by `bound`, and the element must lie between the conversions of the ends of that
// interval (the conversion is monotonic). Non-finite box values are always exact.
inline bool acceptable(velimage_type out_type, const unsigned char* got, double value,
                       double scale, double bound) {
  const std::vector<unsigned char> want = expected_element(out_type, value, scale);
  if (std::memcmp(got, want.data(), want.size()) == 0) return true;
  const double g = load_element(out_type, got), w = load_element(out_type, want.data());
  if (std::isnan(g) && std::isnan(w)) return true;
  if (bound == 0.0 || !std::isfinite(value)) return false;
  auto converted = [&](double v) {
    return load_element(out_type, expected_element(out_type, v, scale).data());
  };
  double lo = converted(value - bound), hi = converted(value + bound);
  if (lo > hi) std::swap(lo, hi);
  if (g >= lo && g <= hi) return true;
  // The conversion is monotonic on each side of zero but not through it when the scale is
  // infinite: a sum within the bound of zero may come out as exactly zero, and zero times an
  // infinite scale is NaN (which integer outputs store as 0).
  if (value - bound <= 0.0 && value + bound >= 0.0) {
    const double z = converted(0.0);
    return g == z || (std::isnan(g) && std::isnan(z));
  }
  return false;
}

}  // namespace vbf_test

#endif
