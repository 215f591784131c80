#include "companion/exact_columns.h"

#include <cstring>

#include "engine/kernel_level.h"

namespace velimage {
namespace {

template <typename S>
double sample(const S* p) {
  S v;
  std::memcpy(&v, p, sizeof v);
  return static_cast<double>(v);
}

// Four columns side by side, so that their running sums overlap; then one at a time.
template <typename S>
void baseline(const S* const* cols, std::int64_t n, std::int64_t h, double* prev,
              double* const* out) {
  std::int64_t j = 0;
  for (; j + 4 <= n; j += 4) {
    const S *a0 = cols[j], *a1 = cols[j + 1], *a2 = cols[j + 2], *a3 = cols[j + 3];
    double *t0 = out[j], *t1 = out[j + 1], *t2 = out[j + 2], *t3 = out[j + 3];
    double c0 = 0.0, c1 = 0.0, c2 = 0.0, c3 = 0.0;
    for (std::int64_t i = 0; i < h; ++i) {
      c0 += sample(a0 + i);
      c1 += sample(a1 + i);
      c2 += sample(a2 + i);
      c3 += sample(a3 + i);
      const double s0 = prev[i] + c0;
      const double s1 = s0 + c1;
      const double s2 = s1 + c2;
      const double s3 = s2 + c3;
      t0[i] = s0;
      t1[i] = s1;
      t2[i] = s2;
      t3[i] = s3;
      prev[i] = s3;
    }
  }
  for (; j < n; ++j) {
    const S* a = cols[j];
    double* t = out[j];
    double c = 0.0;
    for (std::int64_t i = 0; i < h; ++i) {
      c += sample(a + i);
      t[i] = prev[i] + c;
      prev[i] = t[i];
    }
  }
}

}  // namespace

const exact_column_set& exact_columns_baseline() {
  static constexpr exact_column_set set{baseline<std::uint8_t>,  baseline<std::int8_t>,
                                        baseline<std::uint16_t>, baseline<std::int16_t>,
                                        baseline<std::uint32_t>, baseline<std::int32_t>};
  return set;
}

const exact_column_set& exact_columns_best() {
  return velboxfilter::best_kernel_level() == velboxfilter::kernel_level::avx2
             ? exact_columns_avx2()
             : exact_columns_baseline();
}

template <> exact_columns_fn<std::uint8_t> exact_columns_of(const exact_column_set& s) { return s.u8; }
template <> exact_columns_fn<std::int8_t> exact_columns_of(const exact_column_set& s) { return s.i8; }
template <> exact_columns_fn<std::uint16_t> exact_columns_of(const exact_column_set& s) { return s.u16; }
template <> exact_columns_fn<std::int16_t> exact_columns_of(const exact_column_set& s) { return s.i16; }
template <> exact_columns_fn<std::uint32_t> exact_columns_of(const exact_column_set& s) { return s.u32; }
template <> exact_columns_fn<std::int32_t> exact_columns_of(const exact_column_set& s) { return s.i32; }

}  // namespace velimage
