/* The companion's public header as a C99 translation unit: it must compile without warnings,
   and its declarations must have the types a C host expects. */
#include <velimage.h>

/* Each function type is written out by hand, so returning the library's function through it makes
   the compiler compare the header's declaration with this list. size_t has to come through
   velimage.h, the sole include. */
typedef int (*integral_fn)(const velimage_array *, const velimage_padding *, double *, size_t,
                           velimage_error *);
typedef int (*box_filter_fn)(const velimage_array *, const velimage_filter *,
                             const velimage_array *, velimage_error *);
/* As a parameter, double[2] means double *, so the length 2 is not checked. */
typedef int (*table_size_fn)(const velimage_array *, const velimage_padding *, double[2],
                             velimage_error *);

/* Declared before it is defined, so that warnings about missing prototypes stay quiet. */
integral_fn velimage_header_check_integral(void);
integral_fn velimage_header_check_integral(void) { return velimage_integral; }
box_filter_fn velimage_header_check_box_filter(void);
box_filter_fn velimage_header_check_box_filter(void) { return velimage_box_filter; }
table_size_fn velimage_header_check_table_size(void);
table_size_fn velimage_header_check_table_size(void) { return velimage_table_size; }
const char *const *velimage_header_check_version(void);
/* Taking the address checks the variable's own type too: a pointer that is itself const, not an
   array. */
const char *const *velimage_header_check_version(void) { return &velimage_version; }

/* The structures a C host fills in, with designated initializers. */
int velimage_header_check_filter(const velimage_array *source, const velimage_array *output);
int velimage_header_check_filter(const velimage_array *source, const velimage_array *output) {
  /* Nine elements summed and scaled by 1/9 give the 3 x 3 mean. */
  velimage_filter f = {.box_rows = 3, .box_cols = 3, .origin_row = 0, .origin_col = 0,
                       .scale = 1.0 / 9.0, .mode = VELIMAGE_REFLECT, .cval = 0.0,
                       .extent = VELIMAGE_SAME, .nonfinite = VELIMAGE_NONFINITE_LOCAL};
  velimage_error e;
  /* Set before the call, so that the return below never reads an indeterminate code. */
  e.code = VELIMAGE_OK;
  e.message[0] = '\0';
  return velimage_box_filter(source, &f, output, &e) == VELIMAGE_OK ? e.code : e.code + 1;
}

typedef int (*local_stats_fn)(const velimage_ndarray *, const velimage_nd_filter *,
                              const velimage_ndarray *, const velimage_ndarray *,
                              const velimage_ndarray *, const velimage_threshold_params *,
                              velimage_error *);
local_stats_fn velimage_header_check_local_stats(void);
local_stats_fn velimage_header_check_local_stats(void) { return velimage_local_stats; }

int velimage_header_check_sauvola(const velimage_ndarray *source,
                                  const velimage_ndarray *threshold);
int velimage_header_check_sauvola(const velimage_ndarray *source,
                                  const velimage_ndarray *threshold) {
  /* Members not named here start at zero, those of axes[0] included. */
  velimage_nd_filter f = {.naxes = 1, .reduce = VELIMAGE_MEAN, .extent = VELIMAGE_SAME};
  /* In Sauvola's formula, mean * (1 + k * (deviation / r - 1)), a flat area of mean 100 gets 80. */
  velimage_threshold_params p = {.method = VELIMAGE_THRESHOLD_SAUVOLA, .k = 0.2, .r = 127.5};
  f.axes[0].axis = 0;
  f.axes[0].mode = VELIMAGE_MIRROR;
  f.axes[0].size = 15;
  /* Of the three outputs just the threshold is passed; without an error structure, the status is
     all the caller learns. */
  return velimage_local_stats(source, &f, NULL, NULL, threshold, &p, NULL);
}
