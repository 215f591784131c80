#ifndef VELBOXFILTER_ENGINE_COUNT_H
#define VELBOXFILTER_ENGINE_COUNT_H

#include <cstdint>

namespace velboxfilter {

// Sizes, indices and plane numbers inside the engine. Arithmetic on counts wraps modulo 2^64.
using count_t = std::uint64_t;

}  // namespace velboxfilter

#endif
