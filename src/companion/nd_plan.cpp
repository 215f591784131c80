/*
 * Turns one filter call's array and filter descriptors into a validated plan that fixes how sums
 * are held and how each axis is summed. Checks run from the arrays alone, to the filter against
 * their shapes, to shared memory, and each stage relies on what the earlier ones proved: valid
 * pointers, equal ranks, a bounded box count. That count then picks the accumulator, and each
 * filtered axis gets a method from its box, mode and length. The first failing check writes its
 * message to the error and its status is returned, so a plan is complete only after VELIMAGE_OK.
 */
#include "companion/nd_plan.h"

#include <cinttypes>
#include <cmath>
#include <limits>

#include "companion/element_visit.h"
#include "companion/nd_layout.h"
#include "companion/status.h"

namespace velimage {
namespace {

constexpr const char* kFilterNd = "velimage_filter_nd";

using uwide = unsigned __int128;

// The largest |sample| of an integer type.
uwide largest_magnitude(int type) {
  switch (type) {
    case VELIMAGE_UINT8: return 255;
    // Signed types give the magnitude of their minimum, one more than that of their maximum; for
    // 64 bits that is 2^63, which is why the result is wider than 64 bits.
    case VELIMAGE_INT8: return 128;
    case VELIMAGE_UINT16: return 65535;
    case VELIMAGE_INT16: return 32768;
    case VELIMAGE_UINT32: return 4294967295u;
    case VELIMAGE_INT32: return 2147483648u;
    case VELIMAGE_INT64: return uwide{1} << 63;
    case VELIMAGE_UINT64: return (uwide{1} << 64) - 1;
    default: return 0;
  }
}

// A range test, so it relies on the modes being consecutive values from VELIMAGE_CONSTANT to
// VELIMAGE_WRAP.
bool mode_is_known(int mode) { return mode >= VELIMAGE_CONSTANT && mode <= VELIMAGE_WRAP; }

// Step 1: the arrays on their own, then against each other.
int check_arrays(const velimage_ndarray* source, const velimage_ndarray* output,
                 nd_extent* source_extent, nd_extent* output_extent, velimage_error* error) {
  if (const int s = check_ndarray(source, kFilterNd, "source", false, source_extent, error)) {
    return s;
  }
  if (const int s = check_ndarray(output, kFilterNd, "output", true, output_extent, error)) {
    return s;
  }
  // Both descriptors are known to be non-null and within the dimension limit here; the later
  // checks index both shapes with source.ndim alone.
  if (output->ndim != source->ndim) {
    return fail(error, VELIMAGE_ERROR_SIZE, "%s: output->ndim is %d but source->ndim is %d",
                kFilterNd, output->ndim, source->ndim);
  }
  return VELIMAGE_OK;
}

// Step 2: the filter, each axis's box and the output shape it gives.
int check_filter(const velimage_ndarray& source, const velimage_nd_filter* filter,
                 const velimage_ndarray& output, std::int64_t* box_count, velimage_error* error) {
  if (filter == nullptr) {
    return fail(error, VELIMAGE_ERROR_ARGUMENT, "%s: filter is a null pointer", kFilterNd);
  }
  const velimage_nd_filter& f = *filter;
  if (f.naxes < 0 || f.naxes > source.ndim) {
    return fail(error, VELIMAGE_ERROR_ARGUMENT,
                "%s: filter->naxes is %d; it must lie in [0, %d] (source->ndim)", kFilterNd,
                f.naxes, source.ndim);
  }
  if (f.reduce != VELIMAGE_MEAN && f.reduce != VELIMAGE_SCALED_SUM) {
    return fail(error, VELIMAGE_ERROR_ARGUMENT, "%s: filter->reduce is %d, not a velimage_reduce",
                kFilterNd, f.reduce);
  }
  if (f.extent != VELIMAGE_SAME && f.extent != VELIMAGE_VALID) {
    return fail(error, VELIMAGE_ERROR_ARGUMENT, "%s: filter->extent is %d, not a velimage_extent",
                kFilterNd, f.extent);
  }
  if (f.nonfinite != VELIMAGE_NONFINITE_LOCAL && f.nonfinite != VELIMAGE_NONFINITE_ASSUME_FINITE) {
    return fail(error, VELIMAGE_ERROR_ARGUMENT,
                "%s: filter->nonfinite is %d, not a velimage_nonfinite", kFilterNd, f.nonfinite);
  }
  const bool same = f.extent == VELIMAGE_SAME;
  std::int64_t expected[VELIMAGE_MAX_DIMS];
  bool seen[VELIMAGE_MAX_DIMS] = {};
  // The source's shape is the expected output shape under VELIMAGE_SAME; the loop below shortens
  // the filtered axes under VELIMAGE_VALID.
  for (int k = 0; k < source.ndim; ++k) expected[k] = source.shape[k];
  uwide count = 1;
  for (int i = 0; i < f.naxes; ++i) {
    const velimage_axis_box& b = f.axes[i];
    if (b.axis < 0 || b.axis >= source.ndim) {
      return fail(error, VELIMAGE_ERROR_ARGUMENT,
                  "%s: filter->axes[%d].axis is %d; it must lie in [0, %d)", kFilterNd, i, b.axis,
                  source.ndim);
    }
    // One box per axis: a repeat would shorten the expected length from the source's again instead
    // of cumulatively, and give the axis two passes.
    if (seen[b.axis]) {
      return fail(error, VELIMAGE_ERROR_ARGUMENT,
                  "%s: filter->axes[%d].axis is %d, an axis already filtered", kFilterNd, i,
                  b.axis);
    }
    seen[b.axis] = true;
    if (b.size < 1) {
      return fail(error, VELIMAGE_ERROR_SIZE,
                  "%s: filter->axes[%d].size is %" PRId64 "; it must be at least 1", kFilterNd, i,
                  b.size);
    }
    if (same) {
      if (!mode_is_known(b.mode)) {
        return fail(error, VELIMAGE_ERROR_ARGUMENT,
                    "%s: filter->axes[%d].mode is %d, not a velimage_mode", kFilterNd, i, b.mode);
      }
      // The range keeps the output's own position inside its box. For a box of 4 the origin lies
      // in [-2, 1]: -2 makes the box cover offsets 0 to 3, and 1 makes it cover -3 to 0.
      if (b.origin < -(b.size / 2) || b.origin > (b.size - 1) / 2) {
        return fail(error, VELIMAGE_ERROR_SIZE,
                    "%s: filter->axes[%d].origin is %" PRId64 "; for a box of %" PRId64
                    " it must lie in [%" PRId64 ", %" PRId64 "]",
                    kFilterNd, i, b.origin, b.size, -(b.size / 2), (b.size - 1) / 2);
      }
    } else {
      const std::int64_t n = source.shape[b.axis];
      // 10 samples under a box of 3 leave 8 outputs; a box longer than the axis leaves an empty
      // output, which is not an error.
      expected[b.axis] = n >= b.size ? n - b.size + 1 : 0;
    }
    // Checked after every factor: the count so far is at most 2^62 and a size is below 2^63, so
    // the product stays below 2^125 and cannot wrap.
    count *= static_cast<uwide>(b.size);
    if (count > (uwide{1} << 62)) {
      return fail(error, VELIMAGE_ERROR_SIZE,
                  "%s: the box (filter->axes[0..%d].size) is too large: it holds more than 2^62 samples",
                  kFilterNd, i);
    }
  }
  for (int k = 0; k < source.ndim; ++k) {
    if (output.shape[k] != expected[k]) {
      return fail(error, VELIMAGE_ERROR_SIZE,
                  "%s: output->shape[%d] is %" PRId64 "; this filter and source need %" PRId64,
                  kFilterNd, k, output.shape[k], expected[k]);
    }
  }
  *box_count = static_cast<std::int64_t>(count);
  return VELIMAGE_OK;
}

// Step 3a: the accumulator, and the constant value in it.
int choose_accumulator(const velimage_ndarray& source, const velimage_nd_filter& f,
                       const nd_options& options, nd_plan* plan, velimage_error* error) {
  plan->cval = f.cval;
  plan->cval_exact = 0;
  plan->unscale_exponent = 0;
  bool cval_used = false;
  if (f.extent == VELIMAGE_SAME) {
    for (int i = 0; i < f.naxes; ++i) {
      // A box of 1 reads no position outside the array, so its constant does not matter.
      if (f.axes[i].mode == VELIMAGE_CONSTANT && f.axes[i].size > 1) cval_used = true;
    }
  }
  // NaN and infinities fail the magnitude test, so the conversion to __int128 further down is
  // defined and exact.
  const bool integral_cval =
      std::fabs(f.cval) <= 18446744073709551616.0 && std::nearbyint(f.cval) == f.cval;
  if (is_real_type(source.type) ||
      (options.inexact_constant_as_real && cval_used && !integral_cval)) {
    plan->acc = accumulator::real;
    if (f.nonfinite == VELIMAGE_NONFINITE_LOCAL && plan->box_count > 1) {
      // Finds the smallest k with 2^(k-2) >= box_count: 9 samples give k = 6. Samples scaled by
      // 2^-k then add up to at most a quarter of the largest double, so finite samples cannot
      // overflow a sum. The count is at most 2^62, so the shift stays within 64 bits.
      int k = 2;
      while ((std::int64_t{1} << (k - 2)) < plan->box_count) ++k;
      plan->unscale_exponent = k;
    }
    return VELIMAGE_OK;
  }
  uwide largest = largest_magnitude(source.type);
  if (cval_used) {
    // Exact sums need an integral constant.
    if (!integral_cval) {
      return fail(error, VELIMAGE_ERROR_ARGUMENT,
                  "%s: filter->cval is %g; with an integer source it must be an integer of "
                  "magnitude at most 2^64",
                  kFilterNd, f.cval);
    }
    plan->cval_exact = static_cast<__int128>(f.cval);
    const uwide c = static_cast<uwide>(std::fabs(f.cval));
    // Extended positions add the constant to the sums, so it counts as a sample: -300 with an
    // 8-bit unsigned source raises the largest magnitude from 255 to 300.
    if (c > largest) largest = c;
  }
  // Partial sums stay within twice the largest box sum: count * largest bounds them all.
  const uwide bound = static_cast<uwide>(plan->box_count) * largest;
  // The bound is at most 2^62 * 2^64 = 2^126, so the product above cannot wrap. Each limit is two
  // or more bits below its type's range, leaving room for the partial sums.
  if (bound <= (uwide{1} << 29)) {
    plan->acc = accumulator::int32;  // 8- and 16-bit sources under boxes of up to 8192 samples
  } else if (bound <= (uwide{1} << 61)) {
    plan->acc = accumulator::int64;
  } else if (bound <= (uwide{1} << 125)) {
    plan->acc = accumulator::int128;
  } else {
    return fail(error, VELIMAGE_ERROR_SIZE,
                "%s: a box of %" PRId64 " samples is too large for exact sums of this integer "
                "source (box samples x largest |sample| must not exceed 2^125)",
                kFilterNd, plan->box_count);
  }
  return VELIMAGE_OK;
}

// Step 3b: how each filtered axis is summed, in axis order.
void choose_passes(const velimage_ndarray& source, const velimage_nd_filter& f, nd_plan* plan) {
  const bool same = f.extent == VELIMAGE_SAME;
  plan->passes = 0;
  // Looping over axes first puts the passes in axis order whatever order the caller listed them
  // in.
  for (int axis = 0; axis < source.ndim; ++axis) {
    for (int i = 0; i < f.naxes; ++i) {
      const velimage_axis_box& b = f.axes[i];
      if (b.axis != axis || b.size == 1) continue;  // a box of 1 is the sample itself
      nd_pass p{};
      p.axis = axis;
      p.size = b.size;
      // Offset from an output's index to its box's first sample: with origin 0, a box of 5 gives
      // -2 (offsets -2 to 2) and a box of 4 also gives -2 (offsets -2 to 1).
      p.shift = same ? -(b.size / 2) - b.origin : 0;
      // A VELIMAGE_VALID box stays inside the source, so no position is extended; the caller's
      // mode was not checked and is not used.
      p.mode = same ? b.mode : VELIMAGE_NEAREST;
      p.method = axis_method::window;
      const std::int64_t n = source.shape[axis];
      if (same) {
        switch (b.mode) {
          case VELIMAGE_WRAP: p.period = n; break;
          case VELIMAGE_REFLECT: p.period = 2 * n; break;
          // Lengths after which the extended line repeats: for n = 4, wrap 4, reflect 8
          // (abcddcba), mirror 6 (abcdcb). Mirroring a single sample would give 0, which here
          // means not periodic, hence 1.
          case VELIMAGE_MIRROR: p.period = n == 1 ? 1 : 2 * n - 2; break;
          default: p.period = 0; break;
        }
        // A box of at least one whole period contains full repeats of the line. Without a period,
        // a box at least as long as the line takes the edges method.
        if (p.period > 0 && b.size >= p.period) p.method = axis_method::periodic;
        if (p.period == 0 && b.size >= n) p.method = axis_method::edges;
      }
      plan->pass[plan->passes++] = p;
    }
  }
  // With nothing to sum, one pass with a box of 1 still carries the samples to the output. It uses
  // axis 0, so the plan must have at least one dimension.
  if (plan->passes == 0) {
    nd_pass p{};
    p.axis = 0;
    p.size = 1;
    p.shift = 0;
    p.mode = VELIMAGE_NEAREST;
    p.method = axis_method::window;
    plan->pass[plan->passes++] = p;
  }
}

}  // namespace

bool real_sums_need_no_scaling(const nd_plan& plan) {
  // Float samples are below 2^128 and a box holds at most 2^62 of them, so their sum stays far
  // below the largest double.
  if (plan.acc != accumulator::real || plan.source.type != VELIMAGE_REAL32) return false;
  bool cval_read = false;
  for (int i = 0; i < plan.passes; ++i) {
    if (plan.pass[i].mode == VELIMAGE_CONSTANT && plan.pass[i].size > 1) cval_read = true;
  }
  if (!cval_read) return true;
  // A constant that is read must itself be a float value to share that bound. The magnitude test
  // comes first, so NaN, infinities and values too large never reach the cast; 0.1 as a double is
  // not a float and gives false.
  const double c = plan.cval;
  return std::fabs(c) <= std::numeric_limits<float>::max() &&
         static_cast<double>(static_cast<float>(c)) == c;
}

int plan_nd_call(const velimage_ndarray* source, const velimage_nd_filter* filter,
                 const velimage_ndarray* output, const nd_options& options, nd_plan* plan,
                 velimage_error* error) {
  nd_extent source_extent{}, output_extent{};
  if (const int s = check_arrays(source, output, &source_extent, &output_extent, error)) return s;
  std::int64_t box_count = 1;
  if (const int s = check_filter(*source, filter, *output, &box_count, error)) return s;
  // An output with elements implies a source with elements, under either extent, so this one test
  // meets what nd_arrays_meet requires of both.
  if (output_extent.elements > 0 &&
      nd_arrays_meet(*source, source_extent, *output, output_extent)) {
    return fail(error, VELIMAGE_ERROR_OVERLAP, "%s: output shares memory with source",
                kFilterNd);
  }
  plan->source = *source;
  plan->output = *output;
  plan->output_elements = output_extent.elements;
  plan->reduce = filter->reduce;
  plan->scale = filter->scale;
  plan->box_count = box_count;
  if (const int s = choose_accumulator(*source, *filter, options, plan, error)) return s;
  // A zero-dimensional array becomes one axis of length 1 in the plan's copies, leaving the
  // caller's descriptors alone. This must precede choose_passes, whose fallback pass names axis 0.
  if (plan->source.ndim == 0) {
    plan->source.ndim = plan->output.ndim = 1;
    plan->source.shape[0] = plan->output.shape[0] = 1;
    plan->source.strides[0] = plan->output.strides[0] = 0;
  }
  choose_passes(plan->source, *filter, plan);
  // Dividing the byte threshold by the element size avoids multiplying the element count, which
  // could overflow.
  plan->stream_outputs =
      output_extent.elements >=
      kStreamOutputBytes / static_cast<std::int64_t>(element_bytes(plan->output.type));
  return VELIMAGE_OK;
}

}  // namespace velimage
