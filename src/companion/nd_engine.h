// The n-dimensional engine: runs a checked plan (nd_plan.h) to its outputs.
#ifndef VELIMAGE_COMPANION_ND_ENGINE_H
#define VELIMAGE_COMPANION_ND_ENGINE_H

#include "companion/nd_plan.h"

namespace velimage {

// Writes every output of `plan`; returns VELIMAGE_OK. Throws std::bad_alloc when working
// memory cannot be had, before anything is written (callers run it under guarded()).
int run_nd_plan(const nd_plan& plan);

}  // namespace velimage

#endif
