// An array placed flush against an inaccessible page, so that reading or writing even one
// element past its end (or before its start) faults at once.
#ifndef VELBOXFILTER_TESTS_FENCED_ARRAY_H
#define VELBOXFILTER_TESTS_FENCED_ARRAY_H

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <new>
#include <system_error>

namespace vbf_test {

template <typename T>
class FencedArray {
 public:
  enum class Fence { after, before };

  FencedArray(std::size_t n, Fence fence) : n_(n) {
    page_ = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const std::size_t bytes = n * sizeof(T);
    data_pages_ = (bytes + page_ - 1) / page_ + 1;
    total_ = (data_pages_ + 1) * page_;
    void* m = mmap(nullptr, total_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) throw std::bad_alloc();
    base_ = static_cast<unsigned char*>(m);
    // Data pages first, then the fence, so that the array ends exactly at the fence; or the
    // fence first and the array right after it.
    unsigned char* const fence_page = fence == Fence::after ? base_ + data_pages_ * page_ : base_;
    if (mprotect(fence_page, page_, PROT_NONE) != 0) {
      // Without the fence an access outside the array would go unnoticed: refuse to go on.
      const int error = errno;
      munmap(base_, total_);
      throw std::system_error(error, std::generic_category(), "mprotect of the fence page");
    }
    data_ = fence == Fence::after ? reinterpret_cast<T*>(fence_page - bytes)
                                  : reinterpret_cast<T*>(base_ + page_);
  }
  ~FencedArray() { munmap(base_, total_); }
  FencedArray(const FencedArray&) = delete;
  FencedArray& operator=(const FencedArray&) = delete;

  T* data() { return data_; }
  const T* data() const { return data_; }
  std::size_t size() const { return n_; }
  T& operator[](std::size_t i) { return data_[i]; }
  const T& operator[](std::size_t i) const { return data_[i]; }

 private:
  std::size_t n_, page_ = 0, data_pages_ = 0, total_ = 0;
  unsigned char* base_ = nullptr;
  T* data_ = nullptr;
};

}  // namespace vbf_test

#endif
