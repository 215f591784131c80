// Stores of whole cache lines that go around the caches (non-temporal stores), for outputs far
// larger than the caches: a line written whole this way is not first read from memory to be
// held for writing, and does not push out the lines the kernels are still working in.
//
// Such stores are weakly ordered: a thread that has made them calls stream_fence before it lets
// another thread (or the caller) read what it wrote.
#ifndef VELIMAGE_COMPANION_STREAM_STORE_H
#define VELIMAGE_COMPANION_STREAM_STORE_H

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace velimage {
// Internal linkage: every CPU level compiles its own copy, with its own widest stores.
namespace {

inline constexpr std::int64_t kStreamLine = 64;

// Writes the 64 bytes at `from` to `to`, which starts a cache line, around the caches.
inline void stream_line(char* to, const unsigned char* from) {
#if defined(__AVX512F__)
  _mm512_stream_si512(reinterpret_cast<__m512i*>(to),
                      _mm512_loadu_si512(reinterpret_cast<const void*>(from)));
#elif defined(__AVX__)
  for (int i = 0; i < 2; ++i) {
    _mm256_stream_si256(reinterpret_cast<__m256i*>(to) + i,
                        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from) + i));
  }
#elif defined(__SSE2__)
  for (int i = 0; i < 4; ++i) {
    _mm_stream_si128(reinterpret_cast<__m128i*>(to) + i,
                     _mm_loadu_si128(reinterpret_cast<const __m128i*>(from) + i));
  }
#else
  std::memcpy(to, from, kStreamLine);
#endif
}

// Writes `bytes` bytes from `from` to `to`: the whole cache lines inside [to, to + bytes) with
// stream_line, the partial lines at either end (which other rows' or tiles' bytes share) with
// ordinary stores.
inline void stream_bytes(char* to, const unsigned char* from, std::int64_t bytes) {
  const std::int64_t head = static_cast<std::int64_t>(
      (kStreamLine - reinterpret_cast<std::uintptr_t>(to) % kStreamLine) % kStreamLine);
  if (head + kStreamLine > bytes) {
    std::memcpy(to, from, static_cast<std::size_t>(bytes));
    return;
  }
  std::memcpy(to, from, static_cast<std::size_t>(head));
  std::int64_t at = head;
  for (; at + kStreamLine <= bytes; at += kStreamLine) stream_line(to + at, from + at);
  std::memcpy(to + at, from + at, static_cast<std::size_t>(bytes - at));
}

// Makes every stream_line of this thread visible to other threads before its later stores.
inline void stream_fence() {
#if defined(__SSE2__)
  _mm_sfence();
#endif
}

}  // namespace
}  // namespace velimage

#endif
