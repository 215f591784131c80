#include "companion/block_cache.h"

#include <pthread.h>

#include <algorithm>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

namespace velimage {
namespace {

constexpr std::size_t kCachedBytes = std::size_t{1} << 30;

struct free_block {
  void* data;
  std::size_t size;
};

class block_cache {
 public:
  block_cache() {
    // A child forked while another thread held the lock would wait for it forever: the child
    // starts with a fresh lock and an empty cache (the parent's blocks stay the parent's).
    pthread_atfork(nullptr, nullptr, [] { instance().reset_in_child(); });
  }

  static block_cache& instance() {
    static block_cache* cache = new block_cache();  // never destroyed: leases may outlive exit
    return *cache;
  }

  std::pair<void*, std::size_t> take(std::size_t bytes) {
    {
      std::lock_guard<std::mutex> lock(*mutex_);
      // The smallest cached block that is large enough, but not one more than twice as large.
      std::size_t best = free_.size();
      for (std::size_t i = 0; i < free_.size(); ++i) {
        const std::size_t s = free_[i].size;
        if (s >= bytes && s / 2 <= bytes && (best == free_.size() || s < free_[best].size)) {
          best = i;
        }
      }
      if (best != free_.size()) {
        const free_block b = free_[best];
        free_.erase(free_.begin() + static_cast<std::ptrdiff_t>(best));
        cached_ -= b.size;
        return {b.data, b.size};
      }
    }
    const std::size_t size = std::max<std::size_t>(bytes, 64);
    return {new unsigned char[size], size};
  }

  void give(void* data, std::size_t size) {
    std::vector<free_block> evicted;
    {
      std::lock_guard<std::mutex> lock(*mutex_);
      free_.push_back(free_block{data, size});
      cached_ += size;
      // Past the limit, the oldest blocks go first.
      while (cached_ > kCachedBytes && !free_.empty()) {
        evicted.push_back(free_.front());
        cached_ -= free_.front().size;
        free_.erase(free_.begin());
      }
    }
    for (const free_block& b : evicted) delete[] static_cast<unsigned char*>(b.data);
  }

 private:
  void reset_in_child() {
    mutex_ = new std::mutex();  // the old one may be held by a thread the child does not have
    free_ = std::vector<free_block>();
    cached_ = 0;
  }

  std::mutex* mutex_ = new std::mutex();
  std::vector<free_block> free_;
  std::size_t cached_ = 0;
};

}  // namespace

cached_block::cached_block(std::size_t bytes) {
  const auto taken = block_cache::instance().take(bytes);
  data_ = taken.first;
  size_ = taken.second;
}

cached_block::~cached_block() {
  if (data_ != nullptr) block_cache::instance().give(data_, size_);
}

cached_block& cached_block::operator=(cached_block&& other) noexcept {
  if (this != &other) {
    if (data_ != nullptr) block_cache::instance().give(data_, size_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

}  // namespace velimage
