/* Runs the companion library on an image: velimage_box_filter filters every channel tile by
   tile into the chosen output type, and the output is turned back into an 8-bit image. */
#ifndef BOXFILTER_PNG_FILTER_H
#define BOXFILTER_PNG_FILTER_H

#include <stddef.h>

#include <velimage.h>

#include "image.h"

enum element_type { T_UINT8, T_INT8, T_UINT16, T_INT16, T_UINT32, T_INT32, T_REAL32, T_REAL64 };

/* Element type from its name ("uint8" ... "real64"); returns 0 for an unknown name. */
/* In the order of velimage_type, so that one converts to the other. */
int element_type_from_name(const char *name, enum element_type *type);
const char *element_type_name(enum element_type type);
size_t element_size(enum element_type type);

/* Extension mode from its name ("constant", "nearest", "reflect", "mirror", "wrap"); returns 0
   for an unknown name. */
int mode_from_name(const char *name, velimage_mode *mode);
const char *mode_name(velimage_mode mode);

struct filter_request {
  size_t box_rows, box_cols;
  size_t start_row, start_col; /* 1-based table indices of the first box's corner */
  double scale;
  enum element_type type;
  int same; /* extend the image past its edges so that the output keeps the input's size */
  velimage_mode mode; /* how, with `same` (scipy.ndimage's definitions) */
  double cval;        /* the value beyond the edges under VELIMAGE_CONSTANT */
};

struct filter_result {
  size_t rows, cols;
  int channels;
  enum element_type type;
  void *values; /* rows x cols per plane, column-major, planes one after another */
};

/* The output size for `req` on an image of rows x cols, or 0 when no box fits. The start index
   counts in the summed-area table of the image, extended with `same` by box / 2 rows and
   columns before it and box - 1 - box / 2 after it: output (r, c) is the box whose top-left
   sample is extended-image sample (r + start_row - 1, c + start_col - 1). */
int filter_output_size(const struct filter_request *req, size_t rows, size_t cols,
                       size_t *out_rows, size_t *out_cols);

/* The bytes filter_image and filter_result_to_image allocate for an image of rows x cols x
   channels, for checking a limit before the image is read. Approximate (a double) but never
   below the truth. */
double filter_memory(const struct filter_request *req, size_t rows, size_t cols, int channels);

/* Filters `img`; returns 0 with a message in `err` when no box fits or memory runs out. */
int filter_image(const struct image *img, const struct filter_request *req,
                 struct filter_result *out, char *err, size_t err_size);

/* The output as an 8-bit image: uint8 values as they are, any other type mapped linearly from
   [*lo, *hi], the range of its finite values, onto 0..255 (NaN and -infinity give 0, +infinity
   255). Returns 0 when out of memory. */
int filter_result_to_image(const struct filter_result *res, struct image *img, double *lo,
                           double *hi);

#endif
