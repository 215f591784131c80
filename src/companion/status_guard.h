/*
 * Turns what a body throws into a status through fail, which status.h declares before including
 * this header, so include status.h instead.
 */
#ifndef VELIMAGE_COMPANION_STATUS_GUARD_H
#define VELIMAGE_COMPANION_STATUS_GUARD_H

#include <exception>
#include <new>

namespace velimage {

template <typename Body>
int guarded(velimage_error* error, const char* function, Body body) {
  // std::bad_alloc derives from std::exception, so its handler must come first to keep its own
  // status.
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return fail(error, VELIMAGE_ERROR_MEMORY, "%s: working memory could not be allocated",
                function);
  } catch (const std::exception& e) {
    return fail(error, VELIMAGE_ERROR_RUNTIME, "%s: the parallel runtime failed: %s", function,
                e.what());
  } catch (...) {
    return fail(error, VELIMAGE_ERROR_RUNTIME, "%s: the parallel runtime failed", function);
  }
}

}  // namespace velimage

#endif
