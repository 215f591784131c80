// The floor of an image filter that reads each byte once and writes each byte once: a copy of
// the same bytes, split over all threads (oneTBB) in blocks that keep each thread on
// contiguous memory. Loaded by the Python benchmarks with ctypes.
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/parallel_for.h>

#include <cstddef>
#include <cstring>
#include <memory>

namespace {
std::unique_ptr<oneapi::tbb::global_control> thread_limit;
}

extern "C" {

// Copies `bytes` bytes from src to dst (not overlapping) in parallel.
__attribute__((visibility("default"))) void velboxfilter_bench_parallel_copy(
    const void* src, void* dst, std::size_t bytes) {
  constexpr std::size_t block = std::size_t{1} << 18;  // 256 KiB, whole pages
  const std::size_t blocks = (bytes + block - 1) / block;
  const auto* s = static_cast<const unsigned char*>(src);
  auto* d = static_cast<unsigned char*>(dst);
  oneapi::tbb::parallel_for(std::size_t{0}, blocks, [&](std::size_t i) {
    const std::size_t begin = i * block;
    const std::size_t n = begin + block <= bytes ? block : bytes - begin;
    std::memcpy(d + begin, s + begin, n);
  });
}

// Limits the copy's threads to n (0: the runtime's default).
__attribute__((visibility("default"))) void velboxfilter_bench_copy_threads(int n) {
  thread_limit.reset();
  if (n > 0)
    thread_limit = std::make_unique<oneapi::tbb::global_control>(
        oneapi::tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(n));
}
}
