/* An 8-bit image as libpng delivers it: row-major, channels interleaved. */
#ifndef BOXFILTER_PNG_IMAGE_H
#define BOXFILTER_PNG_IMAGE_H

#include <stddef.h>

struct image {
  size_t rows, cols;
  int channels;        /* 1 grey, 2 grey and alpha, 3 RGB, 4 RGBA */
  unsigned char *data; /* rows * cols * channels bytes */
};

/* "grey", "grey+alpha", "RGB" or "RGBA". */
const char *channel_layout_name(int channels);

#endif
