// The data of one pass of the n-dimensional engine, shared by its driver (nd_filter.cpp) and
// its kernels, which are compiled once per CPU level (simd/nd_kernels.levels.cpp).
#ifndef VELIMAGE_COMPANION_ND_PASSES_H
#define VELIMAGE_COMPANION_ND_PASSES_H

#include <cstddef>
#include <cstdint>

#include "companion/block_cache.h"
#include "companion/nd_outputs.h"
#include "companion/nd_plan.h"

namespace velimage {

// Where a bundle's samples are: the sample at axis index 0 of lane 0, the bytes between
// consecutive samples of a line and between lanes.
struct bundle_place {
  char* base;
  std::int64_t step;
  std::int64_t lane;
  int lanes;
};

template <typename Acc>
using gather_fn = void (*)(const bundle_place& at, const std::int64_t* index, std::int64_t count,
                           Acc cval, double unscale, Acc* buffer);
template <typename Acc>
using scatter_fn = void (*)(const bundle_place& at, const Acc* buffer, std::int64_t count,
                            const finish_rule& rule);


// One pass: its geometry and its functions.
template <typename Acc>
struct pass_run {
  nd_pass p;
  std::int64_t n, m;          // lengths along the axis: input, output
  const char* in;             // input element 0
  char* out;                  // output element 0
  std::int64_t in_step, out_step;
  std::int64_t in_lane, out_lane, lane_length;
  int outer_dims;
  std::int64_t outer_length[VELIMAGE_MAX_DIMS];
  std::int64_t outer_in[VELIMAGE_MAX_DIMS];
  std::int64_t outer_out[VELIMAGE_MAX_DIMS];
  int lane_axis;              // the axis the lanes run along (-1: none)
  int lanes;                  // L: kLanes or 1
  std::int64_t chunk;         // outputs per task (window) or per scatter (periodic, edges)
  std::int64_t chunks;        // chunks along the line
  bool chunk_lanes;           // a single line: the lanes run over its chunks, 16 a task
  std::int64_t line_tasks;    // tasks along one bundle's lines
  std::int64_t lane_groups;
  std::int64_t tasks;
  Acc cval;                   // the value of an extended position under VELIMAGE_CONSTANT
  double unscale_in;          // 2^-k on the first pass of a real source, else 1
  gather_fn<Acc> gather;
  scatter_fn<Acc> scatter;
  // Buffer lengths, in positions.
  std::int64_t extended, prefix;
};

// The tiled route of three or more filtered axes, all summed by windows: a task is a tile of
// outputs (a range along every tile axis, one index along each other axis). It reads its tile's
// source samples and halos into a buffer, sums it axis by axis between two buffers in the
// pass order, and finishes the last sums into the output, so no intermediate array exists.
// The buffer's axes run from the largest source stride to the smallest; the last one, the
// buffer's rows, is padded to whole groups of 16 lanes.
struct tile_axis {
  int axis;                        // the array's axis
  std::int64_t size, shift;        // the box (1 on an axis carried along unfiltered)
  int mode;
  std::int64_t n, m;               // lengths: source, output
  std::int64_t tile, tiles;        // outputs per tile, tiles along the axis
  std::int64_t in_step, out_step;  // bytes between samples: source, output
};

template <typename Acc>
struct tile_run;

template <typename Acc>
using tile_gather_fn = void (*)(const tile_run<Acc>& r, const char* in,
                                const std::int64_t* const* index, const std::int64_t* extended,
                                Acc* buffer);
template <typename Acc>
using tile_store_fn = scatter_fn<Acc>;
// A column's x positions as its first pass reads them on every row, worked out once per tile:
// the bytes from a row's start that they reach, [span_a, span_b] (span_b < 0: none inside the
// source), and for each of the first kGroups groups of 16 lanes whether they are 16
// consecutive positions inside the source (then read with one vector load where the samples
// lie side by side).
struct column_x {
  static constexpr int kGroups = 64;
  std::int64_t span_a, span_b;
  bool consecutive[kGroups];
};

// The columns' first pass (see tile_run::columns): the window sums along buffer axis 0 of
// `count` outputs from output o0 on, read straight from the source at the positions of the
// three index lists (z: count + box - 1 positions, y: ey, x: ex, whose facts `cx` holds), into
// `count` planes `plane` positions apart, of ey rows of whole_lanes(ex) sums. `line` holds the
// z positions of 16 lanes at a time. `next_y` is the y position of the row read next at the
// same z positions (-1: none, or another group's), whose first lines are asked for ahead.
template <typename Acc>
using tile_first_pass_fn = void (*)(const tile_run<Acc>& r, const char* in,
                                    const std::int64_t* z, std::int64_t o0, std::int64_t count,
                                    const std::int64_t* y, std::int64_t ey, std::int64_t next_y,
                                    const std::int64_t* x, std::int64_t ex, const column_x& cx,
                                    std::int64_t plane, Acc* line, Acc* planes);

template <typename Acc>
struct tile_run {
  int dims;                                  // tile axes, in buffer order
  tile_axis axis[VELIMAGE_MAX_DIMS];
  int outer_dims;                            // the other axes of length above 1
  std::int64_t outer_length[VELIMAGE_MAX_DIMS];
  std::int64_t outer_in[VELIMAGE_MAX_DIMS];
  std::int64_t outer_out[VELIMAGE_MAX_DIMS];
  std::int64_t tasks;
  const char* in;
  char* out;
  int passes;
  int pass_dim[VELIMAGE_MAX_DIMS];           // the buffer axis of each pass
  Acc cval[VELIMAGE_MAX_DIMS];               // each pass's value of an extended position
  double unscale_in;
  std::int64_t buffer;                       // positions of each of the two buffers
  std::int64_t indices;                      // positions of the tile axes' index lists
  tile_gather_fn<Acc> gather;
  tile_store_fn<Acc> store;        // one row at a time
  tile_store_fn<Acc> store_lanes;  // 16 rows at a time (positions x 16 lanes)
  // Columns: three tile axes summed in buffer order (the source's largest stride first). A
  // tile is then a column along axis 0 whose first sums are read straight from the source,
  // `group` planes at a time into the first buffer; each plane of those sums is summed along
  // axis 1 into the second buffer (one plane, in cache) and along the rows into the output.
  bool columns;
  std::int64_t group;
  tile_first_pass_fn<Acc> first_pass;
  // Columns whose output lines are written whole around the caches (nd_plan::stream_outputs):
  // column_store then finishes 16 rows at a time as store_lanes does and writes each row's
  // whole cache lines with non-temporal stores; otherwise column_store is store_lanes.
  bool stream_outputs;
  tile_store_fn<Acc> column_store;
};

template <typename Acc>
struct workspace_size {
  std::int64_t line = 0, sums = 0, prefix = 0, index = 0, band = 0;
};

// One thread's buffers, carved from one cached block (its own, or its part of a block shared
// by the lanes of a loop), each starting on a 64-byte boundary (a cache line: the widest
// vectors then never straddle two).
template <typename Acc>
struct nd_workspace {
  static constexpr std::size_t kAlign = 64;
  static constexpr int kParts = 6;
  // The bytes the buffers of `n` take, alignment included.
  static std::size_t bytes(const workspace_size<Acc>& n) {
    return sizeof(Acc) * static_cast<std::size_t>(n.line + n.sums + 2 * n.prefix + n.band) +
           sizeof(std::int64_t) * static_cast<std::size_t>(even(n.index)) + kAlign * kParts;
  }
  explicit nd_workspace(const workspace_size<Acc>& n) : block(bytes(n)) {
    carve(n, block.as<char>());
  }
  // The buffers in `memory`, bytes(n) bytes that the caller keeps for the workspace's life.
  nd_workspace(const workspace_size<Acc>& n, char* memory) { carve(n, memory); }
  static std::int64_t even(std::int64_t v) { return v + (v & 1); }
  cached_block block;  // none when carved from the caller's memory
  Acc* line;    // the gathered positions
  Acc* sums;    // a chunk of sums
  Acc* prefix;  // prefix sums of a whole line
  Acc* suffix;  // suffix sums of a whole line (real edges)
  Acc* band;    // the fused passes' band: 16 lanes along the last axis (columns: the z
                // positions of one row)
  std::int64_t* index;
  // Which window's folded positions `index` holds (none: positions < 0), so that the bundles
  // of one pass, which fold the same positions, fold them once per thread. Whatever else
  // writes `index` sets it back to none.
  struct folded_positions {
    std::int64_t o0 = 0, positions = -1, shift = 0, n = 0;
    int mode = -1;
    bool operator==(const folded_positions& o) const {
      return o0 == o.o0 && positions == o.positions && shift == o.shift && n == o.n &&
             mode == o.mode;
    }
  };
  folded_positions index_holds;

 private:
  void carve(const workspace_size<Acc>& n, char* at) {
    auto take = [&at](std::size_t bytes) {
      const std::uintptr_t a = reinterpret_cast<std::uintptr_t>(at);
      at += (kAlign - a % kAlign) % kAlign;
      char* part = at;
      at += bytes;
      return part;
    };
    index = reinterpret_cast<std::int64_t*>(
        take(sizeof(std::int64_t) * static_cast<std::size_t>(even(n.index))));
    line = reinterpret_cast<Acc*>(take(sizeof(Acc) * static_cast<std::size_t>(n.line)));
    sums = reinterpret_cast<Acc*>(take(sizeof(Acc) * static_cast<std::size_t>(n.sums)));
    prefix = reinterpret_cast<Acc*>(take(sizeof(Acc) * static_cast<std::size_t>(n.prefix)));
    suffix = reinterpret_cast<Acc*>(take(sizeof(Acc) * static_cast<std::size_t>(n.prefix)));
    band = reinterpret_cast<Acc*>(take(sizeof(Acc) * static_cast<std::size_t>(n.band)));
  }
};

// The kernels of one CPU level, for one accumulator type.
template <typename Acc>
struct nd_level_functions {
  // Chooses the pass's gather and scatter for its source (the first pass reads the source,
  // the others an intermediate array of Acc) and its output (the last pass writes the output,
  // the others an intermediate array).
  void (*prepare)(pass_run<Acc>& run, const nd_plan& plan, bool first, bool last);
  // Runs tasks [begin, end) of the pass.
  void (*run)(const pass_run<Acc>& run, std::int64_t begin, std::int64_t end,
              nd_workspace<Acc>& workspace, const finish_rule& rule);
  // Runs tasks [begin, end) of the last two passes fused (bands of 16 outputs of `first`).
  void (*run_fused)(const pass_run<Acc>& first, const pass_run<Acc>& second, std::int64_t begin,
                    std::int64_t end, nd_workspace<Acc>& workspace, const finish_rule& rule);
  // Picks the tiled route's source reader and output writer.
  void (*prepare_tiles)(tile_run<Acc>& run, const nd_plan& plan);
  // Runs tiles [begin, end) of the tiled route (buffers: workspace.line and workspace.sums).
  void (*run_tiles)(const tile_run<Acc>& run, std::int64_t begin, std::int64_t end,
                    nd_workspace<Acc>& workspace, const finish_rule& rule);
};

struct nd_kernel_set {
  nd_level_functions<std::int32_t> exact32;
  nd_level_functions<std::int64_t> exact64;
  nd_level_functions<__int128> exact128;
  nd_level_functions<double> real;
};

}  // namespace velimage

#endif
