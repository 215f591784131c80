#include "companion/array_checks.h"

#include <algorithm>
#include <cinttypes>

#include "companion/enum_value.h"
#include "companion/status.h"

namespace velimage {

std::size_t element_size(int type) {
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
    case VELIMAGE_REAL64:
      return 8;
    default:
      return 0;
  }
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

}  // namespace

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
    for (const axis& a : sorted) {
      if (a.extent == 1) continue;
      if (magnitude(a.stride) < spanned) {
        return fail(error, VELIMAGE_ERROR_LAYOUT,
                    "%s: %s's elements overlap one another (its %s step of %" PRId64
                    " bytes is less than the %" PRIu64 " bytes the other axes span)",
                    function, name, a.name, a.stride, spanned);
      }
      spanned += magnitude(a.stride) * static_cast<std::uint64_t>(a.extent - 1);
    }
  }
  span->first = first;
  span->last = last;
  return VELIMAGE_OK;
}

}  // namespace velimage
