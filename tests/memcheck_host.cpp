// A host for a memory checker (CTest runs it under valgrind memcheck): loads the library as a
// host does, calls each of the eight entry points on small random valid calls, compares every
// output element with the reference and checks the guards, then makes calls that must write
// nothing. Kept small, since every instruction runs under the checker. Exits non-zero on any
// mismatch; memcheck's own findings give its error exit code.
#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

#include "support/geometry.h"
#include "support/guarded_buffer.h"
#include "support/library.h"
#include "support/random_case.h"
#include "support/reference.h"
#include "support/same_bits.h"

namespace vbf_test {
namespace {

int failures = 0;

template <typename T>
void valid_calls(std::mt19937_64& rng, int count) {
  for (int i = 0; i < count; ++i) {
    const RandomCase rc = random_case(rng, 14, 2);
    const CallSizes s = CallSizes::from(rc.geometry, rc.fraction);
    GuardedBuffer<T> out(rc.geometry.out_elements());
    entry_point<T>()(rc.table.data(), s.integral_size, s.box_size, rc.scale, s.start_index,
                     out.data(), s.out_size, s.num_planes);
    const std::vector<T> want = reference_filter<T>(rc.table, rc.geometry, rc.scale);
    if (!out.guards_intact() || !same_bits(out.data(), want.data(), want.size())) {
      ++failures;
      std::fprintf(stderr, "%s: wrong result, call %d\n", entry_point_name<T>(), i);
    }
  }
}

// One plane of 64 x 2048 outputs. The parallel loop cuts an output that large into pieces of up
// to 16 rows, long enough for the vector kernels' blocks; smaller outputs (64 x 48, say) are cut
// into pieces of a few elements that only the one-element-at-a-time tails compute.
template <typename T>
void larger_call() {
  const Geometry g{70, 2052, 6, 4, 1, 1, 64, 2048, 1};
  std::vector<double> table(g.table_elements());
  for (std::size_t i = 0; i < table.size(); ++i)
    table[i] = static_cast<double>((i * 37) % 1001) - 500.0;
  const CallSizes s = CallSizes::from(g);
  GuardedBuffer<T> out(g.out_elements());
  entry_point<T>()(table.data(), s.integral_size, s.box_size, 0.5, s.start_index, out.data(),
                   s.out_size, s.num_planes);
  const std::vector<T> want = reference_filter<T>(table, g, 0.5);
  if (!out.guards_intact() || !same_bits(out.data(), want.data(), want.size())) {
    ++failures;
    std::fprintf(stderr, "%s: wrong result of the larger call\n", entry_point_name<T>());
  }
}

template <typename T>
void calls_writing_nothing() {
  const std::vector<double> table(5 * 6, 1.0);
  const double table_size[2] = {5, 6}, box[2] = {3, 3}, start[2] = {1, 1}, zero_start[2] = {0, 1};
  const double too_tall[2] = {3, 4}, fits[2] = {2, 3};
  GuardedBuffer<T> out(12);
  entry_point<T>()(table.data(), table_size, box, 1.0, start, out.data(), too_tall, 1);
  entry_point<T>()(table.data(), table_size, box, 1.0, zero_start, out.data(), fits, 1);
  entry_point<T>()(table.data(), table_size, box, 1.0, start, out.data(), fits, 0);  // no planes
  if (!out.all_untouched()) {
    ++failures;
    std::fprintf(stderr, "%s: a call that must write nothing wrote\n", entry_point_name<T>());
  }
}

template <typename T>
void exercise(std::mt19937_64& rng) {
  valid_calls<T>(rng, 6);
  larger_call<T>();
  calls_writing_nothing<T>();
}

}  // namespace
}  // namespace vbf_test

int main() {
  using namespace vbf_test;
  std::mt19937_64 rng(31);
  exercise<std::uint8_t>(rng);
  exercise<std::int8_t>(rng);
  exercise<std::uint16_t>(rng);
  exercise<std::int16_t>(rng);
  exercise<std::uint32_t>(rng);
  exercise<std::int32_t>(rng);
  exercise<float>(rng);
  exercise<double>(rng);
  std::printf("%s\n", failures == 0 ? "all eight entry points gave the reference's results"
                                    : "MISMATCHES");
  return failures == 0 ? 0 : 1;
}
