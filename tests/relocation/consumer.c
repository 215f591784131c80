/* A host linked against an installed tree, through the CMake package or through pkg-config.
   It makes one call and reports which objects were loaded. */
#define _GNU_SOURCE /* dl_iterate_phdr */
#include <stdio.h>

#include <velboxfilter.h>

#include "loaded_objects.h"

int main(void) {
  /* 3x3 box means of a 4x5 source of ones: every output is 1. The table is (4+1) x (5+1),
     column-major, with a leading row and column of zeros: S(x, y) = x * y. */
  double table[30];
  const double table_size[2] = {5, 6}, box[2] = {3, 3}, start[2] = {1, 1}, out_size[2] = {2, 3};
  uint8_t out[6] = {0};
  int x, y, i, ok = 1;

  for (y = 0; y < 6; ++y)
    for (x = 0; x < 5; ++x) table[x + 5 * y] = (double)(x * y);
  boxfilter_uint8(table, table_size, box, 1.0 / 9, start, out, out_size, 1);
  for (i = 0; i < 6; ++i) ok = ok && out[i] == 1;
  printf("libvelboxfilter %s: %s\n", libvelboxfilter_version, ok ? "box means correct" : "WRONG");
  velboxfilter_print_loaded_objects();
  return ok ? 0 : 1;
}
