// Where a position of a line extended past its ends by a border mode reads its sample.
#ifndef VELIMAGE_COMPANION_BORDER_FOLD_H
#define VELIMAGE_COMPANION_BORDER_FOLD_H

#include <cstdint>

#include "companion/public_api.h"

namespace velimage {
// Internal linkage: every CPU level compiles its own copy.
namespace {

// The line index that extended-line index j reads on a line of n >= 1 samples, or -1 for the
// constant value.
inline std::int64_t fold(std::int64_t j, std::int64_t n, int mode) {
  if (j >= 0 && j < n) return j;
  auto mod = [](std::int64_t a, std::int64_t p) {
    const std::int64_t r = a % p;
    return r < 0 ? r + p : r;
  };
  switch (mode) {
    case VELIMAGE_CONSTANT: return -1;
    case VELIMAGE_NEAREST: return j < 0 ? 0 : n - 1;
    case VELIMAGE_WRAP: return mod(j, n);
    case VELIMAGE_REFLECT: {
      const std::int64_t r = mod(j, 2 * n);
      return r < n ? r : 2 * n - 1 - r;
    }
    default: {  // VELIMAGE_MIRROR
      if (n == 1) return 0;
      const std::int64_t r = mod(j, 2 * n - 2);
      return r < n ? r : 2 * n - 2 - r;
    }
  }
}

}  // namespace
}  // namespace velimage

#endif
