/* The test pattern filtered when no input is given. */
#ifndef BOXFILTER_PNG_PATTERN_H
#define BOXFILTER_PNG_PATTERN_H

#include "image.h"

/* An RGB image with detail at every scale, so that a blur is easy to see: colour rings whose
   frequency rises toward the edges, a fine black-and-white checkerboard, thin diagonal lines and
   a one-pixel grid. Returns 0 when out of memory. */
int make_pattern(struct image *img);

#endif
