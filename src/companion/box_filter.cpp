// velimage_box_filter: every plane cut into tiles by the geometry alone, all tiles of all
// planes in one parallel loop; each tile builds its tables in its thread's workspace and the
// engine's piece kernel turns them into outputs.
#include "companion/public_api.h"

#include <tbb/blocked_range.h>

#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "companion/array_checks.h"
#include "companion/axis_map.h"
#include "companion/column_loader.h"
#include "companion/enum_value.h"
#include "companion/fork_guard.h"
#include "companion/status.h"
#include "companion/tile_output.h"
#include "companion/tile_tables.h"
#include "companion/tiling.h"
#include "companion/workspace_pool.h"

namespace velimage {
namespace {

constexpr const char* kBoxFilter = "velimage_box_filter";

// Bounds on what a workspace may need, so that sizes are computed without overflow.
constexpr unsigned __int128 kLargestTable = std::uint64_t{1} << 56;

// One thread's buffers, sized for the largest tile of the call.
struct workspace {
  std::unique_ptr<double[]> tables;  // three tables
  std::unique_ptr<double[]> columns;
  std::unique_ptr<double[]> offsets;
  std::unique_ptr<double[]> strips;
  std::unique_ptr<unsigned char[]> tile;
  tile_buffers table_buffers;
  output_buffers out_buffers;
};

struct call_plan {
  velimage_array source;
  velimage_array output;
  std::int64_t box_rows, box_cols;
  std::int64_t shift_row, shift_col;  // source row of the box of output row 0; columns alike
  tile_partition tiles;
  std::int64_t table_doubles;         // of the largest tile table
  std::int64_t window_rows;           // of the largest tile window
  std::int64_t window_cols;
  double scale;
  velimage_mode mode;
  double cval;
  bool relative;
  bool check;
};

std::unique_ptr<workspace> make_workspace(const call_plan& p) {
  auto w = std::make_unique<workspace>();
  const std::size_t t = static_cast<std::size_t>(p.table_doubles);
  // new[] without initialisation: untouched pages of the count tables cost nothing.
  w->tables.reset(new double[3 * t]);
  w->columns.reset(new double[static_cast<std::size_t>(4 * p.window_rows)]);
  w->offsets.reset(new double[static_cast<std::size_t>(p.window_cols)]);
  w->strips.reset(new double[static_cast<std::size_t>(3 * p.tiles.tile_rows * kStripCols)]);
  w->tile.reset(new unsigned char[static_cast<std::size_t>(p.tiles.tile_rows * p.tiles.tile_cols) *
                                  element_size(p.output.type)]);
  w->table_buffers = tile_buffers{w->tables.get(), w->tables.get() + t, w->tables.get() + 2 * t,
                                  w->columns.get(), w->offsets.get()};
  w->out_buffers = output_buffers{w->tile.get(), w->strips.get()};
  return w;
}

void run(const call_plan& p) {
  const tile_table_builder build = tile_table_builder_for(p.source.type);
  const tile_writer write = tile_writer_for(p.output.type);
  const std::int64_t per_plane = p.tiles.grid_rows * p.tiles.grid_cols;
  const std::int64_t total = per_plane * p.source.planes;
  // Every workspace is made here, before any output is written: a call whose memory cannot be
  // had fails with nothing written.
  workspace_pool<workspace> spaces(static_cast<std::size_t>(total),
                                   [&]() { return make_workspace(p); });
  const box_shape box{p.box_rows, p.box_cols, p.scale};
  const char* src = static_cast<const char*>(p.source.data);
  char* out = static_cast<char*>(p.output.data);
  const std::int64_t out_rows = p.output.rows, out_cols = p.output.cols;

  // A context of its own: a host that calls from a task of a group it cancels must not cut the
  // loop short, or the call would return VELIMAGE_OK with tiles left unwritten.
  loop_context context;
  parallel_loop(tbb::blocked_range<std::int64_t>(0, total, 1),
                [&](const tbb::blocked_range<std::int64_t>& range) {
    const workspace_pool<workspace>::lease space(spaces);
    for (std::int64_t t = range.begin(); t != range.end(); ++t) {
      const std::int64_t k = t / per_plane;
      const std::int64_t gi = (t % per_plane) % p.tiles.grid_rows;
      const std::int64_t gj = (t % per_plane) / p.tiles.grid_rows;
      const std::int64_t r0 = gi * p.tiles.tile_rows, c0 = gj * p.tiles.tile_cols;
      const std::int64_t nr = std::min(p.tiles.tile_rows, out_rows - r0);
      const std::int64_t nc = std::min(p.tiles.tile_cols, out_cols - c0);
      const source_plane plane{src + k * p.source.plane_stride, p.source.rows, p.source.cols,
                               p.source.row_stride, p.source.col_stride, p.mode, p.cval};
      const tile_window window{r0 + p.shift_row, c0 + p.shift_col, nr + p.box_rows - 1,
                               nc + p.box_cols - 1};
      const tile_tables found = build(plane, window, p.relative, p.check, space->table_buffers);
      const tile_target target{out + k * p.output.plane_stride + r0 * p.output.row_stride +
                                   c0 * p.output.col_stride,
                               p.output.row_stride, p.output.col_stride, nr, nc};
      write(found, space->table_buffers, window.rows + 1, box, target, space->out_buffers);
    }
  }, context);
}

bool is_real(int type) { return type == VELIMAGE_REAL32 || type == VELIMAGE_REAL64; }

// The largest |sample| of an integer source type.
double largest_magnitude(int type) {
  switch (type) {
    case VELIMAGE_UINT8: return 255.0;
    case VELIMAGE_INT8: return 128.0;
    case VELIMAGE_UINT16: return 65535.0;
    case VELIMAGE_INT16: return 32768.0;
    case VELIMAGE_UINT32: return 4294967295.0;
    case VELIMAGE_INT32: return 2147483648.0;
    default: return 0.0;
  }
}

// The samples whose sums stay exact (within 2^53) when every |sample| is at most `largest`:
// 0 for no bound, -1 when not even one sample fits.
std::int64_t exact_bound(double largest) {
  if (largest == 0.0) return 0;
  const double bound = std::floor(9007199254740992.0 / largest);  // 2^53
  if (bound < 1.0) return -1;
  return bound >= 9.2e18 ? 0 : static_cast<std::int64_t>(bound);
}

template <typename S>
double largest_of(const velimage_array& a) {
  const char* base = static_cast<const char*>(a.data);
  double largest = 0.0;
  for (std::int64_t k = 0; k < a.planes; ++k) {
    for (std::int64_t c = 0; c < a.cols; ++c) {
      const char* column = base + k * a.plane_stride + c * a.col_stride;
      for (std::int64_t r = 0; r < a.rows; ++r) {
        largest = std::max(largest, std::fabs(element_at<S>(column + r * a.row_stride)));
      }
    }
  }
  return largest;
}

// The largest |sample| of an integer source, read from its samples.
double largest_sample(const velimage_array& a) {
  switch (a.type) {
    case VELIMAGE_UINT8: return largest_of<std::uint8_t>(a);
    case VELIMAGE_INT8: return largest_of<std::int8_t>(a);
    case VELIMAGE_UINT16: return largest_of<std::uint16_t>(a);
    case VELIMAGE_INT16: return largest_of<std::int16_t>(a);
    case VELIMAGE_UINT32: return largest_of<std::uint32_t>(a);
    case VELIMAGE_INT32: return largest_of<std::int32_t>(a);
    default: return 0.0;
  }
}

int plan_call(const velimage_array* source, const velimage_filter* filter,
              const velimage_array* output, call_plan* plan, velimage_error* error) {
  const char* fn = kBoxFilter;
  byte_span source_span{}, output_span{};
  if (const int s = check_array(source, fn, "source", false, &source_span, error)) return s;
  if (filter == nullptr) {
    return fail(error, VELIMAGE_ERROR_ARGUMENT, "%s: filter is a null pointer", fn);
  }
  if (const int s = check_array(output, fn, "output", true, &output_span, error)) return s;
  const velimage_filter& f = *filter;
  const int extent = enum_value(f.extent), mode = enum_value(f.mode);
  const int nonfinite = enum_value(f.nonfinite);
  if (extent != VELIMAGE_SAME && extent != VELIMAGE_VALID) {
    return fail(error, VELIMAGE_ERROR_ARGUMENT, "%s: filter->extent is %d, not a velimage_extent",
                fn, extent);
  }
  if (!mode_is_known(mode)) {
    return fail(error, VELIMAGE_ERROR_ARGUMENT, "%s: filter->mode is %d, not a velimage_mode", fn,
                mode);
  }
  if (nonfinite != VELIMAGE_NONFINITE_LOCAL && nonfinite != VELIMAGE_NONFINITE_ASSUME_FINITE) {
    return fail(error, VELIMAGE_ERROR_ARGUMENT,
                "%s: filter->nonfinite is %d, not a velimage_nonfinite", fn, nonfinite);
  }
  if (f.box_rows < 1 || f.box_cols < 1) {
    const bool rows = f.box_rows < 1;
    return fail(error, VELIMAGE_ERROR_SIZE, "%s: filter->%s is %" PRId64 "; it must be at least 1",
                fn, rows ? "box_rows" : "box_cols", rows ? f.box_rows : f.box_cols);
  }
  const bool same = f.extent == VELIMAGE_SAME;
  if (same) {
    const std::int64_t axes[2][2] = {{f.box_rows, f.origin_row}, {f.box_cols, f.origin_col}};
    for (int a = 0; a < 2; ++a) {
      const std::int64_t box = axes[a][0], origin = axes[a][1];
      if (origin < -(box / 2) || origin > (box - 1) / 2) {
        return fail(error, VELIMAGE_ERROR_SIZE,
                    "%s: filter->%s is %" PRId64 "; for a box of %" PRId64
                    " it must lie in [%" PRId64 ", %" PRId64 "]",
                    fn, a == 0 ? "origin_row" : "origin_col", origin, box, -(box / 2),
                    (box - 1) / 2);
      }
    }
  }
  std::int64_t out_rows = source->rows, out_cols = source->cols;
  if (!same) {
    if (f.box_rows > source->rows || f.box_cols > source->cols) {
      return fail(error, VELIMAGE_ERROR_SIZE,
                  "%s: a box of %" PRId64 " x %" PRId64 " does not fit in the %" PRId64
                  " x %" PRId64 " source, so VELIMAGE_VALID has no outputs",
                  fn, f.box_rows, f.box_cols, source->rows, source->cols);
    }
    out_rows = source->rows - f.box_rows + 1;
    out_cols = source->cols - f.box_cols + 1;
  }
  if (output->rows != out_rows || output->cols != out_cols) {
    return fail(error, VELIMAGE_ERROR_SIZE,
                "%s: output is %" PRId64 " x %" PRId64 "; this extent needs %" PRId64
                " x %" PRId64,
                fn, output->rows, output->cols, out_rows, out_cols);
  }
  if (output->planes != source->planes) {
    return fail(error, VELIMAGE_ERROR_SIZE,
                "%s: output->planes is %" PRId64 " but source->planes is %" PRId64, fn,
                output->planes, source->planes);
  }
  if (spans_meet(source_span, output_span) && !disjoint_with_same_strides(*source, *output)) {
    return fail(error, VELIMAGE_ERROR_OVERLAP, "%s: output shares memory with source", fn);
  }
  // Whether the constant value takes part: only boxes of 'same' outputs reach past the edges.
  const bool cval_used = same && f.mode == VELIMAGE_CONSTANT;
  const bool real = is_real(source->type);
  tile_partition tiles{};
  // Integer sources: every partial sum of a tile table, and the kernel's sum of two corner
  // values before it subtracts the others, are exact while they stay within 2^53; tiles are
  // made smaller to keep them there (see partition_tiles). The bound comes from the type's
  // largest |sample|; only where that would shrink the tiles or refuse the box are the samples
  // themselves read for their actual largest magnitude.
  std::int64_t max_samples = 0;
  tiles = partition_tiles(out_rows, out_cols, source->planes, f.box_rows, f.box_cols, 0);
  if (!real) {
    const double constant = cval_used && std::isfinite(f.cval) ? std::fabs(f.cval) : 0.0;
    double largest = std::max(largest_magnitude(source->type), constant);
    max_samples = exact_bound(largest);
    if (max_samples > 0) {
      tile_partition bounded = partition_tiles(out_rows, out_cols, source->planes, f.box_rows,
                                               f.box_cols, max_samples);
      if (bounded.tile_rows != tiles.tile_rows || bounded.tile_cols != tiles.tile_cols) {
        largest = std::max(largest_sample(*source), constant);
        max_samples = exact_bound(largest);
        if (max_samples > 0) {
          bounded = partition_tiles(out_rows, out_cols, source->planes, f.box_rows, f.box_cols,
                                    max_samples);
        }
      }
      if (max_samples > 0) tiles = bounded;
    }
    if (max_samples < 0) {
      return fail(error, VELIMAGE_ERROR_SIZE,
                  "%s: filter->cval %g is too large for exact sums of an integer source", fn,
                  f.cval);
    }
  }
  if (tiles.tile_rows == 0) {
    return fail(error, VELIMAGE_ERROR_SIZE,
                "%s: a box of %" PRId64 " x %" PRId64 " holds too many samples for exact sums of "
                "this integer source (at most %" PRId64 " of its largest magnitude)",
                fn, f.box_rows, f.box_cols, max_samples);
  }
  using wide = unsigned __int128;
  const wide table = (static_cast<wide>(tiles.tile_rows) + static_cast<wide>(f.box_rows)) *
                     (static_cast<wide>(tiles.tile_cols) + static_cast<wide>(f.box_cols));
  if (table > kLargestTable) {
    return fail(error, VELIMAGE_ERROR_SIZE,
                "%s: a box of %" PRId64 " x %" PRId64 " needs tile tables too large to allocate",
                fn, f.box_rows, f.box_cols);
  }
  *plan = call_plan{*source,
                    *output,
                    f.box_rows,
                    f.box_cols,
                    same ? -(f.box_rows / 2) - f.origin_row : 0,
                    same ? -(f.box_cols / 2) - f.origin_col : 0,
                    tiles,
                    static_cast<std::int64_t>(table),
                    tiles.tile_rows + f.box_rows - 1,
                    tiles.tile_cols + f.box_cols - 1,
                    f.scale,
                    same ? f.mode : VELIMAGE_NEAREST,
                    f.cval,
                    real,
                    (real && f.nonfinite == VELIMAGE_NONFINITE_LOCAL) ||
                        (cval_used && !std::isfinite(f.cval))};
  return VELIMAGE_OK;
}

}  // namespace
}  // namespace velimage

extern "C" int velimage_box_filter(const velimage_array* source, const velimage_filter* filter,
                                   const velimage_array* output, velimage_error* error) {
  using namespace velimage;
  call_plan plan{};
  if (const int status = plan_call(source, filter, output, &plan, error)) return status;
  return guarded(error, kBoxFilter, [&]() {
    run(plan);
    return static_cast<int>(VELIMAGE_OK);
  });
}
