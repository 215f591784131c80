// The memory traffic of the float tiles without their arithmetic, behind one C function, for
// bench/tile_pattern.py to time beside the package and a copy: does the tiles' access pattern
// alone cost the time the package takes over the copy, or is it the overlap of compute and
// memory? A 2-D C-ordered float32 plane, box `size` on both axes, nearest mode, into an output
// of the same shape. Each pattern reads the samples the filter reads and writes every output
// byte; the sums are replaced by an OR of the loaded vectors, which the stored lines carry (so
// that no load can be dropped), and the output is streamed past the caches, as the package's is.
//
// Patterns:
//   0 tiles      the package's tasks (strips of 32 output rows, tiles of 256 columns after a
//                first tile that moves the seams onto cache lines), each tile's column groups
//                of 32 walked down all its source rows, with the package's prefetches (the next
//                tile's rows into the outer caches over the whole tile, the next group's into L2)
//   1 bare tiles the same without the software prefetches
//   2 tile rows  the same tasks, each tile's source rows read one after another (each row's
//                whole 1 KiB run, then the next), with the next tile's rows prefetched
//   3 strips     tasks of whole strips (32 output rows, every column), source rows read whole,
//                one after another as the window slides down, each output row written after
//                the rows it needs have been read
//   4 even tiles as 0, the next tile's lines prefetched at an even rate over the tile's steps
//                (a group's source row each) and the next group's row with this group's
//   5 no loads   as 1 with no source read: the stores and the `work` alone
// `work` adds a chain of that many dependent integer multiplications per source row of each
// column group (the tile patterns) or per 32 columns of each source row read (strips), carried
// into the stored lines but fed by no load: arithmetic that touches no memory, to see whether
// the patterns' memory traffic overlaps with computing.
#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "companion/fork_guard.h"

namespace {

constexpr std::int64_t kStripRows = 32;
constexpr std::int64_t kTileCols = 256;
constexpr std::int64_t kGroup = 32;  // columns per group
constexpr std::int64_t kBand = 8;    // output rows per band

struct plane {
  const float* src;
  float* dst;
  std::int64_t rows, cols, size;
  std::int64_t lead, tiles, strips;
  int work;
};

std::int64_t clamp_row(std::int64_t r, std::int64_t rows) {
  return std::clamp<std::int64_t>(r, 0, rows - 1);
}

struct tile {
  std::int64_t r0, rows, c0, cols;
};

tile tile_of(const plane& p, std::int64_t task) {
  const std::int64_t col_tile = task % p.tiles, strip = task / p.tiles;
  tile t{};
  t.r0 = strip * kStripRows;
  t.rows = std::min(kStripRows, p.rows - t.r0);
  t.c0 = col_tile == 0 ? 0 : p.lead + col_tile * kTileCols;
  t.cols = std::min(p.lead + (col_tile + 1) * kTileCols, p.cols) - t.c0;
  return t;
}

inline void prefetch_t2(const void* a) { _mm_prefetch(static_cast<const char*>(a), _MM_HINT_T2); }
inline void prefetch_t1(const void* a) { _mm_prefetch(static_cast<const char*>(a), _MM_HINT_T1); }

// Part `part` of `parts` of tile t's source rows, into the outer caches (the package's
// prefetch_part).
void prefetch_part(const plane& p, const tile& t, std::int64_t part, std::int64_t parts) {
  const std::int64_t half = p.size / 2, ext_rows = t.rows + p.size - 1;
  const std::int64_t lo = std::clamp<std::int64_t>(t.c0 - half, 0, p.cols - 1);
  const std::int64_t hi = std::clamp<std::int64_t>(t.c0 - half + t.cols + p.size - 1, 1, p.cols);
  for (std::int64_t e = ext_rows * part / parts; e < ext_rows * (part + 1) / parts; ++e) {
    const char* at = reinterpret_cast<const char*>(
        p.src + clamp_row(t.r0 - half + e, p.rows) * p.cols + lo);
    for (std::int64_t b = 0; b < (hi - lo) * 4; b += 64) prefetch_t2(at + b);
  }
}

// The thread's chain of multiplications, which depends on no load: the core may run it ahead
// of the loads that miss, as it may the sums of independent columns.
thread_local std::uint64_t chain = 1;

// `work` more dependent multiplications of the chain, their low bit carried into acc.
inline __m512i spin(const plane& p, __m512i acc) {
  if (p.work > 0) {
    std::uint64_t x = chain;
    for (int i = 0; i < p.work; ++i) {
      x = x * 0x9E3779B97F4A7C15ull;
      asm volatile("" : "+r"(x));
    }
    chain = x;
    acc = _mm512_xor_si512(acc, _mm512_set1_epi64(static_cast<long long>(x & 1)));
  }
  return acc;
}

// The 32 columns from `col` (clamped into the row) of row r, ORed into acc.

inline __m512i or_group(const plane& p, std::int64_t r, std::int64_t col, __m512i acc) {
  acc = spin(p, acc);
  const float* at = p.src + r * p.cols + std::clamp<std::int64_t>(col, 0, p.cols - kGroup);
  acc = _mm512_or_si512(acc, _mm512_castps_si512(_mm512_loadu_ps(at)));
  return _mm512_or_si512(acc, _mm512_castps_si512(_mm512_loadu_ps(at + 16)));
}

// `n` floats at `to`, every one acc's lanes: whole lines streamed, the part lines at the ends
// by ordinary stores (the package's stream_bytes).
inline void write_run(float* to, std::int64_t n, __m512i acc) {
  alignas(64) float line[16];
  _mm512_store_si512(reinterpret_cast<__m512i*>(line), acc);
  char* at = reinterpret_cast<char*>(to);
  const std::int64_t bytes = n * 4;
  const std::int64_t head = (64 - reinterpret_cast<std::uintptr_t>(at) % 64) % 64;
  std::memcpy(at, line, static_cast<std::size_t>(std::min(head, bytes)));
  std::int64_t b = head;
  for (; b + 64 <= bytes; b += 64) _mm512_stream_si512(reinterpret_cast<__m512i*>(at + b), acc);
  if (b < bytes) std::memcpy(at + b, line, static_cast<std::size_t>(bytes - b));
}

void run_tile(const plane& p, const tile& t, const tile* next, int pattern) {
  const std::int64_t half = p.size / 2, ext_rows = t.rows + p.size - 1;
  const std::int64_t ext_cols = t.cols + p.size - 1;
  const std::int64_t groups = (ext_cols + kGroup - 1) / kGroup;
  const std::int64_t bands = (t.rows + kBand - 1) / kBand;
  const std::int64_t parts = groups + bands;
  const bool prefetch = pattern != 1;
  __m512i acc = _mm512_setzero_si512();
  if (pattern == 2) {
    for (std::int64_t e = 0; e < ext_rows; ++e) {
      if (next != nullptr && e % 4 == 0) prefetch_part(p, *next, e / 4, (ext_rows + 3) / 4);
      const std::int64_t r = clamp_row(t.r0 - half + e, p.rows);
      for (std::int64_t g = 0; g < groups; ++g) acc = or_group(p, r, t.c0 - half + g * kGroup, acc);
    }
  } else if (pattern == 5) {
    for (std::int64_t s = 0; s < groups * ext_rows; ++s) acc = spin(p, acc);
  } else if (pattern == 4) {
    // The next tile's lines at an even rate over this tile's steps (a group's source row
    // each), and the next group's row e with row e of this group.
    const std::int64_t steps = groups * ext_rows;
    std::int64_t next_rows = 0, next_lo = 0, next_lines = 0;
    if (next != nullptr) {
      next_rows = next->rows + p.size - 1;
      next_lo = std::clamp<std::int64_t>(next->c0 - half, 0, p.cols - 1) / 16 * 16;
      const std::int64_t hi =
          std::clamp<std::int64_t>(next->c0 - half + next->cols + p.size - 1, 1, p.cols);
      next_lines = (hi - next_lo + 15) / 16;
    }
    const std::int64_t total = next_rows * next_lines;
    std::int64_t issued = 0, step = 0;
    for (std::int64_t g = 0; g < groups; ++g) {
      const std::int64_t lo =
          std::clamp<std::int64_t>(t.c0 - half + (g + 1) * kGroup, 0, p.cols - 1);
      const std::int64_t hi = std::min(lo + kGroup, p.cols);
      for (std::int64_t e = 0; e < ext_rows; ++e, ++step) {
        for (const std::int64_t until = total * (step + 1) / steps; issued < until; ++issued) {
          const std::int64_t r = clamp_row(next->r0 - half + issued / next_lines, p.rows);
          prefetch_t2(p.src + r * p.cols + next_lo + issued % next_lines * 16);
        }
        const std::int64_t r = clamp_row(t.r0 - half + e, p.rows);
        if (g + 1 < groups) {
          const auto at = reinterpret_cast<std::uintptr_t>(p.src + r * p.cols + lo);
          for (std::uintptr_t l = at & ~std::uintptr_t{63}; l < at + (hi - lo) * 4; l += 64) {
            prefetch_t1(reinterpret_cast<const void*>(l));
          }
        }
        acc = or_group(p, r, t.c0 - half + g * kGroup, acc);
      }
    }
  } else {
    for (std::int64_t g = 0; g < groups; ++g) {
      if (prefetch && next != nullptr) prefetch_part(p, *next, g, parts);
      if (prefetch && g + 1 < groups) {
        const std::int64_t lo =
            std::clamp<std::int64_t>(t.c0 - half + (g + 1) * kGroup, 0, p.cols - 1);
        const std::int64_t hi = std::min(lo + kGroup, p.cols);
        for (std::int64_t e = 0; e < ext_rows; ++e) {
          const auto at = reinterpret_cast<std::uintptr_t>(
              p.src + clamp_row(t.r0 - half + e, p.rows) * p.cols + lo);
          for (std::uintptr_t l = at & ~std::uintptr_t{63}; l < at + (hi - lo) * 4; l += 64) {
            prefetch_t1(reinterpret_cast<const void*>(l));
          }
        }
      }
      for (std::int64_t e = 0; e < ext_rows; ++e) {
        acc = or_group(p, clamp_row(t.r0 - half + e, p.rows), t.c0 - half + g * kGroup, acc);
      }
    }
  }
  for (std::int64_t b = 0; b < bands; ++b) {
    if (pattern == 0 && next != nullptr) prefetch_part(p, *next, groups + b, parts);
    for (std::int64_t i = b * kBand; i < std::min(t.rows, (b + 1) * kBand); ++i) {
      write_run(p.dst + (t.r0 + i) * p.cols + t.c0, t.cols, acc);
    }
  }
}

void run_strip(const plane& p, std::int64_t strip) {
  const std::int64_t half = p.size / 2;
  const std::int64_t r0 = strip * kStripRows, rows = std::min(kStripRows, p.rows - r0);
  __m512i acc[4] = {_mm512_setzero_si512(), _mm512_setzero_si512(), _mm512_setzero_si512(),
                    _mm512_setzero_si512()};
  auto read_row = [&](std::int64_t e) {
    const float* at = p.src + clamp_row(r0 - half + e, p.rows) * p.cols;
    std::int64_t c = 0;
    for (; c + 64 <= p.cols; c += 64) {
      if (p.work > 0) {
        for (int h = 0; h < 2; ++h) acc[0] = spin(p, acc[0]);
      }
      for (int k = 0; k < 4; ++k) {
        acc[k] = _mm512_or_si512(acc[k], _mm512_castps_si512(_mm512_loadu_ps(at + c + 16 * k)));
      }
    }
    for (; c < p.cols; ++c) {
      std::uint32_t u;
      std::memcpy(&u, at + c, 4);
      acc[0] = _mm512_or_si512(acc[0], _mm512_set1_epi32(static_cast<int>(u)));
    }
  };
  // Output row o needs extended rows o .. o + size - 1.
  std::int64_t read = 0;
  for (std::int64_t o = 0; o < rows; ++o) {
    for (; read < o + p.size; ++read) read_row(read);
    const __m512i all =
        _mm512_or_si512(_mm512_or_si512(acc[0], acc[1]), _mm512_or_si512(acc[2], acc[3]));
    write_run(p.dst + (r0 + o) * p.cols, p.cols, all);
  }
}

}  // namespace

extern "C" {

// Runs `pattern` (above) over a rows x cols float32 plane at src into dst with a box of `size`
// (odd, at most 32) and `work` (above): 0 when done, -1 for an unknown pattern, a plane
// narrower than a group or a negative `work`.
__attribute__((visibility("default"))) int velimage_bench_tile_pattern(
    const float* src, float* dst, std::int64_t rows, std::int64_t cols, std::int64_t size,
    int pattern, int work) {
  if (pattern < 0 || pattern > 5 || cols < kGroup || rows < 1 || size < 1 || size > 32 ||
      work < 0) {
    return -1;
  }
  plane p{src, dst, rows, cols, size, 0, 0, 0, work};
  const auto offset = static_cast<std::int64_t>(reinterpret_cast<std::uintptr_t>(dst) % 64);
  p.lead = cols > kTileCols && offset % 4 == 0 ? (64 - offset) % 64 / 4 : 0;
  p.tiles = std::max<std::int64_t>(1, (cols - p.lead + kTileCols - 1) / kTileCols);
  p.strips = (rows + kStripRows - 1) / kStripRows;
  const std::int64_t tasks = pattern == 3 ? p.strips : p.strips * p.tiles;
  velimage::loop_context context;
  velimage::parallel_lanes(
      tasks, velimage::loop_lanes(tasks),
      [&](int, const tbb::blocked_range<std::int64_t>& range) {
        for (std::int64_t task = range.begin(); task < range.end(); ++task) {
          if (pattern == 3) {
            run_strip(p, task);
            continue;
          }
          const tile t = tile_of(p, task);
          const tile next = tile_of(p, std::min(task + 1, tasks - 1));
          run_tile(p, t, task + 1 < tasks ? &next : nullptr, pattern);
        }
        _mm_sfence();
      },
      context);
  return 0;
}
}
