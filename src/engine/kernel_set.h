#ifndef VELBOXFILTER_ENGINE_KERNEL_SET_H
#define VELBOXFILTER_ENGINE_KERNEL_SET_H

#include "engine/element_types.h"
#include "engine/kernel_level_list.h"
#include "engine/plane_view.h"

namespace velboxfilter {

// The piece kernels of one CPU level, one per element type.
struct kernel_set {
#define VELBOXFILTER_KERNEL_MEMBER(suffix, T) piece_kernel<T> suffix;
  VELBOXFILTER_FOR_EACH_ELEMENT_TYPE(VELBOXFILTER_KERNEL_MEMBER)
#undef VELBOXFILTER_KERNEL_MEMBER
};

// Each level's set, defined in the translation unit compiled for that level
// (NAME_kernels() for level NAME). Calling a function of a level the CPU lacks is the caller's
// fault; kernel_level.cpp checks first.
#define VELBOXFILTER_DECLARE_KERNEL_SET(name, feature) const kernel_set& name##_kernels();
VELBOXFILTER_FOR_EACH_KERNEL_LEVEL(VELBOXFILTER_DECLARE_KERNEL_SET)
#undef VELBOXFILTER_DECLARE_KERNEL_SET

// Fills a kernel_set with `Level<T>::piece` for the eight element types.
#define VELBOXFILTER_KERNEL_SET_OF(piece_of)                                      \
  kernel_set {                                                                    \
    piece_of(std::uint8_t), piece_of(std::int8_t), piece_of(std::uint16_t),       \
        piece_of(std::int16_t), piece_of(std::uint32_t), piece_of(std::int32_t), \
        piece_of(float), piece_of(double)                                         \
  }

}  // namespace velboxfilter

#endif
