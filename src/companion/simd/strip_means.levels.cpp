// The arithmetic of one strip of box means (strip_means.h), compiled once per CPU level by
// velboxfilter_level_variants. Every loop runs over one line of contiguous elements with no
// dependence between iterations, so the compiler vectorises it with the level's instructions;
// all arithmetic is on unsigned integers, so every level gives the same bits.
#include <cstdint>
#include <cstring>

#include "companion/strip_means.h"

namespace velimage {
namespace strip {
namespace {

template <typename S, typename H>
struct strip_kernel {
  // The source row that extended row i stands for, or the constant row.
  static const S* row(const strip_plan& p, std::int64_t k, std::int64_t i, const S* constant) {
    const plane_stack& src = p.j->source;
    const std::int64_t r = source_index(i, src.rows, p.j->rows.mode);
    if (r < 0) return constant;
    return static_cast<const S*>(src.base) + k * src.plane_stride + r * src.row_stride;
  }

  static void add_row(H* __restrict sums, const S* __restrict in, std::int64_t n) {
    for (std::int64_t c = 0; c < n; ++c) sums[c] = static_cast<H>(sums[c] + in[c]);
  }

  // One row enters the box, one leaves it: exact modulo 2^bits, like every sum here.
  static void move_down(H* __restrict sums, const S* __restrict in, const S* __restrict out,
                        std::int64_t n) {
    for (std::int64_t c = 0; c < n; ++c)
      sums[c] = static_cast<H>(static_cast<H>(sums[c] + in[c]) - out[c]);
  }

  // The line's entries before and after the real columns: copies of the column sums they stand
  // for, or the constant's sum over the box's rows.
  static void extend(const strip_plan& p, H* line, H constant_sum) {
    const std::int64_t cols = p.j->source.cols;
    const border mode = p.j->cols.mode;
    H* sums = line + p.left;
    for (std::int64_t e = 0; e < p.left; ++e) {
      const std::int64_t c = source_index(e - p.left, cols, mode);
      line[e] = c < 0 ? constant_sum : sums[c];
    }
    for (std::int64_t e = p.left + cols; e < p.ext; ++e) {
      const std::int64_t c = source_index(e - p.left, cols, mode);
      line[e] = c < 0 ? constant_sum : sums[c];
    }
  }

  // The partial sums of line[c] + ... + line[c + width - 1]: sums of 2^k neighbours, each
  // built from the previous one, to be combined by the bits of the width, largest first.
  // Returns how many terms the width needs; terms[t] is the t-th, shifted to column 0.
  static int doubled_terms(const strip_plan& p, const H* line, H* doubled, const H** terms) {
    const std::int64_t width = p.j->cols.size;
    const H* level[64];
    level[0] = line;
    std::int64_t span = 1;
    for (int k = 1; k < p.levels; ++k, span *= 2) {
      const H* __restrict from = level[k - 1];
      H* __restrict to = doubled + (k - 1) * p.ext;
      const std::int64_t n = p.ext - (2 * span - 1);
      for (std::int64_t e = 0; e < n; ++e) to[e] = static_cast<H>(from[e] + from[e + span]);
      level[k] = to;
    }
    int count = 0;
    std::int64_t offset = 0;
    for (int k = p.levels - 1; k >= 0; --k) {
      if (!(width & (std::int64_t{1} << k))) continue;
      terms[count++] = level[k] + offset;
      offset += std::int64_t{1} << k;
    }
    return count;
  }

  // The rounded mean of the box sum t: floor((t + half) / area) by an exact multiplication and
  // shift, with 32-bit operands and a 64-bit product (t + half < 2^30, multiplier < 2^31).
  static S mean_of(H t, std::uint32_t half, std::uint32_t m, int shift) {
    const std::uint32_t x = static_cast<std::uint32_t>(t) + half;
    return static_cast<S>((static_cast<std::uint64_t>(x) * m) >> shift);
  }

  // The box sum t times scale, converted as libvelboxfilter converts a value >= 0: saturated
  // at the type's largest value, then one half added and the result truncated.
  static S scaled_of(H t, double scale) {
    constexpr double upper = static_cast<double>(static_cast<S>(~S(0)));
    const double v = static_cast<double>(t) * scale;
    return static_cast<S>((v < upper ? v : upper) + 0.5);
  }

  // The box sums of one row from their N terms, and their means (or scaled sums), in one pass.
  template <int N, bool Scaled>
  static void finish_terms(const strip_plan& p, const H* const* terms, S* __restrict out,
                           std::int64_t cols) {
    const std::uint32_t m = static_cast<std::uint32_t>(p.multiplier);
    const std::uint32_t half = static_cast<std::uint32_t>(p.half);
    const int shift = p.shift;
    const double scale = p.scale;
    const H* t[N];
    for (int i = 0; i < N; ++i) t[i] = terms[i];
    for (std::int64_t c = 0; c < cols; ++c) {
      H sum = t[0][c];
      for (int i = 1; i < N; ++i) sum = static_cast<H>(sum + t[i][c]);
      if constexpr (Scaled) {
        out[c] = scaled_of(sum, scale);
      } else {
        out[c] = mean_of(sum, half, m, shift);
      }
    }
  }

  template <int N>
  static void means_of_terms(const strip_plan& p, const H* const* terms, S* __restrict out,
                             std::int64_t cols) {
    if (p.scaled) {
      finish_terms<N, true>(p, terms, out, cols);
    } else {
      finish_terms<N, false>(p, terms, out, cols);
    }
  }

  // The same for any number of terms: summed into `total` first.
  static void means_of_many_terms(const strip_plan& p, const H* const* terms, int count,
                                  H* __restrict total, S* __restrict out, std::int64_t cols) {
    std::memcpy(total, terms[0], sizeof(H) * static_cast<std::size_t>(cols));
    for (int i = 1; i < count; ++i) {
      const H* __restrict from = terms[i];
      for (std::int64_t c = 0; c < cols; ++c) total[c] = static_cast<H>(total[c] + from[c]);
    }
    const H* sums[1] = {total};
    means_of_terms<1>(p, sums, out, cols);
  }

  static void row_means(const strip_plan& p, const H* line, H* doubled, H* total, S* out) {
    const std::int64_t cols = p.j->source.cols;
    const H* terms[64] = {};
    const int count = doubled_terms(p, line, doubled, terms);
    switch (count) {
      case 1: return means_of_terms<1>(p, terms, out, cols);
      case 2: return means_of_terms<2>(p, terms, out, cols);
      case 3: return means_of_terms<3>(p, terms, out, cols);
      case 4: return means_of_terms<4>(p, terms, out, cols);
      case 5: return means_of_terms<5>(p, terms, out, cols);
      default: return means_of_many_terms(p, terms, count, total, out, cols);
    }
  }

  static void run(const strip_plan& p, std::int64_t k, std::int64_t r0, std::int64_t r1,
                  const strip_buffers& b) {
    const job& j = *p.j;
    const std::int64_t cols = j.source.cols;
    const std::int64_t height = j.rows.size;
    H* line = static_cast<H*>(b.line);
    H* sums = line + p.left;
    H* doubled = static_cast<H*>(b.doubled);
    H* total = static_cast<H*>(b.total);
    const S* constant = static_cast<const S*>(b.constant);
    const H constant_sum = static_cast<H>(static_cast<std::uint64_t>(j.cval) *
                                          static_cast<std::uint64_t>(height));
    S* out_plane = static_cast<S*>(j.output.base) + k * j.output.plane_stride;

    std::memset(sums, 0, sizeof(H) * static_cast<std::size_t>(cols));
    for (std::int64_t i = r0 - p.top; i < r0 - p.top + height; ++i)
      add_row(sums, row(p, k, i, constant), cols);
    for (std::int64_t r = r0; r < r1; ++r) {
      if (r > r0) {
        move_down(sums, row(p, k, r - p.top + height - 1, constant),
                  row(p, k, r - 1 - p.top, constant), cols);
      }
      extend(p, line, constant_sum);
      row_means(p, line, doubled, total, out_plane + r * j.output.row_stride);
    }
  }
};

}  // namespace

const strip_set& VELBOXFILTER_LEVEL_ACCESSOR() {
  static constexpr strip_set set{&strip_kernel<std::uint8_t, std::uint16_t>::run,
                                 &strip_kernel<std::uint8_t, std::uint32_t>::run,
                                 &strip_kernel<std::uint16_t, std::uint32_t>::run};
  return set;
}

}  // namespace strip
}  // namespace velimage
