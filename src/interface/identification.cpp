// The three exported identification strings. Each variable is a writable pointer whose initial
// value is the address of a read-only string; the library itself never reads or writes them.
#include <velboxfilter.h>

#ifndef VELBOXFILTER_VERSION_STRING
#error "the build must define VELBOXFILTER_VERSION_STRING"
#endif

extern "C" {

const char* libvelboxfilter_relative_path = "bin/pelkor/libvelboxfilter.so";

// __DATE__ has exactly the wanted form ("Feb 21 2019", the day padded with a space), and the
// compiler takes it from SOURCE_DATE_EPOCH when that is set, which keeps builds reproducible.
const char* libvelboxfilter_build_date = __DATE__;

const char* libvelboxfilter_version = VELBOXFILTER_VERSION_STRING;
}
