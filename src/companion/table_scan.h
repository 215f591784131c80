#ifndef VELIMAGE_COMPANION_TABLE_SCAN_H
#define VELIMAGE_COMPANION_TABLE_SCAN_H

#include <cstdint>
#include <cstring>

namespace velimage {
// Internal linkage: the CPU levels of exact_columns compile their own copies.
namespace {

// The summation step shared by whole-image tables and tile tables. For `n` consecutive table
// columns starting with column y, rows x0 .. x0 + h - 1 of the (extended) source, whose values
// are in `values` (h per column, column after column):
//   C(x, y) = C(x - 1, y) + a(x - 1, y)     the column sum, running down the rows,
//   S(x, y) = S(x, y - 1) + C(x, y)         the table, accumulating column sums to the right.
// `carry[j]` holds C at the block's first row for column j on entry and at its last row on
// return. `prev` points at S(x0 + 1, y - 1), the first of the block's rows in the column left
// of the first one built; columns are `ld` doubles apart. Each column's additions happen in
// exactly this order whatever the grouping, so the bits do not depend on how columns are
// grouped; four columns go together to overlap their dependency chains.
inline void scan_columns(const double* values, std::int64_t h, std::int64_t n, double* carry,
                         double* prev, std::int64_t ld) {
  std::int64_t j = 0;
  for (; j + 4 <= n; j += 4) {
    const double* v0 = values + j * h;
    const double* v1 = v0 + h;
    const double* v2 = v1 + h;
    const double* v3 = v2 + h;
    double* p = prev + j * ld;
    double* t0 = p + ld;
    double* t1 = t0 + ld;
    double* t2 = t1 + ld;
    double* t3 = t2 + ld;
    double c0 = carry[j], c1 = carry[j + 1], c2 = carry[j + 2], c3 = carry[j + 3];
    for (std::int64_t i = 0; i < h; ++i) {
      c0 += v0[i];
      c1 += v1[i];
      c2 += v2[i];
      c3 += v3[i];
      const double s0 = p[i] + c0;
      const double s1 = s0 + c1;
      const double s2 = s1 + c2;
      const double s3 = s2 + c3;
      t0[i] = s0;
      t1[i] = s1;
      t2[i] = s2;
      t3[i] = s3;
    }
    carry[j] = c0;
    carry[j + 1] = c1;
    carry[j + 2] = c2;
    carry[j + 3] = c3;
  }
  for (; j < n; ++j) {
    const double* v = values + j * h;
    const double* p = prev + j * ld;
    double* t = prev + (j + 1) * ld;
    double c = carry[j];
    for (std::int64_t i = 0; i < h; ++i) {
      c += v[i];
      t[i] = p[i] + c;
    }
    carry[j] = c;
  }
}

// The same step with the previous column kept in `prev` (h doubles, updated to the last column
// built) instead of being read back from the table, for whole table columns and for passes
// that store no table at all. `values` holds column j at values + j * stride; `out[j]` is where
// column j's h sums go, or null when only `prev` and `carry` are wanted. The additions are
// those of scan_columns, in the same order.
inline void scan_columns_kept(const double* values, std::int64_t stride, std::int64_t h,
                              std::int64_t n, double* carry, double* prev, double* const* out) {
  std::int64_t j = 0;
  for (; j + 4 <= n; j += 4) {
    const double* v0 = values + j * stride;
    const double* v1 = v0 + stride;
    const double* v2 = v1 + stride;
    const double* v3 = v2 + stride;
    double c0 = carry[j], c1 = carry[j + 1], c2 = carry[j + 2], c3 = carry[j + 3];
    if (out != nullptr) {
      double* t0 = out[j];
      double* t1 = out[j + 1];
      double* t2 = out[j + 2];
      double* t3 = out[j + 3];
      for (std::int64_t i = 0; i < h; ++i) {
        c0 += v0[i];
        c1 += v1[i];
        c2 += v2[i];
        c3 += v3[i];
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
    } else {
      for (std::int64_t i = 0; i < h; ++i) {
        c0 += v0[i];
        c1 += v1[i];
        c2 += v2[i];
        c3 += v3[i];
        prev[i] = (((prev[i] + c0) + c1) + c2) + c3;
      }
    }
    carry[j] = c0;
    carry[j + 1] = c1;
    carry[j + 2] = c2;
    carry[j + 3] = c3;
  }
  for (; j < n; ++j) {
    const double* v = values + j * stride;
    double c = carry[j];
    double* t = out != nullptr ? out[j] : nullptr;
    for (std::int64_t i = 0; i < h; ++i) {
      c += v[i];
      const double s = prev[i] + c;
      if (t != nullptr) t[i] = s;
      prev[i] = s;
    }
    carry[j] = c;
  }
}

// One sample of a source column, read without assuming its alignment.
template <typename S>
inline double source_sample(const S* p) {
  S v;
  std::memcpy(&v, p, sizeof v);
  return static_cast<double>(v);
}

// scan_columns_kept for n whole source columns whose rows are contiguous, reading the samples
// where they are instead of through a buffer of doubles: for column j, C = the running sum of
// the h samples at cols[j], table column out[j] = prev + C, and prev becomes that column. The
// same additions in the same order. Four columns side by side, so that their running sums
// overlap; then one at a time.
template <typename S>
inline void scan_source_columns(const S* const* cols, std::int64_t n, std::int64_t h,
                                double* prev, double* const* out) {
  std::int64_t j = 0;
  for (; j + 4 <= n; j += 4) {
    const S *a0 = cols[j], *a1 = cols[j + 1], *a2 = cols[j + 2], *a3 = cols[j + 3];
    double *t0 = out[j], *t1 = out[j + 1], *t2 = out[j + 2], *t3 = out[j + 3];
    double c0 = 0.0, c1 = 0.0, c2 = 0.0, c3 = 0.0;
    for (std::int64_t i = 0; i < h; ++i) {
      c0 += source_sample(a0 + i);
      c1 += source_sample(a1 + i);
      c2 += source_sample(a2 + i);
      c3 += source_sample(a3 + i);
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
      c += source_sample(a + i);
      t[i] = prev[i] + c;
      prev[i] = t[i];
    }
  }
}

}  // namespace
}  // namespace velimage

#endif
