// <immintrin.h>, for the translation units compiled for a CPU level.
//
// GCC 12 reports the deliberately undefined pass-through operands inside its own AVX-512
// intrinsics (_mm256_undefined_ps() and the like) as maybe uninitialised once they are inlined;
// the warning is about the compiler's header, not the code that includes it, so it is silenced
// for that header alone.
#ifndef VELBOXFILTER_ENGINE_SIMD_X86_INTRINSICS_H
#define VELBOXFILTER_ENGINE_SIMD_X86_INTRINSICS_H

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop
#else
#include <immintrin.h>
#endif

#endif
