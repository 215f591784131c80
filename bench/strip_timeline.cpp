// Where the time of one call of the strip box means goes, strip by strip: the call is run
// through a strip set whose kernels record, for every strip, the thread, its start and end
// (microseconds from the start of the call) and then run the fastest level's kernel. Printed
// per condition (medians over the repetitions): the call's time, when the call's wake-up of
// the workers (wake_workers, as every entry point makes it) returned, when the caller and the
// 2nd, 8th and last thread started their first strip, how many threads took part and the
// busiest and idlest thread's strip time.
//
//   velimage_strip_timeline [--side 4096] [--box 15] [--pause-ms 100] [--repeat 15]
//                           [--stores auto|cached|streamed] [--offset 16] [--spin-ms 0]
//                           [--early-us 0] [--threads 0]
//
// --early-us: the wake-up is asked for that long before the call, the calling thread busy
// meanwhile (a binding's argument handling after velimage_wake_threads), and again at the
// call's start ("woken" then times the second request). --threads: a thread limit (0: all).
//
// Conditions: back to back (right after the same call), after a pause (the process sleeps and
// oneTBB's workers fall asleep), and after --spin-ms of one thread's work (scipy's turn in a
// round robin) when given. The planes are allocated page-aligned plus --offset bytes (16: where
// glibc's malloc places large blocks, which is where numpy's arrays start).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <oneapi/tbb/global_control.h>
#include <sys/mman.h>

#include "companion/fork_guard.h"
#include "companion/strip_means.h"
#include "level_variants/strip_means_levels.h"

namespace {

using namespace velimage::strip;
using clock_type = std::chrono::steady_clock;

struct record {
  std::thread::id thread;
  double start, end;
};

clock_type::time_point call_start;
double woken_at = 0;  // when wake_workers returned
std::atomic<int> used{0};
std::vector<record> records(1 << 16);
const strip_set* real = nullptr;

double us_at(clock_type::time_point t) {
  return std::chrono::duration<double, std::micro>(t - call_start).count();
}

void timed_strips(const strip_plan& p, std::int64_t k, std::int64_t r0, std::int64_t r1,
                  const strip_buffers& b) {
  const double start = us_at(clock_type::now());
  real->u8_sum16.strips(p, k, r0, r1, b);
  const int at = used.fetch_add(1, std::memory_order_relaxed);
  if (at < static_cast<int>(records.size()))
    records[static_cast<std::size_t>(at)] = {std::this_thread::get_id(), start,
                                             us_at(clock_type::now())};
}

struct one_call {
  double total, woken, second, eighth, last_arrival, caller, threads, busiest, idlest;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

one_call summarise(double total) {
  const int n = std::min(used.load(), static_cast<int>(records.size()));
  std::vector<std::thread::id> ids;
  std::vector<double> first, busy;
  double caller = -1;
  for (int i = 0; i < n; ++i) {
    const record& r = records[static_cast<std::size_t>(i)];
    auto it = std::find(ids.begin(), ids.end(), r.thread);
    if (it == ids.end()) {
      ids.push_back(r.thread);
      first.push_back(r.start);
      busy.push_back(0.0);
      it = ids.end() - 1;
    }
    const std::size_t t = static_cast<std::size_t>(it - ids.begin());
    first[t] = std::min(first[t], r.start);
    busy[t] += r.end - r.start;
    if (r.thread == std::this_thread::get_id()) caller = caller < 0 ? r.start : std::min(caller, r.start);
  }
  std::vector<double> sorted = first;
  std::sort(sorted.begin(), sorted.end());
  auto nth = [&](std::size_t i) { return i < sorted.size() ? sorted[i] : -1.0; };
  one_call c{};
  c.total = total;
  c.woken = woken_at;
  c.second = nth(1);
  c.eighth = nth(7);
  c.last_arrival = sorted.empty() ? -1.0 : sorted.back();
  c.caller = caller;
  c.threads = static_cast<double>(ids.size());
  c.busiest = busy.empty() ? 0 : *std::max_element(busy.begin(), busy.end());
  c.idlest = busy.empty() ? 0 : *std::min_element(busy.begin(), busy.end());
  return c;
}

void spin_ms(double ms, unsigned char* scratch, std::size_t bytes) {
  const auto t0 = clock_type::now();
  unsigned x = 1;
  while (std::chrono::duration<double, std::milli>(clock_type::now() - t0).count() < ms) {
    for (std::size_t i = 0; i < bytes; i += 64) scratch[i] = static_cast<unsigned char>(x += scratch[i]);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::int64_t side = 4096, box = 15;
  double pause_ms = 100, spin = 0, early_us = 0;
  int threads = 0;
  int repeat = 15;
  std::size_t offset = 16;
  output_stores stores = output_stores::automatic;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    const char* v = argv[i + 1];
    if (a == "--side") side = std::atoll(v);
    else if (a == "--box") box = std::atoll(v);
    else if (a == "--pause-ms") pause_ms = std::atof(v);
    else if (a == "--repeat") repeat = std::atoi(v);
    else if (a == "--offset") offset = static_cast<std::size_t>(std::atoll(v));
    else if (a == "--spin-ms") spin = std::atof(v);
    else if (a == "--early-us") early_us = std::atof(v);
    else if (a == "--threads") threads = std::atoi(v);
    else if (a == "--stores")
      stores = std::string(v) == "cached"     ? output_stores::cached
               : std::string(v) == "streamed" ? output_stores::streamed
                                              : output_stores::automatic;
  }
  std::unique_ptr<oneapi::tbb::global_control> limit;
  if (threads > 0)
    limit = std::make_unique<oneapi::tbb::global_control>(
        oneapi::tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(threads));
  real = &strip_means_best();
  strip_set timed = *real;
  timed.u8_sum16.strips = &timed_strips;

  const std::size_t bytes = static_cast<std::size_t>(side * side);
  auto plane = [&]() {
    void* p = mmap(nullptr, bytes + 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                   -1, 0);
    madvise(p, bytes + 4096, MADV_HUGEPAGE);
    return static_cast<unsigned char*>(p) + offset;
  };
  unsigned char* src = plane();
  unsigned char* dst = plane();
  for (std::size_t i = 0; i < bytes; ++i) src[i] = static_cast<unsigned char>(i * 2654435761u >> 24);
  std::memset(dst, 0, bytes);
  std::vector<unsigned char> scratch(std::size_t{8} << 20, 1);

  job j{8,
        {src, 1, side, side, side * side, side},
        {dst, 1, side, side, side * side, side},
        {box, 0, border::nearest},
        {box, 0, border::nearest},
        0.0};
  j.stores = stores;
  if (!applicable(j) || sum_bits(j) != 16) {
    std::fprintf(stderr, "not a 16-bit-sum strip job\n");
    return 1;
  }
  auto call = [&]() {
    used.store(0);
    call_start = clock_type::now();
    velimage::wake_workers(bytes);
    woken_at = us_at(clock_type::now());
    if (early_us > 0) {
      // The call's own wake-up comes after early_us of other work on the calling thread (the
      // package's argument handling, after an early wake-up of its own).
      while (us_at(clock_type::now()) < early_us) {
      }
      velimage::wake_workers(bytes);
      woken_at = us_at(clock_type::now()) - early_us;
    }
    compute(j, timed);
    return us_at(clock_type::now());
  };
  struct condition {
    const char* name;
    int kind;
  };
  std::vector<condition> conditions = {{"back to back", 0}, {"after pause", 1}};
  if (spin > 0) conditions.push_back({"after one thread's work", 2});
  std::printf("side %lld box %lld stores %s offset %zu threads %d\n",
              static_cast<long long>(side), static_cast<long long>(box),
              stores == output_stores::cached     ? "cached"
              : stores == output_stores::streamed ? "streamed"
                                                  : "auto",
              offset, velimage::loop_concurrency());
  std::printf("%-24s %8s %8s %8s %8s %8s %8s %8s %8s %8s\n", "condition", "call us", "woken", "caller",
              "2nd", "8th", "last in", "threads", "busiest", "idlest");
  for (const condition& c : conditions) {
    std::vector<one_call> calls;
    for (int r = 0; r < repeat; ++r) {
      if (c.kind == 0) call();
      if (c.kind == 1) std::this_thread::sleep_for(std::chrono::microseconds(
          static_cast<long long>(pause_ms * 1000)));
      if (c.kind == 2) spin_ms(spin, scratch.data(), scratch.size());
      const double total = call();
      calls.push_back(summarise(total));
    }
    auto med = [&](double one_call::*f) {
      std::vector<double> v;
      for (const one_call& x : calls) v.push_back(x.*f);
      return median(v);
    };
    std::printf("%-24s %8.1f %8.1f %8.1f %8.1f %8.1f %8.1f %8.0f %8.1f %8.1f\n", c.name,
                med(&one_call::total), med(&one_call::woken), med(&one_call::caller), med(&one_call::second),
                med(&one_call::eighth), med(&one_call::last_arrival), med(&one_call::threads),
                med(&one_call::busiest), med(&one_call::idlest));
  }
  return 0;
}
