// How a parallel loop behaves while oneTBB's workers arrive late: after a pause (the workers
// asleep), a loop of `tasks` tasks of `task_us` microseconds each (a busy wait, no memory
// traffic), run by one of several schedules, optionally after `plan_us` microseconds of work on
// the calling thread alone (a call's argument checks and planning), optionally with the
// workers' wake-up started before that work.
//
//   late_workers [--tasks 60] [--task-us 30] [--plan-us 20] [--pause-ms 100] [--repeat 15]
//
// For each schedule, medians over the repetitions of: the loop's time from the start of the
// call, when the 2nd, 8th and last thread ran its first task, and how many threads took part.
// Schedules:
//   tbb auto      tbb::parallel_for over the tasks, grain 1, the default partitioner (as the
//                 library's loops were)
//   tbb simple    the same with the simple partitioner (every task its own piece)
//   lanes         the library's parallel_lanes (fork_guard.h): one lane per thread, each with
//                 an even share of the tasks, lanes whose share is done taking the back half of
//                 the largest share left
//   lanes+wake    the same, the workers' wake-up requested first (wake_workers: an empty task
//                 enqueued)
#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/partitioner.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "companion/fork_guard.h"

namespace {

using clock_type = std::chrono::steady_clock;

double us_since(clock_type::time_point t0) {
  return std::chrono::duration<double, std::micro>(clock_type::now() - t0).count();
}

void spin_us(double us) {
  const auto t0 = clock_type::now();
  while (us_since(t0) < us) {
  }
}

struct options {
  int tasks = 60;
  double task_us = 30;
  double plan_us = 20;
  double pause_ms = 100;
  int repeat = 15;
};

struct one_run {
  double total_us;
  std::vector<double> first;  // each thread's first task, sorted
};

enum class schedule { tbb_auto, tbb_simple, lanes, lanes_wake };

one_run run_once(const options& o, schedule s) {
  const int slots = tbb::this_task_arena::max_concurrency();
  std::vector<std::atomic<double>> first(static_cast<std::size_t>(slots));
  for (auto& f : first) f.store(-1.0);
  const auto t0 = clock_type::now();
  auto mark = [&]() {
    const int i = tbb::this_task_arena::current_thread_index();
    double none = -1.0;
    first[static_cast<std::size_t>(i)].compare_exchange_strong(none, us_since(t0));
  };
  if (s == schedule::lanes_wake) velimage::wake_workers(std::uint64_t{1} << 30);
  spin_us(o.plan_us);
  if (s == schedule::tbb_auto || s == schedule::tbb_simple) {
    auto body = [&](const tbb::blocked_range<int>& r) {
      mark();
      for (int t = r.begin(); t != r.end(); ++t) spin_us(o.task_us);
    };
    if (s == schedule::tbb_auto) {
      tbb::parallel_for(tbb::blocked_range<int>(0, o.tasks, 1), body);
    } else {
      tbb::parallel_for(tbb::blocked_range<int>(0, o.tasks, 1), body, tbb::simple_partitioner());
    }
  } else {
    velimage::loop_context context;
    velimage::parallel_lanes(
        o.tasks, velimage::loop_lanes(o.tasks),
        [&](int, const tbb::blocked_range<std::int64_t>& r) {
          mark();
          for (std::int64_t t = r.begin(); t != r.end(); ++t) spin_us(o.task_us);
        },
        context);
  }
  one_run r{us_since(t0), {}};
  for (auto& f : first)
    if (f.load() >= 0) r.first.push_back(f.load());
  std::sort(r.first.begin(), r.first.end());
  return r;
}

double median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    const double v = std::atof(argv[i + 1]);
    if (a == "--tasks") o.tasks = static_cast<int>(v);
    else if (a == "--task-us") o.task_us = v;
    else if (a == "--plan-us") o.plan_us = v;
    else if (a == "--pause-ms") o.pause_ms = v;
    else if (a == "--repeat") o.repeat = static_cast<int>(v);
    else {
      std::fprintf(stderr, "unknown option %s\n", argv[i]);
      return 2;
    }
  }
  double load[3] = {0, 0, 0};
  if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf %lf %lf", &load[0], &load[1], &load[2]) != 3) load[0] = -1;
    std::fclose(f);
  }
  std::printf("%d threads, %d tasks of %g us, %g us of planning, after %g ms pauses; load %.2f\n",
              tbb::this_task_arena::max_concurrency(), o.tasks, o.task_us, o.plan_us,
              o.pause_ms, load[0]);
  std::printf("medians of %d in us (back to back: the loop alone, repeated at once)\n\n",
              o.repeat);
  std::printf("| schedule | before | loop | 2nd thread | 8th thread | last thread | threads |\n");
  std::printf("|---|---|---:|---:|---:|---:|---:|\n");
  const char* names[] = {"tbb auto", "tbb simple", "lanes", "lanes+wake"};
  const schedule all[] = {schedule::tbb_auto, schedule::tbb_simple, schedule::lanes,
                          schedule::lanes_wake};
  for (int paused = 0; paused < 2; ++paused) {
    std::vector<std::vector<one_run>> runs(4);
    for (int rep = 0; rep < o.repeat; ++rep) {
      // Round robin, so that every schedule sees the same machine.
      for (int k = 0; k < 4; ++k) {
        if (paused) {
          std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(o.pause_ms));
        } else {
          run_once(o, all[k]);
        }
        runs[static_cast<std::size_t>(k)].push_back(run_once(o, all[k]));
      }
    }
    for (int k = 0; k < 4; ++k) {
      std::vector<double> total, second, eighth, last, count;
      for (const one_run& r : runs[static_cast<std::size_t>(k)]) {
        total.push_back(r.total_us);
        count.push_back(static_cast<double>(r.first.size()));
        second.push_back(r.first.size() > 1 ? r.first[1] : -1);
        eighth.push_back(r.first.size() > 7 ? r.first[7] : -1);
        last.push_back(r.first.back());
      }
      std::printf("| %s | %s | %.0f | %.0f | %.0f | %.0f | %.0f |\n", names[k],
                  paused ? "pause" : "back to back", median(total), median(second),
                  median(eighth), median(last), median(count));
    }
  }
  return 0;
}
