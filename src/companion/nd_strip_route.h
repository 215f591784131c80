// The n-dimensional engine's route to the strip box means (strip_means.h): a planned call that
// is a box mean (or a box sum times a scale) of uint8 or uint16 planes, or a box mean of
// uint32 planes, with contiguous rows, into the same type, is computed there (where the strip
// means take it), which gives the same bits faster.
#ifndef VELIMAGE_COMPANION_ND_STRIP_ROUTE_H
#define VELIMAGE_COMPANION_ND_STRIP_ROUTE_H

#include "companion/nd_plan.h"

namespace velimage {

// Computes `plan` on the strip means and returns true when they take it; returns false, having
// written nothing, when they do not. Throws std::bad_alloc, having written nothing, when their
// workspaces cannot be had.
bool run_on_strips(const nd_plan& plan);

}  // namespace velimage

#endif
