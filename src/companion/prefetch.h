// Requests for cache lines ahead of their use, for the kernels whose source rows lie too far
// apart for the hardware to foresee.
//
// Each is an instruction the compiler must keep. A prefetch through __builtin_prefetch has no
// effect the compiler can see, so GCC takes a function made of nothing else for one without
// effects and deletes every call of it: the tiles' prefetches once vanished that way from every
// CPU level of the GCC builds, though clang kept them.
#ifndef VELIMAGE_COMPANION_PREFETCH_H
#define VELIMAGE_COMPANION_PREFETCH_H

namespace velimage {
// Internal linkage: every CPU level compiles its own copy.
namespace {

// The x86 hints: into every cache level (prefetcht0), from the second level out (prefetcht1),
// into the outermost levels (prefetcht2).
enum class prefetch_hint { all_levels, second_level, outer_levels };

template <prefetch_hint hint>
inline void prefetch_line(const void* p) {
  const char* line = static_cast<const char*>(p);
#if defined(__x86_64__) || defined(__i386__)
  if constexpr (hint == prefetch_hint::all_levels) {
    asm volatile("prefetcht0 %0" : : "m"(*line));
  } else if constexpr (hint == prefetch_hint::second_level) {
    asm volatile("prefetcht1 %0" : : "m"(*line));
  } else {
    asm volatile("prefetcht2 %0" : : "m"(*line));
  }
#else
  __builtin_prefetch(line, 0, hint == prefetch_hint::all_levels ? 3
                              : hint == prefetch_hint::second_level ? 2 : 1);
#endif
}

}  // namespace
}  // namespace velimage

#endif
