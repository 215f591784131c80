// What the caller sees when the parallel runtime fails or is cancelled in the middle of a call.
//
// A failure: an exception from the runtime reaches the caller of an entry point; the planes
// finished before it keep their results, the plane in progress holds only correct values where
// it was written, and later planes are untouched. Afterwards the library works as before.
// A cancellation of the host's task group: the call returns normally, with the same state of
// its output.
//
// How the events are made. This executable defines the runtime's two task-allocation entry
// points, tbb::detail::r1::allocate(pool, size) (the first task of a parallel loop, made by the
// calling thread) and allocate(pool, size, execution_data) (the tasks made whenever a range is
// split, by whichever thread splits it). The library's parallel loops are template code
// instantiated inside the library, which calls these functions by name through its PLT; the
// executable comes first in symbol lookup (it exports them, see ENABLE_EXPORTS), so every task
// the library allocates passes through here. Unarmed they forward to the runtime's own
// functions. Armed, at a chosen task, they either throw std::bad_alloc, which is what the
// runtime itself throws when it cannot get memory for a task, or cancel the host's task group;
// from there on, catching, cancelling and rethrowing are the runtime's own.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/geometry.h"
#include "support/guarded_buffer.h"
#include "support/library.h"
#include "support/reference.h"
#include "support/same_bits.h"

namespace vbf_test {
namespace {

using tbb::detail::d1::execution_data;
using tbb::detail::d1::small_object_pool;

using root_allocate_fn = void* (*)(small_object_pool*&, std::size_t);
using split_allocate_fn = void* (*)(small_object_pool*&, std::size_t, const execution_data&);

template <typename F>
F runtime_function(const char* mangled) {
  void* f = dlsym(RTLD_NEXT, mangled);
  if (f == nullptr) throw std::runtime_error(std::string("not in the TBB runtime: ") + mangled);
  return reinterpret_cast<F>(f);
}

// What the interposed functions count and when they fail. A failure is armed for one plane:
// the root allocation of plane `plane` (counted from the arming), or a split allocation made
// while that plane runs, the `split_number`-th one (1-based), optionally only one made by a
// thread other than the caller's.
struct Injection {
  std::atomic<long> roots{0};
  std::atomic<long> splits{0};
  std::atomic<long> splits_off_caller{0};  // split allocations on other threads than the caller

  std::atomic<bool> armed{false};
  long plane = 0;
  bool fail_root = false;
  tbb::task_group* cancel_instead = nullptr;  // cancel this group rather than throw
  long split_number = 1;
  bool only_off_caller = false;
  std::thread::id caller;

  std::atomic<long> splits_in_plane{-1};  // -1 until the armed plane's root is allocated
  std::atomic<long> caller_splits_in_plane{0};
  std::atomic<int> failures{0};
  std::atomic<bool> failed_off_caller{false};

  void reset() {
    armed = false;
    cancel_instead = nullptr;
    only_off_caller = false;
    roots = 0;
    splits = 0;
    splits_off_caller = 0;
    splits_in_plane = -1;
    caller_splits_in_plane = 0;
    failures = 0;
    failed_off_caller = false;
    caller = std::this_thread::get_id();
  }
};

Injection injection;

}  // namespace
}  // namespace vbf_test

namespace tbb {
namespace detail {
namespace r1 {

void* allocate(d1::small_object_pool*& pool, std::size_t bytes) {
  static const auto real = vbf_test::runtime_function<vbf_test::root_allocate_fn>(
      "_ZN3tbb6detail2r18allocateERPNS0_2d117small_object_poolEm");
  auto& inj = vbf_test::injection;
  const long root = inj.roots++;
  if (inj.armed && root == inj.plane) {
    if (inj.fail_root) {
      inj.armed = false;
      ++inj.failures;
      throw std::bad_alloc();
    }
    inj.splits_in_plane = 0;
  } else if (inj.armed && root == inj.plane + 1) {
    inj.splits_in_plane = -1;  // the armed plane is over: its loop has returned
  }
  return real(pool, bytes);
}

void* allocate(d1::small_object_pool*& pool, std::size_t bytes, const d1::execution_data& ed) {
  static const auto real = vbf_test::runtime_function<vbf_test::split_allocate_fn>(
      "_ZN3tbb6detail2r18allocateERPNS0_2d117small_object_poolEmRKNS2_14execution_dataE");
  auto& inj = vbf_test::injection;
  ++inj.splits;
  const bool off_caller = std::this_thread::get_id() != inj.caller;
  if (off_caller) ++inj.splits_off_caller;
  if (inj.armed && inj.only_off_caller && !off_caller && inj.splits_in_plane.load() >= 0 &&
      ++inj.caller_splits_in_plane >= 3) {
    // The caller has split its range at least once and spawned the other half. Holding it here
    // (for at most two seconds) leaves that half to a worker, which splits it in turn.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (inj.failures.load() == 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::yield();
  }
  if (inj.armed && inj.splits_in_plane.load() >= 0 && (off_caller || !inj.only_off_caller)) {
    if (++inj.splits_in_plane == inj.split_number) {
      bool expected = true;
      if (inj.armed.compare_exchange_strong(expected, false)) {
        ++inj.failures;
        inj.failed_off_caller = off_caller;
        if (inj.cancel_instead == nullptr) throw std::bad_alloc();
        inj.cancel_instead->cancel();
      }
    }
  }
  return real(pool, bytes, ed);
}

}  // namespace r1
}  // namespace detail
}  // namespace tbb

namespace vbf_test {
namespace {

// Four planes of 160 x 120 outputs: large enough that every plane is split into many tasks.
Geometry failure_geometry() { return Geometry{164, 127, 4, 6, 1, 2, 160, 120, 4}; }

std::vector<double> failure_table(const Geometry& g) {
  std::mt19937_64 rng(2024);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  std::vector<double> table(g.table_elements());
  for (auto& v : table) v = std::floor(unit(rng) * 4000.0) * 0.25;
  return table;
}

template <typename T>
void call(const std::vector<double>& table, const Geometry& g, double scale, T* out) {
  const CallSizes s = CallSizes::from(g);
  entry_point<T>()(table.data(), s.integral_size, s.box_size, scale, s.start_index, out,
                   s.out_size, s.num_planes);
}

// Per plane of an output after a failed call: elements holding the reference's bits, elements
// still holding the guard pattern, the untouched ones whose reference value differs from the
// pattern (not yet computed, for certain), written elements with the right value and written
// elements with a wrong one. A reference
// value can coincide with the pattern, so an element may be both correct and untouched.
struct PlaneState {
  std::size_t correct = 0, untouched = 0, computed = 0, pending = 0, wrong = 0;
};

template <typename T>
std::vector<PlaneState> plane_states(const GuardedBuffer<T>& out, const std::vector<T>& want,
                                     const Geometry& g) {
  std::vector<PlaneState> states(g.planes);
  unsigned char pattern[sizeof(T)];
  std::memset(pattern, GuardedBuffer<T>::kPattern, sizeof(T));
  for (std::size_t i = 0; i < want.size(); ++i) {
    PlaneState& s = states[i / g.out_plane()];
    const T v = out[i];
    const bool correct = same_bits(v, want[i]);
    const bool untouched = std::memcmp(&v, pattern, sizeof(T)) == 0;
    s.correct += correct;
    s.untouched += untouched;
    s.computed += !untouched && correct;
    s.pending += untouched && !correct;
    s.wrong += !untouched && !correct;
  }
  return states;
}

template <typename T>
class RuntimeEvents : public ::testing::Test {
 protected:
  void SetUp() override {
    injection.reset();
    want_ = reference_filter<T>(table_, g_, scale_);
  }
  void TearDown() override { injection.armed = false; }

  // Makes one call with the armed injection; checks that exactly one failure was injected and
  // that std::bad_alloc reached this caller. Returns the per-plane states of the output.
  std::vector<PlaneState> failing_call(GuardedBuffer<T>& out) {
    injection.roots = 0;
    injection.splits_in_plane = -1;
    injection.failures = 0;
    injection.armed = true;
    bool caught = false;
    try {
      call<T>(table_, g_, scale_, out.data());
    } catch (const std::bad_alloc&) {
      caught = true;
    }
    injection.armed = false;
    EXPECT_EQ(injection.failures.load(), 1) << "the injected failure did not happen";
    EXPECT_TRUE(caught) << "the exception did not reach the caller";
    EXPECT_TRUE(out.guards_intact());
    return plane_states(out, want_, g_);
  }

  // How many split allocations one plane makes on one TBB thread, where their order is fixed.
  // Must be called with one thread allowed.
  long splits_per_plane_on_one_thread() {
    GuardedBuffer<T> out(want_.size());
    injection.splits = 0;
    call<T>(table_, g_, scale_, out.data());
    const long per_plane = injection.splits.load() / static_cast<long>(g_.planes);
    EXPECT_GT(per_plane, 1) << "one thread does not split the planes";
    EXPECT_EQ(injection.splits.load(), per_plane * static_cast<long>(g_.planes));
    return per_plane;
  }

  // After a failure the library computes the whole output again.
  void expect_recovered() {
    GuardedBuffer<T> out(want_.size());
    call<T>(table_, g_, scale_, out.data());
    EXPECT_TRUE(out.guards_intact());
    EXPECT_TRUE(same_bits(out.data(), want_.data(), want_.size())) << "no recovery";
  }

  // Planes before `plane` complete, `plane` correct where written, later planes untouched.
  void expect_cut_at(const std::vector<PlaneState>& states, std::uint64_t plane) {
    for (std::uint64_t k = 0; k < g_.planes; ++k) {
      EXPECT_EQ(states[k].wrong, 0u) << "plane " << k << " holds wrong values";
      if (k < plane) {
        EXPECT_EQ(states[k].correct, g_.out_plane()) << "plane " << k << " is not complete";
      } else if (k > plane) {
        EXPECT_EQ(states[k].untouched, g_.out_plane()) << "plane " << k << " was written";
      }
    }
  }

  const Geometry g_ = failure_geometry();
  const std::vector<double> table_ = failure_table(g_);
  const double scale_ = 0.5;
  std::vector<T> want_;
};

using ElementTypes = ::testing::Types<std::uint8_t, std::int8_t, std::uint16_t, std::int16_t,
                                      std::uint32_t, std::int32_t, float, double>;
TYPED_TEST_SUITE(RuntimeEvents, ElementTypes);

// The interposition is in place: a successful call allocates one root task per plane, and its
// planes are split into further tasks. Without this every other test here would be vacuous.
TYPED_TEST(RuntimeEvents, EveryTaskOfTheLibraryPassesThroughTheInjection) {
  GuardedBuffer<TypeParam> out(this->want_.size());
  call<TypeParam>(this->table_, this->g_, this->scale_, out.data());
  EXPECT_TRUE(same_bits(out.data(), this->want_.data(), this->want_.size()));
  EXPECT_EQ(injection.roots.load(), static_cast<long>(this->g_.planes));
  EXPECT_GE(injection.splits.load(), static_cast<long>(this->g_.planes));
}

// The first task of plane k cannot be allocated: the call stops before plane k starts.
TYPED_TEST(RuntimeEvents, FailureBeforeAPlaneKeepsEarlierPlanesAndLeavesTheRestUntouched) {
  for (std::uint64_t k : {0u, 1u, 3u}) {
    SCOPED_TRACE(::testing::Message() << "first task of plane " << k);
    injection.fail_root = true;
    injection.plane = static_cast<long>(k);
    GuardedBuffer<TypeParam> out(this->want_.size());
    const std::vector<PlaneState> states = this->failing_call(out);
    this->expect_cut_at(states, k);
    EXPECT_EQ(states[k].untouched, this->g_.out_plane()) << "plane " << k << " was started";
    this->expect_recovered();
  }
}

// A task made while plane k runs cannot be allocated: the exception surfaces from inside the
// parallel loop. With one thread the order of allocations is fixed, and failing the last one of
// the plane leaves the plane partly written.
TYPED_TEST(RuntimeEvents, FailureInsideAPlaneSurfacesFromTheParallelLoop) {
  {
    tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
    const long splits_per_plane = this->splits_per_plane_on_one_thread();
    ASSERT_GT(splits_per_plane, 1);

    for (std::uint64_t k : {0u, 2u}) {
      SCOPED_TRACE(::testing::Message() << "one thread, last split of plane " << k);
      injection.fail_root = false;
      injection.plane = static_cast<long>(k);
      injection.split_number = splits_per_plane;
      GuardedBuffer<TypeParam> failed(this->want_.size());
      const std::vector<PlaneState> states = this->failing_call(failed);
      this->expect_cut_at(states, k);
      EXPECT_GT(states[k].computed, 0u) << "plane " << k << " was not started";
      EXPECT_GT(states[k].pending, 0u) << "plane " << k << " was finished";
      this->expect_recovered();
    }
  }
  // All threads: the first split of plane 1, and a later one.
  for (long n : {1L, 4L}) {
    SCOPED_TRACE(::testing::Message() << "all threads, split " << n << " of plane 1");
    injection.fail_root = false;
    injection.plane = 1;
    injection.split_number = n;
    GuardedBuffer<TypeParam> out(this->want_.size());
    this->expect_cut_at(this->failing_call(out), 1);
    this->expect_recovered();
  }
}

// The failing allocation is made by a worker thread: the runtime carries the exception to the
// calling thread. The injection holds the caller back inside plane 2 until a worker has split a
// task of that plane; should no worker come within its time limit, the call completes and is
// repeated.
TYPED_TEST(RuntimeEvents, FailureOnAWorkerThreadReachesTheCallingThread) {
  if (tbb::this_task_arena::max_concurrency() < 2) GTEST_SKIP() << "no worker threads";
  injection.fail_root = false;
  injection.only_off_caller = true;
  injection.plane = 2;
  injection.split_number = 1;
  int attempts = 0;
  for (; attempts < 5 && injection.failures.load() == 0; ++attempts) {
    GuardedBuffer<TypeParam> out(this->want_.size());
    injection.roots = 0;
    injection.splits_in_plane = -1;
    injection.caller_splits_in_plane = 0;
    injection.armed = true;
    bool caught = false;
    try {
      call<TypeParam>(this->table_, this->g_, this->scale_, out.data());
    } catch (const std::bad_alloc&) {
      caught = true;
    }
    injection.armed = false;
    const std::vector<PlaneState> states = plane_states(out, this->want_, this->g_);
    EXPECT_TRUE(out.guards_intact());
    if (injection.failures.load() == 0) {
      // No worker split a task of plane 2: the call completed.
      EXPECT_FALSE(caught);
      EXPECT_TRUE(same_bits(out.data(), this->want_.data(), this->want_.size()));
      continue;
    }
    EXPECT_TRUE(caught) << "the exception did not reach the caller";
    EXPECT_TRUE(injection.failed_off_caller.load());
    this->expect_cut_at(states, 2);
  }
  injection.only_off_caller = false;
  if (injection.failures.load() == 0)
    GTEST_SKIP() << "no worker thread split a task of plane 2 in " << attempts << " calls";
  this->expect_recovered();
}

// The host cancels its task group while the call runs, from inside the call (at one of its
// split allocations): the call returns normally, and its output is cut as after a failure.
TYPED_TEST(RuntimeEvents, CancellationInsideAPlaneStopsTheCallWhichReturnsNormally) {
  auto cancelled_call = [this](long plane, long split_number) {
    tbb::task_group group;
    injection.fail_root = false;
    injection.plane = plane;
    injection.split_number = split_number;
    injection.cancel_instead = &group;
    injection.failures = 0;
    GuardedBuffer<TypeParam> out(this->want_.size());
    std::atomic<bool> returned{false}, threw{false};
    group.run([&] {
      // Armed only now: running this task allocated a root task of its own.
      injection.roots = 0;
      injection.splits_in_plane = -1;
      injection.armed = true;
      try {
        call<TypeParam>(this->table_, this->g_, this->scale_, out.data());
      } catch (...) {
        threw = true;
      }
      returned = true;
    });
    const tbb::task_group_status status = group.wait();
    injection.armed = false;
    injection.cancel_instead = nullptr;
    EXPECT_EQ(injection.failures.load(), 1) << "the cancellation was not made";
    EXPECT_EQ(status, tbb::task_group_status::canceled);
    EXPECT_TRUE(returned.load());
    EXPECT_FALSE(threw.load());
    EXPECT_TRUE(out.guards_intact());
    const std::vector<PlaneState> states = plane_states(out, this->want_, this->g_);
    this->expect_cut_at(states, static_cast<std::uint64_t>(plane));
    return states;
  };
  {
    SCOPED_TRACE("one thread, at the last split of plane 2");
    tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
    const long splits_per_plane = this->splits_per_plane_on_one_thread();
    const std::vector<PlaneState> states = cancelled_call(2, splits_per_plane);
    EXPECT_GT(states[2].computed, 0u) << "plane 2 was not started";
    EXPECT_GT(states[2].pending, 0u) << "plane 2 was finished";
  }
  {
    SCOPED_TRACE("all threads, at the first split of plane 1");
    cancelled_call(1, 1);
  }
  this->expect_recovered();
}

}  // namespace
}  // namespace vbf_test
