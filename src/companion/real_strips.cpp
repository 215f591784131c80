#include "companion/real_strips.h"

#include <tbb/blocked_range.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>

#include "companion/block_cache.h"
#include "companion/fork_guard.h"
#include "companion/workspace_pool.h"
#include "level_variants/real_strips_levels.h"

namespace velimage {
namespace real_strips {
namespace {

// Output rows and columns per task. A tile's buffers (a group of its extended rows in doubles,
// their vertical sums, a band) come to a few hundred KiB at these sizes with boxes of up to 32,
// within one core's L2 cache. The taller the strip, the smaller the share of the box - 1 extra
// rows each strip reads and sums again, but the more source rows (each in its own page) a
// tile's column groups walk down: 32 rows measured 6-12% faster than 64 at 4096 x 4096 with a
// box of 15, on one thread and on all (24 and 48 in between or no better).
constexpr std::int64_t kStripRows = 32;
constexpr std::int64_t kTileCols = 256;
// Outputs of more bytes than this are written past the caches. An output past a quarter of the
// 32 MiB last-level cache rarely stays there between calls beside its source and the
// caller's other data, and then each ordinary store first reads its line from memory: a stack
// of 1000 planes of 64 x 64 float32 (16 MB out) measured 7-12% faster streamed after a loop
// of small single-threaded calls, 1-6% after one long one, about the same back to back; a
// 2048 x 2048 float32 plane 4-9% faster. The price: a caller that reads the whole output
// straight after finds it in memory, not in the cache (call and read together up to 11% slower).
constexpr std::int64_t kStreamedOutput = std::int64_t{8} << 20;
// The cache line, in bytes.
constexpr std::int64_t kLine = 64;
// Runs of tasks per lane, for planes one tile wide (see run_on_real_strips).
constexpr std::int64_t kUnitsPerLane = 32;
// A thread's buffers past this are left to the general engine (boxes of thousands of samples).
constexpr std::int64_t kLargestWorkspace = std::int64_t{16} << 20;

std::int64_t element_size(int type) {
  switch (type) {
    case VELIMAGE_UINT8: case VELIMAGE_INT8: return 1;
    case VELIMAGE_UINT16: case VELIMAGE_INT16: return 2;
    case VELIMAGE_UINT32: case VELIMAGE_INT32: case VELIMAGE_REAL32: return 4;
    default: return 8;
  }
}

std::int64_t round_up(std::int64_t v, std::int64_t to) { return (v + to - 1) / to * to; }

struct tile_workspace {
  explicit tile_workspace(const workspace_size& n)
      : block(sizeof(double) * static_cast<std::size_t>(n.rows + n.vertical + n.band + n.sums +
                                                        n.back + n.index +
                                                        n.row_at)) {
    double* at = block.as<double>();
    w.rows = at;
    w.vertical = w.rows + n.rows;
    w.band = w.vertical + n.vertical;
    w.sums = w.band + n.band;
    w.back = w.sums + n.sums;
    w.index = reinterpret_cast<std::int64_t*>(w.back + n.back);
    w.row_at = w.index + n.index;
  }
  cached_block block;
  workspace w{};
};

// The columns before the output's first cache line boundary in a row, where tiles' seams are
// better moved: 0 unless the output is streamed, in more than one tile, in contiguous native rows
// that all start at the same offset in a line. A streamed row's whole lines go past the caches,
// but the part lines at its ends take ordinary stores, and each such store first reads its line
// from memory, holding back the stores behind it: with the tiles cut every 256 columns of a
// plane whose rows start 16 bytes into a line (as numpy's arrays do), every tile's row ended in
// one, and those stores took 11-15% of the time at 4096 x 4096 float32 (box 15). With the seams
// on line boundaries (7-11% faster there), only the rows' own ends are part lines. The first
// tile takes the lead's columns besides its own.
std::int64_t streamed_tile_lead(const job& j) {
  const std::int64_t size = element_size(j.output_type);
  if (!j.stream_output || j.out_cols <= j.tile_cols || j.output_swapped || j.output_col != size) {
    return 0;
  }
  if (j.output_row % kLine != 0 || (j.planes > 1 && j.output_plane % kLine != 0)) return 0;
  const auto offset = static_cast<std::int64_t>(reinterpret_cast<std::uintptr_t>(j.output) %
                                                static_cast<std::uintptr_t>(kLine));
  if (offset % size != 0) return 0;
  return (kLine - offset) % kLine / size;
}

// The job of a plan this route takes, or false.
bool make_job(const nd_plan& plan, job* j) {
  const velimage_ndarray& s = plan.source;
  const velimage_ndarray& o = plan.output;
  if (plan.acc != accumulator::real) return false;
  if (s.type != VELIMAGE_REAL32 && s.type != VELIMAGE_REAL64) return false;
  if (s.ndim != o.ndim || s.ndim < 2 || s.ndim > 3) return false;
  if (plan.reduce != VELIMAGE_MEAN && plan.reduce != VELIMAGE_SCALED_SUM) return false;
  const int row_axis = s.ndim - 2, col_axis = s.ndim - 1;
  *j = job{};
  j->down = {1, 0, VELIMAGE_NEAREST};
  j->across = {1, 0, VELIMAGE_NEAREST};
  for (int i = 0; i < plan.passes; ++i) {
    const nd_pass& p = plan.pass[i];
    if (p.method != axis_method::window) return false;
    if (p.size == 1) continue;  // nothing filtered: each output is its sample
    if (p.axis == row_axis) j->down = {p.size, p.shift, p.mode};
    else if (p.axis == col_axis) j->across = {p.size, p.shift, p.mode};
    else return false;
  }
  // The plane axis is never filtered: the output has its length.
  if (s.ndim == 3 && s.shape[0] != o.shape[0]) return false;
  j->source = static_cast<const char*>(s.data);
  j->source_type = s.type;
  j->source_swapped = s.byteswapped != 0;
  j->output = static_cast<char*>(o.data);
  j->output_type = o.type;
  j->output_swapped = o.byteswapped != 0;
  j->planes = s.ndim == 3 ? s.shape[0] : 1;
  j->source_plane = s.ndim == 3 ? s.strides[0] : 0;
  j->output_plane = o.ndim == 3 ? o.strides[0] : 0;
  j->source_row = s.strides[row_axis];
  j->source_col = s.strides[col_axis];
  j->output_row = o.strides[row_axis];
  j->output_col = o.strides[col_axis];
  j->rows = s.shape[row_axis];
  j->cols = s.shape[col_axis];
  j->out_rows = o.shape[row_axis];
  j->out_cols = o.shape[col_axis];
  // The general engine's constants: the first pass reads cval scaled, the second that times
  // the first box's length (the vertical sum of a constant column, as one product).
  const int exponent = real_sums_need_no_scaling(plan) ? 0 : plan.unscale_exponent;
  const double cval = plan.cval * std::ldexp(1.0, -exponent);
  j->unscale_in = std::ldexp(1.0, -exponent);
  j->cval_down = cval * 1.0;
  j->cval_across = cval * static_cast<double>(j->down.size);
  j->rule.reduce = plan.reduce;
  j->rule.count = plan.box_count;
  j->rule.count_real = static_cast<double>(plan.box_count);
  j->rule.scale = plan.scale;
  j->rule.unscale = std::ldexp(1.0, exponent);
  j->stream_output = plan.output_elements * static_cast<std::int64_t>(element_size(o.type)) >
                    kStreamedOutput;
  j->strip_rows = std::min(kStripRows, j->out_rows);
  j->tile_cols = std::min(std::max(kTileCols, round_up(j->across.size, kRowLanes)), j->out_cols);
  j->strips = (j->out_rows + j->strip_rows - 1) / j->strip_rows;
  j->tile_lead = streamed_tile_lead(*j);
  j->tiles = std::max<std::int64_t>(
      1, (j->out_cols - j->tile_lead + j->tile_cols - 1) / j->tile_cols);
  j->tasks = j->planes * j->strips * j->tiles;
  const workspace_size n = workspace_for(*j);
  const std::int64_t doubles =
      n.rows + n.vertical + n.band + n.sums + n.back + n.index + n.row_at;
  return doubles <= kLargestWorkspace / static_cast<std::int64_t>(sizeof(double));
}

}  // namespace

workspace_size workspace_for(const job& j) {
  const std::int64_t widest = j.tile_cols + j.tile_lead;  // the first tile
  const std::int64_t ext_cols = widest + j.across.size - 1;
  const std::int64_t width = round_up(ext_cols, kColumnLanes);
  workspace_size n{};
  n.rows = (j.strip_rows + j.down.size - 1) * kColumnLanes;
  n.vertical = j.strip_rows * width;
  n.band = width * kRowLanes;
  n.sums = widest * kRowLanes;
  n.back = widest * kRowLanes + 8;  // and a line to start a staging area on a line boundary
  n.index = ext_cols;
  n.row_at = j.strip_rows + j.down.size - 1;
  return n;
}

bool run_on_real_strips(const nd_plan& plan, const real_strip_set& set) {
  job j{};
  if (plan.output_elements == 0 || !make_job(plan, &j)) return false;
  const workspace_size size = workspace_for(j);
  // Every workspace is made before anything is written.
  workspace_pool<tile_workspace> spaces(loop_lanes(j.tasks), [&]() {
    return std::make_unique<tile_workspace>(size);
  });
  // The tiles of planes one tile wide (a stack of small planes) take a microsecond or two
  // each: the lanes share them out in runs of `per_unit` consecutive tasks, at least
  // kUnitsPerLane runs a lane, so that the work still balances at the end, but no more, so that
  // the lanes do not take (and steal) them one by one from each other's shares.
  const std::int64_t per_unit =
      j.tiles == 1
          ? std::max<std::int64_t>(1, j.tasks / (std::int64_t{spaces.lanes()} * kUnitsPerLane))
          : 1;
  const std::int64_t units = (j.tasks + per_unit - 1) / per_unit;
  loop_context context;
  parallel_lanes(
      units, spaces.lanes(),
      [&](int lane, const tbb::blocked_range<std::int64_t>& range) {
        set.run(j, range.begin() * per_unit, std::min(j.tasks, range.end() * per_unit),
                spaces[lane].w);
      },
      context);
  return true;
}

bool run_on_real_strips(const nd_plan& plan) {
  return run_on_real_strips(plan, real_strips_best());
}

}  // namespace real_strips
}  // namespace velimage
