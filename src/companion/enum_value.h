#ifndef VELIMAGE_COMPANION_ENUM_VALUE_H
#define VELIMAGE_COMPANION_ENUM_VALUE_H

#include <cstring>

namespace velimage {

// The int a C caller stored in an enum field. A C caller may store any int there; reading the
// field as the C++ enum type would be undefined for values outside its enumerators, so
// arguments are checked through this before they are used as enums.
template <typename E>
int enum_value(const E& field) {
  static_assert(sizeof(E) == sizeof(int), "the API's enums are ints");
  int v;
  std::memcpy(&v, &field, sizeof v);
  return v;
}

}  // namespace velimage

#endif
