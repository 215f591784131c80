#ifndef VELIMAGE_COMPANION_STATUS_H
#define VELIMAGE_COMPANION_STATUS_H

#include "companion/public_api.h"

namespace velimage {

// Fills `error` (when given) with `code` and a printf-style message; returns `code`.
int fail(velimage_error* error, int code, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Runs `body` (which returns a status), turning any exception into a status: std::bad_alloc
// into VELIMAGE_ERROR_MEMORY, anything else into VELIMAGE_ERROR_RUNTIME. Nothing thrown inside
// the library crosses the C boundary.
template <typename Body>
int guarded(velimage_error* error, const char* function, Body body);

}  // namespace velimage

#include "companion/status_guard.h"

#endif
