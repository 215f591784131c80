/* The public header as a C99 translation unit: it must compile without warnings, and its
   declarations must have the types a C host expects. */
#include <velboxfilter.h>

typedef void (*uint8_entry)(const double *, const double *, const double *, double,
                            const double *, uint8_t *, const double *, double);
typedef void (*real64_entry)(const double *, const double *, const double *, double,
                             const double *, double *, const double *, double);

uint8_entry velboxfilter_header_check_uint8(void);
uint8_entry velboxfilter_header_check_uint8(void) { return boxfilter_uint8; }
real64_entry velboxfilter_header_check_real64(void);
real64_entry velboxfilter_header_check_real64(void) { return boxfilter_real64; }
const char **velboxfilter_header_check_version(void);
const char **velboxfilter_header_check_version(void) { return &libvelboxfilter_version; }
