#include "filter.h"

#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <velboxfilter.h>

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
  const double m = (double)rows + (req->same ? (double)req->box_rows - 1 : 0) + 1;
  const double n = (double)cols + (req->same ? (double)req->box_cols - 1 : 0) + 1;
  size_t out_rows, out_cols;
  double outputs = 0;
  if (filter_output_size(req, rows, cols, &out_rows, &out_cols))
    outputs = (double)out_rows * (double)out_cols * (double)channels;
  /* the tables, the output values and their 8-bit view */
  return m * n * channels * sizeof(double) + outputs * ((double)element_size(req->type) + 1);
}

/* Summed-area table of every channel, column-major, planes one after another, with a leading
   row and column of zeros: T(x, y) is the sum of source rows 0..x-1 and columns 0..y-1. With
   `pad_top` / `pad_left` and a larger table than the image, the source is the image extended
   by repeating its edge pixels. Every sum of 8-bit samples below 2^53 is exact in double. */
static void summed_area_tables(const struct image *img, size_t m, size_t n, size_t pad_top,
                               size_t pad_left, double *table) {
  const size_t plane = m * n;
  size_t x, y;
  int k;
  for (k = 0; k < img->channels; ++k) {
    double *t = table + plane * (size_t)k;
    for (x = 0; x < m; ++x) t[x] = 0.0;
    for (y = 1; y < n; ++y) {
      /* source column y - 1 of the extended image */
      const size_t c = y - 1 < pad_left ? 0
                       : y - 1 - pad_left >= img->cols ? img->cols - 1
                                                       : y - 1 - pad_left;
      t[m * y] = 0.0;
      for (x = 1; x < m; ++x) {
        const size_t r = x - 1 < pad_top ? 0
                         : x - 1 - pad_top >= img->rows ? img->rows - 1
                                                        : x - 1 - pad_top;
        const double v = img->data[(r * img->cols + c) * (size_t)img->channels + (size_t)k];
        t[x + m * y] = v + t[(x - 1) + m * y] + t[x + m * (y - 1)] - t[(x - 1) + m * (y - 1)];
      }
    }
  }
}

int filter_image(const struct image *img, const struct filter_request *req,
                 struct filter_result *out, char *err, size_t err_size) {
  size_t out_rows, out_cols, m, n;
  double *table;

  if (!filter_output_size(req, img->rows, img->cols, &out_rows, &out_cols)) {
    snprintf(err, err_size, "no %zux%zu box starting at %zu,%zu fits in the image", req->box_rows,
             req->box_cols, req->start_row, req->start_col);
    return 0;
  }
  m = img->rows + (req->same ? req->box_rows - 1 : 0) + 1;
  n = img->cols + (req->same ? req->box_cols - 1 : 0) + 1;
  table = malloc(sizeof(double) * m * n * (size_t)img->channels);
  out->values = malloc(element_size(req->type) * out_rows * out_cols * (size_t)img->channels);
  if (table == NULL || out->values == NULL) {
    snprintf(err, err_size, "out of memory");
    free(table);
    free(out->values);
    out->values = NULL;
    return 0;
  }
  out->rows = out_rows;
  out->cols = out_cols;
  out->channels = img->channels;
  out->type = req->type;
  summed_area_tables(img, m, n, req->same ? req->box_rows / 2 : 0,
                     req->same ? req->box_cols / 2 : 0, table);
  {
    /* Every size is passed as a double: rows first, then columns. */
    const double table_size[2] = {(double)m, (double)n};
    const double box_size[2] = {(double)req->box_rows, (double)req->box_cols};
    const double start_index[2] = {(double)req->start_row, (double)req->start_col};
    const double out_size[2] = {(double)out_rows, (double)out_cols};
    const double planes = img->channels;
    void *o = out->values;
    switch (req->type) {
      case T_UINT8:
        boxfilter_uint8(table, table_size, box_size, req->scale, start_index, o, out_size, planes);
        break;
      case T_INT8:
        boxfilter_int8(table, table_size, box_size, req->scale, start_index, o, out_size, planes);
        break;
      case T_UINT16:
        boxfilter_uint16(table, table_size, box_size, req->scale, start_index, o, out_size, planes);
        break;
      case T_INT16:
        boxfilter_int16(table, table_size, box_size, req->scale, start_index, o, out_size, planes);
        break;
      case T_UINT32:
        boxfilter_uint32(table, table_size, box_size, req->scale, start_index, o, out_size, planes);
        break;
      case T_INT32:
        boxfilter_int32(table, table_size, box_size, req->scale, start_index, o, out_size, planes);
        break;
      case T_REAL32:
        boxfilter_real32(table, table_size, box_size, req->scale, start_index, o, out_size, planes);
        break;
      case T_REAL64:
        boxfilter_real64(table, table_size, box_size, req->scale, start_index, o, out_size, planes);
        break;
    }
  }
  free(table);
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
