// The working memory of a call on a volume: the engine's tiles hold two buffers per thread, so
// what a call allocates is bounded by the tile size times the threads, not by the volume (a
// pass over the whole array would lease an intermediate array of doubles as large as the
// source's samples). A call repeated with the same arguments allocates no buffer at all.
//
// This executable replaces operator new and delete for the whole process (exported, so the
// library's allocations bind to them) and adds up the bytes allocated while a call runs. It is
// a process of its own, so that no earlier call has left blocks in the library's cache.
#include <gtest/gtest.h>

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <cstdlib>
#include <new>
#include <tuple>
#include <vector>

#include "companion/nd_pieces.h"
#include "companion/image_fill.h"
#include "support/nd_reference.h"
#include "support/velimage_library.h"

namespace {

std::atomic<bool> counting{false};
std::atomic<long long> allocated{0};

void* allocate(std::size_t n) {
  if (counting.load()) allocated.fetch_add(static_cast<long long>(n));
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}

}  // namespace

#include "support/replaced_allocation.h"

// The aligned forms too (the strip means' buffers are aligned to cache lines), counted alike.
namespace {
void* allocate_aligned(std::size_t n, std::align_val_t a) {
  const std::size_t align = static_cast<std::size_t>(a);
  if (counting.load()) allocated.fetch_add(static_cast<long long>(n));
  if (void* p = std::aligned_alloc(align, (n + align - 1) / align * align)) return p;
  throw std::bad_alloc();
}
}  // namespace
void* operator new(std::size_t n, std::align_val_t a) { return allocate_aligned(n, a); }
void* operator new[](std::size_t n, std::align_val_t a) { return allocate_aligned(n, a); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace vbf_test {
namespace {

// A first, tiny call: the runtime's threads and the library's one-time state are made here,
// outside any count. Its blocks are far too small to serve the calls counted after it.
void make_one_time_state() {
  NdArray src(VELIMAGE_REAL64, {3, 3}), out(VELIMAGE_REAL64, {3, 3});
  const velimage_nd_filter f = make_nd_filter(
      {{0, VELIMAGE_REFLECT, 2, 0}, {1, VELIMAGE_REFLECT, 2, 0}}, VELIMAGE_MEAN, 1.0, 0.0);
  const velimage_ndarray s = src.view(), o = out.view();
  ASSERT_EQ(velimage().filter_nd(&s, &f, &o, nullptr), VELIMAGE_OK);
}

// The status `call` returns, with the bytes allocated while it ran in `bytes`.
int counted(const std::function<int()>& call, long long* bytes) {
  allocated = 0;
  counting = true;
  const int status = call();
  counting = false;
  *bytes = allocated.load();
  return status;
}

// velimage_filter_nd(src, f, out), counted.
int counted_filter(NdArray& src, const velimage_nd_filter& f, NdArray& out, long long* bytes,
                   velimage_error* e) {
  const velimage_ndarray s = src.view(), o = out.view();
  return counted([&] { return velimage().filter_nd(&s, &f, &o, e); }, bytes);
}

// The most a lane of the tiled route takes: two buffers of at most kTileBuffer sums of 8 bytes
// or the spacing between lanes' workspaces, whichever is larger, and under 64 KiB besides.
constexpr long long kTileWorkspace =
    std::max(static_cast<long long>(2 * velimage::kTileBuffer * 8),
             static_cast<long long>(velimage::kLaneSpacing)) +
    (64 << 10);

TEST(WorkingMemory, AVolumeCallHoldsTilesPerThreadNotWholeArrays) {
  // The library makes one workspace per thread slot of its arena: as many as the CPUs the
  // process may run on.
  cpu_set_t cpus;
  ASSERT_EQ(sched_getaffinity(0, sizeof cpus, &cpus), 0);
  const long long slots = CPU_COUNT(&cpus);
  struct Case {
    const char* name;
    int type;
    std::vector<std::int64_t> shape;
    std::vector<NdBox> boxes;
  };
  const std::vector<Case> cases = {
      {"3-D float32", VELIMAGE_REAL32, {200, 200, 200},
       {{0, VELIMAGE_REFLECT, 5, 0}, {1, VELIMAGE_CONSTANT, 7, 0}, {2, VELIMAGE_WRAP, 3, 0}}},
      {"4-D uint16", VELIMAGE_UINT16, {20, 40, 100, 100},
       {{0, VELIMAGE_MIRROR, 3, 0}, {1, VELIMAGE_NEAREST, 3, 0}, {2, VELIMAGE_REFLECT, 5, 0},
        {3, VELIMAGE_REFLECT, 5, 0}}},
  };
  ASSERT_NO_FATAL_FAILURE(make_one_time_state());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NdArray src(c.type, c.shape), out(c.type, c.shape);
    const velimage_nd_filter f = make_nd_filter(c.boxes, VELIMAGE_MEAN, 1.0, 0.0);
    velimage_error e{};
    long long bytes = 0;
    ASSERT_EQ(counted_filter(src, f, out, &bytes, &e), VELIMAGE_OK) << e.message;
    // Per thread: two tile buffers of at most kTileBuffer sums of 8 bytes (doubles here, and
    // 32-bit sums for uint16), plus the rows turned into lanes and the index lists (well under
    // 64 KiB here), each lane's kLaneSpacing bytes apart at least. One intermediate array of
    // these volumes would be 32 MiB or more.
    const long long per_thread = kTileWorkspace;
    EXPECT_LE(bytes, slots * per_thread);
    EXPECT_LT(bytes, src.elements() * 4);
  }
}

// Under a thread limit a call makes one workspace per thread it may use, not one per slot of
// the runtime's arena (which keeps all its slots under the limit): what it allocates grows
// with the limit. Each case and limit in a process of its own, so that no earlier call's
// blocks serve it. The per-workspace bounds are each route's buffers, rounded up.
struct LimitCase {
  const char* name;
  int type;
  std::vector<std::int64_t> shape;
  std::vector<NdBox> boxes;
  long long per_workspace;  // bytes, at most
  long long per_call;       // bytes besides the workspaces, at most
};

class ThreadLimit : public ::testing::TestWithParam<std::tuple<int, int>> {};

const LimitCase kLimitCases[] = {
    // The tiles of a volume: two buffers of at most kTileBuffer doubles, the rest small, each
    // lane's kLaneSpacing bytes apart at least.
    {"3-D float32 tiles", VELIMAGE_REAL32, {120, 120, 120},
     {{0, VELIMAGE_REFLECT, 5, 0}, {1, VELIMAGE_REFLECT, 5, 0}, {2, VELIMAGE_REFLECT, 5, 0}},
     kTileWorkspace, 64 << 10},
    // The float tiles of a plane: 32 x 256 outputs, their extended rows and sums in doubles.
    {"2-D float32 tiles", VELIMAGE_REAL32, {600, 1500},
     {{0, VELIMAGE_NEAREST, 15, 0}, {1, VELIMAGE_NEAREST, 15, 0}},
     320 << 10, 64 << 10},
    // The strip means of uint8: a row's column sums and their doublings in 16-bit words.
    {"2-D uint8 strips", VELIMAGE_UINT8, {600, 1500},
     {{0, VELIMAGE_NEAREST, 15, 0}, {1, VELIMAGE_NEAREST, 15, 0}}, 24 << 10, 16 << 10},
};

TEST_P(ThreadLimit, WorkspacesFollowTheThreadLimit) {
  const int limit = std::get<0>(GetParam());
  const LimitCase& c = kLimitCases[std::get<1>(GetParam())];
  SCOPED_TRACE(c.name);
  ASSERT_EQ(velimage().set_max_threads(limit, nullptr), VELIMAGE_OK);
  ASSERT_NO_FATAL_FAILURE(make_one_time_state());
  NdArray src(c.type, c.shape), out(c.type, c.shape);
  const velimage_nd_filter f = make_nd_filter(c.boxes, VELIMAGE_MEAN, 1.0, 0.0);
  velimage_error e{};
  long long bytes = 0;
  ASSERT_EQ(counted_filter(src, f, out, &bytes, &e), VELIMAGE_OK) << e.message;
  EXPECT_GT(bytes, 0) << "nothing counted: the route's buffers are not seen";
  EXPECT_LE(bytes, limit * c.per_workspace + c.per_call)
      << "more workspaces than the " << limit << " threads the call may use";
  ASSERT_EQ(velimage().set_max_threads(0, nullptr), VELIMAGE_OK);
}

INSTANTIATE_TEST_SUITE_P(Routes, ThreadLimit,
                         ::testing::Combine(::testing::Values(1, 2, 3),
                                            ::testing::Values(0, 1, 2)));

}  // namespace
}  // namespace vbf_test

namespace vbf_test {
namespace {

// A call repeated with the same arguments finds every working buffer in the library's cache:
// what it allocates anew is bookkeeping (a few small objects per lane), never a buffer that
// grows with the image, which would be mapped and faulted in on every call.
struct RepeatCase {
  const char* name;
  std::function<int()> call;
};

TEST(WorkingMemory, ARepeatedCallAllocatesNoBuffers) {
  cpu_set_t cpus;
  ASSERT_EQ(sched_getaffinity(0, sizeof cpus, &cpus), 0);
  const long long lanes = CPU_COUNT(&cpus);
  // Tables of a real source (three passes, two sets of kept columns) and of an integer source
  // (the exact build from whole columns).
  StridedImage real_src(VELIMAGE_REAL64, 700, 900, 2, Layout::fortran);
  StridedImage byte_src(VELIMAGE_UINT8, 700, 900, 2, Layout::fortran);
  fill_random(real_src, 3);
  fill_random(byte_src, 4);
  std::vector<double> table(701u * 901u * 2u);
  const velimage_array real_view = real_src.view(), byte_view = byte_src.view();
  auto integral = [&](const velimage_array* s) {
    return velimage().integral(s, nullptr, table.data(), table.size(), nullptr);
  };
  // The filters' routes: float tiles, uint8 strips, volume tiles, passes over whole arrays.
  struct NdCall {
    NdArray src, out;
    velimage_nd_filter f;
  };
  const std::vector<NdBox> plane15 = {{0, VELIMAGE_NEAREST, 15, 0}, {1, VELIMAGE_NEAREST, 15, 0}};
  std::vector<NdCall> nd;
  nd.push_back({NdArray(VELIMAGE_REAL32, {600, 900}), NdArray(VELIMAGE_REAL32, {600, 900}),
                make_nd_filter(plane15, VELIMAGE_MEAN, 1.0, 0.0)});
  nd.push_back({NdArray(VELIMAGE_UINT8, {600, 900}), NdArray(VELIMAGE_UINT8, {600, 900}),
                make_nd_filter(plane15, VELIMAGE_MEAN, 1.0, 0.0)});
  nd.push_back({NdArray(VELIMAGE_REAL32, {60, 70, 80}), NdArray(VELIMAGE_REAL32, {60, 70, 80}),
                make_nd_filter({{0, VELIMAGE_REFLECT, 5, 0}, {1, VELIMAGE_REFLECT, 5, 0},
                                {2, VELIMAGE_REFLECT, 5, 0}},
                               VELIMAGE_MEAN, 1.0, 0.0)});
  nd.push_back({NdArray(VELIMAGE_INT16, {300, 400}), NdArray(VELIMAGE_INT16, {300, 400}),
                make_nd_filter({{0, VELIMAGE_WRAP, 9, 0}, {1, VELIMAGE_MIRROR, 701, 0}},
                               VELIMAGE_MEAN, 1.0, 0.0)});
  auto filter = [&](NdCall& c) {
    const velimage_ndarray s = c.src.view(), o = c.out.view();
    return velimage().filter_nd(&s, &c.f, &o, nullptr);
  };
  const std::vector<RepeatCase> cases = {
      {"table of float64", [&] { return integral(&real_view); }},
      {"table of uint8", [&] { return integral(&byte_view); }},
      {"2-D float32 tiles", [&] { return filter(nd[0]); }},
      {"2-D uint8 strips", [&] { return filter(nd[1]); }},
      {"3-D float32 tiles", [&] { return filter(nd[2]); }},
      {"2-D int16 passes", [&] { return filter(nd[3]); }},
  };
  for (const RepeatCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.call(), VELIMAGE_OK);
    long long bytes = 0;
    ASSERT_EQ(counted(c.call, &bytes), VELIMAGE_OK);
    // Measured: 12 bytes (the strips) to about 1.7 KiB (the passes) on 15 CPUs.
    EXPECT_LE(bytes, lanes * 512 + (4 << 10))
        << "a working buffer was allocated anew instead of coming from the cache";
  }
}

}  // namespace
}  // namespace vbf_test
