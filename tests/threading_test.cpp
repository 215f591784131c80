// Results do not depend on the number of TBB threads, and calls from several host threads at
// once do not disturb each other.
#include <gtest/gtest.h>
#include <tbb/global_control.h>
#include <tbb/task_arena.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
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

// The size comparison comes first, so the data is compared only when both hold want.size()
// elements.
template <typename T>
bool matches(const GuardedBuffer<T>& got, const std::vector<T>& want) {
  return got.size() == want.size() && same_bits(got.data(), want.data(), want.size());
}

// The callee gets only a raw pointer, so out must already have the size of the expected result.
template <typename T>
void run(const RandomCase& rc, GuardedBuffer<T>& out) {
  const CallSizes s = CallSizes::from(rc.geometry);
  entry_point<T>()(rc.table.data(), s.integral_size, s.box_size, rc.scale, s.start_index,
                   out.data(), s.out_size, s.num_planes);
}

// A plane large enough that TBB splits it into many pieces.
RandomCase large_case(std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  RandomCase rc;
  rc.geometry = Geometry{701, 653, 7, 9, 3, 2, 690, 640, 2};
  rc.table.resize(rc.geometry.table_elements());
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  // Values of either sign up to 5000 push results past the small types' ranges: four corner terms
  // can reach 20000, which the scale of 1/63 turns into about 317, above the 255 of uint8.
  for (auto& v : rc.table) v = unit(rng) * 5000.0;
  rc.scale = 1.0 / 63.0;
  return rc;
}

template <typename T>
class ThreadCount : public ::testing::Test {};
using ElementTypes = ::testing::Types<std::uint8_t, std::int8_t, std::uint16_t, std::int16_t,
                                      std::uint32_t, std::int32_t, float, double>;
TYPED_TEST_SUITE(ThreadCount, ElementTypes);

TYPED_TEST(ThreadCount, OneThreadAndTheDefaultGiveIdenticalBits) {
  using T = TypeParam;
  // With a single thread available both runs would be alike and the test would pass without
  // comparing anything.
  ASSERT_GT(tbb::this_task_arena::max_concurrency(), 1) << "needs more than one TBB thread";
  const RandomCase rc = large_case(42 + sizeof(T));
  const std::vector<T> want = reference_filter<T>(rc.table, rc.geometry, rc.scale);

  GuardedBuffer<T> single(want.size());
  {
    // The limit lasts as long as this object, so the inner braces lift it before the second run.
    tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
    run<T>(rc, single);
  }
  GuardedBuffer<T> parallel(want.size());
  run<T>(rc, parallel);

  EXPECT_TRUE(single.guards_intact());
  EXPECT_TRUE(parallel.guards_intact());
  EXPECT_TRUE(matches(single, want)) << "one thread differs from the reference";
  EXPECT_TRUE(matches(parallel, want)) << "default threads differ from the reference";
}

// One call of one element type, with its expected result computed beforehand.
struct Job {
  // Hides the element type, so jobs of all eight types fit in one vector.
  std::function<bool()> call_and_check;
};

template <typename T>
Job make_job(std::mt19937_64& rng) {
  // std::function needs a copyable target, so the lambda holds shared pointers: they keep the
  // inputs alive after this function returns, and the host threads only read them.
  auto rc = std::make_shared<RandomCase>(random_case(rng, 160, 2));
  auto want = std::make_shared<std::vector<T>>(reference_filter<T>(rc->table, rc->geometry,
                                                                   rc->scale));
  return Job{[rc, want] {
    // A fresh output buffer for each call, so concurrent runs of the same job share no output.
    GuardedBuffer<T> out(want->size());
    run<T>(*rc, out);
    return out.guards_intact() && matches(out, *want);
  }};
}

TEST(HostThreads, ConcurrentCallsGiveTheirOwnResults) {
  std::mt19937_64 rng(7);
  std::vector<Job> jobs;
  for (int i = 0; i < 6; ++i) {
    jobs.push_back(make_job<std::uint8_t>(rng));
    jobs.push_back(make_job<std::int8_t>(rng));
    jobs.push_back(make_job<std::uint16_t>(rng));
    jobs.push_back(make_job<std::int16_t>(rng));
    jobs.push_back(make_job<std::uint32_t>(rng));
    jobs.push_back(make_job<std::int32_t>(rng));
    jobs.push_back(make_job<float>(rng));
    jobs.push_back(make_job<double>(rng));
  }
  const unsigned host_threads = 8;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < host_threads; ++t) {
    // t is captured by value because the loop changes it. The 48 jobs repeat the types every 8, so
    // starts 5 apart (0, 5, 10, ... 35) put the eight threads on eight different types.
    threads.emplace_back([&, t] {
      // Each thread runs every job, starting at a different one, several times over.
      for (int round = 0; round < 5; ++round)
        for (std::size_t j = 0; j < jobs.size(); ++j)
          if (!jobs[(j + t * 5) % jobs.size()].call_and_check()) ++failures;
    });
  }
  // Joining comes before failures is read and before jobs, which the threads use by reference, is
  // destroyed.
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace vbf_test
