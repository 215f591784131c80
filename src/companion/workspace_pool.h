#ifndef VELIMAGE_COMPANION_WORKSPACE_POOL_H
#define VELIMAGE_COMPANION_WORKSPACE_POOL_H

#include <cstddef>
#include <memory>
#include <vector>

namespace velimage {

// Working memory for the lanes of one parallel loop (parallel_lanes, fork_guard.h): one
// workspace per lane, all of it allocated by the constructor, on the calling thread, before
// the loop starts. A call that cannot have its memory therefore fails before it writes
// anything, and no body allocates. A lane runs one body at a time, so its workspace is its
// own for the whole loop (and stays in the cache of the core that runs it from one piece to
// the next). As many lanes as the call can use threads (loop_lanes): a call limited to two
// threads makes two workspaces, whatever the arena's size.
template <typename W>
class workspace_pool {
 public:
  template <typename Make>
  workspace_pool(int lanes, Make make) {
    const std::size_t count = static_cast<std::size_t>(lanes > 0 ? lanes : 1);
    all_.reserve(count);
    for (std::size_t i = 0; i < count; ++i) all_.push_back(make());
  }

  W& operator[](int lane) const { return *all_[static_cast<std::size_t>(lane)]; }
  int lanes() const { return static_cast<int>(all_.size()); }

 private:
  std::vector<std::unique_ptr<W>> all_;
};

}  // namespace velimage

#endif
