#include "companion/array_checks.h"

#include <algorithm>
#include <cinttypes>

#include "companion/element_visit.h"
#include "companion/enum_value.h"
#include "companion/fork_guard.h"
#include "companion/status.h"

namespace velimage {

std::size_t element_size(int type) {
  // The 2-D calls take the eight types of libvelboxfilter, not the 64-bit integers.
  if (type == VELIMAGE_INT64 || type == VELIMAGE_UINT64) return 0;
  return element_bytes(type);
}

namespace {

struct axis {
  const char* name;
  std::int64_t extent;
  std::int64_t stride;
};

// |v| of a stride, INT64_MIN included.
std::uint64_t magnitude(std::int64_t v) {
  return v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
}

using wide = __int128;

// One axis of a difference of lattice points: index differences in [lo, hi], `stride` bytes each.
struct difference_axis {
  std::int64_t stride;
  std::int64_t lo, hi;
};

constexpr wide kSearchSteps = wide{1} << 26;

// Whether some index differences d_k in [lo_k, hi_k] give sum(d_k * stride_k) in [lo, hi]: 1 if
// they do, 0 if not, -1 when the search would take more than `budget` steps. The two axes other
// than the longest are enumerated; for each of their pairs, the longest axis's difference is
// found by division.
int differences_reach(const difference_axis (&axes)[3], wide lo, wide hi, wide budget) {
  int solved = 0;
  for (int k = 1; k < 3; ++k) {
    if (axes[k].hi - axes[k].lo > axes[solved].hi - axes[solved].lo) solved = k;
  }
  const difference_axis& a = axes[(solved + 1) % 3];
  const difference_axis& b = axes[(solved + 2) % 3];
  const difference_axis& s = axes[solved];
  for (const difference_axis* e : {&a, &b, &s}) {
    if (e->lo > e->hi) return 0;
  }
  if (static_cast<wide>(a.hi - a.lo + 1) * static_cast<wide>(b.hi - b.lo + 1) > budget) return -1;
  // floor(n / d) for d > 0.
  auto floor_div = [](wide n, wide d) { return n >= 0 ? n / d : -((-n + d - 1) / d); };
  for (std::int64_t i = a.lo; i <= a.hi; ++i) {
    for (std::int64_t j = b.lo; j <= b.hi; ++j) {
      const wide t = static_cast<wide>(i) * a.stride + static_cast<wide>(j) * b.stride;
      // d in [s.lo, s.hi] with lo <= t + d * stride <= hi.
      wide first = s.lo, last = s.hi;
      if (s.stride == 0) {
        if (t < lo || t > hi) continue;
      } else {
        wide from = lo - t, to = hi - t;
        wide step = s.stride;
        if (step < 0) {
          step = -step;
          const wide f = -to;
          to = -from;
          from = f;
        }
        first = std::max(first, -floor_div(-from, step));  // ceil(from / step)
        last = std::min(last, floor_div(to, step));
      }
      if (first <= last) return 1;
    }
  }
  return 0;
}

// Whether two distinct elements of an array with these axes share a byte: 1, 0, or -1 when
// not searched.
int elements_overlap(const axis (&axes)[3], std::size_t size) {
  std::int64_t count = 1;
  for (const axis& a : axes) count *= a.extent;
  const wide budget = std::min<wide>(kSearchSteps, count);
  const wide reach = static_cast<wide>(size) - 1;
  // Nonzero differences, the first nonzero one positive: the last axis's, or the last but
  // one's with the last's 0, or the first's alone.
  int result = 0;
  for (int lead = 2; lead >= 0 && result == 0; --lead) {
    difference_axis d[3];
    for (int k = 0; k < 3; ++k) {
      const std::int64_t n = axes[k].extent - 1;
      if (k > lead) d[k] = difference_axis{axes[k].stride, 0, 0};
      else if (k == lead) d[k] = difference_axis{axes[k].stride, 1, n};
      else d[k] = difference_axis{axes[k].stride, -n, n};
    }
    result = differences_reach(d, -reach, reach, budget);
  }
  return result;
}

}  // namespace

bool disjoint_with_same_strides(const velimage_array& source, const velimage_array& output) {
  const std::int64_t src_extent[3] = {source.rows, source.cols, source.planes};
  const std::int64_t out_extent[3] = {output.rows, output.cols, output.planes};
  const std::int64_t src_stride[3] = {source.row_stride, source.col_stride, source.plane_stride};
  const std::int64_t out_stride[3] = {output.row_stride, output.col_stride, output.plane_stride};
  difference_axis d[3];
  for (int k = 0; k < 3; ++k) {
    const bool single = src_extent[k] == 1 && out_extent[k] == 1;
    if (!single && src_stride[k] != out_stride[k]) return false;
    // Source index minus output index.
    d[k] = difference_axis{single ? 0 : src_stride[k], -(out_extent[k] - 1), src_extent[k] - 1};
  }
  // Source element i and output element j share a byte when
  //   distance - source size < offset(i) - offset(j) < distance + output size,
  // distance being the output's first byte minus the source's.
  const wide distance = static_cast<wide>(reinterpret_cast<std::uintptr_t>(output.data)) -
                        static_cast<wide>(reinterpret_cast<std::uintptr_t>(source.data));
  const wide lo = distance - static_cast<wide>(element_size(source.type)) + 1;
  const wide hi = distance + static_cast<wide>(element_size(output.type)) - 1;
  return differences_reach(d, lo, hi, kSearchSteps) == 0;
}

int check_array(const velimage_array* array, const char* function, const char* name,
                bool writable, byte_span* span, velimage_error* error) {
  if (array == nullptr) {
    return fail(error, VELIMAGE_ERROR_ARGUMENT, "%s: %s is a null pointer", function, name);
  }
  const std::size_t size = element_size(enum_value(array->type));
  if (size == 0) {
    return fail(error, VELIMAGE_ERROR_ARGUMENT, "%s: %s->type is %d, not a velimage_type",
                function, name, enum_value(array->type));
  }
  if (array->data == nullptr) {
    return fail(error, VELIMAGE_ERROR_ARGUMENT, "%s: %s->data is a null pointer", function,
                name);
  }
  const axis axes[3] = {{"rows", array->rows, array->row_stride},
                        {"cols", array->cols, array->col_stride},
                        {"planes", array->planes, array->plane_stride}};
  static const char* const stride_names[3] = {"row_stride", "col_stride", "plane_stride"};
  std::int64_t count = 1;
  for (const axis& a : axes) {
    if (a.extent <= 0) {
      return fail(error, VELIMAGE_ERROR_SIZE, "%s: %s->%s is %" PRId64 "; it must be at least 1",
                  function, name, a.name, a.extent);
    }
    if (__builtin_mul_overflow(count, a.extent, &count)) {
      return fail(error, VELIMAGE_ERROR_SIZE,
                  "%s: %s has more elements than a 64-bit count holds", function, name);
    }
  }
  for (int k = 0; k < 3; ++k) {
    if (axes[k].stride % static_cast<std::int64_t>(size) != 0) {
      return fail(error, VELIMAGE_ERROR_LAYOUT,
                  "%s: %s->%s is %" PRId64 ", not a multiple of the element size %zu", function,
                  name, stride_names[k], axes[k].stride, size);
    }
  }
  // The lowest and highest byte offsets of an element, without wrapping.
  std::int64_t low = 0, high = static_cast<std::int64_t>(size) - 1;
  for (const axis& a : axes) {
    std::int64_t reach = 0;
    if (__builtin_mul_overflow(a.extent - 1, a.stride, &reach) ||
        __builtin_add_overflow(reach < 0 ? low : high, reach, reach < 0 ? &low : &high)) {
      return fail(error, VELIMAGE_ERROR_SIZE, "%s: %s spans more bytes than 64 bits address",
                  function, name);
    }
  }
  const std::uintptr_t base = reinterpret_cast<std::uintptr_t>(array->data);
  std::uintptr_t first = 0, last = 0;
  if (__builtin_add_overflow(base, low, &first) || __builtin_add_overflow(base, high, &last)) {
    return fail(error, VELIMAGE_ERROR_SIZE, "%s: %s's elements wrap around the address space",
                function, name);
  }
  if (writable) {
    axis sorted[3] = {axes[0], axes[1], axes[2]};
    std::sort(sorted, sorted + 3, [](const axis& a, const axis& b) {
      return magnitude(a.stride) < magnitude(b.stride);
    });
    std::uint64_t spanned = size;  // bytes covered by the smaller axes, from the first element
    const axis* short_step = nullptr;
    std::uint64_t short_of = 0;
    for (const axis& a : sorted) {
      if (a.extent == 1) continue;
      if (magnitude(a.stride) < spanned) {
        short_step = &a;
        short_of = spanned;
        break;
      }
      spanned += magnitude(a.stride) * static_cast<std::uint64_t>(a.extent - 1);
    }
    // Interleaved axes (a step shorter than the smaller axes' span) may still keep every
    // element apart: search for two that share a byte.
    if (short_step != nullptr && elements_overlap(axes, size) != 0) {
      return fail(error, VELIMAGE_ERROR_LAYOUT,
                  "%s: %s's elements overlap one another (its %s step of %" PRId64
                  " bytes is less than the %" PRIu64 " bytes the other axes span)",
                  function, name, short_step->name, short_step->stride, short_of);
    }
  }
  span->first = first;
  span->last = last;
  return VELIMAGE_OK;
}

std::uint64_t array_samples(const velimage_array& array) noexcept {
  const std::int64_t shape[3] = {array.rows, array.cols, array.planes};
  return described_samples(3, shape);
}

}  // namespace velimage
