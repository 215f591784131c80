// Working memory kept from one call to the next. A call leases blocks (the intermediate arrays
// between passes, each thread's line buffers) and gives them back when it returns; the next
// call of a similar size gets the same blocks again, already mapped, so that a call in the
// steady state allocates nothing and takes no page faults. The cache keeps at most
// kCachedBytes; blocks past that are freed when they come back.
#ifndef VELIMAGE_COMPANION_BLOCK_CACHE_H
#define VELIMAGE_COMPANION_BLOCK_CACHE_H

#include <cstddef>

namespace velimage {

// A block of at least `bytes` bytes (aligned as new[] aligns, contents undefined), from the cache or
// newly allocated; throws std::bad_alloc when it cannot be had. Returned by its destructor.
class cached_block {
 public:
  cached_block() = default;
  explicit cached_block(std::size_t bytes);
  ~cached_block();
  cached_block(cached_block&& other) noexcept : data_(other.data_), size_(other.size_) {
    other.data_ = nullptr;
    other.size_ = 0;
  }
  cached_block& operator=(cached_block&& other) noexcept;
  cached_block(const cached_block&) = delete;
  cached_block& operator=(const cached_block&) = delete;

  void* data() const { return data_; }
  template <typename T>
  T* as() const {
    return static_cast<T*>(data_);
  }

 private:
  void* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace velimage

#endif
