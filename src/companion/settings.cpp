// Process-wide settings and identification.
#include "companion/public_api.h"

#include <tbb/global_control.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <new>

#include "companion/status.h"

#ifndef VELIMAGE_VERSION_STRING
#error "the build must define VELIMAGE_VERSION_STRING"
#endif

namespace velimage {
namespace {

// The limit set by velimage_set_max_threads. A global_control applies to the whole process
// (this library's loops and libvelboxfilter's alike) for as long as it exists.
std::mutex limit_mutex;
std::unique_ptr<tbb::global_control> thread_limit;

}  // namespace
}  // namespace velimage

extern "C" {

const char* const velimage_version = VELIMAGE_VERSION_STRING;

int velimage_set_max_threads(int threads, velimage_error* error) {
  using namespace velimage;
  if (threads < 0) {
    return fail(error, VELIMAGE_ERROR_ARGUMENT,
                "velimage_set_max_threads: threads is %d; it must not be negative", threads);
  }
  return guarded(error, "velimage_set_max_threads", [&]() {
    std::lock_guard<std::mutex> lock(limit_mutex);
    thread_limit.reset();
    if (threads > 0) {
      thread_limit = std::make_unique<tbb::global_control>(
          tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(threads));
    }
    return static_cast<int>(VELIMAGE_OK);
  });
}

}  // extern "C"
