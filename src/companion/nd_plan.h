// The plan of one velimage_filter_nd call: every argument checked, the output's shape, and the
// passes (one per filtered axis) that the engine runs. Made in three steps by plan_nd_call:
// checking the arrays, checking the filter against them (the output shape follows), and
// choosing how each axis is summed; nothing is written before the plan is complete.
#ifndef VELIMAGE_COMPANION_ND_PLAN_H
#define VELIMAGE_COMPANION_ND_PLAN_H

#include "companion/public_api.h"

#include <cstdint>

namespace velimage {

// The type in which box sums are accumulated and carried from one axis to the next.
enum class accumulator { int32, int64, int128, real };

// How one filtered axis is summed.
enum class axis_method {
  window,    // a window over the extended line, laid out in a buffer
  periodic,  // reflect, mirror or wrap with a box of at least one period: whole periods + a part
  edges      // nearest or constant with a box at least as long as the line: edge values x counts
};

struct nd_pass {
  int axis;
  std::int64_t size;    // the box's length along the axis
  std::int64_t shift;   // the extended-line index of output 0's first sample
  int mode;             // a velimage_mode (VELIMAGE_NEAREST under VELIMAGE_VALID: never used)
  axis_method method;
  std::int64_t period;  // of the extended line under reflect, mirror and wrap
};

struct nd_plan {
  // The arrays, with at least one dimension: a 0-dimensional call is given one of length 1.
  velimage_ndarray source;
  velimage_ndarray output;
  std::int64_t output_elements;
  // What each output is made of.
  int reduce;             // a velimage_reduce
  double scale;           // VELIMAGE_SCALED_SUM
  std::int64_t box_count; // the product of the box lengths
  accumulator acc;
  double cval;            // real sources
  __int128 cval_exact;    // integer sources (an integral cval)
  // Real sources: samples are multiplied by 2^-unscale_exponent as they are read and sums by
  // 2^unscale_exponent when they are written, so that no partial sum of finite samples can
  // overflow (both multiplications are exact away from the subnormal range).
  int unscale_exponent;
  // The passes, in axis order; at least one (a box of 1 along axis 0 when nothing is filtered).
  int passes;
  nd_pass pass[VELIMAGE_MAX_DIMS];
  // The output is larger than the caches hold (kStreamOutputBytes): the volumes' columns write
  // its whole cache lines with non-temporal stores, which neither read the lines first nor
  // push out the lines being worked in. The bytes written are the same either way.
  bool stream_outputs;
};

// Outputs of at least this many bytes are written around the caches where the engine can
// (nd_plan::stream_outputs): about the size of a last-level cache, beyond which the lines
// written would be pushed out to memory before anything read them again anyway.
inline constexpr std::int64_t kStreamOutputBytes = std::int64_t{32} << 20;

// Whether the real sums of `plan` come out the same bits without its scaling (samples times
// 2^-unscale_exponent as they are read, sums times 2^unscale_exponent as they are finished).
// The scaling keeps sums of large doubles finite; a float32 source has none. Its samples (and a
// constant that is itself a float32 value, when the constant is read) are multiples of 2^-149
// of at most 2^128 in magnitude, and boxes hold at most 2^62 of them, so every partial sum,
// scaled (by at most 2^-64) or not, lies between 2^-213 and 2^191 in magnitude or is 0,
// infinite or NaN: never subnormal and never overflowing. Scaling by a power of two then
// commutes with every rounding, the finished sum scaled back is the unscaled sum exactly, and
// no finite sum scales back past the largest double.
bool real_sums_need_no_scaling(const nd_plan& plan);

// Choices of the calls made on the engine other than velimage_filter_nd.
struct nd_options {
  // An integer source under VELIMAGE_CONSTANT with a constant that is not an integer (or not
  // finite) is summed in doubles rather than refused (velimage_box_filter's rule).
  bool inexact_constant_as_real = false;
};

// Checks every argument of velimage_filter_nd and fills `plan`; returns VELIMAGE_OK or the
// error (with its message), having written nothing.
int plan_nd_call(const velimage_ndarray* source, const velimage_nd_filter* filter,
                 const velimage_ndarray* output, const nd_options& options, nd_plan* plan,
                 velimage_error* error);

}  // namespace velimage

#endif
