// Box means of unsigned 8-, 16- and 32-bit planes with no table: separable running sums over
// strips of rows, kept in the cache of the thread that computes the strip.
//
// The algorithm, for each strip of output rows of one plane:
//  - column sums: for every source column, the sum of the box's rows, started from the strip's
//    first box and then moved down one row at a time (the entering row added, the leaving row
//    subtracted);
//  - the line of column sums extended past its ends by the columns' border mode (the extension
//    does not depend on the row, so it is a copy of column sums, not new sums);
//  - row sums of that line by doubling: sums of 2, 4, 8, ... neighbours, each from the one
//    before, combined by the bits of the box's width (on the AVX-512 level, for uint8 rows of
//    one channel under boxes of 2 to 32 columns, with the levels kept in registers rather
//    than in line buffers);
//  - the exact mean of each box sum t: floor((t + floor(area / 2)) / area), which is the box
//    mean rounded half away from zero, computed with an exact multiplication and shift (or,
//    for sums past 2^30, as the corrected floor of a double quotient; for uint32 samples, whose
//    sums pass 2^52, as a double quotient and the floor of its remainder's own quotient).
// A box longer than its row takes instead, for each row, the prefix sums of one period of the
// extended line (the extension of reflect, mirror and wrap repeats; nearest and constant add
// an edge value per sample), so that its cost is bounded by the row, not by the box; a box tall
// against its strips starts each strip from prefix sums down the columns, taken at a few rows
// of the plane, rather than from a box height of rows: the same parallel loop first takes
// those prefix sums, a piece of columns per task, and then the strips, none before every
// piece is done.
// uint8 means of a call whose source and output together fill the last-level cache are
// written past it, by non-temporal stores.
// The sums are held modulo 2^16, 2^32 or 2^64 (unsigned wrap-around): every partial sum may
// wrap, and the box sum, which is below the modulus, comes out exact. So the result is the
// exact rounded mean, the same bits in any order of the additions, on any CPU level and thread
// count.
//
// The schedule (strip heights, the parallel loop, the workspaces) is strip_means.cpp's; the
// arithmetic per strip is simd/strip_means.levels.cpp's, compiled once per CPU level.
#ifndef VELIMAGE_COMPANION_STRIP_MEANS_H
#define VELIMAGE_COMPANION_STRIP_MEANS_H

#include <cstddef>
#include <cstdint>

namespace velimage {
namespace strip {

// scipy.ndimage's border modes (the numbering of velimage_mode).
enum class border : int { constant = 0, nearest = 1, reflect = 2, mirror = 3, wrap = 4 };

// The box along one axis of a plane: `size` samples, output i covering source indices
// i - size / 2 - origin .. that + size - 1, extended past the edges by `mode`.
struct axis_box {
  std::int64_t size;
  std::int64_t origin;
  border mode;
};

// Planes of unsigned samples with contiguous rows, each column of `channels` interleaved
// samples filtered apart (a colour image's pixels): sample (k, r, c, ch) at
// base + offset(k) + r * row_stride + c * channels + ch, strides in elements (any sign for the
// planes and rows, so a view with a row pitch or a reversed axis is a plane stack too). The
// planes may be laid out along several axes: plane k = p + planes * q, offset(k) =
// p * plane_stride plus q's digits over `outer` further axes (the last one varying fastest).
constexpr int kMaxOuterAxes = 32;
struct plane_stack {
  void* base;
  std::int64_t planes, rows, cols;
  std::int64_t plane_stride, row_stride;
  std::int64_t channels = 1;
  int outer = 0;
  std::int64_t outer_shape[kMaxOuterAxes] = {};
  std::int64_t outer_stride[kMaxOuterAxes] = {};

  std::int64_t all_planes() const noexcept {
    std::int64_t n = planes;
    for (int i = 0; i < outer; ++i) n *= outer_shape[i];
    return n;
  }
  std::int64_t plane_offset(std::int64_t k) const noexcept {
    std::int64_t at = (k % planes) * plane_stride;
    std::int64_t q = k / planes;
    for (int i = outer - 1; i >= 0 && q > 0; --i) {
      at += (q % outer_shape[i]) * outer_stride[i];
      q /= outer_shape[i];
    }
    return at;
  }
};

// One call: source and output of the same element type (uint8, uint16 or uint32), the box
// along the rows (vertical) and the columns (horizontal), cval for the constant mode. Along
// each axis the output has the source's length (one output per sample, boxes extended past the
// edges by the mode), or is shorter by size - 1 when each output's box starts at the output's
// own index (origin -(size / 2)): the boxes wholly inside the source, with no extension. Each
// output is the box mean, or with `scaled` the box sum times `scale` converted as
// libvelboxfilter converts (the product in double precision, saturated at the type's largest
// value, plus one half, truncated).
// How the outputs are written: chosen by the call's size (past the caches, by non-temporal
// stores, when the output is too large to stay in the last-level cache beside the source), or
// always one way. Either gives the same bits.
enum class output_stores : int { automatic, cached, streamed };

struct job {
  int bits;  // 8, 16 or 32
  plane_stack source, output;
  axis_box rows, cols;
  double cval;
  bool scaled = false;
  double scale = 0.0;
  output_stores stores = output_stores::automatic;
};

// The source index that extended index i (any integer) stands for on a line of n >= 1 samples,
// or -1 where the constant mode puts cval.
std::int64_t source_index(std::int64_t i, std::int64_t n, border mode) noexcept;

// Whether compute() takes this job: uint8, uint16 or uint32 samples at addresses aligned to
// their size, outputs of one of the two lengths above along each axis (boxes of any length), box
// sums below 2^52 (uint32: means only, box sums below 2^63, and only where the strips are the
// faster route), and under the constant mode a cval that is a sample value (an integer of the
// type's range), with `scaled` a finite scale >= 0, and per-thread buffers of at most 16 MiB
// (rows times box widths of several million samples are left to the general path), shared
// buffers of at most 64 MiB. The caller has checked that source and output do not overlap.
bool applicable(const job& j);

// Writes every output sample of an applicable job, in parallel, with the kernels of the
// fastest CPU level (or of `set`, one level's). Returns false, writing nothing, when the
// workspaces cannot be allocated.
struct strip_set;
bool compute(const job& j);
bool compute(const job& j, const strip_set& set);

// The width of the sums for a job: 16, 32 or 64 bits (the box sum and floor(area / 2) must
// fit, and below 2^30 for the 32-bit quotient by multiplication).
int sum_bits(const job& j);

// A strip's first column sums from prefix sums down the plane's columns, P[i] the sum of
// rows 0 .. i - 1 (P[0] = 0): sum over t of coef[t] * P[at[t]] plus cval_count * cval, at[t]
// an index into the plan's snapshot rows.
constexpr int kStartTerms = 10;
struct strip_start {
  int count;
  int at[kStartTerms];
  std::int64_t coef[kStartTerms];
  std::int64_t cval_count;
};

// What one strip needs, prepared once per call.
struct strip_plan {
  const job* j;
  std::int64_t top, left;       // source rows above and columns before each box's first
  std::int64_t ext;             // columns of the extended line of column sums
  std::int64_t channels;        // samples per column
  std::int64_t width;           // samples per source row: cols * channels
  std::int64_t out_width;       // samples per output row
  std::uint64_t area, half;     // samples per box, floor(area / 2)
  std::uint64_t multiplier;     // floor(x / area) = (x * multiplier) >> shift, x < 2^30
  int shift;
  int levels;                   // doubling buffers: 2^(levels-1) <= cols.size
  bool scaled;                  // the box sum times scale rather than the mean
  bool stream;                  // outputs by non-temporal stores (the 16-bit form's finish)
  double scale;
  double area_real;             // 64-bit sums: floor(x / area) as the double quotient's floor
  // With 16-bit sums, where it is exact for every box sum: floor(x / area) =
  // ((x * multiplier16) >> 16) >> shift16 with 16-bit x and multiplier16, the high half of a
  // 16 x 16-bit product (one instruction for a whole vector of 16-bit lanes).
  bool high16;
  std::uint32_t multiplier16;
  int shift16;
  // Boxes longer than their row: each row's box sums from the prefix sums of one period of its
  // extended line of column sums (period 2n under reflect, 2n - 2 under mirror, n under wrap,
  // 0 under nearest and constant, whose extension adds edge values), at a cost bounded by the
  // row rather than the box.
  bool col_prefix;
  std::int64_t col_period;
  // With col_prefix under reflect, mirror or wrap: 32-bit sums although the box sums pass
  // 2^30 (the column sums and a period's total of them stay below 2^32); each box sum is then
  // made in 64 bits from whole periods of that total and the sum of a part of a period.
  bool split;
  // Strips of output rows per plane, strip_rows each (the last one shorter).
  std::int64_t strip_rows, strips;
  // Boxes tall against their strips: each strip's first column sums from prefix sums down the
  // columns (`starts`, one per strip of a plane), taken at `snapshot_count` rows of the plane
  // (`snapshot_rows`, increasing, in 1 .. rows) before any strip starts, into `snapshots`:
  // snapshot_count rows of `width` sums per plane.
  bool row_prefix;
  const strip_start* starts;
  const std::int64_t* snapshot_rows;
  std::int64_t snapshot_count;
  void* snapshots;
};

// Per-thread buffers, sized for a plan by strip_means.cpp; `words` elements of the sum type
// each (the constant row of the source's type).
struct strip_buffers {
  void* line;      // the extended line of column sums (or the row's column sums alone)
  void* doubled;   // levels - 1 lines of sums of 2, 4, ... neighbours, ext elements each (or
                   // the prefix sums of one period of the line and the edge values)
  void* total;     // cols box sums
  void* constant;  // cols samples of cval (constant mode only)
};

// Output rows [r0, r1) of plane k, for one element type and sum width.
using strip_fn = void (*)(const strip_plan& plan, std::int64_t k, std::int64_t r0,
                          std::int64_t r1, const strip_buffers& buffers);
// The snapshot rows of plane k for samples [c0, c1) of each row (row_prefix).
using snapshot_fn = void (*)(const strip_plan& plan, std::int64_t k, std::int64_t c0,
                             std::int64_t c1, const strip_buffers& buffers);

struct strip_kernels {
  strip_fn strips;
  snapshot_fn snapshots;
};

struct strip_set {
  strip_kernels u8_sum16;
  strip_kernels u8_sum32;
  strip_kernels u8_sum64;
  strip_kernels u16_sum32;
  strip_kernels u16_sum64;
  strip_kernels u32_sum64;
};

}  // namespace strip
}  // namespace velimage

#endif
