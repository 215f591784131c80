// Loads the built libvelimage.so the way a host does and finds its functions by name.
#ifndef VELBOXFILTER_TESTS_VELIMAGE_LIBRARY_H
#define VELBOXFILTER_TESTS_VELIMAGE_LIBRARY_H

#include <dlfcn.h>
#include <velimage.h>

#include <stdexcept>
#include <string>

namespace vbf_test {

// The companion library's functions, looked up once for the whole test process.
struct Velimage {
  // Each pointer type is taken from the declaration in velimage.h, so a changed signature there
  // carries over. decltype does not evaluate its operand, so these lines need no linking against
  // the library.
  decltype(&::velimage_table_size) table_size;
  decltype(&::velimage_integral) integral;
  decltype(&::velimage_box_filter) box_filter;
  decltype(&::velimage_table_box_filter) table_box_filter;
  decltype(&::velimage_filter_nd) filter_nd;
  decltype(&::velimage_local_stats) local_stats;
  decltype(&::velimage_set_max_threads) set_max_threads;
  decltype(&::velimage_wake_threads) wake_threads;
  decltype(&::velimage_status_name) status_name;
  // Address of the library's own pointer variable, not of the text: read the string as *version.
  const char* const* version;

  static const Velimage& get() {
    // Built on the first call, even with several threads calling at once. If the constructor
    // throws, the next call tries again.
    static const Velimage v;
    return v;
  }

 private:
  Velimage() {
    // RTLD_NOW makes an unresolved function fail here instead of in the middle of a test;
    // RTLD_LOCAL keeps the library's symbols out of the lookup for libraries loaded later.
    handle_ = dlopen(VELIMAGE_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
      const char* why = dlerror();
      throw std::runtime_error(std::string("dlopen failed: ") + (why ? why : "?"));
    }
    table_size = reinterpret_cast<decltype(table_size)>(require("velimage_table_size"));
    integral = reinterpret_cast<decltype(integral)>(require("velimage_integral"));
    box_filter = reinterpret_cast<decltype(box_filter)>(require("velimage_box_filter"));
    table_box_filter =
        reinterpret_cast<decltype(table_box_filter)>(require("velimage_table_box_filter"));
    filter_nd = reinterpret_cast<decltype(filter_nd)>(require("velimage_filter_nd"));
    local_stats = reinterpret_cast<decltype(local_stats)>(require("velimage_local_stats"));
    set_max_threads =
        reinterpret_cast<decltype(set_max_threads)>(require("velimage_set_max_threads"));
    wake_threads = reinterpret_cast<decltype(wake_threads)>(require("velimage_wake_threads"));
    status_name = reinterpret_cast<decltype(status_name)>(require("velimage_status_name"));
    version = static_cast<const char* const*>(require("velimage_version"));
  }

  // Turns a missing name into an exception, so a constructed Velimage has no null entry.
  void* require(const char* name) const {
    dlerror();
    void* p = dlsym(handle_, name);
    if (p == nullptr) throw std::runtime_error(std::string("symbol not found: ") + name);
    return p;
  }

  // The pointers above lead into this mapping and would dangle if it were closed.
  void* handle_ = nullptr;  // kept open for the whole process
};

inline const Velimage& velimage() { return Velimage::get(); }

}  // namespace vbf_test

#endif
