#ifndef VELBOXFILTER_ENGINE_BOXFILTER_CORE_H
#define VELBOXFILTER_ENGINE_BOXFILTER_CORE_H

#include "engine/element_types.h"
#include "engine/geometry.h"
#include "engine/kernel_level.h"

namespace velboxfilter {

// Fills `g.planes` output planes, one after another, each with one parallel loop over its
// output rows x columns. Output element (r, c) of plane k is the box sum whose top-left corner
// term is table element (r + start_row - 1, c + start_col - 1) of table plane k, times `scale`,
// converted to T. Instantiated for the eight element types in boxfilter_core.cpp.
//
// When the geometry is not empty but its boxes would leave the table plane, or the arrays'
// sizes overflow 64 bits (window_inside_table), nothing is read or written. Exceptions from the
// parallel runtime propagate to the caller.
template <typename T>
void boxfilter_core(const call_geometry& g, const double* table, double scale, T* out);

// The same computation with the kernels of a given CPU level, which must be supported. The
// entry points use best_kernel_level(); tests and benchmarks call this to compare levels.
template <typename T>
void boxfilter_core_at(kernel_level level, const call_geometry& g, const double* table,
                       double scale, T* out);

// Both are instantiated for the eight element types in boxfilter_core.cpp only.
#define VELBOXFILTER_DECLARE_CORE_INSTANCES(suffix, T)                                       \
  extern template void boxfilter_core<T>(const call_geometry&, const double*, double, T*);    \
  extern template void boxfilter_core_at<T>(kernel_level, const call_geometry&, const double*, \
                                            double, T*);
VELBOXFILTER_FOR_EACH_ELEMENT_TYPE(VELBOXFILTER_DECLARE_CORE_INSTANCES)
#undef VELBOXFILTER_DECLARE_CORE_INSTANCES

}  // namespace velboxfilter

#endif
