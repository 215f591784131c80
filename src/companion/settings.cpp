// Process-wide settings and identification.
#include "companion/public_api.h"

#include <tbb/global_control.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <utility>

#include "companion/fork_guard.h"
#include "companion/status.h"

#ifndef VELIMAGE_VERSION_STRING
#error "the build must define VELIMAGE_VERSION_STRING"
#endif

namespace velimage {
namespace {

// The limit set by velimage_set_max_threads. A global_control applies to the whole process
// (this library's loops and libvelboxfilter's alike) for as long as it exists.
std::mutex limit_mutex;

// The limit's global_control, kept until the process exits. A child forked amid threads
// inherits it but must not destroy it: that enters the parallel runtime, whose locks may have
// been held by threads the child does not have. Such a child, whose calls run on one thread,
// leaves it alone.
class thread_limit_holder {
 public:
  ~thread_limit_holder() {
    if (forked_amid_threads()) static_cast<void>(limit_.release());
  }
  // The old limit ends before the new one starts.
  void set(std::unique_ptr<tbb::global_control> limit) {
    limit_.reset();
    limit_ = std::move(limit);
  }

 private:
  std::unique_ptr<tbb::global_control> limit_;
};
thread_limit_holder thread_limit;

}  // namespace
}  // namespace velimage

extern "C" {

const char* const velimage_version = VELIMAGE_VERSION_STRING;

int velimage_wake_threads(int64_t samples, velimage_error* error) {
  using namespace velimage;
  if (samples < 0) {
    return fail(error, VELIMAGE_ERROR_ARGUMENT,
                "velimage_wake_threads: samples is %lld; it must not be negative",
                static_cast<long long>(samples));
  }
  wake_workers(static_cast<std::uint64_t>(samples));
  return VELIMAGE_OK;
}

int velimage_set_max_threads(int threads, velimage_error* error) {
  using namespace velimage;
  if (threads < 0) {
    return fail(error, VELIMAGE_ERROR_ARGUMENT,
                "velimage_set_max_threads: threads is %d; it must not be negative", threads);
  }
  // The calls of a child forked amid threads use its calling thread alone, whatever the limit;
  // the limit's lock may have been held by a thread the child does not have.
  if (forked_amid_threads()) return VELIMAGE_OK;
  return guarded(error, "velimage_set_max_threads", [&]() {
    std::lock_guard<std::mutex> lock(limit_mutex);
    thread_limit.set(nullptr);
    if (threads > 0) {
      thread_limit.set(std::make_unique<tbb::global_control>(
          tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(threads)));
    }
    return static_cast<int>(VELIMAGE_OK);
  });
}

}  // extern "C"
