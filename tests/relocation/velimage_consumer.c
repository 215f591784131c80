/* A host of the companion library, linked through the CMake package (velboxfilter::velimage),
   through pkg-config (velimage) or in a parent project's build. It makes one call, checks it and
   reports which objects were loaded. */
#define _GNU_SOURCE /* dl_iterate_phdr */
#include <stdint.h>
#include <stdio.h>

#include <velimage.h>

#include "loaded_objects.h"

/* How many of i-1, i, i+1 lie in [0, n). */
static int inside(int i, int n) { return (i > 0) + 1 + (i + 1 < n); }

int main(void) {
  /* 3x3 box sums of a 4x5 image of ones with zeros outside it: each output counts the samples
     its box covers, 4 at the corners, 6 along the edges, 9 inside. */
  enum { ROWS = 4, COLS = 5 };
  uint8_t image[ROWS * COLS];
  double sums[ROWS * COLS];
  velimage_array source = {image, VELIMAGE_UINT8, ROWS, COLS, 1, 1, ROWS, 0};
  velimage_array output = {sums, VELIMAGE_REAL64, ROWS, COLS, 1, sizeof(double),
                           ROWS * sizeof(double), 0};
  velimage_filter filter = {3, 3, 0, 0, 1.0, VELIMAGE_CONSTANT, 0.0, VELIMAGE_SAME,
                            VELIMAGE_NONFINITE_LOCAL};
  velimage_error error = {0, ""};
  int r, c, ok, status;

  for (r = 0; r < ROWS * COLS; ++r) image[r] = 1;
  status = velimage_box_filter(&source, &filter, &output, &error);
  ok = status == VELIMAGE_OK;
  for (r = 0; r < ROWS && ok; ++r)
    for (c = 0; c < COLS; ++c) ok = ok && sums[r + ROWS * c] == inside(r, ROWS) * inside(c, COLS);
  printf("libvelimage %s: %s %s\n", velimage_version, velimage_status_name(status),
         ok ? "box sums correct" : error.message[0] ? error.message : "WRONG");
  velboxfilter_print_loaded_objects();
  return ok ? 0 : 1;
}
