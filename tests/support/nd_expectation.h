// The judgement of one velimage_filter_nd output element against the model of
// nd_reference.h: integer sources exactly (the one rounding of the library's rules), real
// sources by the box rule for non-finite samples and otherwise within the precision contract's
// bound, made of the box's own samples.
#ifndef VELBOXFILTER_TESTS_ND_EXPECTATION_H
#define VELBOXFILTER_TESTS_ND_EXPECTATION_H

#include <velimage.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "support/nd_reference.h"

namespace vbf_test {

// The precision contract's bound for a real box: 4 (n + 2) u sum|x| of the box's samples, n
// the box lengths added up, times the mean's or scale's factor, plus the value's own rounding.
inline long double nd_real_bound(const velimage_nd_filter& f, const NdBoxSum& b,
                                 long double value) {
  constexpr long double kUnit = 1.1102230246251565e-16L;  // 2^-53
  long double terms = 2;
  for (int i = 0; i < f.naxes; ++i) terms += static_cast<long double>(f.axes[i].size);
  const long double factor = f.reduce == VELIMAGE_MEAN
                                 ? 1.0L / static_cast<long double>(b.count)
                                 : std::fabs(static_cast<long double>(f.scale));
  return 4 * terms * kUnit * b.magnitude * factor + 4 * kUnit * std::fabs(value) +
         static_cast<long double>(b.count) * 1e-300L;
}

// Empty when output element `idx` is what the model allows, otherwise what is wrong.
inline std::string nd_output_error(const NdArray& src, const velimage_nd_filter& f,
                                   const NdArray& out, const NdBoxSum& b,
                                   const std::vector<std::int64_t>& idx) {
  const int ot = out.type();
  const bool mean = f.reduce == VELIMAGE_MEAN;
  const double kInf = std::numeric_limits<double>::infinity();
  const double kNaN = std::numeric_limits<double>::quiet_NaN();
  auto str = [](long double v) { return std::to_string(static_cast<double>(v)); };
  if (!nd_real(src.type())) {
    const bool small = b.exact < (i128{1} << 52) && b.exact > -(i128{1} << 52);
    if (!nd_real(ot)) {
      i128 want;
      if (mean) {
        want = std::clamp(rounded_quotient(b.exact, b.count), nd_min(ot), nd_max(ot));
      } else {
        want = reference_round(static_cast<long double>(static_cast<double>(b.exact) * f.scale), ot);
      }
      if (out.get_int(idx) != want) {
        return "integer " + str(static_cast<long double>(out.get_int(idx))) + " want " +
               str(static_cast<long double>(want));
      }
      return "";
    }
    double want;
    if (mean) {
      want = small ? static_cast<double>(b.exact) / static_cast<double>(b.count)
                   : static_cast<double>(static_cast<long double>(b.exact) /
                                         static_cast<long double>(b.count));
    } else {
      want = static_cast<double>(b.exact) * f.scale;
    }
    if (ot == VELIMAGE_REAL32) want = static_cast<float>(want);
    const double got = out.get_real(idx);
    const double ulp = std::fabs(want) * (ot == VELIMAGE_REAL32 ? 1.2e-7 : 2.3e-16);
    const bool same = got == want || (std::isnan(got) && std::isnan(want));
    if (small || !mean ? !same : !(std::fabs(got - want) <= ulp)) {
      return "real " + str(got) + " want " + str(want);
    }
    return "";
  }
  const double got = out.get_real(idx);
  if (b.nan || b.pos_inf || b.neg_inf) {
    const double want = b.nan || (b.pos_inf && b.neg_inf) ? kNaN : b.pos_inf ? kInf : -kInf;
    const double scaled = mean ? want : want * f.scale;
    const bool ok = nd_real(ot) ? (std::isnan(scaled) ? std::isnan(got) : got == scaled)
                                : out.get_int(idx) == reference_round(scaled, ot);
    return ok ? "" : "non-finite box gave " + str(got);
  }
  const long double value = mean ? b.sum / static_cast<long double>(b.count)
                                 : b.sum * static_cast<long double>(f.scale);
  if (!std::isfinite(static_cast<double>(value))) return "";  // past the type: not judged
  const long double bound = nd_real_bound(f, b, value);
  if (nd_real(ot)) {
    const long double conv = ot == VELIMAGE_REAL32 ? std::fabs(value) * 6e-8L + 1e-44L : 0;
    if (!(std::fabs(static_cast<long double>(got) - value) <= bound + conv) &&
        !(ot == VELIMAGE_REAL32 && std::isinf(got) && std::fabs(value) > 3.4e38L)) {
      return "real " + str(got) + " want " + str(value) + " bound " + str(bound);
    }
    return "";
  }
  const i128 g = out.get_int(idx);
  if (g < reference_round(value - bound, ot) || g > reference_round(value + bound, ot)) {
    return "integer " + str(static_cast<long double>(g)) + " want about " + str(value);
  }
  return "";
}

}  // namespace vbf_test

#endif
