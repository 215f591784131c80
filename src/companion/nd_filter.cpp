// velimage_filter_nd: the box filter of an n-dimensional array, one filtered axis after another.
//
// Each pass sums along one axis. Its lines (all index combinations of the other axes) are cut
// into bundles of lines side by side; a task gathers a bundle's samples (extending the line by
// the axis's mode as it reads them), sums it with the kernels of line_sums.h and scatters the
// sums, either into an intermediate array in the accumulator type (exact integers, or doubles)
// or, in the last pass, into the output through the finishing rule. Tasks are cut by the
// geometry alone and every sum of a line is computed inside one task in a fixed order, so the
// results are the same bits on any number of threads.
#include "companion/public_api.h"

#include <tbb/blocked_range.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <type_traits>

#include "companion/block_cache.h"
#include "companion/fork_guard.h"
#include "companion/nd_engine.h"
#include "companion/nd_passes.h"
#include "level_variants/nd_kernels_levels.h"
#include "companion/nd_pieces.h"
#include "companion/nd_plan.h"
#include "companion/nd_strip_route.h"
#include "companion/real_strips.h"
#include "companion/status.h"
#include "companion/workspace_pool.h"

namespace velimage {
namespace {

constexpr const char* kFilterNd = "velimage_filter_nd";

constexpr std::int64_t kChunk = kLineChunk;
constexpr int kLanes = kBundleLanes;

using wide = __int128;

// The bytes of each axis of a C-ordered array of `shape` with elements of `size` bytes.
void c_order(int ndim, const std::int64_t* shape, std::int64_t size, std::int64_t* strides) {
  std::int64_t step = size;
  for (int k = ndim; k-- > 0;) {
    strides[k] = step;
    step *= std::max<std::int64_t>(shape[k], 1);
  }
}

template <typename Acc>
class nd_engine {
 public:
  nd_engine(const nd_plan& plan, const nd_level_functions<Acc>& kernels)
      : plan_(plan), levels(kernels) {}

  void run() {
    if (run_tiled()) return;
    const int ndim = plan_.source.ndim;
    // The shape after each pass, and the intermediates between passes.
    std::int64_t shape[VELIMAGE_MAX_DIMS];
    for (int k = 0; k < ndim; ++k) shape[k] = plan_.source.shape[k];
    std::int64_t intermediate = 0;
    for (int i = 0; i + 1 < plan_.passes; ++i) {
      shape[plan_.pass[i].axis] = plan_.output.shape[plan_.pass[i].axis];
      std::int64_t elements = 1;
      for (int k = 0; k < ndim; ++k) elements *= shape[k];
      intermediate = std::max(intermediate, elements);
    }
    pass_run<Acc> runs[VELIMAGE_MAX_DIMS];
    workspace_size<Acc> size;
    for (int k = 0; k < ndim; ++k) shape[k] = plan_.source.shape[k];
    const char* in = static_cast<const char*>(plan_.source.data);
    std::int64_t in_strides[VELIMAGE_MAX_DIMS];
    for (int k = 0; k < ndim; ++k) in_strides[k] = plan_.source.strides[k];
    double cval_factor = 1.0;
    wide cval_exact = plan_.cval_exact;
    for (int i = 0; i < plan_.passes; ++i) {
      const nd_pass& p = plan_.pass[i];
      const bool last = i + 1 == plan_.passes;
      std::int64_t out_shape[VELIMAGE_MAX_DIMS], out_strides[VELIMAGE_MAX_DIMS];
      for (int k = 0; k < ndim; ++k) out_shape[k] = shape[k];
      out_shape[p.axis] = plan_.output.shape[p.axis];
      char* out;
      if (last) {
        out = static_cast<char*>(plan_.output.data);
        for (int k = 0; k < ndim; ++k) out_strides[k] = plan_.output.strides[k];
      } else {
        out = nullptr;  // the intermediate, allocated below
        c_order(ndim, out_shape, sizeof(Acc), out_strides);
      }
      pass_run<Acc>& r = runs[i];
      describe(p, i, ndim, shape, in, in_strides, out_shape, out, out_strides, last, &r);
      if constexpr (std::is_same_v<Acc, double>) {
        r.cval = plan_.cval * std::ldexp(1.0, -plan_.unscale_exponent) * cval_factor;
        cval_factor *= static_cast<double>(p.size);
      } else {
        r.cval = static_cast<Acc>(cval_exact);
        cval_exact *= p.size;
      }
      size.line = std::max(size.line, r.extended * r.lanes);
      size.index = std::max(size.index, r.extended);
      size.sums = std::max(size.sums, r.chunk * r.lanes);
      size.prefix = std::max(size.prefix, r.prefix * r.lanes);
      for (int k = 0; k < ndim; ++k) {
        shape[k] = out_shape[k];
        in_strides[k] = out_strides[k];
      }
      in = out;
    }
    // The last two passes fused into bands when the first of them sums short windows along the
    // axis the second's lanes run along (and the other way round): then no intermediate array
    // lies between them. A band recomputes the first pass's box - 1 samples past its 16
    // outputs, so only short boxes are fused.
    const int k = plan_.passes - 1;
    const bool fused = k >= 1 && runs[k - 1].p.method == axis_method::window &&
                       runs[k - 1].p.size <= kFusedBox && runs[k - 1].lanes == kLanes &&
                       runs[k].lanes == kLanes && !runs[k - 1].chunk_lanes &&
                       !runs[k].chunk_lanes && runs[k].lane_axis == runs[k - 1].p.axis &&
                       runs[k - 1].lane_axis == runs[k].p.axis;
    std::int64_t fused_tasks = 0;
    if (fused) {
      std::int64_t outer = 1;
      for (int d = 0; d < runs[k - 1].outer_dims; ++d) outer *= runs[k - 1].outer_length[d];
      fused_tasks = outer * ((runs[k - 1].m + kLanes - 1) / kLanes);
      size.band = runs[k].n * kLanes;
    }
    // Every buffer is allocated here, before anything is written: a call whose memory cannot
    // be had fails with the output untouched. Pass i < k writes intermediate i % 2.
    const int written = fused ? k - 1 : k;  // passes that write an intermediate
    cached_block between[2];
    for (int b = 0; b < std::min(written, 2); ++b) {
      between[b] = cached_block(sizeof(Acc) * static_cast<std::size_t>(intermediate));
    }
    for (int i = 0; i < written; ++i) {
      runs[i].out = between[i % 2].as<char>();
      runs[i + 1].in = runs[i].out;
    }
    std::int64_t most_tasks = fused_tasks;
    for (int i = 0; i < plan_.passes; ++i) most_tasks = std::max(most_tasks, runs[i].tasks);
    workspace_pool<nd_workspace<Acc>> spaces(loop_lanes(most_tasks), [&]() {
      return std::make_unique<nd_workspace<Acc>>(size);
    });

    const finish_rule rule = finishing(plan_.unscale_exponent);
    for (int i = 0; i < (fused ? k - 1 : plan_.passes); ++i) {
      const pass_run<Acc>& r = runs[i];
      // A context of its own: a host that calls from a task of a group it cancels must not cut
      // the loop short, or the call would return VELIMAGE_OK with outputs unwritten.
      loop_context context;
      parallel_lanes(
          r.tasks, spaces.lanes(),
          [&](int lane, const tbb::blocked_range<std::int64_t>& range) {
            levels.run(r, range.begin(), range.end(), spaces[lane], rule);
          },
          context);
    }
    if (fused) {
      loop_context context;
      parallel_lanes(
          fused_tasks, spaces.lanes(),
          [&](int lane, const tbb::blocked_range<std::int64_t>& range) {
            levels.run_fused(runs[k - 1], runs[k], range.begin(), range.end(), spaces[lane],
                             rule);
          },
          context);
    }
  }

 private:
  finish_rule finishing(int unscale_exponent) const {
    finish_rule rule{};
    rule.reduce = plan_.reduce;
    rule.count = plan_.box_count;
    rule.count_real = static_cast<double>(plan_.box_count);
    rule.scale = plan_.scale;
    rule.unscale = std::ldexp(1.0, unscale_exponent);
    return rule;
  }

  // Three or more filtered axes, all summed by windows, run in tiles (tile_run, nd_passes.h):
  // each task sums its tile's samples and halos axis by axis in its own two buffers, so the
  // working memory is two buffers per thread and no intermediate array is written. Each pass
  // makes the same sums of the same values as one pass over the whole array would (the real
  // window sums anchor their blocks on the output index), so the bits are the same. Returns
  // false, having done nothing, for the calls this route does not take. Three filtered axes
  // summed from the largest stride to the smallest (a C-ordered volume) take columns
  // (tile_run::columns): no tile buffer holds the source, and only a group of planes of first
  // sums is in L2 at a time.
  bool run_tiled() {
    if (plan_.passes < 3) return false;
    for (int i = 0; i < plan_.passes; ++i) {
      if (plan_.pass[i].method != axis_method::window) return false;
    }
    const int ndim = plan_.source.ndim;
    const std::int64_t* src_shape = plan_.source.shape;
    const std::int64_t* src_strides = plan_.source.strides;
    bool filtered[VELIMAGE_MAX_DIMS] = {};
    for (int i = 0; i < plan_.passes; ++i) filtered[plan_.pass[i].axis] = true;
    // The axes of a tile: the filtered ones, and an unfiltered one whose samples lie closer
    // together than any filtered axis's (it then gives the buffer its rows).
    auto distance = [&](int k) {
      return src_shape[k] > 1 ? std::abs(src_strides[k]) : std::numeric_limits<std::int64_t>::max();
    };
    int closest = -1;
    for (int k = 0; k < ndim; ++k) {
      if (src_shape[k] > 1 && (closest < 0 || distance(k) < distance(closest))) closest = k;
    }
    int order[VELIMAGE_MAX_DIMS];
    int dims = 0;
    for (int k = 0; k < ndim; ++k) {
      if (filtered[k] || k == closest) order[dims++] = k;
    }
    // From the largest distance between samples to the smallest (axes of length 1 first).
    std::stable_sort(order, order + dims, [&](int a, int b) { return distance(a) > distance(b); });
    tile_run<Acc> r{};
    r.dims = dims;
    r.in = static_cast<const char*>(plan_.source.data);
    r.out = static_cast<char*>(plan_.output.data);
    int pass_of[VELIMAGE_MAX_DIMS];
    for (int k = 0; k < ndim; ++k) pass_of[k] = -1;
    for (int i = 0; i < plan_.passes; ++i) pass_of[plan_.pass[i].axis] = i;
    for (int d = 0; d < dims; ++d) {
      const int k = order[d];
      tile_axis& a = r.axis[d];
      a.axis = k;
      a.n = src_shape[k];
      a.m = plan_.output.shape[k];
      a.in_step = src_strides[k];
      a.out_step = plan_.output.strides[k];
      if (pass_of[k] >= 0) {
        const nd_pass& p = plan_.pass[pass_of[k]];
        a.size = p.size;
        a.shift = p.shift;
        a.mode = p.mode;
        r.pass_dim[pass_of[k]] = d;
      } else {
        a.size = 1;
        a.shift = 0;
        a.mode = VELIMAGE_NEAREST;
      }
      a.tile = std::max<std::int64_t>(a.m, 1);
    }
    r.passes = plan_.passes;
    r.columns = dims == 3 && plan_.passes == 3 && r.pass_dim[0] == 0 && r.pass_dim[1] == 1 &&
                r.pass_dim[2] == 2;
    if (r.columns && !column_tiles(r)) {
      r.columns = false;
      for (int d = 0; d < dims; ++d) r.axis[d].tile = std::max<std::int64_t>(r.axis[d].m, 1);
    }
    if (!r.columns && !tiles_by_halving(r)) return false;
    r.tasks = 1;
    r.indices = 0;
    for (int d = 0; d < dims; ++d) {
      tile_axis& a = r.axis[d];
      a.tiles = (a.m + a.tile - 1) / a.tile;
      r.tasks *= a.tiles;
      r.indices += a.tile + a.size - 1;
    }
    r.outer_dims = 0;
    for (int k = 0; k < ndim; ++k) {
      if (filtered[k] || k == closest || src_shape[k] <= 1) continue;
      r.outer_length[r.outer_dims] = src_shape[k];
      r.outer_in[r.outer_dims] = src_strides[k];
      r.outer_out[r.outer_dims] = plan_.output.strides[k];
      r.tasks *= src_shape[k];
      ++r.outer_dims;
    }
    // Real sums scaled as the passes over whole arrays scale them, unless the scaling changes
    // no bit (then two multiplications per sample fewer).
    const int exponent = real_sums_need_no_scaling(plan_) ? 0 : plan_.unscale_exponent;
    // Each pass's value of an extended position under VELIMAGE_CONSTANT: the constant summed
    // over the boxes of the passes before it, as the passes over whole arrays carry it.
    double cval_factor = 1.0;
    wide cval_exact = plan_.cval_exact;
    for (int i = 0; i < plan_.passes; ++i) {
      if constexpr (std::is_same_v<Acc, double>) {
        r.cval[i] = plan_.cval * std::ldexp(1.0, -exponent) * cval_factor;
        cval_factor *= static_cast<double>(plan_.pass[i].size);
      } else {
        r.cval[i] = static_cast<Acc>(cval_exact);
        cval_exact *= plan_.pass[i].size;
      }
    }
    r.unscale_in = std::ldexp(1.0, -exponent);
    r.stream_outputs = r.columns && plan_.stream_outputs;
    levels.prepare_tiles(r, plan_);
    workspace_size<Acc> size;
    size.line = size.sums = r.buffer;
    if (r.columns) {
      // The second buffer holds one plane of the second sums; the band, the z positions of
      // one row that the first sums are made of.
      const std::int64_t row = whole_lanes(r.axis[2].tile + r.axis[2].size - 1);
      size.sums = r.axis[1].tile * row;
      size.band = row * (r.group + r.axis[0].size - 1);
    }
    size.index = 2 * r.indices;  // the index lists of two tiles
    // The rows of 16 lines turned into lanes, before and after they are summed.
    size.prefix = kLanes * whole_lanes(r.axis[dims - 1].tile + r.axis[dims - 1].size - 1);
    // The lanes' workspaces in one block, each kLaneSpacing bytes (or its own size, if larger)
    // after the one before (nd_pieces.h); a single lane's just its own size.
    const int lanes = std::max(loop_lanes(r.tasks), 1);
    constexpr std::size_t kPage = 4096;
    const std::size_t own = (nd_workspace<Acc>::bytes(size) + kPage - 1) / kPage * kPage;
    const std::size_t part = lanes > 1 ? std::max(own, kLaneSpacing) : own;
    cached_block all_lanes(part * static_cast<std::size_t>(lanes));
    std::size_t carved = 0;
    workspace_pool<nd_workspace<Acc>> spaces(lanes, [&]() {
      char* memory = all_lanes.as<char>() + part * carved++;
      return std::make_unique<nd_workspace<Acc>>(size, memory);
    });
    const finish_rule rule = finishing(exponent);
    loop_context context;
    parallel_lanes(
        r.tasks, spaces.lanes(),
        [&](int lane, const tbb::blocked_range<std::int64_t>& range) {
          levels.run_tiles(r, range.begin(), range.end(), spaces[lane], rule);
        },
        context);
    return true;
  }

  // The tiles of the general tiled route, as long as the buffers allow: the longest tile is
  // halved until a buffer fits (rows no shorter than a group of lanes, the other axes no
  // shorter than 4 outputs), so that the halos, which are summed again by each neighbouring
  // tile, stay a small part. False when even the smallest tiles' buffer is too large.
  static bool tiles_by_halving(tile_run<Acc>& r) {
    const int dims = r.dims;
    auto positions = [&]() {
      std::int64_t v = 1;
      for (int d = 0; d + 1 < dims; ++d) v *= r.axis[d].tile + r.axis[d].size - 1;
      const tile_axis& last = r.axis[dims - 1];
      return v * whole_lanes(last.tile + last.size - 1);
    };
    while (positions() > kTileBuffer) {
      int pick = -1;
      for (int d = 0; d < dims; ++d) {
        const std::int64_t least = d + 1 == dims ? kLanes : 4;
        if (r.axis[d].tile <= least) continue;
        if (pick < 0 || r.axis[d].tile > r.axis[pick].tile) pick = d;
      }
      if (pick < 0) break;
      r.axis[pick].tile = (r.axis[pick].tile + 1) / 2;
    }
    {
      // The rows' padding filled with outputs: as many as the row's whole lanes hold.
      tile_axis& last = r.axis[dims - 1];
      last.tile = std::min(std::max<std::int64_t>(last.m, 1),
                           whole_lanes(last.tile + last.size - 1) - (last.size - 1));
    }
    r.buffer = positions();
    return r.buffer <= kTileMost;
  }

  // The tiles of the columns (tile_run::columns): rows of about kColumnRow positions,
  // kColumnRows rows of outputs and kColumnDepth outputs along axis 0, each axis cut into
  // tiles of equal lengths, and as many planes of first sums a group as kColumnBuffer holds.
  // False (the general tiles instead) when one plane would not fit a buffer.
  static bool column_tiles(tile_run<Acc>& r) {
    auto even_tiles = [](std::int64_t m, std::int64_t most) {
      const std::int64_t tiles = (m + most - 1) / most;
      return (m + tiles - 1) / tiles;
    };
    tile_axis &z = r.axis[0], &y = r.axis[1], &x = r.axis[2];
    x.tile = even_tiles(x.m, std::max<std::int64_t>(kLanes, kColumnRow - (x.size - 1)));
    y.tile = even_tiles(y.m, kColumnRows);
    z.tile = even_tiles(z.m, kColumnDepth);
    const std::int64_t plane = (y.tile + y.size - 1) * whole_lanes(x.tile + x.size - 1);
    if (plane > kTileBuffer) return false;
    r.group = even_tiles(z.tile, std::max<std::int64_t>(1, kColumnBuffer / plane));
    r.buffer = r.group * plane;
    return true;
  }

  // Fills the geometry of pass i and picks its gather and scatter functions.
  void describe(const nd_pass& p, int i, int ndim, const std::int64_t* shape, const char* in,
                const std::int64_t* in_strides, const std::int64_t* out_shape, char* out,
                const std::int64_t* out_strides, bool last, pass_run<Acc>* r) const {
    r->p = p;
    r->n = shape[p.axis];
    r->m = out_shape[p.axis];
    r->in = in;
    r->out = out;
    r->in_step = in_strides[p.axis];
    r->out_step = out_strides[p.axis];
    // The lanes run along the other axis whose input samples lie closest together.
    int lane_axis = -1;
    for (int k = 0; k < ndim; ++k) {
      if (k == p.axis || shape[k] <= 1) continue;
      if (lane_axis < 0 || std::abs(in_strides[k]) < std::abs(in_strides[lane_axis])) {
        lane_axis = k;
      }
    }
    r->lane_axis = lane_axis;
    r->lane_length = lane_axis < 0 ? 1 : shape[lane_axis];
    r->in_lane = lane_axis < 0 ? 0 : in_strides[lane_axis];
    r->out_lane = lane_axis < 0 ? 0 : out_strides[lane_axis];
    r->outer_dims = 0;
    for (int k = 0; k < ndim; ++k) {
      if (k == p.axis || k == lane_axis || shape[k] <= 1) continue;
      r->outer_length[r->outer_dims] = shape[k];
      r->outer_in[r->outer_dims] = in_strides[k];
      r->outer_out[r->outer_dims] = out_strides[k];
      ++r->outer_dims;
    }
    std::int64_t outer = 1;
    for (int d = 0; d < r->outer_dims; ++d) outer *= r->outer_length[d];
    if (p.method == axis_method::window) {
      // Whole blocks of windows (line_sums.h) per chunk, so that chunks side by side in the
      // lanes of one bundle start their blocks alike.
      const std::int64_t least = std::max(kChunk, 2 * p.size);
      r->chunk = std::min(r->m, (least + p.size - 1) / p.size * p.size);
      r->chunks = (r->m + r->chunk - 1) / r->chunk;
      r->extended = r->chunk + p.size - 1;
      r->prefix = 0;
    } else {
      r->chunk = std::min(r->m, kChunk);
      r->chunks = 1;
      r->extended = r->n;
      r->prefix = r->n + 1;
    }
    const std::int64_t longest = std::max(r->extended, r->prefix);
    // A line alone (a 1-D signal) with many chunks has its chunks summed side by side instead.
    r->chunk_lanes = p.method == axis_method::window && r->lane_length == 1 &&
                     r->chunks >= 2 * kLanes && longest <= kBundleLine;
    r->lanes = (r->lane_length > 1 || r->chunk_lanes) && longest <= kBundleLine ? kLanes : 1;
    r->lane_groups = (r->lane_length + r->lanes - 1) / r->lanes;
    r->line_tasks = r->chunk_lanes ? (r->chunks + kLanes - 1) / kLanes : r->chunks;
    r->tasks = outer * r->lane_groups * r->line_tasks;
    r->unscale_in = i == 0 ? std::ldexp(1.0, -plan_.unscale_exponent) : 1.0;
    levels.prepare(*r, plan_, i == 0, last);
  }

  const nd_plan& plan_;
  const nd_level_functions<Acc>& levels;
};

}  // namespace

int run_nd_plan(const nd_plan& plan) {
  // The strip route or the real tiles where they apply (their own levels); otherwise the
  // engine's best level.
  if (plan.output_elements > 0 &&
      (run_on_strips(plan) || real_strips::run_on_real_strips(plan))) {
    return VELIMAGE_OK;
  }
  return run_nd_plan(plan, nd_kernels_best());
}

int run_nd_plan(const nd_plan& plan, const nd_kernel_set& kernels) {
  if (plan.output_elements == 0) return VELIMAGE_OK;
  switch (plan.acc) {
    case accumulator::int32: nd_engine<std::int32_t>(plan, kernels.exact32).run(); break;
    case accumulator::int64: nd_engine<std::int64_t>(plan, kernels.exact64).run(); break;
    case accumulator::int128: nd_engine<wide>(plan, kernels.exact128).run(); break;
    case accumulator::real: nd_engine<double>(plan, kernels.real).run(); break;
  }
  return VELIMAGE_OK;
}

}  // namespace velimage

extern "C" int velimage_filter_nd(const velimage_ndarray* source, const velimage_nd_filter* filter,
                                  const velimage_ndarray* output, velimage_error* error) {
  using namespace velimage;
  if (source != nullptr) wake_workers(described_samples(source->ndim, source->shape));
  nd_plan plan{};
  if (const int status = plan_nd_call(source, filter, output, nd_options{}, &plan, error)) {
    return status;
  }
  return guarded(error, kFilterNd, [&]() { return run_nd_plan(plan); });
}
