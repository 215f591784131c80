#ifndef VELIMAGE_COMPANION_TILE_TABLES_H
#define VELIMAGE_COMPANION_TILE_TABLES_H

#include "companion/public_api.h"

#include <cstdint>

namespace velimage {

// One source plane and how it is extended, as a tile's table builder reads it.
struct source_plane {
  const char* data;  // element (0, 0) of the plane
  std::int64_t rows, cols;
  std::int64_t row_stride, col_stride;
  velimage_mode mode;
  double cval;
};

// The source window of one tile: rows [first_row, first_row + rows) and columns likewise, in
// source coordinates (negative or past the end where the boxes reach beyond the edges).
struct tile_window {
  std::int64_t first_row, first_col;
  std::int64_t rows, cols;
};

// Where a tile's tables go. Each table has rows + 1 rows (its leading dimension) and cols + 1
// columns. `nonfinite_*` are used only when the tile holds non-finite samples.
struct tile_buffers {
  double* values;        // the table of the samples, relative to their columns' offsets
  double* nonfinite_up;  // the table counting NaN and +inf samples
  double* nonfinite_down;  // the table counting NaN and -inf samples
  double* columns;       // room for four columns of the window (4 * rows doubles)
  double* offsets;       // one per column of the window: subtracted from its (scaled) samples
};

// What a table builder found out about its tile.
struct tile_tables {
  bool offsets;       // `offsets` of the buffers are not all 0
  bool nonfinite;     // the count tables were built; `values` holds non-finite samples as 0
  // A power of two: the samples were multiplied by 1 / unscale before the offset was taken off,
  // so that sums of samples near the largest double do not overflow; each box's filtered value
  // is multiplied by it again. 1 for all but such tiles.
  double unscale;
};

// Builds the tables of one tile. `relative`: sum samples relative to a representative finite
// sample of the tile (real sources); otherwise the offset is 0. `check`: look for non-finite
// samples and, when there are any, build the count tables and keep them out of `values`; and
// look for samples so large that the tile's sums could overflow, and then scale the tile down.
using tile_table_builder = tile_tables (*)(const source_plane& plane, const tile_window& window,
                                           bool relative, bool check,
                                           const tile_buffers& buffers);

// The builder for source element type `type` (a velimage_type).
tile_table_builder tile_table_builder_for(int type);

}  // namespace velimage

#endif
