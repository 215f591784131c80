#ifndef VELBOXFILTER_ENGINE_ELEMENT_TYPES_H
#define VELBOXFILTER_ENGINE_ELEMENT_TYPES_H

#include <cstdint>

// The eight output element types, each with the suffix of its entry point. X(suffix, type) is
// expanded once per type wherever code is generated for all eight.
#define VELBOXFILTER_FOR_EACH_ELEMENT_TYPE(X) \
  X(uint8, std::uint8_t)                      \
  X(int8, std::int8_t)                        \
  X(uint16, std::uint16_t)                    \
  X(int16, std::int16_t)                      \
  X(uint32, std::uint32_t)                    \
  X(int32, std::int32_t)                      \
  X(real32, float)                            \
  X(real64, double)

#endif
