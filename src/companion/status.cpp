/*
 * Reports failures to C callers as a status code, a message formatted into the caller's struct,
 * and a fixed name for each known code.
 */
#include "companion/status.h"

#include <cstdarg>
#include <cstdio>

namespace velimage {

int fail(velimage_error* error, int code, const char* format, ...) {
  if (error != nullptr) {
    error->code = code;
    std::va_list args;
    va_start(args, format);
    // vsnprintf cuts a message longer than the array and still ends it with a null.
    std::vsnprintf(error->message, sizeof error->message, format, args);
    va_end(args);
  }
  return code;
}

}  // namespace velimage

extern "C" const char* velimage_status_name(int status) {
  switch (status) {
    case VELIMAGE_OK:
      return "ok";
    case VELIMAGE_ERROR_ARGUMENT:
      return "argument";
    case VELIMAGE_ERROR_SIZE:
      return "size";
    case VELIMAGE_ERROR_LAYOUT:
      return "layout";
    case VELIMAGE_ERROR_OVERLAP:
      return "overlap";
    case VELIMAGE_ERROR_MEMORY:
      return "memory";
    case VELIMAGE_ERROR_RUNTIME:
      return "runtime";
    default:
      return "unknown";
  }
}
