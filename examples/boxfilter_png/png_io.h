/* Reading and writing 8-bit PNG files with libpng. */
#ifndef BOXFILTER_PNG_PNG_IO_H
#define BOXFILTER_PNG_PNG_IO_H

#include <stdio.h>

#include "image.h"

/* Reads an 8-bit PNG: grey, grey and alpha, RGB, RGBA, or a palette (expanded to RGB or RGBA);
   grey below 8 bits is widened and transparency chunks become an alpha channel. The sample
   values are kept as stored: no gamma or colour-space conversion. Returns 0 with a message in
   `err` for a missing or unreadable file, a file that is not a PNG, a damaged PNG or a 16-bit
   one. `accept`, when not NULL, is called with the image's size once the header is read and
   before any memory is allocated for it; reading stops if it returns 0 (with its message in
   `err`). */
typedef int (*png_size_check)(void *context, const char *path, size_t rows, size_t cols,
                              int channels, char *err, size_t err_size);
int read_png(const char *path, png_size_check accept, void *context, struct image *img,
             char *err, size_t err_size);

/* Writes `img` as a PNG to an open stream, the file that will be `path`. Returns 0 with a
   message in `err` on failure: a failed write names `path` and the reason (write_failure). */
int write_png(FILE *stream, const char *path, const struct image *img, char *err,
              size_t err_size);

#endif
