#include "companion/nd_strip_route.h"

#include <cstdint>
#include <cstdlib>
#include <new>

#include "companion/strip_means.h"

namespace velimage {
namespace {

int bits_of(int type) {
  switch (type) {
    case VELIMAGE_UINT8: return 8;
    case VELIMAGE_UINT16: return 16;
    case VELIMAGE_UINT32: return 32;
    default: return 0;
  }
}

strip::axis_box box_of(const nd_pass& p) {
  // The plan's shift is the extended-line index of output 0's first sample, -(size/2) - origin.
  return {p.size, -p.shift - p.size / 2, static_cast<strip::border>(p.mode)};
}

}  // namespace

bool run_on_strips(const nd_plan& plan) {
  const velimage_ndarray& s = plan.source;
  const velimage_ndarray& o = plan.output;
  const int bits = bits_of(s.type);
  // Exact integer sums of either width: the strip means keep their own (modular) sums.
  if ((plan.reduce != VELIMAGE_MEAN && plan.reduce != VELIMAGE_SCALED_SUM) ||
      (plan.acc != accumulator::int32 && plan.acc != accumulator::int64) || bits == 0 ||
      o.type != s.type || s.byteswapped || o.byteswapped || s.ndim != o.ndim)
    return false;
  if (plan.passes < 1 || plan.passes > 2 || plan.pass[0].size < 2) return false;
  auto filtered = [&](int a) {
    for (int i = 0; i < plan.passes; ++i)
      if (plan.pass[i].axis == a) return true;
    return false;
  };
  // Unfiltered axes (a box of one sample among them) have the source's length; the filtered
  // ones the length of the extent, which strip::applicable checks.
  for (int a = 0; a < s.ndim; ++a)
    if (!filtered(a) && s.shape[a] != o.shape[a]) return false;
  const std::int64_t element = bits / 8;

  // Columns: the last filtered axis. Its samples are contiguous in both arrays, or they are
  // columns of `channels` interleaved samples along an unfiltered axis of stride one sample
  // (a colour image filtered over its two image axes).
  const nd_pass& last = plan.pass[plan.passes - 1];
  const int col_axis = last.axis;
  int channel_axis = -1;
  std::int64_t channels = 1;
  if (s.strides[col_axis] != element || o.strides[col_axis] != element) {
    for (int a = 0; a < s.ndim; ++a)
      if (!filtered(a) && s.strides[a] == element && o.strides[a] == element) channel_axis = a;
    if (channel_axis < 0) return false;
    channels = s.shape[channel_axis];
    if (s.strides[col_axis] != channels * element || o.strides[col_axis] != channels * element)
      return false;
  }
  // Rows: the other filtered axis, or else the unfiltered axis of the smallest source stride
  // (a box of one row), or none in a 1-D call.
  int row_axis = -1;
  if (plan.passes == 2) {
    row_axis = plan.pass[0].axis;
  } else {
    for (int a = 0; a < s.ndim; ++a)
      if (a != col_axis && a != channel_axis &&
          (row_axis < 0 || std::llabs(s.strides[a]) < std::llabs(s.strides[row_axis])))
        row_axis = a;
  }
  // Planes: every other axis, unfiltered, the last of them the innermost.
  int plane_axes[VELIMAGE_MAX_DIMS];
  int plane_count = 0;
  for (int a = 0; a < s.ndim; ++a)
    if (a != col_axis && a != row_axis && a != channel_axis) plane_axes[plane_count++] = a;
  auto step = [&](const velimage_ndarray& x, int axis) {
    return axis < 0 ? std::int64_t{0} : x.strides[axis] / element;
  };
  // Strides that are not whole elements (possible for 16-bit samples) are the general path's.
  for (int a = 0; a < s.ndim; ++a)
    if (s.strides[a] % element != 0 || o.strides[a] % element != 0) return false;
  auto stack = [&](const velimage_ndarray& x) {
    strip::plane_stack p{};
    p.base = x.data;
    p.rows = row_axis < 0 ? 1 : x.shape[row_axis];
    p.cols = x.shape[col_axis];
    p.row_stride = step(x, row_axis);
    p.channels = channels;
    p.planes = 1;
    p.plane_stride = 0;
    if (plane_count > 0) {
      const int inner = plane_axes[plane_count - 1];
      p.planes = x.shape[inner];
      p.plane_stride = step(x, inner);
      p.outer = plane_count - 1;
      for (int i = 0; i < p.outer; ++i) {
        p.outer_shape[i] = x.shape[plane_axes[i]];
        p.outer_stride[i] = step(x, plane_axes[i]);
      }
    }
    return p;
  };
  strip::job j{};
  j.bits = bits;
  j.source = stack(s);
  j.output = stack(o);
  j.cols = box_of(last);
  j.rows = plan.passes == 2 ? box_of(plan.pass[0]) : strip::axis_box{1, 0, strip::border::nearest};
  j.cval = static_cast<double>(plan.cval_exact);
  j.scaled = plan.reduce == VELIMAGE_SCALED_SUM;
  j.scale = plan.scale;
  if (!strip::applicable(j)) return false;
  if (!strip::compute(j)) throw std::bad_alloc();
  return true;
}

}  // namespace velimage
