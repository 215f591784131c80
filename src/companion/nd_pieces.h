// How the engine cuts its work, by the geometry alone: a task sums one bundle of lines side by
// side, and along a long line one chunk of its outputs.
#ifndef VELIMAGE_COMPANION_ND_PIECES_H
#define VELIMAGE_COMPANION_ND_PIECES_H

#include <cstddef>
#include <cstdint>

namespace velimage {

// Outputs of a line per task under the window method: at least this many (and at least twice
// the box), so that the box's start-up cost is spread over many outputs.
inline constexpr std::int64_t kLineChunk = 8192;
// Lines per bundle, summed side by side in the vector lanes.
inline constexpr int kBundleLanes = 16;
// Buffers of more positions than this take one line per bundle, so that a bundle's buffers
// stay within a few MiB.
inline constexpr std::int64_t kBundleLine = 32768;

// The longest box along the second-to-last filtered axis for which the last two passes are
// fused into bands of 16 outputs (each band recomputes box - 1 samples of that axis).
inline constexpr std::int64_t kFusedBox = 32;

// The tiled route (three or more filtered axes): the positions of each of a task's two
// buffers, at most (512 KiB of doubles each: both together about a core's L2 cache).
inline constexpr std::int64_t kTileBuffer = 65536;
// Tiles whose smallest buffer (boxes far longer than a tile) exceeds this take the route of
// one pass per axis instead.
inline constexpr std::int64_t kTileMost = std::int64_t{1} << 22;

// The columns of the tiled route (three filtered axes summed from the largest stride to the
// smallest): rows of about this many positions (outputs and halo), this many rows of outputs
// and this many outputs along the first axis per tile, and the positions of the buffer of first
// sums (512 KiB of doubles, in L2 with the plane it is summed into). With 16 rows a group is
// about 16 planes deep at these sizes, and the z positions of one row it reads (about 20 x 128
// doubles) stay in L1 with the source lines.
inline constexpr std::int64_t kColumnRow = 128;
inline constexpr std::int64_t kColumnRows = 16;
inline constexpr std::int64_t kColumnDepth = 32;
inline constexpr std::int64_t kColumnBuffer = 65536;

// The tiled route's workspaces (one per lane, a few hundred KiB each for the columns) are
// carved from one block, each starting at least this many bytes after the one before. Side by
// side, as the allocator also places separate blocks of that size, the columns of a 512^3
// float32 volume took 1.5x as long per thread at 15 threads as on one; spaced, they scale (a
// lane's buffers this far apart: 348 KiB, side by side, 1.9-2.1 ns a voxel per thread; 512 KiB
// 1.5-1.6; 768 KiB 1.3; 1 MiB and 2 MiB 1.25-1.35; one thread 1.1 whatever the spacing; the
// same on huge pages and on small ones). The cause is not pinned down: no lane writes past its
// own buffers (the gaps stay untouched, which is also why they take address space and not
// memory), so it lies in how the hardware treats addresses near those that other cores are
// writing, most likely its prefetchers running on past a lane's strided sweeps of its planes.
inline constexpr std::size_t kLaneSpacing = std::size_t{1} << 20;

// n rounded up to whole groups of lanes: the length of a tile buffer's rows.
inline constexpr std::int64_t whole_lanes(std::int64_t n) {
  return (n + kBundleLanes - 1) / kBundleLanes * kBundleLanes;
}

}  // namespace velimage

#endif
