// The strip box means (src/companion/strip_means.h) behind one C function, for the Python
// benchmarks to time beside the other contenders before the engine calls them.
#include <cstdint>

#include "companion/strip_means.h"

extern "C" {

// Box means of one C-ordered plane of rows x cols samples of `bits` bits (8 or 16), box
// box_rows x box_cols centred, `mode` a velimage_mode on both axes. Returns 1 when computed,
// 0 when the strip kernel does not take the job (nothing written), -1 when its workspaces
// could not be allocated.
__attribute__((visibility("default"))) int velboxfilter_bench_strip_means(
    const void* src, void* dst, int bits, std::int64_t rows, std::int64_t cols,
    std::int64_t box_rows, std::int64_t box_cols, int mode) {
  using namespace velimage::strip;
  const border b = static_cast<border>(mode);
  const job j{bits,
              {const_cast<void*>(src), 1, rows, cols, rows * cols, cols},
              {dst, 1, rows, cols, rows * cols, cols},
              {box_rows, 0, b},
              {box_cols, 0, b},
              0.0};
  if (!applicable(j)) return 0;
  return compute(j) ? 1 : -1;
}
}
