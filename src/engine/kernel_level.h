#ifndef VELBOXFILTER_ENGINE_KERNEL_LEVEL_H
#define VELBOXFILTER_ENGINE_KERNEL_LEVEL_H

#include "engine/plane_view.h"

namespace velboxfilter {

// The compiled variants of the kernels. Every level gives bit-identical results; they differ
// only in speed. `scalar` is the plain one-element-at-a-time loop, `sse2` the x86-64 baseline
// (any x86-64 CPU), `avx2` needs AVX2 and an OS that saves the YMM registers.
enum class kernel_level : int { scalar = 0, sse2 = 1, avx2 = 2 };

inline constexpr kernel_level kAllKernelLevels[] = {kernel_level::scalar, kernel_level::sse2,
                                                    kernel_level::avx2};

const char* kernel_level_name(kernel_level level);

// Whether this CPU can run `level`. Detected once per process, thread-safely.
bool kernel_level_supported(kernel_level level);

// The fastest level this CPU supports: what the entry points use.
kernel_level best_kernel_level();

// The piece kernel of `level` for element type T. `level` must be supported.
template <typename T>
piece_kernel<T> piece_kernel_for(kernel_level level);

}  // namespace velboxfilter

#endif
