// An independent model of libvelimage's results, written from its header: the five ways of
// extending a source past its edges, summed-area tables in the documented order, and the box
// sums of whole images with the non-finite rule. It shares no code with the library.
#ifndef VELBOXFILTER_TESTS_IMAGE_REFERENCE_H
#define VELBOXFILTER_TESTS_IMAGE_REFERENCE_H

#include <velimage.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "support/strided_image.h"

namespace vbf_test {

// The source index that index i of a line of n samples stands for under `mode`, or -1 for the
// constant outside the line. Folding is done by the period, so any distance works.
inline std::int64_t fold_index(std::int64_t i, std::int64_t n, velimage_mode mode) {
  if (i >= 0 && i < n) return i;
  auto mod = [](std::int64_t a, std::int64_t m) { return ((a % m) + m) % m; };
  switch (mode) {
    case VELIMAGE_CONSTANT: return -1;
    case VELIMAGE_NEAREST: return i < 0 ? 0 : n - 1;
    case VELIMAGE_REFLECT: {  // d c b a | a b c d | d c b a: period 2n
      const std::int64_t m = mod(i, 2 * n);
      return m < n ? m : 2 * n - 1 - m;
    }
    case VELIMAGE_MIRROR: {  // d c b | a b c d | c b a: period 2n - 2
      if (n == 1) return 0;
      const std::int64_t m = mod(i, 2 * n - 2);
      return m < n ? m : 2 * n - 2 - m;
    }
    case VELIMAGE_WRAP: return mod(i, n);
  }
  return -1;
}

constexpr velimage_mode kAllModes[] = {VELIMAGE_CONSTANT, VELIMAGE_NEAREST, VELIMAGE_REFLECT,
                                       VELIMAGE_MIRROR, VELIMAGE_WRAP};

inline const char* mode_name(velimage_mode m) {
  static const char* const names[] = {"constant", "nearest", "reflect", "mirror", "wrap"};
  return names[m];
}

// Sample (x, y) of plane k of the source extended by `mode`, where (0, 0) is the source's
// (row0, col0) (negative for a border before the source).
inline double extended_sample(const StridedImage& src, std::int64_t k, std::int64_t r,
                              std::int64_t c, velimage_mode mode, double cval) {
  const std::int64_t fr = fold_index(r, src.rows(), mode);
  const std::int64_t fc = fold_index(c, src.cols(), mode);
  if (fr < 0 || fc < 0) return cval;
  return src.get(fr, fc, k);
}

struct TableShape {
  std::int64_t rows, cols;  // of each table plane, the leading zero row and column included
};

inline TableShape table_shape(const StridedImage& src, const velimage_padding& p) {
  return {src.rows() + p.rows_before + p.rows_after + 1,
          src.cols() + p.cols_before + p.cols_after + 1};
}

// The table in the documented order, in doubles: column sums downwards, then those sums
// accumulated from left to right.
inline std::vector<double> reference_table(const StridedImage& src, const velimage_padding& p) {
  const TableShape t = table_shape(src, p);
  std::vector<double> table(static_cast<std::size_t>(t.rows * t.cols * src.planes()), 0.0);
  for (std::int64_t k = 0; k < src.planes(); ++k) {
    double* plane = table.data() + k * t.rows * t.cols;
    for (std::int64_t y = 1; y < t.cols; ++y) {
      double column = 0.0;
      for (std::int64_t x = 1; x < t.rows; ++x) {
        column = column + extended_sample(src, k, x - 1 - p.rows_before, y - 1 - p.cols_before,
                                          p.mode, p.cval);
        plane[x + t.rows * y] = plane[x + t.rows * (y - 1)] + column;
      }
    }
  }
  return table;
}

// The exact table of an integer-valued padded source, by the other recurrence
// T(x, y) = a + T(x-1, y) + T(x, y-1) - T(x-1, y-1) in 64-bit integers.
inline std::vector<std::int64_t> exact_integer_table(const StridedImage& src,
                                                     const velimage_padding& p) {
  const TableShape t = table_shape(src, p);
  std::vector<std::int64_t> table(static_cast<std::size_t>(t.rows * t.cols * src.planes()), 0);
  for (std::int64_t k = 0; k < src.planes(); ++k) {
    std::int64_t* T = table.data() + k * t.rows * t.cols;
    for (std::int64_t y = 1; y < t.cols; ++y)
      for (std::int64_t x = 1; x < t.rows; ++x) {
        const double a = extended_sample(src, k, x - 1 - p.rows_before, y - 1 - p.cols_before,
                                         p.mode, p.cval);
        T[x + t.rows * y] = static_cast<std::int64_t>(a) + T[x - 1 + t.rows * y] +
                            T[x + t.rows * (y - 1)] - T[x - 1 + t.rows * (y - 1)];
      }
  }
  return table;
}

// Output rows and columns of a filter call.
struct OutputShape {
  std::int64_t rows, cols;
};
inline OutputShape output_shape(const StridedImage& src, const velimage_filter& f) {
  if (f.extent == VELIMAGE_VALID) return {src.rows() - f.box_rows + 1, src.cols() - f.box_cols + 1};
  return {src.rows(), src.cols()};
}

// What one box holds: the sum of its finite samples and how many non-finite ones.
struct BoxContents {
  long double sum = 0;
  std::int64_t nan = 0, pos_inf = 0, neg_inf = 0;
  bool finite() const { return nan == 0 && pos_inf == 0 && neg_inf == 0; }
  // The box's value by the non-finite rule.
  double value() const {
    if (nan > 0 || (pos_inf > 0 && neg_inf > 0)) return std::numeric_limits<double>::quiet_NaN();
    if (pos_inf > 0) return std::numeric_limits<double>::infinity();
    if (neg_inf > 0) return -std::numeric_limits<double>::infinity();
    return static_cast<double>(sum);
  }
  void add(double a) {
    if (std::isnan(a)) ++nan;
    else if (a == std::numeric_limits<double>::infinity()) ++pos_inf;
    else if (a == -std::numeric_limits<double>::infinity()) ++neg_inf;
    else sum += a;
  }
};

// Every box of one filter call, plane by plane. Each plane is extended once over all the rows
// and columns its boxes reach; small boxes are summed sample by sample in long double, large
// ones from long-double prefix sums (exact for integer samples).
class ReferenceFilter {
 public:
  ReferenceFilter(const StridedImage& src, const velimage_filter& f)
      : out_(output_shape(src, f)), box_rows_(f.box_rows), box_cols_(f.box_cols) {
    const bool same = f.extent == VELIMAGE_SAME;
    row0_ = same ? -(f.box_rows / 2) - f.origin_row : 0;
    col0_ = same ? -(f.box_cols / 2) - f.origin_col : 0;
    ext_rows_ = out_.rows + f.box_rows - 1;
    ext_cols_ = out_.cols + f.box_cols - 1;
    direct_ = f.box_rows * f.box_cols <= 64;
    planes_.resize(static_cast<std::size_t>(src.planes()));
    for (std::int64_t k = 0; k < src.planes(); ++k) {
      Plane& pl = planes_[static_cast<std::size_t>(k)];
      pl.samples.resize(static_cast<std::size_t>(ext_rows_ * ext_cols_));
      for (std::int64_t y = 0; y < ext_cols_; ++y)
        for (std::int64_t x = 0; x < ext_rows_; ++x)
          pl.samples[static_cast<std::size_t>(x + ext_rows_ * y)] =
              extended_sample(src, k, row0_ + x, col0_ + y, f.mode, f.cval);
      if (!direct_) build_prefix(pl);
    }
  }

  OutputShape shape() const { return out_; }

  BoxContents box(std::int64_t k, std::int64_t r, std::int64_t c) const {
    const Plane& pl = planes_[static_cast<std::size_t>(k)];
    BoxContents b;
    if (direct_) {
      for (std::int64_t y = c; y < c + box_cols_; ++y)
        for (std::int64_t x = r; x < r + box_rows_; ++x)
          b.add(pl.samples[static_cast<std::size_t>(x + ext_rows_ * y)]);
      return b;
    }
    const std::int64_t m = ext_rows_ + 1;
    auto at = [&](std::int64_t x, std::int64_t y) { return static_cast<std::size_t>(x + m * y); };
    const std::size_t a = at(r + box_rows_, c + box_cols_), b0 = at(r, c),
                      b1 = at(r, c + box_cols_), b2 = at(r + box_rows_, c);
    b.sum = pl.sum[a] + pl.sum[b0] - pl.sum[b1] - pl.sum[b2];
    b.nan = pl.nan[a] + pl.nan[b0] - pl.nan[b1] - pl.nan[b2];
    b.pos_inf = pl.pos[a] + pl.pos[b0] - pl.pos[b1] - pl.pos[b2];
    b.neg_inf = pl.neg[a] + pl.neg[b0] - pl.neg[b1] - pl.neg[b2];
    return b;
  }

 private:
  struct Plane {
    std::vector<double> samples;
    std::vector<long double> sum;
    std::vector<std::int64_t> nan, pos, neg;
  };

  void build_prefix(Plane& pl) const {
    const std::int64_t m = ext_rows_ + 1, n = ext_cols_ + 1;
    const std::size_t size = static_cast<std::size_t>(m * n);
    pl.sum.assign(size, 0);
    pl.nan.assign(size, 0);
    pl.pos.assign(size, 0);
    pl.neg.assign(size, 0);
    for (std::int64_t y = 1; y < n; ++y)
      for (std::int64_t x = 1; x < m; ++x) {
        BoxContents one;
        one.add(pl.samples[static_cast<std::size_t>(x - 1 + ext_rows_ * (y - 1))]);
        const std::size_t i = static_cast<std::size_t>(x + m * y),
                          up = static_cast<std::size_t>(x - 1 + m * y),
                          left = static_cast<std::size_t>(x + m * (y - 1)),
                          diag = static_cast<std::size_t>(x - 1 + m * (y - 1));
        pl.sum[i] = one.sum + pl.sum[up] + pl.sum[left] - pl.sum[diag];
        pl.nan[i] = one.nan + pl.nan[up] + pl.nan[left] - pl.nan[diag];
        pl.pos[i] = one.pos_inf + pl.pos[up] + pl.pos[left] - pl.pos[diag];
        pl.neg[i] = one.neg_inf + pl.neg[up] + pl.neg[left] - pl.neg[diag];
      }
  }

  OutputShape out_;
  std::int64_t box_rows_, box_cols_;
  std::int64_t row0_ = 0, col0_ = 0, ext_rows_ = 0, ext_cols_ = 0;
  bool direct_ = true;
  std::vector<Plane> planes_;
};

// The output element libvelboxfilter's rules make of a box value: value * scale, converted.
inline std::vector<unsigned char> expected_element(velimage_type out_type, double box_value,
                                                   double scale) {
  std::vector<unsigned char> e(static_cast<std::size_t>(element_size(out_type)));
  store_converted(out_type, x86_mul(box_value, scale), e.data());
  return e;
}

}  // namespace vbf_test

#endif
