// velimage_table_box_filter: box sums of a caller's summed-area table, with libvelboxfilter's
// entry points' arguments, geometry and results, checked first and run through fork_guard's
// loops. The geometry is decoded by the entry points' own decode_geometry, the kernel is the
// engine's piece kernel for the best CPU level, and each plane is one loop over the same range
// of output rows x columns that the entry points split: every output element is computed by the
// same operations, so the results are the same bits whatever the pieces (and on one thread in a
// forked child).
#include "companion/public_api.h"

#include <tbb/blocked_range2d.h>

#include <cmath>
#include <cstdint>

#include "companion/fork_guard.h"
#include "companion/status.h"
#include "engine/geometry.h"
#include "engine/kernel_level.h"
#include "interface/decode_geometry.h"

namespace velimage {
namespace {

using velboxfilter::call_geometry;
using velboxfilter::count_t;

constexpr const char* kTableBoxFilter = "velimage_table_box_filter";

// A size argument is a whole number in [0, 2^64): what the entry points' decoding takes
// without truncating, clamping or mapping NaN and negatives to zero.
bool whole_count(double v) {
  return std::isfinite(v) && v >= 0.0 && v < 18446744073709551616.0 && std::trunc(v) == v;
}

int check_pair(const double* pair, const char* name, velimage_error* error) {
  if (pair == nullptr) {
    return fail(error, VELIMAGE_ERROR_ARGUMENT, "%s: %s is a null pointer", kTableBoxFilter, name);
  }
  for (int i = 0; i < 2; ++i) {
    if (!whole_count(pair[i])) {
      return fail(error, VELIMAGE_ERROR_SIZE,
                  "%s: %s[%d] is %g; it must be a whole number from 0 to below 2^64",
                  kTableBoxFilter, name, i, pair[i]);
    }
  }
  return VELIMAGE_OK;
}

std::size_t element_bytes(int type) {
  switch (type) {
    case VELIMAGE_UINT8:
    case VELIMAGE_INT8:
      return 1;
    case VELIMAGE_UINT16:
    case VELIMAGE_INT16:
      return 2;
    case VELIMAGE_UINT32:
    case VELIMAGE_INT32:
    case VELIMAGE_REAL32:
      return 4;
    default:
      return 8;
  }
}

// Byte ranges [a, a + a_bytes) and [b, b + b_bytes) share a byte. The ends are computed in 128
// bits, so that sizes the address space cannot hold do not wrap.
bool bytes_meet(const void* a, count_t a_bytes, const void* b, count_t b_bytes) {
  using wide = unsigned __int128;
  const wide x = reinterpret_cast<std::uintptr_t>(a), y = reinterpret_cast<std::uintptr_t>(b);
  return x < y + b_bytes && y < x + a_bytes;
}

// The checks of a call whose output is not empty; the geometry's sizes are whole counts.
int check_window(const call_geometry& g, const double* table, const void* out, int out_type,
                 velimage_error* error) {
  const char* fn = kTableBoxFilter;
  if (table == nullptr) return fail(error, VELIMAGE_ERROR_ARGUMENT, "%s: table is a null pointer", fn);
  if (out == nullptr) return fail(error, VELIMAGE_ERROR_ARGUMENT, "%s: out is a null pointer", fn);
  if (g.start_row == 0 || g.start_col == 0) {
    return fail(error, VELIMAGE_ERROR_SIZE,
                "%s: start_index is (%llu, %llu); table positions start at 1", fn,
                static_cast<unsigned long long>(g.start_row),
                static_cast<unsigned long long>(g.start_col));
  }
  if (!velboxfilter::window_inside_table(g)) {
    return fail(error, VELIMAGE_ERROR_SIZE,
                "%s: the boxes of %llu x %llu outputs of size %llu x %llu from table position "
                "(%llu, %llu) leave the %llu x %llu table, or its %llu planes pass 2^64 bytes",
                fn, static_cast<unsigned long long>(g.out_rows),
                static_cast<unsigned long long>(g.out_cols),
                static_cast<unsigned long long>(g.box_rows),
                static_cast<unsigned long long>(g.box_cols),
                static_cast<unsigned long long>(g.start_row),
                static_cast<unsigned long long>(g.start_col),
                static_cast<unsigned long long>(g.table_rows),
                static_cast<unsigned long long>(g.table_cols),
                static_cast<unsigned long long>(g.planes));
  }
  // Both products fit: the window lies inside the table, whose size in bytes fits.
  const count_t table_bytes = g.table_plane_elements() * g.planes * sizeof(double);
  const count_t out_bytes = g.out_plane_elements() * g.planes * element_bytes(out_type);
  if (bytes_meet(table, table_bytes, out, out_bytes)) {
    return fail(error, VELIMAGE_ERROR_OVERLAP, "%s: out shares memory with the table", fn);
  }
  return VELIMAGE_OK;
}

template <typename T>
void filter_planes(const call_geometry& g, const double* table, double scale, T* out) {
  const velboxfilter::piece_kernel<T> kernel =
      velboxfilter::piece_kernel_for<T>(velboxfilter::best_kernel_level());
  const tbb::blocked_range2d<count_t> plane_range(0, g.out_rows, 1, 0, g.out_cols, 1);
  for (count_t k = 0; k < g.planes; ++k) {
    const velboxfilter::plane_view<T> plane = g.plane(k, table, scale, out);
    loop_context context;
    parallel_loop(
        plane_range,
        [&](const tbb::blocked_range2d<count_t>& piece) {
          kernel(plane, piece.rows().begin(), piece.rows().end(), piece.cols().begin(),
                 piece.cols().end());
        },
        context);
  }
}

int table_box_filter(const double* table, const double* table_size, const double* box_size,
                     double scale, const double* start_index, int out_type, void* out,
                     const double* out_size, double num_planes, velimage_error* error) {
  const char* fn = kTableBoxFilter;
  if (out_type < VELIMAGE_UINT8 || out_type > VELIMAGE_REAL64) {
    return fail(error, VELIMAGE_ERROR_ARGUMENT,
                "%s: out_type is %d, not one of the eight types from VELIMAGE_UINT8 to "
                "VELIMAGE_REAL64",
                fn, out_type);
  }
  if (const int s = check_pair(table_size, "table_size", error)) return s;
  if (const int s = check_pair(box_size, "box_size", error)) return s;
  if (const int s = check_pair(start_index, "start_index", error)) return s;
  if (const int s = check_pair(out_size, "out_size", error)) return s;
  if (!whole_count(num_planes)) {
    return fail(error, VELIMAGE_ERROR_SIZE,
                "%s: num_planes is %g; it must be a whole number from 0 to below 2^64", fn,
                num_planes);
  }
  const call_geometry g =
      velboxfilter::decode_geometry(table_size, box_size, start_index, out_size, num_planes);
  if (g.empty()) return VELIMAGE_OK;  // nothing to read or write
  if (const int s = check_window(g, table, out, out_type, error)) return s;

  switch (out_type) {
#define VELIMAGE_TABLE_FILTER_CASE(code, T) \
  case code:                               \
    filter_planes<T>(g, table, scale, static_cast<T*>(out)); \
    break;
    VELIMAGE_TABLE_FILTER_CASE(VELIMAGE_UINT8, std::uint8_t)
    VELIMAGE_TABLE_FILTER_CASE(VELIMAGE_INT8, std::int8_t)
    VELIMAGE_TABLE_FILTER_CASE(VELIMAGE_UINT16, std::uint16_t)
    VELIMAGE_TABLE_FILTER_CASE(VELIMAGE_INT16, std::int16_t)
    VELIMAGE_TABLE_FILTER_CASE(VELIMAGE_UINT32, std::uint32_t)
    VELIMAGE_TABLE_FILTER_CASE(VELIMAGE_INT32, std::int32_t)
    VELIMAGE_TABLE_FILTER_CASE(VELIMAGE_REAL32, float)
    VELIMAGE_TABLE_FILTER_CASE(VELIMAGE_REAL64, double)
#undef VELIMAGE_TABLE_FILTER_CASE
  }
  return VELIMAGE_OK;
}

}  // namespace
}  // namespace velimage

extern "C" int velimage_table_box_filter(const double* table, const double table_size[2],
                                         const double box_size[2], double scale,
                                         const double start_index[2], int out_type, void* out,
                                         const double out_size[2], double num_planes,
                                         velimage_error* error) {
  if (out_size != nullptr && out_size[0] >= 0 && out_size[1] >= 0 && num_planes >= 0 &&
      out_size[0] * out_size[1] * num_planes < 0x1p62) {
    velimage::wake_workers(
        static_cast<std::uint64_t>(out_size[0] * out_size[1] * num_planes));
  }
  return velimage::guarded(error, velimage::kTableBoxFilter, [&] {
    return velimage::table_box_filter(table, table_size, box_size, scale, start_index, out_type,
                                      out, out_size, num_planes, error);
  });
}
