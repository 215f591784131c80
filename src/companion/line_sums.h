// Box sums along bundles of lines. A bundle is L lines filtered side by side, held position by
// position: element t of lane l at x[t * L + l], so that every inner loop runs over the L lanes
// of one position, contiguous and free of dependencies, and vectorises.
//
// Two ways to sum, chosen per axis by the filter's geometry:
//  - a window over an extended line already laid out in a buffer (boxes shorter than the
//    line's period): running sums for integers (exact, whatever their order), and for reals
//    the block sums below, whose every partial sum is made of samples of the box itself;
//  - boxes at least one period long: the box is whole periods plus a part of one, from the
//    prefix sums of the line itself (line_prefix / periodic_sum / edge_sum).
#ifndef VELIMAGE_COMPANION_LINE_SUMS_H
#define VELIMAGE_COMPANION_LINE_SUMS_H

#include <algorithm>
#include <cstdint>

namespace velimage {
// Internal linkage: every CPU level compiles its own copy.
namespace {
namespace lines {

// out[o] = x[o] + ... + x[o + s - 1] for 0 <= o < count, exact integer running sums.
template <typename Acc, int L>
void window_sums_exact(const Acc* x, std::int64_t count, std::int64_t s, Acc* out) {
  Acc sum[L];
  for (int l = 0; l < L; ++l) sum[l] = x[l];
  for (std::int64_t j = 1; j < s; ++j) {
    for (int l = 0; l < L; ++l) sum[l] += x[j * L + l];
  }
  for (int l = 0; l < L; ++l) out[l] = sum[l];
  for (std::int64_t o = 1; o < count; ++o) {
    const Acc* enter = x + (o + s - 1) * L;
    const Acc* leave = x + (o - 1) * L;
    Acc* to = out + o * L;
    for (int l = 0; l < L; ++l) {
      sum[l] = sum[l] + enter[l] - leave[l];
      to[l] = sum[l];
    }
  }
}

// The same sums of doubles, each made only of the samples of its own window. The buffer is cut
// into blocks of s positions; a window starting at o inside block [b, b + s) is the suffix of
// that block from o plus the prefix of the next block up to o + s - 1. Both partial sums hold
// samples of the window alone, so one huge or non-finite sample reaches only the windows that
// hold it, a window of one sample is that sample bit for bit, and the cost is three additions
// per sample whatever s.
template <int L>
void window_sums_real(const double* x, std::int64_t count, std::int64_t s, double* out) {
  for (std::int64_t b = 0; b < count; b += s) {
    const std::int64_t e = b + s - 1;                      // the block's last position
    const std::int64_t stop = std::min(e, count - 1);      // its last window start
    double acc[L];
    for (int l = 0; l < L; ++l) acc[l] = x[e * L + l];
    if (e == stop) {
      for (int l = 0; l < L; ++l) out[e * L + l] = acc[l];
    }
    std::int64_t j = e - 1;
    for (; j > stop; --j) {
      for (int l = 0; l < L; ++l) acc[l] = x[j * L + l] + acc[l];
    }
    for (; j >= b; --j) {
      for (int l = 0; l < L; ++l) {
        acc[l] = x[j * L + l] + acc[l];
        out[j * L + l] = acc[l];
      }
    }
    if (stop > b) {
      for (int l = 0; l < L; ++l) {
        acc[l] = x[(e + 1) * L + l];
        out[(b + 1) * L + l] = out[(b + 1) * L + l] + acc[l];
      }
      for (std::int64_t o = b + 2; o <= stop; ++o) {
        const double* enter = x + (o + s - 1) * L;
        double* to = out + o * L;
        for (int l = 0; l < L; ++l) {
          acc[l] = acc[l] + enter[l];
          to[l] = to[l] + acc[l];
        }
      }
    }
  }
}

// p[t] = x[0] + ... + x[t-1] for 0 <= t <= n (p[0] = 0).
template <typename Acc, int L>
void line_prefix(const Acc* x, std::int64_t n, Acc* p) {
  for (int l = 0; l < L; ++l) p[l] = Acc(0);
  for (std::int64_t t = 0; t < n; ++t) {
    for (int l = 0; l < L; ++l) p[(t + 1) * L + l] = p[t * L + l] + x[t * L + l];
  }
}

// q[t] = x[t] + ... + x[n-1] for 0 <= t <= n (q[n] = 0).
template <typename Acc, int L>
void line_suffix(const Acc* x, std::int64_t n, Acc* q) {
  for (int l = 0; l < L; ++l) q[n * L + l] = Acc(0);
  for (std::int64_t t = n; t-- > 0;) {
    for (int l = 0; l < L; ++l) q[t * L + l] = x[t * L + l] + q[(t + 1) * L + l];
  }
}

}  // namespace lines
}  // namespace
}  // namespace velimage

#endif
