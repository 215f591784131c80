// Building the summed-area tables of a padded source, in the documented order of additions.
#ifndef VELIMAGE_COMPANION_TABLE_BUILD_H
#define VELIMAGE_COMPANION_TABLE_BUILD_H

#include "companion/table_geometry.h"

namespace velimage {

// Writes every table plane of `s` (a source of `type`, one of the eight 2-D types) into
// `table`. Throws std::bad_alloc when its buffers cannot be had, before the table is written.
void build_table(int type, const padded_source& s, double* table);

}  // namespace velimage

#endif
