// An output array with guard elements on both sides, so that a test sees any write outside the
// elements a call may touch.
#ifndef VELBOXFILTER_TESTS_GUARDED_BUFFER_H
#define VELBOXFILTER_TESTS_GUARDED_BUFFER_H

#include <cstddef>
#include <cstring>
#include <vector>

namespace vbf_test {

template <typename T>
class GuardedBuffer {
 public:
  static constexpr std::size_t kGuard = 64;
  static constexpr unsigned char kPattern = 0xA5;

  // `n` elements for the call, all initially filled with the guard pattern too, so that a test
  // can also check that none of them was written.
  explicit GuardedBuffer(std::size_t n) : n_(n), bytes_((n + 2 * kGuard) * sizeof(T), kPattern) {}

  T* data() { return reinterpret_cast<T*>(bytes_.data() + kGuard * sizeof(T)); }
  const T* data() const { return reinterpret_cast<const T*>(bytes_.data() + kGuard * sizeof(T)); }
  std::size_t size() const { return n_; }
  T operator[](std::size_t i) const {
    T v;
    std::memcpy(&v, bytes_.data() + (kGuard + i) * sizeof(T), sizeof(T));
    return v;
  }

  // The guards on both sides still hold the pattern.
  bool guards_intact() const {
    return untouched(0, kGuard * sizeof(T)) &&
           untouched((kGuard + n_) * sizeof(T), bytes_.size());
  }
  // Nothing at all, guards or elements, was written.
  bool all_untouched() const { return untouched(0, bytes_.size()); }

 private:
  bool untouched(std::size_t from, std::size_t to) const {
    for (std::size_t i = from; i < to; ++i)
      if (bytes_[i] != kPattern) return false;
    return true;
  }

  std::size_t n_;
  std::vector<unsigned char> bytes_;  // operator new aligns it for every element type
};

}  // namespace vbf_test

#endif
