// velimage_box_filter: the 2-D call, checked here with its own arguments' names and carried out
// by the n-dimensional engine (velimage_filter_nd's) as a three-dimensional filter of planes x
// columns x rows, both box axes filtered.
#include "companion/public_api.h"

#include <cinttypes>
#include <cmath>
#include <cstdint>

#include "companion/array_checks.h"
#include "companion/axis_map.h"
#include "companion/enum_value.h"
#include "companion/fork_guard.h"
#include "companion/nd_engine.h"
#include "companion/nd_plan.h"
#include "companion/status.h"

namespace velimage {
namespace {

constexpr const char* kBoxFilter = "velimage_box_filter";

// The array as three axes: planes, columns, rows.
velimage_ndarray as_volume(const velimage_array& a) {
  velimage_ndarray v{};
  v.data = a.data;
  v.type = a.type;
  v.byteswapped = 0;
  v.ndim = 3;
  // The order fixed here is what the axis numbers in plan_call refer to: 1 is columns and 2 is
  // rows. Changing one without the other would filter along the wrong axis.
  v.shape[0] = a.planes;
  v.shape[1] = a.cols;
  v.shape[2] = a.rows;
  v.strides[0] = a.plane_stride;
  v.strides[1] = a.col_stride;
  v.strides[2] = a.row_stride;
  return v;
}

// Checks the arguments in a fixed order and returns at the first failure, so a call with several
// faults reports just one. Later steps rely on earlier ones: the size arithmetic needs the
// positive extents that check_array establishes. No samples are filtered here; the outcome is a
// plan for run_nd_plan.
int plan_call(const velimage_array* source, const velimage_filter* filter,
              const velimage_array* output, nd_plan* plan, velimage_error* error) {
  const char* fn = kBoxFilter;
  byte_span source_span{}, output_span{};
  if (const int s = check_array(source, fn, "source", false, &source_span, error)) return s;
  if (filter == nullptr) {
    return fail(error, VELIMAGE_ERROR_ARGUMENT, "%s: filter is a null pointer", fn);
  }
  // Passing true for writable makes the output stricter than the source: a column stride of 0 that
  // repeats one sample across several columns is accepted for reading, but refused here because
  // those elements would share bytes.
  if (const int s = check_array(output, fn, "output", true, &output_span, error)) return s;
  const velimage_filter& f = *filter;
  const int extent = enum_value(f.extent), mode = enum_value(f.mode);
  const int nonfinite = enum_value(f.nonfinite);
  if (extent != VELIMAGE_SAME && extent != VELIMAGE_VALID) {
    return fail(error, VELIMAGE_ERROR_ARGUMENT, "%s: filter->extent is %d, not a velimage_extent",
                fn, extent);
  }
  if (!mode_is_known(mode)) {
    return fail(error, VELIMAGE_ERROR_ARGUMENT, "%s: filter->mode is %d, not a velimage_mode", fn,
                mode);
  }
  if (nonfinite != VELIMAGE_NONFINITE_LOCAL && nonfinite != VELIMAGE_NONFINITE_ASSUME_FINITE) {
    return fail(error, VELIMAGE_ERROR_ARGUMENT,
                "%s: filter->nonfinite is %d, not a velimage_nonfinite", fn, nonfinite);
  }
  // Has to precede the origin ranges and the VELIMAGE_VALID sizes, which both assume a box of at
  // least 1. When both sides are bad, the message names box_rows.
  if (f.box_rows < 1 || f.box_cols < 1) {
    const bool rows = f.box_rows < 1;
    return fail(error, VELIMAGE_ERROR_SIZE, "%s: filter->%s is %" PRId64 "; it must be at least 1",
                fn, rows ? "box_rows" : "box_cols", rows ? f.box_rows : f.box_cols);
  }
  const bool same = f.extent == VELIMAGE_SAME;
  if (same) {
    const std::int64_t axes[2][2] = {{f.box_rows, f.origin_row}, {f.box_cols, f.origin_col}};
    for (int a = 0; a < 2; ++a) {
      const std::int64_t box = axes[a][0], origin = axes[a][1];
      // The range keeps the box over its own output sample. A box of 5 allows -2 to 2; an even box
      // has one more step on the negative side, so 4 allows -2 to 1.
      if (origin < -(box / 2) || origin > (box - 1) / 2) {
        return fail(error, VELIMAGE_ERROR_SIZE,
                    "%s: filter->%s is %" PRId64 "; for a box of %" PRId64
                    " it must lie in [%" PRId64 ", %" PRId64 "]",
                    fn, a == 0 ? "origin_row" : "origin_col", origin, box, -(box / 2),
                    (box - 1) / 2);
      }
    }
  }
  std::int64_t out_rows = source->rows, out_cols = source->cols;
  if (!same) {
    if (f.box_rows > source->rows || f.box_cols > source->cols) {
      return fail(error, VELIMAGE_ERROR_SIZE,
                  "%s: a box of %" PRId64 " x %" PRId64 " does not fit in the %" PRId64
                  " x %" PRId64 " source, so VELIMAGE_VALID has no outputs",
                  fn, f.box_rows, f.box_cols, source->rows, source->cols);
    }
    // One output per position where the box fits entirely: 10 rows with a box of 3 give 8. The fit
    // test above keeps the result at 1 or more.
    out_rows = source->rows - f.box_rows + 1;
    out_cols = source->cols - f.box_cols + 1;
  }
  if (output->rows != out_rows || output->cols != out_cols) {
    return fail(error, VELIMAGE_ERROR_SIZE,
                "%s: output is %" PRId64 " x %" PRId64 "; this extent needs %" PRId64
                " x %" PRId64,
                fn, output->rows, output->cols, out_rows, out_cols);
  }
  if (output->planes != source->planes) {
    return fail(error, VELIMAGE_ERROR_SIZE,
                "%s: output->planes is %" PRId64 " but source->planes is %" PRId64, fn,
                output->planes, source->planes);
  }
  // Meeting spans alone don't prove sharing. With one-byte samples and a column stride of 2, four
  // source columns at bytes 0 to 6 and four output columns at 1 to 7 interleave without touching,
  // and are accepted. The lattice search runs only when the spans meet; filtering in place is
  // refused.
  if (spans_meet(source_span, output_span) && !disjoint_with_same_strides(*source, *output)) {
    return fail(error, VELIMAGE_ERROR_OVERLAP, "%s: output shares memory with source", fn);
  }
  // The box of the engine: rows along axis 2, columns along axis 1, the sum times the scale.
  // Integer sources with a constant that is not an integer (or not finite) are summed as
  // doubles, the constant among the samples, as they always were.
  const velimage_ndarray src = as_volume(*source), out = as_volume(*output);
  velimage_nd_filter nd{};
  // The planes axis gets no box, so samples of different planes are never summed together.
  nd.naxes = 2;
  // The origin is passed as 0 for VELIMAGE_VALID because the caller's value was not range-checked
  // in that case.
  nd.axes[0] = velimage_axis_box{2, mode, f.box_rows, same ? f.origin_row : 0};
  nd.axes[1] = velimage_axis_box{1, mode, f.box_cols, same ? f.origin_col : 0};
  nd.reduce = VELIMAGE_SCALED_SUM;
  nd.scale = f.scale;
  nd.cval = f.cval;
  nd.extent = extent;
  nd.nonfinite = nonfinite;
  // The product is formed in 128 bits since two 64-bit sides can overflow 64. Under VELIMAGE_SAME
  // the box may be larger than the source, so nothing earlier bounds it. A box of 2^31 x 2^31 is
  // exactly 2^62 and still passes.
  if (static_cast<unsigned __int128>(f.box_rows) * static_cast<unsigned __int128>(f.box_cols) >
      (static_cast<unsigned __int128>(1) << 62)) {
    return fail(error, VELIMAGE_ERROR_SIZE,
                "%s: a box of %" PRId64 " x %" PRId64 " is too large: it holds more than 2^62 samples", fn,
                f.box_rows, f.box_cols);
  }
  nd_options options{};
  options.inexact_constant_as_real = true;
  return plan_nd_call(&src, &nd, &out, options, plan, error);
}

}  // namespace
}  // namespace velimage

extern "C" int velimage_box_filter(const velimage_array* source, const velimage_filter* filter,
                                   const velimage_array* output, velimage_error* error) {
  using namespace velimage;
  // This runs before any argument is checked, hence its own null test; a null source is then
  // reported by plan_call.
  if (source != nullptr) wake_workers(array_samples(*source));
  nd_plan plan{};
  if (const int status = plan_call(source, filter, output, &plan, error)) return status;
  return guarded(error, kBoxFilter, [&]() { return run_nd_plan(plan); });
}
