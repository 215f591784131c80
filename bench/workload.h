// What the benchmark and the instruction-count driver feed the library: summed-area tables of
// image-like planes, and the library's entry points found by name in the built shared object.
#ifndef VELBOXFILTER_BENCH_WORKLOAD_H
#define VELBOXFILTER_BENCH_WORKLOAD_H

#include <dlfcn.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace vbf_bench {

// The summed-area tables of `planes` source planes of (rows - 1) x (cols - 1) whole numbers in
// [0, 120]: a smooth pattern of rising frequency plus a little noise, so that box means vary
// over the image as they do in photographs. Column-major, planes one after another, with the
// leading row and column of zeros. Every sum is a whole number below 2^31 for tables up to
// 4200 x 4200, exact in double precision and inside the floor's int32 range.
inline std::vector<double> summed_area_tables(std::uint64_t planes, std::uint64_t rows,
                                              std::uint64_t cols, std::uint64_t seed = 1) {
  std::vector<double> t(planes * rows * cols, 0.0);
  std::mt19937 rng(static_cast<std::uint32_t>(seed));
  std::uniform_int_distribution<int> noise(0, 20);
  for (std::uint64_t k = 0; k < planes; ++k) {
    double* s = t.data() + k * rows * cols;
    for (std::uint64_t c = 1; c < cols; ++c) {
      for (std::uint64_t r = 1; r < rows; ++r) {
        const double u = static_cast<double>(r) / static_cast<double>(rows);
        const double v = static_cast<double>(c) / static_cast<double>(cols);
        const double wave = std::sin(40.0 * (u * u + v * v) + static_cast<double>(k));
        const double value = std::floor(50.0 + 50.0 * wave) + noise(rng);
        // S(r, c) = value + S(r - 1, c) + S(r, c - 1) - S(r - 1, c - 1), all exact.
        s[r + rows * c] = value + s[r - 1 + rows * c] + s[r + rows * (c - 1)] -
                          s[r - 1 + rows * (c - 1)];
      }
    }
  }
  return t;
}

template <typename T>
using boxfilter_fn = void (*)(const double* integral_image, const double* integral_size,
                              const double* box_size, double scale, const double* start_index,
                              T* out, const double* out_size, double num_planes);

template <typename T> constexpr const char* type_name();
template <> constexpr const char* type_name<std::uint8_t>() { return "uint8"; }
template <> constexpr const char* type_name<std::int8_t>() { return "int8"; }
template <> constexpr const char* type_name<std::uint16_t>() { return "uint16"; }
template <> constexpr const char* type_name<std::int16_t>() { return "int16"; }
template <> constexpr const char* type_name<std::uint32_t>() { return "uint32"; }
template <> constexpr const char* type_name<std::int32_t>() { return "int32"; }
template <> constexpr const char* type_name<float>() { return "real32"; }
template <> constexpr const char* type_name<double>() { return "real64"; }

// The built shared object, opened once per process as a host opens it; the build passes its
// path.
inline void* library_handle() {
  static void* const handle = [] {
    void* h = dlopen(VELBOXFILTER_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) {
      const char* why = dlerror();
      throw std::runtime_error(std::string("dlopen failed: ") + (why ? why : "?"));
    }
    return h;
  }();
  return handle;
}

// The exported entry point for element type T, looked up by its plain name.
template <typename T>
boxfilter_fn<T> entry_point() {
  const std::string name = std::string("boxfilter_") + type_name<T>();
  void* p = dlsym(library_handle(), name.c_str());
  if (p == nullptr) throw std::runtime_error("symbol not found: " + name);
  return reinterpret_cast<boxfilter_fn<T>>(p);
}

}  // namespace vbf_bench

#endif
