#ifndef VELBOXFILTER_ENGINE_BOXFILTER_CORE_H
#define VELBOXFILTER_ENGINE_BOXFILTER_CORE_H

#include "engine/count.h"
#include "engine/kernel_level.h"

namespace velboxfilter {

// Fills `num_planes` output planes, one after another, each with one parallel loop over its
// output rows x columns. Output element (r, c) of plane k is the box sum whose top-left corner
// term is table element (r + start_row - 1, c + start_col - 1) of table plane k, times `scale`,
// converted to T. Instantiated for the eight element types in boxfilter_core.cpp.
//
// When num_planes, out_rows and out_cols are all non-zero but the boxes would leave the table
// plane, or the arrays' sizes overflow 64 bits, nothing is read or written. Exceptions from the
// parallel runtime propagate to the caller.
template <typename T>
void boxfilter_core(const double* integral_image, count_t integral_rows, count_t integral_cols,
                    count_t box_rows, count_t box_cols, double scale, count_t start_row,
                    count_t start_col, T* out, count_t out_rows, count_t out_cols,
                    count_t num_planes);

// The same computation with the kernels of a given CPU level, which must be supported. The
// entry points use best_kernel_level(); tests and benchmarks call this to compare levels.
template <typename T>
void boxfilter_core_at(kernel_level level, const double* integral_image, count_t integral_rows,
                       count_t integral_cols, count_t box_rows, count_t box_cols, double scale,
                       count_t start_row, count_t start_col, T* out, count_t out_rows,
                       count_t out_cols, count_t num_planes);

}  // namespace velboxfilter

#endif
