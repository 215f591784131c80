#define _POSIX_C_SOURCE 200809L /* sysconf */
#include "filter.h"

#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <velimage.h>

/* velimage_box_filter's working memory is a few tile tables of doubles per thread, each for a
   tile of about 180 x 180 outputs (fewer for a small output) and the box's halo. Estimated as
   four tables of (tile + box + 1)^2 doubles per thread, on every processor. */
static double tile_memory(size_t out_rows, size_t out_cols, size_t box_rows, size_t box_cols) {
  const double tile = 182;
  const double rows = ((double)out_rows < tile ? (double)out_rows : tile) + (double)box_rows + 1;
  const double cols = ((double)out_cols < tile ? (double)out_cols : tile) + (double)box_cols + 1;
  const long processors = sysconf(_SC_NPROCESSORS_ONLN);
  return 4.0 * sizeof(double) * rows * cols * (double)(processors > 0 ? processors : 1);
}

static const char *const type_names[] = {"uint8",  "int8",  "uint16", "int16",
                                         "uint32", "int32", "real32", "real64"};
static const size_t type_sizes[] = {1, 1, 2, 2, 4, 4, 4, 8};

int element_type_from_name(const char *name, enum element_type *type) {
  int i;
  for (i = 0; i < 8; ++i) {
    if (strcmp(name, type_names[i]) == 0) {
      *type = (enum element_type)i;
      return 1;
    }
  }
  return 0;
}

const char *element_type_name(enum element_type type) { return type_names[type]; }

static const char *const mode_names[] = {"constant", "nearest", "reflect", "mirror", "wrap"};

int mode_from_name(const char *name, velimage_mode *mode) {
  int i;
  for (i = 0; i < 5; ++i) {
    if (strcmp(name, mode_names[i]) == 0) {
      *mode = (velimage_mode)i;
      return 1;
    }
  }
  return 0;
}

const char *mode_name(velimage_mode mode) { return mode_names[mode]; }
size_t element_size(enum element_type type) { return type_sizes[type]; }

int filter_output_size(const struct filter_request *req, size_t rows, size_t cols,
                       size_t *out_rows, size_t *out_cols) {
  /* Table: one more row and column than the (extended) image. The last box must end inside
     it: start + out + box - 1 <= table size. */
  const size_t table_rows = rows + (req->same ? req->box_rows - 1 : 0) + 1;
  const size_t table_cols = cols + (req->same ? req->box_cols - 1 : 0) + 1;
  if (req->box_rows > rows || req->box_cols > cols) return 0;
  if (req->start_row + req->box_rows > table_rows || req->start_col + req->box_cols > table_cols)
    return 0;
  *out_rows = table_rows + 1 - req->box_rows - req->start_row;
  *out_cols = table_cols + 1 - req->box_cols - req->start_col;
  return 1;
}

double filter_memory(const struct filter_request *req, size_t rows, size_t cols, int channels) {
  const double size = (double)element_size(req->type);
  size_t out_rows = 0, out_cols = 0;
  double outputs = 0, whole = 0;
  if (filter_output_size(req, rows, cols, &out_rows, &out_cols))
    outputs = (double)out_rows * (double)out_cols * (double)channels;
  if (req->same && (req->start_row > 1 || req->start_col > 1))
    whole = (double)rows * (double)cols * (double)channels * size;
  /* The output values and their 8-bit view, the full-size output a start index cuts from, and
     the companion's per-thread tile buffers. */
  return outputs * (size + 1) + whole +
         tile_memory(req->same ? rows : out_rows, req->same ? cols : out_cols, req->box_rows,
                     req->box_cols);
}

/* A source or output of rows x cols x planes elements of `size` bytes at `data`, with the byte
   strides of each axis. */
static velimage_array array(void *data, velimage_type type, size_t rows, size_t cols,
                            size_t planes, size_t row_stride, size_t col_stride,
                            size_t plane_stride) {
  velimage_array a;
  a.data = data;
  a.type = type;
  a.rows = (int64_t)rows;
  a.cols = (int64_t)cols;
  a.planes = (int64_t)planes;
  a.row_stride = (int64_t)row_stride;
  a.col_stride = (int64_t)col_stride;
  a.plane_stride = (int64_t)plane_stride;
  return a;
}

int filter_image(const struct image *img, const struct filter_request *req,
                 struct filter_result *out, char *err, size_t err_size) {
  const size_t channels = (size_t)img->channels, size = element_size(req->type);
  const size_t skip_rows = req->start_row - 1, skip_cols = req->start_col - 1;
  const velimage_type type = (velimage_type)req->type;
  size_t out_rows, out_cols;
  velimage_array source, output;
  velimage_filter f;
  velimage_error e;
  void *whole = NULL; /* --same with a start index: the full-size output, of which a part is kept */
  int status;

  if (!filter_output_size(req, img->rows, img->cols, &out_rows, &out_cols)) {
    snprintf(err, err_size, "no %zux%zu box starting at %zu,%zu fits in the image", req->box_rows,
             req->box_cols, req->start_row, req->start_col);
    return 0;
  }
  out->values = malloc(size * out_rows * out_cols * channels);
  if (req->same && (skip_rows > 0 || skip_cols > 0))
    whole = malloc(size * img->rows * img->cols * channels);
  if (out->values == NULL || (req->same && (skip_rows > 0 || skip_cols > 0) && whole == NULL)) {
    snprintf(err, err_size, "out of memory");
    free(out->values);
    free(whole);
    out->values = NULL;
    return 0;
  }
  out->rows = out_rows;
  out->cols = out_cols;
  out->channels = img->channels;
  out->type = req->type;

  /* The image as libpng delivers it (row-major, channels interleaved), every channel a plane;
     the output column-major, planes one after another, as the raw file keeps it. */
  source = array(img->data, VELIMAGE_UINT8, img->rows, img->cols, channels,
                 img->cols * channels, channels, 1);
  output = array(out->values, type, out_rows, out_cols, channels, size, size * out_rows,
                 size * out_rows * out_cols);
  memset(&f, 0, sizeof f);
  f.box_rows = (int64_t)req->box_rows;
  f.box_cols = (int64_t)req->box_cols;
  f.scale = req->scale;
  f.mode = req->mode;
  f.cval = req->cval;
  f.nonfinite = VELIMAGE_NONFINITE_LOCAL;
  if (!req->same) {
    /* Only boxes inside the image; a start index drops leading rows and columns. */
    f.extent = VELIMAGE_VALID;
    source.data = img->data + skip_rows * (size_t)source.row_stride +
                  skip_cols * (size_t)source.col_stride;
    source.rows -= (int64_t)skip_rows;
    source.cols -= (int64_t)skip_cols;
  } else {
    /* One output per sample, boxes centred as the extension above places them: the box of
       output (r, c) starts box / 2 rows and columns before sample (r, c). A start index keeps
       the outputs from (start_row - 1, start_col - 1) on. */
    f.extent = VELIMAGE_SAME;
    if (whole != NULL)
      output = array(whole, type, img->rows, img->cols, channels, size, size * img->rows,
                     size * img->rows * img->cols);
  }
  status = velimage_box_filter(&source, &f, &output, &e);
  if (status != VELIMAGE_OK) {
    snprintf(err, err_size, "filtering failed (%s): %s", velimage_status_name(status),
             e.message);
    free(out->values);
    free(whole);
    out->values = NULL;
    return 0;
  }
  if (whole != NULL) {
    size_t k, c;
    for (k = 0; k < channels; ++k)
      for (c = 0; c < out_cols; ++c)
        memcpy((char *)out->values + size * (out_rows * (c + out_cols * k)),
               (const char *)whole +
                   size * (skip_rows + img->rows * (c + skip_cols + img->cols * k)),
               size * out_rows);
    free(whole);
  }
  return 1;
}

static double value_at(const struct filter_result *res, size_t i) {
  switch (res->type) {
    case T_UINT8: return ((const uint8_t *)res->values)[i];
    case T_INT8: return ((const int8_t *)res->values)[i];
    case T_UINT16: return ((const uint16_t *)res->values)[i];
    case T_INT16: return ((const int16_t *)res->values)[i];
    case T_UINT32: return ((const uint32_t *)res->values)[i];
    case T_INT32: return ((const int32_t *)res->values)[i];
    case T_REAL32: return ((const float *)res->values)[i];
    case T_REAL64: return ((const double *)res->values)[i];
  }
  return 0.0;
}

int filter_result_to_image(const struct filter_result *res, struct image *img, double *lo,
                           double *hi) {
  const size_t plane = res->rows * res->cols, count = plane * (size_t)res->channels;
  size_t i;

  img->rows = res->rows;
  img->cols = res->cols;
  img->channels = res->channels;
  img->data = malloc(count > 0 ? count : 1);
  if (img->data == NULL) return 0;
  *lo = INFINITY;
  *hi = -INFINITY;
  for (i = 0; i < count; ++i) {
    const double v = value_at(res, i);
    if (isfinite(v)) {
      if (v < *lo) *lo = v;
      if (v > *hi) *hi = v;
    }
  }
  for (i = 0; i < count; ++i) {
    /* column-major planes -> row-major interleaved */
    const size_t k = i / plane, c = (i % plane) / res->rows, r = i % res->rows;
    const double v = value_at(res, i);
    unsigned char byte;
    if (res->type == T_UINT8)
      byte = ((const uint8_t *)res->values)[i];
    else if (isnan(v) || v <= *lo || !(*hi > *lo))
      byte = v == INFINITY ? 255 : 0;
    else if (v >= *hi)
      byte = 255;
    else
      byte = (unsigned char)floor((v - *lo) / (*hi - *lo) * 255.0 + 0.5);
    img->data[(r * res->cols + c) * (size_t)res->channels + k] = byte;
  }
  return 1;
}
