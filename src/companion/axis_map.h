#ifndef VELIMAGE_COMPANION_AXIS_MAP_H
#define VELIMAGE_COMPANION_AXIS_MAP_H

#include "companion/public_api.h"

#include <cstdint>

namespace velimage {

// Where index i of an extended line of n samples (n >= 1) reads from: an index in [0, n), or
// -1 for the constant value. The extension rules of velimage_mode, continued without limit.
inline std::int64_t map_index(std::int64_t i, std::int64_t n, velimage_mode mode) {
  if (i >= 0 && i < n) return i;
  switch (mode) {
    case VELIMAGE_CONSTANT:
      return -1;
    case VELIMAGE_NEAREST:
      return i < 0 ? 0 : n - 1;
    case VELIMAGE_REFLECT: {  // period 2n: a b c d d c b a
      const std::int64_t period = 2 * n;
      std::int64_t m = i % period;
      if (m < 0) m += period;
      return m < n ? m : period - 1 - m;
    }
    case VELIMAGE_MIRROR: {  // period 2n - 2: a b c d c b
      if (n == 1) return 0;
      const std::int64_t period = 2 * n - 2;
      std::int64_t m = i % period;
      if (m < 0) m += period;
      return m < n ? m : period - m;
    }
    case VELIMAGE_WRAP: {
      std::int64_t m = i % n;
      if (m < 0) m += n;
      return m;
    }
  }
  return -1;
}

inline bool mode_is_known(int mode) {
  return mode >= VELIMAGE_CONSTANT && mode <= VELIMAGE_WRAP;
}

}  // namespace velimage

#endif
