#ifndef VELIMAGE_COMPANION_TILING_H
#define VELIMAGE_COMPANION_TILING_H

#include <cstdint>

namespace velimage {

// How velimage_box_filter cuts each output plane into tiles. Tile (i, j) of a plane holds the
// outputs rows [i * tile_rows, min((i + 1) * tile_rows, out_rows)) and likewise columns; its
// table covers those outputs' boxes: (rows + box_rows) x (cols + box_cols) doubles with the
// leading zero row and column.
struct tile_partition {
  std::int64_t tile_rows;
  std::int64_t tile_cols;
  std::int64_t grid_rows;  // tiles along the rows of one plane
  std::int64_t grid_cols;
};

// Doubles a tile table aims to hold at most (256 KiB), so that it and the small buffers beside
// it stay in a core's L2 cache. Larger boxes may need larger tables (see partition_tiles).
inline constexpr std::int64_t kTileTableBudget = 32768;

// Tiles with fewer outputs than this along an axis are not made smaller to gain parallelism.
inline constexpr std::int64_t kSmallestSplitTile = 32;

// Tiles in a call, over all planes, below which tiles are made smaller so that many cores get
// work (down to kSmallestSplitTile).
inline constexpr std::int64_t kWantedTiles = 64;

// The tile partition for an output of out_rows x out_cols x planes and a box of
// box_rows x box_cols. It depends on this geometry and the bound alone, never on the thread
// count.
// `max_table_samples` bounds the samples behind the largest value a tile's box sums pass
// through: (tile_rows + box_rows - 1) * (tile_cols + box_cols - 1), the samples of the tile's
// table, plus (tile_rows - 1) * (tile_cols - 1), those of the top-left corner term the kernel
// adds to the bottom-right one before it subtracts the others. Integer sources keep every such
// value exact while it stays within 2^53. 0 means no bound. Returns tile_rows = tile_cols = 0
// when even a one-output tile exceeds the bound.
tile_partition partition_tiles(std::int64_t out_rows, std::int64_t out_cols, std::int64_t planes,
                               std::int64_t box_rows, std::int64_t box_cols,
                               std::int64_t max_table_samples);

}  // namespace velimage

#endif
