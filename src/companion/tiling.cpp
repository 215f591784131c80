#include "companion/tiling.h"

#include <algorithm>

namespace velimage {
namespace {

using wide = unsigned __int128;

// Sizes are widened before they are added: a box may be as large as int64_t allows.
wide table_doubles(std::int64_t tr, std::int64_t tc, std::int64_t br, std::int64_t bc) {
  return (static_cast<wide>(tr) + static_cast<wide>(br)) *
         (static_cast<wide>(tc) + static_cast<wide>(bc));
}

// The samples behind a tile's largest partial value: its whole table's samples, plus those of
// the top-left corner term of its last output, which the kernel adds to the bottom-right term
// before subtracting the other two (0 for a tile of one row or one column).
wide exact_samples(std::int64_t tr, std::int64_t tc, std::int64_t br, std::int64_t bc) {
  return (static_cast<wide>(tr) + static_cast<wide>(br) - 1) *
             (static_cast<wide>(tc) + static_cast<wide>(bc) - 1) +
         static_cast<wide>(tr - 1) * static_cast<wide>(tc - 1);
}

std::int64_t down8(std::int64_t v) { return v >= 8 ? v / 8 * 8 : v; }

std::int64_t tiles_of(std::int64_t n, std::int64_t t) { return (n + t - 1) / t; }

}  // namespace

tile_partition partition_tiles(std::int64_t out_rows, std::int64_t out_cols, std::int64_t planes,
                               std::int64_t box_rows, std::int64_t box_cols,
                               std::int64_t max_table_samples) {
  const std::int64_t br = box_rows, bc = box_cols;
  // The largest square tile, a multiple of 8, whose table fits the budget. Boxes too large for
  // that get tiles about as large as the box (at most 256), so that the halo does not dwarf the
  // outputs; their tables outgrow the budget.
  std::int64_t t = 8;
  while (table_doubles(t + 8, t + 8, br, bc) <= static_cast<wide>(kTileTableBudget)) t += 8;
  const std::int64_t box_side = std::max(br, bc);
  t = std::max(t, box_side >= 256 ? std::int64_t{256} : (box_side + 7) / 8 * 8);

  std::int64_t tr = std::min(t, out_rows);
  std::int64_t tc = std::min(t, out_cols);
  // A short or narrow output: the other axis takes the budget left over.
  if (tr == out_rows && tc < out_cols) {
    const wide room = static_cast<wide>(kTileTableBudget) / (static_cast<wide>(tr) + br);
    if (room > static_cast<wide>(bc)) {
      const std::int64_t wider = down8(static_cast<std::int64_t>(
          std::min<wide>(room - static_cast<wide>(bc), static_cast<wide>(out_cols))));
      tc = std::min(out_cols, std::max(tc, wider));
    }
  } else if (tc == out_cols && tr < out_rows) {
    const wide room = static_cast<wide>(kTileTableBudget) / (static_cast<wide>(tc) + bc);
    if (room > static_cast<wide>(br)) {
      const std::int64_t taller = down8(static_cast<std::int64_t>(
          std::min<wide>(room - static_cast<wide>(br), static_cast<wide>(out_rows))));
      tr = std::min(out_rows, std::max(tr, taller));
    }
  }
  // Enough tiles for many cores: halve the larger side while the call has few tiles.
  auto total = [&]() {
    return static_cast<wide>(planes) * static_cast<wide>(tiles_of(out_rows, tr)) *
           static_cast<wide>(tiles_of(out_cols, tc));
  };
  while (total() < static_cast<wide>(kWantedTiles)) {
    if (tr >= tc && tr >= 2 * kSmallestSplitTile) {
      tr = (tr / 2 + 7) / 8 * 8;
    } else if (tc >= 2 * kSmallestSplitTile) {
      tc = (tc / 2 + 7) / 8 * 8;
    } else {
      break;
    }
  }
  // The bound on the samples of a table: smaller tiles, down to one output.
  if (max_table_samples > 0) {
    const wide bound = static_cast<wide>(max_table_samples);
    while (exact_samples(tr, tc, br, bc) > bound && (tr > 1 || tc > 1)) {
      if (tr >= tc) {
        tr = tr > 8 ? down8(tr / 2) : tr - 1;
      } else {
        tc = tc > 8 ? down8(tc / 2) : tc - 1;
      }
    }
    if (exact_samples(tr, tc, br, bc) > bound) return tile_partition{0, 0, 0, 0};
  }
  return tile_partition{tr, tc, tiles_of(out_rows, tr), tiles_of(out_cols, tc)};
}

}  // namespace velimage
