#include "companion/nd_layout.h"

#include <algorithm>
#include <cinttypes>
#include <vector>

#include "companion/element_visit.h"
#include "companion/status.h"

namespace velimage {
namespace {

using wide = __int128;

// One term of a lattice search: coef * x with lo <= x <= hi, coef > 0.
struct term {
  wide coef;
  wide lo, hi;
};

constexpr long kSearchSteps = 1L << 22;

// floor(n / d) and ceil(n / d) for d > 0.
wide floor_div(wide n, wide d) { return n >= 0 ? n / d : -((-n + d - 1) / d); }
wide ceil_div(wide n, wide d) { return -floor_div(-n, d); }

class lattice_search {
 public:
  // Terms with equal coefficients are merged (x + y over the sum of their ranges), so that two
  // arrays with the same strides are searched over index differences, one term per axis.
  explicit lattice_search(std::vector<term> terms) {
    std::vector<term> merged;
    for (term t : terms) {
      if (t.lo > t.hi) {
        empty_ = true;
        return;
      }
      if (t.coef < 0) t = term{-t.coef, -t.hi, -t.lo};
      if (t.coef == 0) {
        continue;
      }
      bool joined = false;
      for (term& m : merged) {
        if (m.coef == t.coef) {
          m.lo += t.lo;
          m.hi += t.hi;
          joined = true;
          break;
        }
      }
      if (!joined) merged.push_back(t);
    }
    std::sort(merged.begin(), merged.end(), [](const term& a, const term& b) {
      return a.coef > b.coef;
    });
    terms_ = merged;
    low_.assign(terms_.size() + 1, 0);
    high_.assign(terms_.size() + 1, 0);
    for (std::size_t i = terms_.size(); i-- > 0;) {
      low_[i] = low_[i + 1] + terms_[i].coef * terms_[i].lo;
      high_[i] = high_[i + 1] + terms_[i].coef * terms_[i].hi;
    }
  }

  // 1 when some choice of the x gives a sum in [lo, hi], 0 when none does, -1 when the search
  // ran out of steps.
  int reaches(wide lo, wide hi) {
    if (empty_) return 0;
    steps_ = kSearchSteps;
    return search(0, lo, hi);
  }

 private:
  int search(std::size_t i, wide lo, wide hi) {
    if (hi < low_[i] || lo > high_[i]) return 0;
    if (i == terms_.size()) return 1;  // 0 lies in [lo, hi]
    const term& t = terms_[i];
    // The remaining terms reach [low_[i+1], high_[i+1]].
    const wide first = std::max(t.lo, ceil_div(lo - high_[i + 1], t.coef));
    const wide last = std::min(t.hi, floor_div(hi - low_[i + 1], t.coef));
    for (wide x = first; x <= last; ++x) {
      if (--steps_ < 0) return -1;
      const int r = search(i + 1, lo - t.coef * x, hi - t.coef * x);
      if (r != 0) return r;
    }
    return 0;
  }

  std::vector<term> terms_;
  std::vector<wide> low_, high_;
  long steps_ = 0;
  bool empty_ = false;
};

std::uint64_t magnitude(std::int64_t v) {
  return v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
}

// Whether two distinct elements of an array share a byte (true also when undecided).
bool elements_overlap(const velimage_ndarray& a, std::size_t size) {
  // Quick answer for the usual layouts: sorted by stride, each axis steps past everything the
  // smaller ones span.
  std::vector<int> axes;
  for (int k = 0; k < a.ndim; ++k) {
    if (a.shape[k] > 1) axes.push_back(k);
  }
  std::sort(axes.begin(), axes.end(), [&](int x, int y) {
    return magnitude(a.strides[x]) < magnitude(a.strides[y]);
  });
  wide spanned = static_cast<wide>(size);
  bool nested = true;
  for (int k : axes) {
    if (static_cast<wide>(magnitude(a.strides[k])) < spanned) {
      nested = false;
      break;
    }
    spanned += static_cast<wide>(magnitude(a.strides[k])) * (a.shape[k] - 1);
  }
  if (nested) return false;
  // Otherwise search for a nonzero index difference d, |d_k| < shape_k, whose byte distance is
  // below the element size; the first nonzero difference (in axis order) is positive.
  for (std::size_t lead = 0; lead < axes.size(); ++lead) {
    std::vector<term> terms;
    for (std::size_t j = 0; j < axes.size(); ++j) {
      const int k = axes[j];
      const wide n = a.shape[k] - 1;
      if (j < lead) continue;  // zero
      terms.push_back(term{a.strides[k], j == lead ? 1 : -n, n});
    }
    const wide reach = static_cast<wide>(size) - 1;
    if (lattice_search(terms).reaches(-reach, reach) != 0) return true;
  }
  return false;
}

}  // namespace

int check_ndarray(const velimage_ndarray* array, const char* function, const char* name,
                  bool writable, nd_extent* extent, velimage_error* error) {
  if (array == nullptr) {
    return fail(error, VELIMAGE_ERROR_ARGUMENT, "%s: %s is a null pointer", function, name);
  }
  const velimage_ndarray& a = *array;
  const std::size_t size = element_bytes(a.type);
  if (size == 0) {
    return fail(error, VELIMAGE_ERROR_ARGUMENT, "%s: %s->type is %d, not a velimage_type",
                function, name, a.type);
  }
  if (a.byteswapped != 0 && a.byteswapped != 1) {
    return fail(error, VELIMAGE_ERROR_ARGUMENT, "%s: %s->byteswapped is %d; it must be 0 or 1",
                function, name, a.byteswapped);
  }
  if (a.ndim < 0 || a.ndim > VELIMAGE_MAX_DIMS) {
    return fail(error, VELIMAGE_ERROR_SIZE, "%s: %s->ndim is %d; it must lie in [0, %d]",
                function, name, a.ndim, VELIMAGE_MAX_DIMS);
  }
  std::int64_t count = 1;
  bool overflow = false;
  for (int k = 0; k < a.ndim; ++k) {
    if (a.shape[k] < 0) {
      return fail(error, VELIMAGE_ERROR_SIZE, "%s: %s->shape[%d] is %" PRId64 "; it must not be "
                  "negative", function, name, k, a.shape[k]);
    }
    if (__builtin_mul_overflow(count, a.shape[k], &count)) overflow = true;
  }
  for (int k = 0; k < a.ndim; ++k) {
    if (a.shape[k] == 0) count = 0;
  }
  if (overflow && count != 0) {
    return fail(error, VELIMAGE_ERROR_SIZE, "%s: %s has more elements than a 64-bit count holds",
                function, name);
  }
  for (int k = 0; k < a.ndim; ++k) {
    if (a.strides[k] % static_cast<std::int64_t>(size) != 0) {
      return fail(error, VELIMAGE_ERROR_LAYOUT,
                  "%s: %s->strides[%d] is %" PRId64 ", not a multiple of the element size %zu",
                  function, name, k, a.strides[k], size);
    }
  }
  extent->elements = count;
  extent->first = extent->last = 0;
  if (count == 0) return VELIMAGE_OK;
  if (a.data == nullptr) {
    return fail(error, VELIMAGE_ERROR_ARGUMENT, "%s: %s->data is a null pointer", function, name);
  }
  // The lowest and highest byte offsets of an element, without wrapping.
  std::int64_t low = 0, high = static_cast<std::int64_t>(size) - 1;
  for (int k = 0; k < a.ndim; ++k) {
    std::int64_t reach = 0;
    if (__builtin_mul_overflow(a.shape[k] - 1, a.strides[k], &reach) ||
        __builtin_add_overflow(reach < 0 ? low : high, reach, reach < 0 ? &low : &high)) {
      return fail(error, VELIMAGE_ERROR_SIZE, "%s: %s spans more bytes than 64 bits address",
                  function, name);
    }
  }
  const std::uintptr_t base = reinterpret_cast<std::uintptr_t>(a.data);
  if (__builtin_add_overflow(base, low, &extent->first) ||
      __builtin_add_overflow(base, high, &extent->last)) {
    return fail(error, VELIMAGE_ERROR_SIZE, "%s: %s's elements wrap around the address space",
                function, name);
  }
  if (writable && elements_overlap(a, size)) {
    return fail(error, VELIMAGE_ERROR_LAYOUT,
                "%s: %s's elements overlap one another (or lie too interleaved to tell)",
                function, name);
  }
  return VELIMAGE_OK;
}

bool nd_arrays_meet(const velimage_ndarray& source, const nd_extent& source_extent,
                    const velimage_ndarray& output, const nd_extent& output_extent) {
  if (source_extent.last < output_extent.first || output_extent.last < source_extent.first) {
    return false;
  }
  // Source element i and output element j share a byte when
  //   offset(i) - offset(j) lies in [distance - (source size - 1), distance + output size - 1],
  // distance being the output's first byte minus the source's.
  std::vector<term> terms;
  for (int k = 0; k < source.ndim; ++k) {
    if (source.shape[k] > 1) terms.push_back(term{source.strides[k], 0, source.shape[k] - 1});
  }
  for (int k = 0; k < output.ndim; ++k) {
    if (output.shape[k] > 1) terms.push_back(term{-wide{output.strides[k]}, 0, output.shape[k] - 1});
  }
  const wide distance = static_cast<wide>(reinterpret_cast<std::uintptr_t>(output.data)) -
                        static_cast<wide>(reinterpret_cast<std::uintptr_t>(source.data));
  const wide lo = distance - static_cast<wide>(element_bytes(source.type)) + 1;
  const wide hi = distance + static_cast<wide>(element_bytes(output.type)) - 1;
  return lattice_search(terms).reaches(lo, hi) != 0;
}

}  // namespace velimage
