// Where the time of one volume call goes, lane by lane: a C-ordered float32 volume filtered
// along its three axes runs the engine's columns through a kernel set whose run_tiles records,
// for every range of tiles a lane takes, the thread, the tiles and its start and end
// (microseconds from the start of the call), then runs the fastest level's run_tiles. Printed
// per thread count (medians over the repetitions, back to back): the call's time, the threads
// that took part, the busiest and idlest thread's time in tiles, the mean time of a tile and of
// a voxel per thread (the same total work at every count, so a per-thread slowdown shows as a
// larger figure), when the last thread arrived and when the first one ran out of tiles.
//
//   velimage_volume_timeline [--side 512] [--box 5] [--threads 1,4,8,15] [--repeat 7]
//                            [--pages huge|small] [--pad 0] [--mode nearest]
//
// --pages: the source and output on transparent huge pages (as numpy's large arrays are) or
// on 4 KiB pages only, to see what the TLB costs. --pad: elements added to every row and
// row * (side + pad) to every plane of the source, to move its rows and planes off their
// power-of-two strides (the same values, so the same outputs).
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
#include <time.h>

#include "companion/fork_guard.h"
#include "companion/nd_engine.h"
#include "companion/nd_plan.h"
#include "level_variants/nd_kernels_levels.h"
#include "velimage.h"

namespace {

using clock_type = std::chrono::steady_clock;

struct record {
  std::thread::id thread;
  std::int64_t tiles;
  double start, end, cpu;  // cpu: the thread's own CPU time over the range (us)
};

clock_type::time_point call_start;
std::atomic<int> used{0};
std::vector<record> records(1 << 16);
const velimage::nd_kernel_set* real = nullptr;

double thread_cpu_us() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) * 1e-3;
}

double us_at(clock_type::time_point t) {
  return std::chrono::duration<double, std::micro>(t - call_start).count();
}

void timed_tiles(const velimage::tile_run<double>& r, std::int64_t begin, std::int64_t end,
                 velimage::nd_workspace<double>& w, const velimage::finish_rule& rule) {
  const double start = us_at(clock_type::now()), cpu0 = thread_cpu_us();
  real->real.run_tiles(r, begin, end, w, rule);
  const int at = used.fetch_add(1, std::memory_order_relaxed);
  if (at < static_cast<int>(records.size()))
    records[static_cast<std::size_t>(at)] = {std::this_thread::get_id(), end - begin, start,
                                             us_at(clock_type::now()), thread_cpu_us() - cpu0};
}

struct one_call {
  double total, threads, busiest, idlest, busy_sum, cpu_sum, last_arrival, first_done, ranges;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

one_call summarise(double total) {
  const int n = std::min(used.load(), static_cast<int>(records.size()));
  one_call c{};
  std::vector<std::thread::id> ids;
  std::vector<double> first, last, busy;
  for (int i = 0; i < n; ++i) {
    const record& r = records[static_cast<std::size_t>(i)];
    auto it = std::find(ids.begin(), ids.end(), r.thread);
    if (it == ids.end()) {
      ids.push_back(r.thread);
      first.push_back(r.start);
      last.push_back(r.end);
      busy.push_back(0.0);
      it = ids.end() - 1;
    }
    const std::size_t t = static_cast<std::size_t>(it - ids.begin());
    first[t] = std::min(first[t], r.start);
    last[t] = std::max(last[t], r.end);
    busy[t] += r.end - r.start;
    c.cpu_sum += r.cpu;
  }
  c.total = total;
  c.threads = static_cast<double>(ids.size());
  c.ranges = n;
  if (!ids.empty()) {
    c.busiest = *std::max_element(busy.begin(), busy.end());
    c.idlest = *std::min_element(busy.begin(), busy.end());
    for (double b : busy) c.busy_sum += b;
    c.last_arrival = *std::max_element(first.begin(), first.end());
    c.first_done = *std::min_element(last.begin(), last.end());
  }
  return c;
}

void* huge_or_small(std::size_t bytes, bool huge) {
  void* p = mmap(nullptr, bytes + 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1,
                 0);
  if (p == MAP_FAILED) {
    std::perror("mmap");
    std::exit(1);
  }
  madvise(p, bytes + 4096, huge ? MADV_HUGEPAGE : MADV_NOHUGEPAGE);
  return p;
}

int mode_named(const std::string& s) {
  if (s == "reflect") return VELIMAGE_REFLECT;
  if (s == "constant") return VELIMAGE_CONSTANT;
  if (s == "mirror") return VELIMAGE_MIRROR;
  if (s == "wrap") return VELIMAGE_WRAP;
  return VELIMAGE_NEAREST;
}

}  // namespace

int main(int argc, char** argv) {
  std::int64_t side = 512, box = 5, pad = 0;
  int repeat = 7;
  bool huge = true;
  std::string thread_list = "1,4,8,15", mode = "nearest";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    const char* v = argv[i + 1];
    if (a == "--side") side = std::atoll(v);
    else if (a == "--box") box = std::atoll(v);
    else if (a == "--threads") thread_list = v;
    else if (a == "--repeat") repeat = std::atoi(v);
    else if (a == "--pages") huge = std::string(v) != "small";
    else if (a == "--pad") pad = std::atoll(v);
    else if (a == "--mode") mode = v;
  }
  real = &velimage::nd_kernels_best();
  velimage::nd_kernel_set timed = *real;
  timed.real.run_tiles = &timed_tiles;

  const std::int64_t row = side + pad, plane = row * (side + pad);
  const std::size_t in_bytes = sizeof(float) * static_cast<std::size_t>(plane * side);
  const std::size_t out_bytes = sizeof(float) * static_cast<std::size_t>(side * side * side);
  // 16 bytes past a page boundary: where glibc's malloc places large blocks (numpy's arrays).
  float* src = reinterpret_cast<float*>(static_cast<char*>(huge_or_small(in_bytes, huge)) + 16);
  float* dst = reinterpret_cast<float*>(static_cast<char*>(huge_or_small(out_bytes, huge)) + 16);
  for (std::int64_t z = 0; z < side; ++z)
    for (std::int64_t y = 0; y < side; ++y)
      for (std::int64_t x = 0; x < side; ++x)
        src[z * plane + y * row + x] =
            static_cast<float>(static_cast<std::uint32_t>((z * side + y) * side + x) *
                                   2654435761u >> 8) * 0x1p-20f;
  std::memset(dst, 0, out_bytes);

  velimage_ndarray in{}, out{};
  in.data = src;
  in.type = VELIMAGE_REAL32;
  in.ndim = 3;
  out = in;
  out.data = dst;
  for (int k = 0; k < 3; ++k) in.shape[k] = out.shape[k] = side;
  in.strides[0] = static_cast<std::int64_t>(sizeof(float)) * plane;
  in.strides[1] = static_cast<std::int64_t>(sizeof(float)) * row;
  in.strides[2] = sizeof(float);
  out.strides[0] = static_cast<std::int64_t>(sizeof(float)) * side * side;
  out.strides[1] = static_cast<std::int64_t>(sizeof(float)) * side;
  out.strides[2] = sizeof(float);
  velimage_nd_filter f{};
  f.naxes = 3;
  for (int k = 0; k < 3; ++k) {
    f.axes[k].axis = k;
    f.axes[k].mode = mode_named(mode);
    f.axes[k].size = box;
    f.axes[k].origin = 0;
  }
  f.reduce = VELIMAGE_MEAN;
  f.extent = VELIMAGE_SAME;
  velimage::nd_plan plan{};
  velimage_error error{};
  if (velimage::plan_nd_call(&in, &f, &out, velimage::nd_options{}, &plan, &error) != VELIMAGE_OK) {
    std::fprintf(stderr, "plan: %s\n", error.message);
    return 1;
  }
  const double voxels = static_cast<double>(side * side * side);
  std::printf("side %lld box %lld mode %s pages %s pad %lld\n", static_cast<long long>(side),
              static_cast<long long>(box), mode.c_str(), huge ? "huge" : "small",
              static_cast<long long>(pad));
  std::printf("%7s %9s %7s %9s %9s %9s %10s %9s %9s %7s %7s\n", "threads", "call us", "used",
              "busiest", "idlest", "tile us", "ns/vox/thr", "last in", "1st done", "ranges", "on cpu");
  std::size_t from = 0;
  while (from < thread_list.size()) {
    std::size_t comma = thread_list.find(',', from);
    if (comma == std::string::npos) comma = thread_list.size();
    const int threads = std::atoi(thread_list.substr(from, comma - from).c_str());
    from = comma + 1;
    oneapi::tbb::global_control limit(oneapi::tbb::global_control::max_allowed_parallelism,
                                      static_cast<std::size_t>(threads));
    std::vector<one_call> calls;
    std::int64_t tiles = 0;
    for (int r = -1; r < repeat; ++r) {
      used.store(0);
      call_start = clock_type::now();
      velimage::wake_workers(static_cast<std::uint64_t>(voxels));
      velimage::run_nd_plan(plan, timed);
      const double total = us_at(clock_type::now());
      if (r < 0) {  // the first call maps the workspaces; not counted
        tiles = 0;
        for (int i = 0; i < used.load(); ++i) tiles += records[static_cast<std::size_t>(i)].tiles;
        continue;
      }
      calls.push_back(summarise(total));
    }
    auto med = [&](double one_call::*fld) {
      std::vector<double> v;
      for (const one_call& x : calls) v.push_back(x.*fld);
      return median(v);
    };
    const double busy = med(&one_call::busy_sum);
    std::printf("%7d %9.0f %7.0f %9.0f %9.0f %9.2f %10.3f %9.0f %9.0f %7.0f %6.1f%%\n", threads,
                med(&one_call::total), med(&one_call::threads), med(&one_call::busiest),
                med(&one_call::idlest), busy / static_cast<double>(tiles),
                busy * 1e3 / voxels, med(&one_call::last_arrival), med(&one_call::first_done),
                med(&one_call::ranges), 100.0 * med(&one_call::cpu_sum) / busy);
  }
  // How much of the process is on transparent huge pages (the volume's two arrays, 2 x 512 MiB
  // at 512^3, and the engine's buffers when they got them).
  if (FILE* maps = std::fopen("/proc/self/smaps_rollup", "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, maps) != nullptr)
      if (std::strncmp(line, "AnonHugePages:", 14) == 0) std::printf("%s", line);
    std::fclose(maps);
  }
  return 0;
}
