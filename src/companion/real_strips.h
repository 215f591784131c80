// Box filters of float32 and float64 images on two axes (rows, then columns), computed in
// tiles of output rows and columns that stay in a core's cache: the source rows a tile needs
// are read as doubles (straight from the source into the sums where a group's vectors of
// columns lie wholly in a contiguous native row, else through a buffer), summed down the columns with the
// columns side by side in the vector lanes, turned into bands of 8 rows, summed along the rows with the rows side by side,
// and finished into the output. The sums are the general engine's block sums (line_sums.h)
// with the same operands in the same order, anchored on the output index along each axis, so
// the results are the general engine's bits whatever the tile, the CPU level or the threads.
// A tile as wide as its plane (planes of at most 256 columns, a stack of small planes) sums
// each of the plane's columns once, straight from the source, gives the extended columns past
// the plane's edges the sums of the columns they fold onto, and writes float rows of whole
// 64-byte lines from the registers; the tiles of such planes are shared out in runs.
//
// It takes 2-D arrays and stacks of planes (3-D, the first axis unfiltered) in either byte
// order and any strides, into any output type, with boxes on the last two axes or on one of
// them. Planned calls it does not take (boxes summed by whole periods or from the edges, a
// filtered plane axis, other dimensions, integer sources) go to the general engine unchanged.
#ifndef VELIMAGE_COMPANION_REAL_STRIPS_H
#define VELIMAGE_COMPANION_REAL_STRIPS_H

#include <cstdint>

#include "companion/nd_outputs.h"
#include "companion/nd_plan.h"

namespace velimage {
namespace real_strips {

// Columns summed side by side in the vertical pass (four vectors of 8 doubles, whose additions
// overlap in the pipeline); rows side by side in the horizontal one (a band small enough for L1).
inline constexpr int kColumnLanes = 32;
inline constexpr int kRowLanes = 8;

// One axis's box: its length, the extended-line index of output 0's first sample, its mode.
struct axis_box {
  std::int64_t size;
  std::int64_t shift;
  int mode;
};

// A call as planes x rows x columns, strides in bytes.
struct job {
  const char* source;
  int source_type;  // VELIMAGE_REAL32 or VELIMAGE_REAL64
  bool source_swapped;
  std::int64_t source_plane, source_row, source_col;
  char* output;
  int output_type;
  bool output_swapped;
  std::int64_t output_plane, output_row, output_col;
  std::int64_t planes;
  std::int64_t rows, cols;          // of the source
  std::int64_t out_rows, out_cols;  // of the output
  axis_box down, across;            // along the rows (pass 0) and the columns (pass 1)
  double unscale_in;                // 2^-k, multiplied into every sample as it is read
  double cval_down;                 // an extended row's samples under the constant mode
  double cval_across;               // an extended column's vertical sums under it
  finish_rule rule;
  bool stream_output;  // written past the caches: an output much larger than them
  // The cut into tasks: strips of strip_rows output rows, and tiles of tile_cols output
  // columns after a first tile of tile_lead + tile_cols (tile k > 0 starts at column
  // tile_lead + k * tile_cols), so that a streamed output's tile seams fall on cache lines.
  std::int64_t strip_rows, tile_cols, tile_lead;
  std::int64_t strips, tiles, tasks;
};

// The buffers one tile needs, in doubles (index and row_at: in int64).
struct workspace_size {
  std::int64_t rows, vertical, band, sums, back, index, row_at;
};
workspace_size workspace_for(const job& j);

// One thread's buffers.
struct workspace {
  double* rows;        // one group of kColumnLanes columns of the tile's extended source rows
  double* vertical;    // their window sums down the columns, group after group
  double* band;        // kRowLanes rows of vertical sums, position by position
  double* sums;        // their window sums along the rows, position by position
  double* back;        // the same sums row by row
  std::int64_t* index; // the source column of each extended column (-1: the constant)
  std::int64_t* row_at; // the byte offset of each extended row's source row in its plane
};

// The kernels of one CPU level.
struct real_strip_set {
  // Runs tasks [begin, end) of the job.
  void (*run)(const job& j, std::int64_t begin, std::int64_t end, const workspace& w);
};

// Computes `plan` here and returns true when this route takes it; returns false, having
// written nothing, when it does not. Throws std::bad_alloc, having written nothing, when the
// workspaces cannot be had. The second form runs the kernels of `set` (one CPU level).
bool run_on_real_strips(const nd_plan& plan);
bool run_on_real_strips(const nd_plan& plan, const real_strip_set& set);

}  // namespace real_strips
}  // namespace velimage

#endif
