// Running velimage_box_filter on test images and comparing every output element with the
// reference: bit for bit, or within a stated bound on the error of the box sum.
#ifndef VELBOXFILTER_TESTS_COMPANION_FILTER_CHECK_H
#define VELBOXFILTER_TESTS_COMPANION_FILTER_CHECK_H

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "companion/image_fill.h"
#include "support/filter_expectation.h"
#include "support/velimage_library.h"

namespace vbf_test {

// Filters `src` into `out` and checks the call succeeded without writing outside the output's
// elements or into the source.
inline void run_filter(StridedImage& src, const velimage_filter& f, StridedImage& out) {
  const std::vector<unsigned char> before = src.bytes();
  const velimage_array s = src.view(), o = out.view();
  velimage_error err{};
  ASSERT_EQ(velimage().box_filter(&s, &f, &o, &err), VELIMAGE_OK) << err.message;
  EXPECT_TRUE(out.outside_untouched()) << "bytes outside the output's elements were written";
  EXPECT_TRUE(src.bytes() == before) << "the source was written";
}

// Every output element against the reference; returns the number of wrong elements and reports
// the first few.
inline std::size_t expect_filtered(const StridedImage& src, const velimage_filter& f,
                                   const StridedImage& out, double bound = 0.0) {
  const ReferenceFilter ref(src, f);
  std::size_t bad = 0;
  for (std::int64_t k = 0; k < out.planes(); ++k)
    for (std::int64_t c = 0; c < out.cols(); ++c)
      for (std::int64_t r = 0; r < out.rows(); ++r) {
        const BoxContents b = ref.box(k, r, c);
        const double v = b.value();
        if (!acceptable(out.type(), out.at(r, c, k), v, f.scale, bound) && bad++ < 5)
          ADD_FAILURE() << "output (" << r << ", " << c << ") of plane " << k << " is "
                        << out.get(r, c, k) << ", the box's value is " << v << " (sum "
                        << static_cast<double>(b.sum) << ", " << b.nan << " NaN, " << b.pos_inf
                        << " +inf, " << b.neg_inf << " -inf) times " << f.scale << ", bound "
                        << bound << "; " << describe(f);
      }
  EXPECT_EQ(bad, 0u) << "wrong output elements, " << describe(f);
  return bad;
}

// Filters into a new output of `out_type` in `layout` and checks it against the reference.
inline void check_filter(StridedImage& src, const velimage_filter& f, velimage_type out_type,
                         Layout layout = Layout::fortran, double bound = 0.0) {
  const OutputShape shape = output_shape(src, f);
  StridedImage out(out_type, shape.rows, shape.cols, src.planes(), layout);
  run_filter(src, f, out);
  if (!::testing::Test::HasFatalFailure()) expect_filtered(src, f, out, bound);
}

}  // namespace vbf_test

#endif
