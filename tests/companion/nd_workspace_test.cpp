// A lane's workspace carved from memory the caller holds (the tiled route carves every lane's
// from one block, a fixed distance apart): nd_workspace::bytes must cover every buffer the
// workspace lays out, or one lane's buffers would run into the next lane's and two threads
// would write the same memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "companion/nd_passes.h"

namespace vbf_test {
namespace {

struct Extent {
  const char* name;
  const void* start;
  std::size_t bytes;
};

template <typename Acc>
void check_carving(const velimage::workspace_size<Acc>& n) {
  using workspace = velimage::nd_workspace<Acc>;
  const std::size_t bytes = workspace::bytes(n);
  // Memory starting off a cache line, as a part of a larger block may.
  std::vector<unsigned char> memory(bytes + 64 + 3);
  unsigned char* at = memory.data() + 3;
  const workspace w(n, reinterpret_cast<char*>(at));
  EXPECT_EQ(w.block.data(), nullptr) << "a carved workspace allocates no block of its own";
  const auto even = [](std::int64_t v) { return static_cast<std::size_t>(v + (v & 1)); };
  const std::vector<Extent> parts = {
      {"index", w.index, sizeof(std::int64_t) * even(n.index)},
      {"line", w.line, sizeof(Acc) * static_cast<std::size_t>(n.line)},
      {"sums", w.sums, sizeof(Acc) * static_cast<std::size_t>(n.sums)},
      {"prefix", w.prefix, sizeof(Acc) * static_cast<std::size_t>(n.prefix)},
      {"suffix", w.suffix, sizeof(Acc) * static_cast<std::size_t>(n.prefix)},
      {"band", w.band, sizeof(Acc) * static_cast<std::size_t>(n.band)},
  };
  const auto offset = [at](const void* p) {
    return static_cast<std::ptrdiff_t>(static_cast<const unsigned char*>(p) - at);
  };
  for (const Extent& p : parts) {
    SCOPED_TRACE(p.name);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p.start) % workspace::kAlign, 0u)
        << "not on a cache line";
    EXPECT_GE(offset(p.start), 0);
    EXPECT_LE(offset(p.start) + static_cast<std::ptrdiff_t>(p.bytes),
              static_cast<std::ptrdiff_t>(bytes))
        << "past the bytes the workspace reserves";
    for (const Extent& q : parts) {
      if (&q == &p || p.bytes == 0 || q.bytes == 0) continue;
      const bool apart = offset(p.start) + static_cast<std::ptrdiff_t>(p.bytes) <= offset(q.start) ||
                         offset(q.start) + static_cast<std::ptrdiff_t>(q.bytes) <= offset(p.start);
      EXPECT_TRUE(apart) << "overlaps " << q.name;
    }
  }
}

struct Sizes {
  const char* name;
  std::int64_t line, sums, prefix, index, band;
};

template <typename Acc>
void check_sizes(const Sizes& c, const char* accumulator) {
  SCOPED_TRACE(accumulator);
  velimage::workspace_size<Acc> n;
  n.line = c.line;
  n.sums = c.sums;
  n.prefix = c.prefix;
  n.index = c.index;
  n.band = c.band;
  check_carving(n);
}

TEST(NdWorkspace, CarvedBuffersLieInsideTheReservedBytesApart) {
  // The columns of a 512^3 volume at box 5, the general tiles, one-pass bundles, odd lengths
  // (an odd index list, buffers of a few elements) and buffers of none.
  const std::vector<Sizes> cases = {
      {"columns", 35840, 1792, 1792, 326, 2240},
      {"general tiles", 65536, 65536, 2048, 181, 0},
      {"bundles", 131088, 131072, 0, 8197, 0},
      {"odd lengths", 7, 3, 5, 9, 1},
      {"empty buffers", 0, 0, 0, 0, 0},
  };
  for (const Sizes& c : cases) {
    SCOPED_TRACE(c.name);
    check_sizes<double>(c, "doubles");
    check_sizes<std::int32_t>(c, "32-bit sums");
    check_sizes<__int128>(c, "128-bit sums");
  }
}

}  // namespace
}  // namespace vbf_test
