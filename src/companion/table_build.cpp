// The table build of velimage_integral.
//
// The table is built in three parallel passes that keep the documented order of every
// addition, so the bits do not depend on how the work is split:
//  1. Columns in parallel: each padded column is summed downwards, and its running sum C is
//     recorded at the first row of every row block.
//  2. Row blocks in parallel: each block computes its rows of the table from left to right
//     (starting its column sums from pass 1) without storing them, and records them at the
//     first column of every column chunk.
//  3. Column chunks in parallel: each chunk writes its whole table columns, top to bottom and
//     left to right, starting from the column recorded in pass 2.
// Passes 1 and 2 only read the source and keep a few columns; the table is written once.
#include "companion/table_build.h"

#include <tbb/blocked_range.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <type_traits>

#include "companion/axis_map.h"
#include "companion/block_cache.h"
#include "companion/column_loader.h"
#include "companion/element_visit.h"
#include "companion/exact_columns.h"
#include "companion/fork_guard.h"
#include "level_variants/exact_columns_levels.h"
#include "companion/table_scan.h"
#include "companion/workspace_pool.h"

namespace velimage {
namespace {

constexpr std::int64_t kGroup = 4;  // columns loaded and summed together

// The distance between the columns of a group in its buffer: a little more than the column, so
// that the same row of different columns never lies a multiple of 4 KiB apart (loads would
// then wait on unrelated stores).
std::int64_t group_stride(std::int64_t h) { return h + 24; }

// One lane's buffers, enough for every pass: `values` for a group of loaded columns, `prev` for
// a kept table column. Blocks of the cache kept from call to call (block_cache.h), so that a
// build in the steady state allocates no buffers.
struct scratch {
  cached_block values;
  cached_block prev;
};
using scratch_pool = workspace_pool<scratch>;


// The padded column y of plane k as a loader sees it.
source_column column_of(const padded_source& s, std::int64_t k, std::int64_t y) {
  const std::int64_t c = map_index(y - s.cols_before, s.cols, s.mode);
  const char* data =
      c < 0 ? nullptr : s.data + k * s.plane_stride + c * s.col_stride;
  return source_column{data, s.row_stride, s.rows, s.mode, s.cval};
}

// The last pass of both schedules, column chunks in parallel: whole table columns from the
// top, each chunk starting from the table column just left of it, kept in
// starts[(k * chunks + c) * R + x] = S(x + 1, c * chunk) of plane k (unused for chunk 0).
// Every table element is written once.
template <typename S>
void write_columns(const padded_source& s, double* table, std::int64_t chunk,
                   std::int64_t chunks, const double* starts, scratch_pool& pool,
                   loop_context& context) {
  const std::int64_t R = s.padded_rows, C = s.padded_cols;
  const std::int64_t ld = R + 1;
  const std::int64_t plane_doubles = ld * (C + 1);
  parallel_lanes(s.planes * chunks, pool.lanes(),
                [&](int lane, const tbb::blocked_range<std::int64_t>& range) {
    const std::int64_t vs = group_stride(R);
    scratch& buffers = pool[lane];
    double* const values = buffers.values.as<double>();
    double* const prev = buffers.prev.as<double>();
    for (std::int64_t task = range.begin(); task != range.end(); ++task) {
      const std::int64_t k = task / chunks;
      const std::int64_t c = task % chunks;
      double* plane = table + k * plane_doubles;
      if (c == 0) {
        std::fill(prev, prev + R, 0.0);
        std::fill(plane, plane + ld, 0.0);  // column 0
      } else {
        const double* kept = starts + (k * chunks + c) * R;
        std::copy(kept, kept + R, prev);
      }
      const std::int64_t y_end = std::min(C, (c + 1) * chunk);
      for (std::int64_t y0 = c * chunk; y0 < y_end; y0 += kGroup) {
        const std::int64_t n = std::min(kGroup, y_end - y0);
        double carry[kGroup] = {0.0, 0.0, 0.0, 0.0};
        double* out[kGroup];
        source_column cols[kGroup];
        bool direct = n == kGroup && R == s.rows && s.row_stride == sizeof(S);
        for (std::int64_t j = 0; j < n; ++j) {
          cols[j] = column_of(s, k, y0 + j);
          direct = direct && cols[j].data != nullptr;
          double* column = plane + (y0 + j + 1) * ld;
          column[0] = 0.0;  // row 0
          out[j] = column + 1;
        }
        if (direct) {
          // Whole contiguous source columns, read straight from the source.
          const S* from[kGroup];
          for (std::int64_t j = 0; j < n; ++j) from[j] = reinterpret_cast<const S*>(cols[j].data);
          if constexpr (std::is_integral_v<S>) {
            if (s.exact) {
              exact_columns_of<S>(exact_columns_best())(from, n, R, prev, out);
              continue;
            }
          }
          scan_source_columns<S>(from, n, R, prev, out);
          continue;
        }
        for (std::int64_t j = 0; j < n; ++j) {
          load_column<S>(cols[j], -s.rows_before, R, 0.0, values + j * vs);
        }
        scan_columns_kept(values, vs, R, n, carry, prev, out);
      }
    }
  }, context);
}

// Integer samples whose every partial sum is exact: any grouping of the additions gives the
// documented bits, so the table is built from whole columns only, which reads the source
// contiguously, and the column left of each chunk is found without building the chunk: it is
// the running sum down the rows of the chunk's row sums. Pass 1, column chunks in parallel:
// each chunk's row sums, then their running sum. The chunks' columns are then accumulated from
// left to right, which gives the table column left of each chunk; pass 2 is write_columns.
template <typename S>
void build_tables_exact(const padded_source& s, double* table, std::int64_t chunk,
                        std::int64_t chunks, double* starts, scratch_pool& pool,
                        loop_context& context) {
  const std::int64_t R = s.padded_rows, C = s.padded_cols;
  parallel_lanes(s.planes * chunks, pool.lanes(),
                [&](int lane, const tbb::blocked_range<std::int64_t>& range) {
    scratch& buffers = pool[lane];
    double* const values = buffers.values.as<double>();
    for (std::int64_t task = range.begin(); task != range.end(); ++task) {
      const std::int64_t k = task / chunks;
      const std::int64_t c = task % chunks;
      if (c + 1 == chunks) continue;  // no chunk starts after the last one
      // The chunk's own last column goes where the next chunk's start will be.
      double* own = starts + (k * chunks + c + 1) * R;
      std::fill(own, own + R, 0.0);
      const std::int64_t y_end = std::min(C, (c + 1) * chunk);
      for (std::int64_t y = c * chunk; y < y_end; ++y) {
        const source_column col = column_of(s, k, y);
        if (R == s.rows && s.row_stride == sizeof(S) && col.data != nullptr) {
          for (std::int64_t x = 0; x < R; ++x) {
            own[x] += element_at<S>(col.data + x * static_cast<std::int64_t>(sizeof(S)));
          }
          continue;
        }
        load_column<S>(col, -s.rows_before, R, 0.0, values);
        for (std::int64_t x = 0; x < R; ++x) own[x] += values[x];
      }
      double run = 0.0;
      for (std::int64_t x = 0; x < R; ++x) {
        run += own[x];
        own[x] = run;
      }
    }
  }, context);
  // Runs of rows of one plane in parallel; inside each, chunk after chunk.
  constexpr std::int64_t kRun = 512;
  const std::int64_t runs = (R + kRun - 1) / kRun;
  parallel_loop(tbb::blocked_range<std::int64_t>(0, s.planes * runs),
                [&](const tbb::blocked_range<std::int64_t>& range) {
    for (std::int64_t task = range.begin(); task != range.end(); ++task) {
      const std::int64_t k = task / runs, x0 = (task % runs) * kRun;
      const std::int64_t x1 = std::min(R, x0 + kRun);
      double* base = starts + k * chunks * R;
      for (std::int64_t c = 2; c < chunks; ++c) {
        double* here = base + c * R;
        const double* left = here - R;
        for (std::int64_t x = x0; x < x1; ++x) here[x] += left[x];
      }
    }
  }, context);
  write_columns<S>(s, table, chunk, chunks, starts, pool, context);
}

template <typename S>
void build_tables(const padded_source& s, double* table) {
  const std::int64_t R = s.padded_rows, C = s.padded_cols;
  // Row blocks and column chunks: about four of each per thread, so that every pass keeps all
  // threads busy. Only the split depends on the thread count, never the bits: every addition
  // is the documented one whatever the split.
  const std::int64_t threads = loop_concurrency();
  std::int64_t block = (R + 4 * threads - 1) / (4 * threads);
  block = std::max<std::int64_t>(64, (block + 7) / 8 * 8);
  const std::int64_t blocks = (R + block - 1) / block;
  std::int64_t chunk = (C + 4 * threads - 1) / (4 * threads);
  chunk = std::max<std::int64_t>(16, (chunk + 3) / 4 * 4);
  const std::int64_t chunks = (C + chunk - 1) / chunk;
  // Every loop runs in a context of its own: a host that calls from a task of a group it
  // cancels must not cut the passes short, or the call would return VELIMAGE_OK with part of
  // the table unwritten.
  loop_context context;
  // Every body's buffers are allocated here, before the table is written, so that a call whose
  // memory cannot be had fails with nothing written.
  const std::size_t values_size = static_cast<std::size_t>(
      std::max(kGroup * group_stride(R), kGroup * block));
  const std::size_t prev_size = static_cast<std::size_t>(std::max(R, block));
  scratch_pool pool(static_cast<int>(threads), [&]() {  // one per lane
    auto b = std::make_unique<scratch>();
    // No initialisation: every pass loads first.
    b->values = cached_block(values_size * sizeof(double));
    b->prev = cached_block(prev_size * sizeof(double));
    return b;
  });
  // The columns kept between passes, from the cache as well: a table build in the steady state
  // maps no new pages. Every element a pass reads was written by an earlier pass (chunk 0's
  // slots are never read), so none is initialised. The exact build keeps only one column per
  // chunk; the general build also keeps C at the first row of every row block.
  const std::size_t kept_columns = static_cast<std::size_t>(s.planes * chunks * R);
  cached_block chunk_block(kept_columns * sizeof(double));
  double* const chunk_columns = chunk_block.as<double>();
  if (s.exact) {
    build_tables_exact<S>(s, table, chunk, chunks, chunk_columns, pool, context);
    return;
  }
  const std::size_t carry_count = static_cast<std::size_t>(s.planes * blocks * C);
  cached_block carry_block(carry_count * sizeof(double));
  double* const column_carries = carry_block.as<double>();

  // Pass 1, columns in parallel: column_carries[(k * blocks + b) * C + y] is C at the first
  // row of block b, column y, plane k.
  const std::int64_t groups = (C + kGroup - 1) / kGroup;
  parallel_lanes(s.planes * groups, pool.lanes(),
                [&](int lane, const tbb::blocked_range<std::int64_t>& range) {
    scratch& buffers = pool[lane];
    double* const values = buffers.values.as<double>();
    for (std::int64_t task = range.begin(); task != range.end(); ++task) {
      const std::int64_t k = task / groups;
      const std::int64_t y0 = (task % groups) * kGroup;
      const std::int64_t n = std::min(kGroup, C - y0);
      source_column cols[kGroup];
      double sums[kGroup] = {0.0, 0.0, 0.0, 0.0};
      for (std::int64_t j = 0; j < n; ++j) cols[j] = column_of(s, k, y0 + j);
      double* out = column_carries + k * blocks * C + y0;
      for (std::int64_t b = 0; b < blocks; ++b) {
        for (std::int64_t j = 0; j < n; ++j) out[b * C + j] = sums[j];
        if (b + 1 == blocks) break;
        const std::int64_t x0 = b * block;
        for (std::int64_t j = 0; j < n; ++j) {
          load_column<S>(cols[j], x0 - s.rows_before, block, 0.0, values + j * block);
        }
        if (n == kGroup) {
          const double* v = values;
          double c0 = sums[0], c1 = sums[1], c2 = sums[2], c3 = sums[3];
          for (std::int64_t i = 0; i < block; ++i) {
            c0 += v[i];
            c1 += v[block + i];
            c2 += v[2 * block + i];
            c3 += v[3 * block + i];
          }
          sums[0] = c0, sums[1] = c1, sums[2] = c2, sums[3] = c3;
        } else {
          for (std::int64_t j = 0; j < n; ++j) {
            double c = sums[j];
            for (std::int64_t i = 0; i < block; ++i) c += values[j * block + i];
            sums[j] = c;
          }
        }
      }
    }
  }, context);

  // Pass 2, row blocks in parallel: the table's values without storing them, recording the
  // table column just left of every chunk: chunk_columns[(k * chunks + c) * R + x] is
  // S(x + 1, c * chunk) of plane k.
  parallel_lanes(s.planes * blocks, pool.lanes(),
                [&](int lane, const tbb::blocked_range<std::int64_t>& range) {
    scratch& buffers = pool[lane];
    double* const values = buffers.values.as<double>();
    double* const prev = buffers.prev.as<double>();
    for (std::int64_t task = range.begin(); task != range.end(); ++task) {
      const std::int64_t k = task / blocks;
      const std::int64_t b = task % blocks;
      const std::int64_t x0 = b * block;
      const std::int64_t h = std::min(block, R - x0);
      std::fill(prev, prev + block, 0.0);
      const double* carries = column_carries + (k * blocks + b) * C;
      double* kept = chunk_columns + k * chunks * R + x0;
      for (std::int64_t c = 0; c + 1 < chunks; ++c) {
        for (std::int64_t y0 = c * chunk; y0 < (c + 1) * chunk; y0 += kGroup) {
          double carry[kGroup];
          for (std::int64_t j = 0; j < kGroup; ++j) {
            load_column<S>(column_of(s, k, y0 + j), x0 - s.rows_before, h, 0.0,
                           values + j * h);
            carry[j] = carries[y0 + j];
          }
          scan_columns_kept(values, h, h, kGroup, carry, prev, nullptr);
        }
        std::copy(prev, prev + h, kept + (c + 1) * R);
      }
    }
  }, context);

  write_columns<S>(s, table, chunk, chunks, chunk_columns, pool, context);
}

}  // namespace

void build_table(int type, const padded_source& s, double* table) {
  visit_type(type, [&](auto tag) {
    using T = typename decltype(tag)::type;
    if constexpr (sizeof(T) <= 4 || std::is_same_v<T, double>) build_tables<T>(s, table);
  });
}

}  // namespace velimage
