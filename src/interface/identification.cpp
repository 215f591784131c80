// The three exported identification strings. Each variable is a writable pointer whose initial
// value is the address of a read-only string; the library itself never reads or writes them.
#include <velboxfilter.h>

#if !defined(VELBOXFILTER_VERSION_STRING) || !defined(VELBOXFILTER_RELATIVE_PATH_STRING)
#error "the build must define VELBOXFILTER_VERSION_STRING and VELBOXFILTER_RELATIVE_PATH_STRING"
#endif

extern "C" {

// The library's path below the installation root (cmake/VelboxfilterLayout.cmake).
const char* libvelboxfilter_relative_path = VELBOXFILTER_RELATIVE_PATH_STRING;

// __DATE__ has exactly the wanted form ("Feb 21 2019", the day padded with a space), and the
// compiler takes it from SOURCE_DATE_EPOCH when that is set, which keeps builds reproducible.
const char* libvelboxfilter_build_date = __DATE__;

const char* libvelboxfilter_version = VELBOXFILTER_VERSION_STRING;
}
