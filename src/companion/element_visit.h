// The ten element types as C++ types, one visitor that turns a velimage_type (and a byte
// order) into a call of a template, and the one reader and writer of single samples, with the
// byte swap of non-native arrays done there and nowhere else.
#ifndef VELIMAGE_COMPANION_ELEMENT_VISIT_H
#define VELIMAGE_COMPANION_ELEMENT_VISIT_H

#include "companion/public_api.h"

#include <cstdint>
#include <cstring>
#include <type_traits>

namespace velimage {
// Internal linkage: every CPU level compiles its own copy (see nd_kernels.levels.cpp).
namespace {

// A sample type T stored in native order (Swap false) or the opposite one (Swap true).
template <typename T, bool Swap>
struct sample_format {
  using type = T;
  static constexpr bool swapped = Swap;
};

template <typename U>
inline U swap_bytes(U v) {
  static_assert(std::is_unsigned_v<U>, "bit patterns are swapped as unsigned integers");
  if constexpr (sizeof(U) == 1) {
    return v;
  } else if constexpr (sizeof(U) == 2) {
    return __builtin_bswap16(v);
  } else if constexpr (sizeof(U) == 4) {
    return __builtin_bswap32(v);
  } else {
    return __builtin_bswap64(v);
  }
}

template <std::size_t N>
struct bits_of;
template <>
struct bits_of<1> { using type = std::uint8_t; };
template <>
struct bits_of<2> { using type = std::uint16_t; };
template <>
struct bits_of<4> { using type = std::uint32_t; };
template <>
struct bits_of<8> { using type = std::uint64_t; };

// Reads one sample of format F at p (any alignment).
template <typename F>
inline typename F::type load_sample(const char* p) {
  using T = typename F::type;
  if constexpr (F::swapped && sizeof(T) > 1) {
    typename bits_of<sizeof(T)>::type b;
    std::memcpy(&b, p, sizeof b);
    b = swap_bytes(b);
    T v;
    std::memcpy(&v, &b, sizeof v);
    return v;
  } else {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
  }
}

// Writes one sample of format F at p (any alignment).
template <typename F>
inline void store_sample(char* p, typename F::type v) {
  using T = typename F::type;
  if constexpr (F::swapped && sizeof(T) > 1) {
    typename bits_of<sizeof(T)>::type b;
    std::memcpy(&b, &v, sizeof b);
    b = swap_bytes(b);
    std::memcpy(p, &b, sizeof b);
  } else {
    std::memcpy(p, &v, sizeof v);
  }
}

// Calls f(type_tag<T>{}) with the C++ type of `type`; returns false for an unknown type.
template <typename T>
struct type_tag {
  using type = T;
};

template <typename F>
bool visit_type(int type, F&& f) {
  switch (type) {
    case VELIMAGE_UINT8: f(type_tag<std::uint8_t>{}); return true;
    case VELIMAGE_INT8: f(type_tag<std::int8_t>{}); return true;
    case VELIMAGE_UINT16: f(type_tag<std::uint16_t>{}); return true;
    case VELIMAGE_INT16: f(type_tag<std::int16_t>{}); return true;
    case VELIMAGE_UINT32: f(type_tag<std::uint32_t>{}); return true;
    case VELIMAGE_INT32: f(type_tag<std::int32_t>{}); return true;
    case VELIMAGE_REAL32: f(type_tag<float>{}); return true;
    case VELIMAGE_REAL64: f(type_tag<double>{}); return true;
    case VELIMAGE_INT64: f(type_tag<std::int64_t>{}); return true;
    case VELIMAGE_UINT64: f(type_tag<std::uint64_t>{}); return true;
    default: return false;
  }
}

// Calls f(sample_format<T, Swap>{}) for an element type and a byte order.
template <typename F>
bool visit_format(int type, bool swapped, F&& f) {
  return visit_type(type, [&](auto tag) {
    using T = typename decltype(tag)::type;
    if (swapped) {
      f(sample_format<T, true>{});
    } else {
      f(sample_format<T, false>{});
    }
  });
}

// The size in bytes of an element of any of the ten types, or 0 for an unknown type.
inline std::size_t element_bytes(int type) {
  std::size_t size = 0;
  visit_type(type, [&](auto tag) { size = sizeof(typename decltype(tag)::type); });
  return size;
}

inline bool is_real_type(int type) { return type == VELIMAGE_REAL32 || type == VELIMAGE_REAL64; }

}  // namespace
}  // namespace velimage

#endif
