/* The companion's public header as a C99 translation unit: it must compile without warnings,
   and its declarations must have the types a C host expects. */
#include <velimage.h>

typedef int (*integral_fn)(const velimage_array *, const velimage_padding *, double *, size_t,
                           velimage_error *);
typedef int (*box_filter_fn)(const velimage_array *, const velimage_filter *,
                             const velimage_array *, velimage_error *);
typedef int (*table_size_fn)(const velimage_array *, const velimage_padding *, double[2],
                             velimage_error *);

integral_fn velimage_header_check_integral(void);
integral_fn velimage_header_check_integral(void) { return velimage_integral; }
box_filter_fn velimage_header_check_box_filter(void);
box_filter_fn velimage_header_check_box_filter(void) { return velimage_box_filter; }
table_size_fn velimage_header_check_table_size(void);
table_size_fn velimage_header_check_table_size(void) { return velimage_table_size; }
const char *const *velimage_header_check_version(void);
const char *const *velimage_header_check_version(void) { return &velimage_version; }

/* The structures a C host fills in, with designated initializers. */
int velimage_header_check_filter(const velimage_array *source, const velimage_array *output);
int velimage_header_check_filter(const velimage_array *source, const velimage_array *output) {
  velimage_filter f = {.box_rows = 3, .box_cols = 3, .origin_row = 0, .origin_col = 0,
                       .scale = 1.0 / 9.0, .mode = VELIMAGE_REFLECT, .cval = 0.0,
                       .extent = VELIMAGE_SAME, .nonfinite = VELIMAGE_NONFINITE_LOCAL};
  velimage_error e;
  e.code = VELIMAGE_OK;
  e.message[0] = '\0';
  return velimage_box_filter(source, &f, output, &e) == VELIMAGE_OK ? e.code : e.code + 1;
}
