// Images of any of the eight element types in any stride layout, as velimage_array describes
// them, with guard bytes around the whole span and between elements, so that a test sees any
// write to a byte no element owns.
#ifndef VELBOXFILTER_TESTS_STRIDED_IMAGE_H
#define VELBOXFILTER_TESTS_STRIDED_IMAGE_H

#include <velimage.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <vector>

#include "support/reference.h"

namespace vbf_test {

constexpr velimage_type kAllTypes[] = {VELIMAGE_UINT8,  VELIMAGE_INT8,   VELIMAGE_UINT16,
                                       VELIMAGE_INT16,  VELIMAGE_UINT32, VELIMAGE_INT32,
                                       VELIMAGE_REAL32, VELIMAGE_REAL64};

inline std::int64_t element_size(velimage_type t) {
  switch (t) {
    case VELIMAGE_UINT8: case VELIMAGE_INT8: return 1;
    case VELIMAGE_UINT16: case VELIMAGE_INT16: return 2;
    case VELIMAGE_UINT32: case VELIMAGE_INT32: case VELIMAGE_REAL32: return 4;
    case VELIMAGE_REAL64: return 8;
    default: break;  // the 64-bit integers: not taken by the 2-D calls
  }
  throw std::invalid_argument("unknown element type");
}

inline bool is_real(velimage_type t) { return t == VELIMAGE_REAL32 || t == VELIMAGE_REAL64; }

inline const char* type_name(velimage_type t) {
  static const char* const names[] = {"uint8",  "int8",  "uint16", "int16",
                                      "uint32", "int32", "real32", "real64"};
  return names[t];
}

// The smallest and largest value of an integer type (for real types, +-1e6, a range the tests
// fill real images from).
inline double type_min(velimage_type t) {
  switch (t) {
    case VELIMAGE_UINT8: case VELIMAGE_UINT16: case VELIMAGE_UINT32: return 0;
    case VELIMAGE_INT8: return -128;
    case VELIMAGE_INT16: return -32768;
    case VELIMAGE_INT32: return -2147483648.0;
    default: return -1e6;
  }
}
inline double type_max(velimage_type t) {
  switch (t) {
    case VELIMAGE_UINT8: return 255;
    case VELIMAGE_INT8: return 127;
    case VELIMAGE_UINT16: return 65535;
    case VELIMAGE_INT16: return 32767;
    case VELIMAGE_UINT32: return 4294967295.0;
    case VELIMAGE_INT32: return 2147483647.0;
    default: return 1e6;
  }
}

// The value of the element at p.
inline double load_element(velimage_type t, const unsigned char* p) {
  auto get = [p](auto v) {
    std::memcpy(&v, p, sizeof v);
    return static_cast<double>(v);
  };
  switch (t) {
    case VELIMAGE_UINT8: return get(std::uint8_t{});
    case VELIMAGE_INT8: return get(std::int8_t{});
    case VELIMAGE_UINT16: return get(std::uint16_t{});
    case VELIMAGE_INT16: return get(std::int16_t{});
    case VELIMAGE_UINT32: return get(std::uint32_t{});
    case VELIMAGE_INT32: return get(std::int32_t{});
    case VELIMAGE_REAL32: return get(float{});
    case VELIMAGE_REAL64: return get(double{});
    default: break;
  }
  return 0;
}

// Writes v at p converted by libvelboxfilter's rules (halves away from zero, saturation, NaN
// to 0 for integers; rounding to nearest for real32). For a value the type holds exactly, the
// value itself.
inline void store_converted(velimage_type t, double v, unsigned char* p) {
  auto put = [p](auto x) { std::memcpy(p, &x, sizeof x); };
  switch (t) {
    case VELIMAGE_UINT8: put(reference_convert<std::uint8_t>(v)); break;
    case VELIMAGE_INT8: put(reference_convert<std::int8_t>(v)); break;
    case VELIMAGE_UINT16: put(reference_convert<std::uint16_t>(v)); break;
    case VELIMAGE_INT16: put(reference_convert<std::int16_t>(v)); break;
    case VELIMAGE_UINT32: put(reference_convert<std::uint32_t>(v)); break;
    case VELIMAGE_INT32: put(reference_convert<std::int32_t>(v)); break;
    case VELIMAGE_REAL32: put(reference_convert<float>(v)); break;
    case VELIMAGE_REAL64: put(v); break;
    default: break;
  }
}

// Where the elements lie. Strides for rows R, columns C, planes P and element size e:
enum class Layout {
  fortran,        // rows fastest: e, R e, R C e
  c_order,        // columns fastest: C e, e, R C e
  sliced,         // every other row, a gap after each column and plane: 2e, (2R+1) e, ...
  reversed,       // rows, columns and planes all backwards: -e, -R e, -R C e
  planes_inner,   // numpy's (R, C, P) C-ordered array: C P e, P e, e
  padded_planes,  // rows fastest, columns padded by 2, planes by 5 more elements
  mixed_signs,    // rows forwards, columns backwards, planes forwards with a gap
};
constexpr Layout kAllLayouts[] = {Layout::fortran,       Layout::c_order,
                                  Layout::sliced,        Layout::reversed,
                                  Layout::planes_inner,  Layout::padded_planes,
                                  Layout::mixed_signs};

inline const char* layout_name(Layout l) {
  switch (l) {
    case Layout::fortran: return "fortran";
    case Layout::c_order: return "c_order";
    case Layout::sliced: return "sliced";
    case Layout::reversed: return "reversed";
    case Layout::planes_inner: return "planes_inner";
    case Layout::padded_planes: return "padded_planes";
    case Layout::mixed_signs: return "mixed_signs";
  }
  return "?";
}

struct Strides {
  std::int64_t row, col, plane;  // in elements
};

inline Strides strides_of(Layout l, std::int64_t R, std::int64_t C, std::int64_t P) {
  switch (l) {
    case Layout::fortran: return {1, R, R * C};
    case Layout::c_order: return {C, 1, R * C};
    case Layout::sliced: return {2, 2 * R + 1, (2 * R + 1) * C + 3};
    case Layout::reversed: return {-1, -R, -R * C};
    case Layout::planes_inner: return {C * P, P, 1};
    case Layout::padded_planes: return {1, R + 2, (R + 2) * C + 5};
    case Layout::mixed_signs: return {1, -R, R * C + 7};
  }
  return {1, R, R * C};
}

class StridedImage {
 public:
  static constexpr std::int64_t kGuardBytes = 64;
  static constexpr unsigned char kPattern = 0xA5;

  // Strides in elements; any signs, zeros allowed (elements then share bytes). `misalign` moves
  // every element that many bytes off its type's alignment.
  StridedImage(velimage_type type, std::int64_t rows, std::int64_t cols, std::int64_t planes,
               Strides s, std::int64_t misalign = 0)
      : type_(type), rows_(rows), cols_(cols), planes_(planes), es_(element_size(type)) {
    row_stride_ = s.row * es_;
    col_stride_ = s.col * es_;
    plane_stride_ = s.plane * es_;
    std::int64_t lo = 0, hi = 0;
    for (auto [n, st] : {std::pair{rows, row_stride_}, std::pair{cols, col_stride_},
                         std::pair{planes, plane_stride_}}) {
      const std::int64_t span = n > 0 ? (n - 1) * st : 0;
      lo += std::min<std::int64_t>(0, span);
      hi += std::max<std::int64_t>(0, span);
    }
    origin_ = kGuardBytes - lo + misalign;
    bytes_.assign(static_cast<std::size_t>(hi - lo + es_ + 2 * kGuardBytes + misalign), kPattern);
    owned_.assign(bytes_.size(), false);
    for (std::int64_t k = 0; k < planes; ++k)
      for (std::int64_t c = 0; c < cols; ++c)
        for (std::int64_t r = 0; r < rows; ++r)
          for (std::int64_t b = 0; b < es_; ++b) owned_[offset(r, c, k) + b] = true;
  }
  StridedImage(velimage_type type, std::int64_t rows, std::int64_t cols, std::int64_t planes,
               Layout layout = Layout::fortran)
      : StridedImage(type, rows, cols, planes, strides_of(layout, rows, cols, planes)) {}

  velimage_array view() {
    return velimage_array{bytes_.data() + origin_, type_, rows_, cols_, planes_,
                          row_stride_, col_stride_, plane_stride_};
  }

  velimage_type type() const { return type_; }
  std::int64_t rows() const { return rows_; }
  std::int64_t cols() const { return cols_; }
  std::int64_t planes() const { return planes_; }

  unsigned char* at(std::int64_t r, std::int64_t c, std::int64_t k) {
    return bytes_.data() + offset(r, c, k);
  }
  const unsigned char* at(std::int64_t r, std::int64_t c, std::int64_t k) const {
    return bytes_.data() + offset(r, c, k);
  }
  double get(std::int64_t r, std::int64_t c, std::int64_t k) const {
    return load_element(type_, at(r, c, k));
  }
  void set(std::int64_t r, std::int64_t c, std::int64_t k, double v) {
    store_converted(type_, v, at(r, c, k));
  }

  // No byte outside the elements (guards and gaps between elements) was written.
  bool outside_untouched() const {
    for (std::size_t i = 0; i < bytes_.size(); ++i)
      if (!owned_[i] && bytes_[i] != kPattern) return false;
    return true;
  }
  // No byte at all was written since construction (or since reset()).
  bool all_untouched() const {
    return std::all_of(bytes_.begin(), bytes_.end(), [](unsigned char b) { return b == kPattern; });
  }
  void reset() { std::fill(bytes_.begin(), bytes_.end(), kPattern); }
  const std::vector<unsigned char>& bytes() const { return bytes_; }

 private:
  std::size_t offset(std::int64_t r, std::int64_t c, std::int64_t k) const {
    return static_cast<std::size_t>(origin_ + r * row_stride_ + c * col_stride_ +
                                    k * plane_stride_);
  }

  velimage_type type_;
  std::int64_t rows_, cols_, planes_, es_;
  std::int64_t row_stride_ = 0, col_stride_ = 0, plane_stride_ = 0;
  std::int64_t origin_ = 0;
  std::vector<unsigned char> bytes_;
  std::vector<bool> owned_;
};

}  // namespace vbf_test

#endif
