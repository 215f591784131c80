// Calls from many host threads at once, from inside the host's own TBB tasks and from a task
// group that the host cancels, and results on one TBB thread against the default. Every result
// is compared bit for bit with the reference, or with the same call made alone on one TBB
// thread (itself checked against the reference).
#include <gtest/gtest.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/geometry.h"
#include "support/guarded_buffer.h"
#include "support/library.h"
#include "support/random_case.h"
#include "support/reference.h"
#include "support/same_bits.h"

namespace vbf_test {
namespace {

template <typename T>
void call(const RandomCase& rc, T* out) {
  const CallSizes s = CallSizes::from(rc.geometry, rc.fraction);
  entry_point<T>()(rc.table.data(), s.integral_size, s.box_size, rc.scale, s.start_index, out,
                   s.out_size, s.num_planes);
}

// One call of one entry point and the result it gave alone on one TBB thread.
class Job {
 public:
  virtual ~Job() = default;
  // Makes the call into a fresh output with guards; true when it gives the single-threaded
  // result bit for bit and writes nothing outside the output.
  virtual bool call_matches() const = 0;
  // The single-threaded result is the reference's.
  virtual bool single_threaded_matches_reference() const = 0;
  virtual std::string describe() const = 0;
};

template <typename T>
class TypedJob : public Job {
 public:
  explicit TypedJob(RandomCase rc) : rc_(std::move(rc)) {
    GuardedBuffer<T> out(rc_.geometry.out_elements());
    {
      tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
      call<T>(rc_, out.data());
    }
    single_.assign(out.data(), out.data() + out.size());
  }
  bool call_matches() const override {
    GuardedBuffer<T> out(single_.size());
    call<T>(rc_, out.data());
    return out.guards_intact() && same_bits(out.data(), single_.data(), single_.size());
  }
  bool single_threaded_matches_reference() const override {
    const std::vector<T> want = reference_filter<T>(rc_.table, rc_.geometry, rc_.scale);
    return same_bits(single_.data(), want.data(), want.size());
  }
  std::string describe() const override {
    std::ostringstream os;
    os << entry_point_name<T>() << " " << rc_.geometry << " scale " << rc_.scale << " "
       << rc_.kind;
    return os.str();
  }

 private:
  RandomCase rc_;
  std::vector<T> single_;
};

// `per_type` random calls of each of the eight entry points, interleaved.
std::vector<std::unique_ptr<Job>> make_jobs(std::uint64_t seed, int per_type,
                                            std::uint64_t max_table) {
  std::mt19937_64 rng(seed);
  std::vector<std::unique_ptr<Job>> jobs;
  for (int i = 0; i < per_type; ++i) {
    jobs.push_back(std::make_unique<TypedJob<std::uint8_t>>(random_case(rng, max_table)));
    jobs.push_back(std::make_unique<TypedJob<std::int8_t>>(random_case(rng, max_table)));
    jobs.push_back(std::make_unique<TypedJob<std::uint16_t>>(random_case(rng, max_table)));
    jobs.push_back(std::make_unique<TypedJob<std::int16_t>>(random_case(rng, max_table)));
    jobs.push_back(std::make_unique<TypedJob<std::uint32_t>>(random_case(rng, max_table)));
    jobs.push_back(std::make_unique<TypedJob<std::int32_t>>(random_case(rng, max_table)));
    jobs.push_back(std::make_unique<TypedJob<float>>(random_case(rng, max_table)));
    jobs.push_back(std::make_unique<TypedJob<double>>(random_case(rng, max_table)));
  }
  for (const auto& job : jobs)
    EXPECT_TRUE(job->single_threaded_matches_reference()) << job->describe();
  return jobs;
}

// Counts the calls whose results differ, and names the first few.
class Mismatches {
 public:
  void check(const Job& job) {
    if (job.call_matches()) return;
    if (count_++ < 3) {
      std::lock_guard<std::mutex> lock(mutex_);
      first_.push_back(job.describe());
    }
  }
  int count() const { return count_.load(); }
  std::string first() const {
    std::string s;
    for (const auto& f : first_) s += "\n  " + f;
    return s;
  }

 private:
  std::atomic<int> count_{0};
  std::mutex mutex_;
  std::vector<std::string> first_;
};

TEST(Concurrency, ManyHostThreadsCallingDifferentEntryPointsAtOnce) {
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const unsigned host_threads = std::max(16u, 4 * cores);
  const auto jobs = make_jobs(11, 4, 120);
  Mismatches mismatches;
  std::atomic<unsigned> ready{0};
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < host_threads; ++t) {
    threads.emplace_back([&, t] {
      // All threads start together; each walks the jobs from its own starting point, so that
      // at any moment different entry points and geometries run side by side.
      ++ready;
      while (ready.load() < host_threads) std::this_thread::yield();
      for (int round = 0; round < 3; ++round)
        for (std::size_t j = 0; j < jobs.size(); ++j)
          mismatches.check(*jobs[(j + t * 7 + round) % jobs.size()]);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.count(), 0) << host_threads << " host threads; first differing calls:"
                                   << mismatches.first();
}

TEST(Concurrency, CallsFromInsideTheHostsOwnTasksGiveTheSameResults) {
  const auto jobs = make_jobs(12, 3, 120);
  const int n = static_cast<int>(jobs.size());
  {
    SCOPED_TRACE("from the iterations of a parallel loop");
    Mismatches mismatches;
    tbb::parallel_for(0, 4 * n, [&](int i) { mismatches.check(*jobs[i % n]); });
    EXPECT_EQ(mismatches.count(), 0) << mismatches.first();
  }
  {
    SCOPED_TRACE("from the tasks of a task group");
    Mismatches mismatches;
    tbb::task_group group;
    for (int r = 0; r < 3; ++r)
      for (const auto& job : jobs) group.run([&] { mismatches.check(*job); });
    EXPECT_EQ(group.wait(), tbb::task_group_status::complete);
    EXPECT_EQ(mismatches.count(), 0) << mismatches.first();
  }
  {
    SCOPED_TRACE("from a parallel loop inside an arena of two threads, itself called from a task");
    Mismatches mismatches;
    tbb::task_arena two(2);
    tbb::parallel_for(0, 4, [&](int) {
      two.execute([&] {
        tbb::parallel_for(0, n, [&](int i) { mismatches.check(*jobs[i]); });
      });
    });
    EXPECT_EQ(mismatches.count(), 0) << mismatches.first();
  }
}

// One thread and all threads give the reference's bits on a plane large enough that TBB cuts
// it into many pieces.
template <typename T>
class ThreadCount : public ::testing::Test {};
using ElementTypes = ::testing::Types<std::uint8_t, std::int8_t, std::uint16_t, std::int16_t,
                                      std::uint32_t, std::int32_t, float, double>;
TYPED_TEST_SUITE(ThreadCount, ElementTypes);

TYPED_TEST(ThreadCount, OneThreadAndTheDefaultGiveIdenticalBits) {
  using T = TypeParam;
  ASSERT_GT(tbb::this_task_arena::max_concurrency(), 1) << "needs more than one TBB thread";
  std::mt19937_64 rng(42 + sizeof(T));
  RandomCase rc;
  rc.geometry = Geometry{701, 653, 7, 9, 3, 2, 690, 640, 2};
  rc.table.resize(rc.geometry.table_elements());
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  for (auto& v : rc.table) v = unit(rng) * 5000.0;
  rc.scale = 1.0 / 63.0;
  const std::vector<T> want = reference_filter<T>(rc.table, rc.geometry, rc.scale);

  GuardedBuffer<T> single(want.size());
  {
    tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
    call<T>(rc, single.data());
  }
  GuardedBuffer<T> parallel(want.size());
  call<T>(rc, parallel.data());

  EXPECT_TRUE(single.guards_intact());
  EXPECT_TRUE(parallel.guards_intact());
  EXPECT_TRUE(same_bits(single.data(), want.data(), want.size())) << "one thread differs";
  EXPECT_TRUE(same_bits(parallel.data(), want.data(), want.size())) << "all threads differ";
}

// Per plane of an output: elements holding the single-threaded value, elements still holding
// the guard pattern, untouched elements whose value differs from the pattern (not computed, for
// certain) and written elements with a wrong value. A correct value may coincide with the
// pattern, so an element may be both correct and untouched.
struct PlaneState {
  std::size_t correct = 0, untouched = 0, pending = 0, wrong = 0;
};

template <typename T>
std::vector<PlaneState> plane_states(const GuardedBuffer<T>& out, const std::vector<T>& want,
                                     std::size_t plane_elements) {
  std::vector<PlaneState> states(want.size() / plane_elements);
  unsigned char pattern[sizeof(T)];
  std::memset(pattern, GuardedBuffer<T>::kPattern, sizeof(T));
  for (std::size_t i = 0; i < want.size(); ++i) {
    PlaneState& st = states[i / plane_elements];
    const T v = out[i];
    const bool correct = same_bits(v, want[i]);
    const bool untouched = std::memcmp(&v, pattern, sizeof(T)) == 0;
    st.correct += correct;
    st.untouched += untouched;
    st.pending += untouched && !correct;
    st.wrong += !untouched && !correct;
  }
  return states;
}

template <typename T>
class CancelledGroup : public ::testing::Test {
 protected:
  // 24 planes of 300 x 200: a call long enough to be cancelled while it runs.
  static RandomCase long_call() {
    std::mt19937_64 rng(77 + sizeof(T));
    RandomCase rc;
    rc.geometry = Geometry{305, 207, 5, 7, 1, 1, 300, 200, kPlanes};
    rc.table.resize(rc.geometry.table_elements());
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    for (auto& v : rc.table) v = std::floor(unit(rng) * 3000.0);
    rc.scale = 1.0 / 35;
    return rc;
  }

  // Makes the call from a task of a group that the host cancels: inside the task just before
  // the call, or from another thread once the call has written into its first plane. The call
  // must return normally, print nothing on either output stream, write nothing outside its
  // output and write only correct values. Returns the output's per-plane states.
  enum class Cancel { before_the_call, while_it_runs };
  // Enough planes that the call lasts several scheduling slices of a loaded two-core machine,
  // so that the canceller gets to run while it does.
  static constexpr std::size_t kPlanes = 96;

  // The call's case and its expected output, made once per element type: the tests repeat the
  // call, and the reference costs far more than the call (minutes under an emulated CPU).
  static const RandomCase& the_case() {
    static const RandomCase rc = long_call();
    return rc;
  }
  static const std::vector<T>& expected() {
    static const std::vector<T> want =
        reference_filter<T>(the_case().table, the_case().geometry, the_case().scale);
    return want;
  }

  std::vector<PlaneState> call_in_cancelled_group(Cancel when) {
    const RandomCase& rc = the_case();
    const Geometry& g = rc.geometry;
    const std::vector<T>& want = expected();
    GuardedBuffer<T> out(want.size());
    std::atomic<bool> started{false}, cancelled{false}, returned{false}, threw{false};
    tbb::task_group group;
    std::thread canceller;
    if (when == Cancel::while_it_runs) {
      canceller = std::thread([&] {
        while (!started.load()) std::this_thread::yield();
        // Waits for a sign that the first plane is being written: one of its elements, read
        // every 61st, no longer holds the guard pattern. Atomic byte loads, since the call's
        // threads write these elements meanwhile.
        const auto* bytes = reinterpret_cast<const unsigned char*>(out.data());
        const std::size_t plane_bytes = g.out_plane() * sizeof(T);
        auto first_plane_written = [&] {
          for (std::size_t i = 0; i < plane_bytes; i += 61 * sizeof(T))
            if (__atomic_load_n(bytes + i, __ATOMIC_RELAXED) != GuardedBuffer<T>::kPattern)
              return true;
          return false;
        };
        while (!returned.load() && !first_plane_written()) std::this_thread::yield();
        group.cancel();
        cancelled = true;
      });
    }
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    // The call runs in an arena of two threads, so that the canceller is not left waiting for
    // a core behind the call's own threads.
    tbb::task_arena two(2);
    tbb::task_group_status status = tbb::task_group_status::not_complete;
    two.execute([&] {
      group.run([&] {
        if (when == Cancel::before_the_call) {
          group.cancel();
          cancelled = true;
        }
        started = true;
        try {
          call<T>(rc, out.data());
        } catch (...) {
          threw = true;
        }
        returned = true;
        // Should the call finish first, the group is still cancelled before its task ends.
        while (!cancelled.load()) std::this_thread::yield();
      });
      status = group.wait();
    });
    if (canceller.joinable()) canceller.join();
    const std::string err = ::testing::internal::GetCapturedStderr();
    const std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, tbb::task_group_status::canceled);
    EXPECT_TRUE(returned.load()) << "the call did not return";
    EXPECT_FALSE(threw.load()) << "the call threw";
    EXPECT_EQ(err, "");
    EXPECT_EQ(printed, "");
    EXPECT_TRUE(out.guards_intact()) << "written outside the output";
    return plane_states(out, want, g.out_plane());
  }

  // The planes form a cut: complete planes, then at most one partly written, then untouched
  // planes; no element holds a wrong value. Returns the number of planes started.
  std::size_t planes_started(const std::vector<PlaneState>& states) {
    const std::size_t plane_elements = expected().size() / states.size();
    std::size_t k = 0;  // the first plane not complete
    while (k < states.size() && states[k].correct == plane_elements) ++k;
    for (std::size_t j = 0; j < states.size(); ++j) {
      EXPECT_EQ(states[j].wrong, 0u) << "plane " << j << " holds wrong values";
      if (j > k) {
        EXPECT_EQ(states[j].untouched, plane_elements)
            << "plane " << j << " was written, though plane " << k << " was not finished";
      }
    }
    if (k < states.size() && states[k].untouched < plane_elements) ++k;
    return k;
  }
};

TYPED_TEST_SUITE(CancelledGroup, ElementTypes);

// A call made in a task whose group is already cancelled returns at once, writing nothing.
TYPED_TEST(CancelledGroup, CallAfterTheCancellationWritesNothing) {
  using C = typename TestFixture::Cancel;
  const std::vector<PlaneState> states = this->call_in_cancelled_group(C::before_the_call);
  EXPECT_EQ(this->planes_started(states), 0u) << "the call ran although its group was cancelled";
}

// Cancelled while it writes its first plane, the call stops: the output is cut between planes
// as described above and the last plane is never started. Should a call finish before the
// cancellation reaches it (the canceller thread was not scheduled in time), it is repeated, up
// to ten times.
TYPED_TEST(CancelledGroup, CallCancelledWhileItRunsStopsBetweenCorrectPlanes) {
  using C = typename TestFixture::Cancel;
  std::size_t started = 0;
  for (int attempt = 0; attempt < 10; ++attempt) {
    const std::vector<PlaneState> states = this->call_in_cancelled_group(C::while_it_runs);
    started = this->planes_started(states);
    if (started < states.size()) break;
  }
  EXPECT_LT(started, TestFixture::kPlanes) << "ten cancelled calls all ran to their end";
}

}  // namespace
}  // namespace vbf_test
