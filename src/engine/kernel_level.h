#ifndef VELBOXFILTER_ENGINE_KERNEL_LEVEL_H
#define VELBOXFILTER_ENGINE_KERNEL_LEVEL_H

#include "engine/element_types.h"
#include "engine/kernel_level_list.h"
#include "engine/plane_view.h"

namespace velboxfilter {

// The compiled variants of the kernels, slowest first, as listed in
// cmake/VelboxfilterKernelLevels.cmake. Every level gives bit-identical results; they differ
// only in speed. `scalar` is the plain one-element-at-a-time loop, `sse2` the x86-64 baseline
// (any x86-64 CPU), `avx2` needs AVX2 and an OS that saves the YMM registers, `avx512` needs
// AVX-512F, BW, DQ and VL and an OS that saves the opmask and ZMM registers.
enum class kernel_level : int {
#define VELBOXFILTER_LEVEL_ENUMERATOR(name, feature) name,
  VELBOXFILTER_FOR_EACH_KERNEL_LEVEL(VELBOXFILTER_LEVEL_ENUMERATOR)
#undef VELBOXFILTER_LEVEL_ENUMERATOR
};

inline constexpr kernel_level kAllKernelLevels[] = {
#define VELBOXFILTER_LEVEL_VALUE(name, feature) kernel_level::name,
    VELBOXFILTER_FOR_EACH_KERNEL_LEVEL(VELBOXFILTER_LEVEL_VALUE)
#undef VELBOXFILTER_LEVEL_VALUE
};

const char* kernel_level_name(kernel_level level);

// Whether this CPU can run `level`. Detected once per process, thread-safely.
bool kernel_level_supported(kernel_level level);

// The fastest level this CPU supports: what the entry points use.
kernel_level best_kernel_level();

// The piece kernel of `level` for element type T. `level` must be supported. Defined for the
// eight element types in kernel_level.cpp; the specialisations are declared here so that every
// use refers to them.
template <typename T>
piece_kernel<T> piece_kernel_for(kernel_level level);

#define VELBOXFILTER_DECLARE_PIECE_KERNEL_FOR(suffix, T) \
  template <>                                            \
  piece_kernel<T> piece_kernel_for<T>(kernel_level level);
VELBOXFILTER_FOR_EACH_ELEMENT_TYPE(VELBOXFILTER_DECLARE_PIECE_KERNEL_FOR)
#undef VELBOXFILTER_DECLARE_PIECE_KERNEL_FOR

}  // namespace velboxfilter

#endif
