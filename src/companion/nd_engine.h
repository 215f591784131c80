// The n-dimensional engine: runs a checked plan (nd_plan.h) to its outputs.
#ifndef VELIMAGE_COMPANION_ND_ENGINE_H
#define VELIMAGE_COMPANION_ND_ENGINE_H

#include "companion/nd_passes.h"
#include "companion/nd_plan.h"

namespace velimage {

// Writes every output of `plan`; returns VELIMAGE_OK. Throws std::bad_alloc when working
// memory cannot be had, before anything is written (callers run it under guarded()).
// On the kernels of the fastest CPU level this CPU supports, or on those of `kernels`.
int run_nd_plan(const nd_plan& plan);
int run_nd_plan(const nd_plan& plan, const nd_kernel_set& kernels);

}  // namespace velimage

#endif
