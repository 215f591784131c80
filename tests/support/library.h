// Loads the built shared object the way a host does and finds its entry points by name.
#ifndef VELBOXFILTER_TESTS_LIBRARY_H
#define VELBOXFILTER_TESTS_LIBRARY_H

#include <dlfcn.h>

#include <cstdint>
#include <stdexcept>
#include <string>

namespace vbf_test {

// Path of the library under test; the build passes the built file's location.
inline const char* library_path() { return VELBOXFILTER_LIBRARY_PATH; }

class Library {
 public:
  // One handle for the whole test process, opened on first use.
  static Library& instance() {
    static Library lib;
    return lib;
  }

  void* find(const char* name) const {
    dlerror();
    return dlsym(handle_, name);
  }

  void* require(const char* name) const {
    void* p = find(name);
    if (p == nullptr) throw std::runtime_error(std::string("symbol not found: ") + name);
    return p;
  }

  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

 private:
  Library() : handle_(dlopen(library_path(), RTLD_NOW | RTLD_LOCAL)) {
    if (handle_ == nullptr) {
      const char* why = dlerror();
      throw std::runtime_error(std::string("dlopen failed: ") + (why ? why : "?"));
    }
  }
  ~Library() { dlclose(handle_); }

  void* handle_;
};

template <typename T>
using boxfilter_fn = void (*)(const double* integral_image, const double* integral_size,
                              const double* box_size, double scale, const double* start_index,
                              T* out, const double* out_size, double num_planes);

template <typename T>
constexpr const char* entry_point_name();
template <> constexpr const char* entry_point_name<std::uint8_t>() { return "boxfilter_uint8"; }
template <> constexpr const char* entry_point_name<std::int8_t>() { return "boxfilter_int8"; }
template <> constexpr const char* entry_point_name<std::uint16_t>() { return "boxfilter_uint16"; }
template <> constexpr const char* entry_point_name<std::int16_t>() { return "boxfilter_int16"; }
template <> constexpr const char* entry_point_name<std::uint32_t>() { return "boxfilter_uint32"; }
template <> constexpr const char* entry_point_name<std::int32_t>() { return "boxfilter_int32"; }
template <> constexpr const char* entry_point_name<float>() { return "boxfilter_real32"; }
template <> constexpr const char* entry_point_name<double>() { return "boxfilter_real64"; }

// The exported entry point for element type T.
template <typename T>
boxfilter_fn<T> entry_point() {
  return reinterpret_cast<boxfilter_fn<T>>(Library::instance().require(entry_point_name<T>()));
}

}  // namespace vbf_test

#endif
