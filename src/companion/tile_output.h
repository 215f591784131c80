#ifndef VELIMAGE_COMPANION_TILE_OUTPUT_H
#define VELIMAGE_COMPANION_TILE_OUTPUT_H

#include <cstdint>

#include "companion/tile_tables.h"

namespace velimage {

// Where a tile's outputs go: `data` is the tile's output (0, 0), then the caller's strides.
struct tile_target {
  char* data;
  std::int64_t row_stride, col_stride;
  std::int64_t rows, cols;  // outputs in the tile
};

// Room for a tile's box sums before they reach the output.
struct output_buffers {
  void* tile;       // rows * cols elements of the output type, for outputs written by strides
  double* strips;   // 3 * rows * kStripCols doubles
};

// Columns of a tile turned into box sums at a time when the sums pass through doubles.
inline constexpr std::int64_t kStripCols = 16;

struct box_shape {
  std::int64_t rows, cols;
  double scale;
};

// Turns a tile's tables into its outputs with libvelboxfilter's piece kernel:
//  - a tile with all offsets 0, no non-finite sample and no scaling (every tile of an integer
//    source with a finite cval): the kernel of the output type, with the scale, writes the
//    outputs, straight into the output when its rows are contiguous, else into `tile` and then
//    by strides;
//  - otherwise the double kernel gives each box's sum relative to the offsets, and each output
//    is saturating_cast((sum + added) * scale), added being box_rows times the sum of the
//    offsets of the box's columns, with NaN or an infinity in place of the sum where the count
//    tables say so (and no addition when the offsets are 0), times the tile's unscale when its
//    samples were scaled down.
using tile_writer = void (*)(const tile_tables& found, const tile_buffers& tables,
                             std::int64_t table_rows, const box_shape& box,
                             const tile_target& target, const output_buffers& buffers);

tile_writer tile_writer_for(int type);

}  // namespace velimage

#endif
