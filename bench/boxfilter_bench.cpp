// Box-filter benchmarks. Every case runs these kernels on the same table and geometry:
//   library        the built shared object, entry point looked up by name (what a host gets);
//   columns        the library's own piece kernel (the level it picks) over whole columns: one
//                  parallel loop over the output columns, no cut of the rows;
//   floor          the same-traffic floor (floor_kernel.h): the library's loop and cut, same
//                  reads and writes, no maths;
//   floor_columns  the same floor over whole columns, as `columns`;
//   floor_stream   the same floor over the library's cut with non-temporal stores;
//   scalar         the engine's one-element-at-a-time level, over the library's loop.
// "1t" cases limit TBB to one thread with tbb::global_control inside the benchmark process; a
// process confined to one core (taskset) is a different thing, which scripts/bench.sh measures
// by running the 1t cases again under taskset.
// Names are <case>/<type>/<kernel>. By default each benchmark is repeated and the repetitions of
// all benchmarks run in random order, so library and floor are measured alternately;
// bench/ratios.py turns the JSON output into ratios of medians.
#include <benchmark/benchmark.h>
#include <tbb/global_control.h>
#include <tbb/info.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>

#include "engine/boxfilter_core.h"
#include "engine/kernel_level.h"
#include "engine/plane_view.h"
#include "floor_kernel.h"
#include "workload.h"

namespace vbf_bench {
namespace {

using u64 = std::uint64_t;

enum type_bit : unsigned {
  kU8 = 1u << 0, kI8 = 1u << 1, kU16 = 1u << 2, kI16 = 1u << 3,
  kU32 = 1u << 4, kI32 = 1u << 5, kF32 = 1u << 6, kF64 = 1u << 7,
  kAllTypes = 0xFFu
};

struct Case {
  const char* id;
  u64 planes, out_rows, out_cols, box_rows, box_cols;
  int threads;         // 0: every thread TBB would use by default
  unsigned types;      // type_bit set
  const char* target;  // for the library kernel: "floor<=R", "scalar<=R" or "" (none)
  unsigned target_types;

  u64 table_rows() const { return out_rows + box_rows; }  // start index (1, 1)
  u64 table_cols() const { return out_cols + box_cols; }
};

// Sizes per core on the machine this was tuned on (Zen 3): 512 KiB L2, 32 MiB shared L3.
const Case kCases[] = {
    // L2: 160 x 160 table (200 KiB), one thread.
    {"l2_table160_box7_1t", 1, 153, 153, 7, 7, 1, kAllTypes, "", 0},
    // L2/L3: 384 x 384 table (1.1 MiB), one thread.
    {"l3_table384_box7_1t", 1, 377, 377, 7, 7, 1, kAllTypes, "floor<=1.5", kAllTypes},
    // 513 x 513 table, the instruction-count geometry, one thread and all threads.
    {"l3_table513_box7_1t", 1, 506, 506, 7, 7, 1, kAllTypes, "", 0},
    {"l3_table513_box7_all", 1, 506, 506, 7, 7, 0, kAllTypes, "", 0},
    // L3: three 1024 x 1024 planes (25 MiB of table), all threads.
    {"l3_3planes1024_box5_all", 3, 1024, 1024, 5, 5, 0, kAllTypes, "floor<=1.25", kU8},
    // Main memory: 4096 x 4096 output (129 MiB of table), all threads and one thread.
    {"mem_out4096_box15_all", 1, 4096, 4096, 15, 15, 0, kAllTypes, "floor<=1.10", kAllTypes},
    {"mem_out4096_box15_1t", 1, 4096, 4096, 15, 15, 1, kU8 | kF64, "", 0},
    // Far past the last-level cache: 8192 x 8192 output (513 MiB of table, 512 MiB of real64
    // output), where streaming stores may pay.
    // Its sums pass the int32 range through which the floor narrows integers, so only the real
    // types run here.
    {"mem_out8192_box15_all", 1, 8192, 8192, 15, 15, 0, kF32 | kF64, "", 0},
    // Other box sizes on 2048 x 2048 (32 MiB of table), including a 1-row box.
    {"mem_out2048_box3_all", 1, 2048, 2048, 3, 3, 0, kAllTypes, "", 0},
    {"mem_out2048_box31_all", 1, 2048, 2048, 31, 31, 0, kAllTypes, "", 0},
    {"mem_out2048_box1x9_all", 1, 2048, 2048, 1, 9, 0, kU8 | kF32, "", 0},
    // Many small planes and tiny outputs: the vector kernels must not lose to the scalar one.
    {"planes64_out96_box5_1t", 64, 96, 96, 5, 5, 1, kAllTypes, "scalar<=1.00", kAllTypes},
    {"planes64_out96_box5_all", 64, 96, 96, 5, 5, 0, kAllTypes, "scalar<=1.00", kAllTypes},
    {"tiny_out8_box3_1t", 1, 8, 8, 3, 3, 1, kAllTypes, "scalar<=1.00", kAllTypes},
    {"tiny_out8_box3_all", 1, 8, 8, 3, 3, 0, kAllTypes, "scalar<=1.00", kAllTypes},
    // A stack of many small planes: one parallel loop per plane, so the loop's own cost per
    // plane dominates (bench/ratios.py prints it per plane).
    {"planes1000_out32_box3_1t", 1000, 32, 32, 3, 3, 1, kU8 | kF64, "", 0},
    {"planes1000_out32_box3_all", 1000, 32, 32, 3, 3, 0, kU8 | kF64, "", 0},
};

int thread_count(const Case& c) {
  return c.threads > 0 ? c.threads : tbb::info::default_concurrency();
}

// One table per geometry, shared by every type and kernel of the cases that use it.
const std::vector<double>& table_for(const Case& c) {
  static std::map<std::tuple<u64, u64, u64>, std::unique_ptr<std::vector<double>>> tables;
  auto& slot = tables[{c.planes, c.table_rows(), c.table_cols()}];
  if (!slot) {
    slot = std::make_unique<std::vector<double>>(
        summed_area_tables(c.planes, c.table_rows(), c.table_cols()));
  }
  return *slot;
}

// Whether every table value lies in the int32 range through which the floor narrows integers.
bool in_floor_int_range(const std::vector<double>& table) {
  const auto [lo, hi] = std::minmax_element(table.begin(), table.end());
  return *lo >= kFloorTableMin && *hi <= kFloorTableMax;
}

enum class kernel { library, columns, floor, floor_columns, floor_stream, scalar };
constexpr kernel kKernels[] = {kernel::library,       kernel::columns,      kernel::floor,
                               kernel::floor_columns, kernel::floor_stream, kernel::scalar};
const char* kernel_name(kernel k) {
  switch (k) {
    case kernel::library: return "library";
    case kernel::columns: return "columns";
    case kernel::floor: return "floor";
    case kernel::floor_columns: return "floor_columns";
    case kernel::floor_stream: return "floor_stream";
    case kernel::scalar: return "scalar";
  }
  return "?";
}
bool is_floor(kernel k) {
  return k == kernel::floor || k == kernel::floor_columns || k == kernel::floor_stream;
}

// The engine's description of a case's call: boxes from table position (1, 1).
velboxfilter::call_geometry geometry_of(const Case& c) {
  velboxfilter::call_geometry g;
  g.table_rows = c.table_rows();
  g.table_cols = c.table_cols();
  g.box_rows = c.box_rows;
  g.box_cols = c.box_cols;
  g.start_row = 1;
  g.start_col = 1;
  g.out_rows = c.out_rows;
  g.out_cols = c.out_cols;
  g.planes = c.planes;
  return g;
}

template <typename T>
void run_scalar(const Case& c, const double* table, T* out) {
  const velboxfilter::call_geometry g = geometry_of(c);
  velboxfilter::boxfilter_core_at<T>(velboxfilter::kernel_level::scalar, g, table,
                                     1.0 / static_cast<double>(c.box_rows * c.box_cols), out);
}

// The engine's piece kernel at the library's level, each piece whole output columns: the same
// kernel without the 2-D cut of the rows. The plane's description is built as the engine
// builds it.
template <typename T>
void run_whole_columns(const Case& c, const double* table, T* out) {
  static const velboxfilter::piece_kernel<T> kernel =
      velboxfilter::piece_kernel_for<T>(velboxfilter::best_kernel_level());
  const velboxfilter::call_geometry g = geometry_of(c);
  const tbb::blocked_range<u64> columns(0, c.out_cols, 1);
  for (u64 k = 0; k < c.planes; ++k) {
    const velboxfilter::plane_view<T> plane =
        g.plane(k, table, 1.0 / static_cast<double>(c.box_rows * c.box_cols), out);
    tbb::parallel_for(
        columns,
        [&](const tbb::blocked_range<u64>& r) { kernel(plane, 0, c.out_rows, r.begin(), r.end()); },
        tbb::auto_partitioner());
  }
}

template <typename T>
void run(kernel k, const Case& c, const double* table, T* out) {
  switch (k) {
    case kernel::library: {
      static const boxfilter_fn<T> fn = entry_point<T>();
      const double table_size[2] = {static_cast<double>(c.table_rows()),
                                    static_cast<double>(c.table_cols())};
      const double box[2] = {static_cast<double>(c.box_rows), static_cast<double>(c.box_cols)};
      const double start[2] = {1, 1};
      const double out_size[2] = {static_cast<double>(c.out_rows),
                                  static_cast<double>(c.out_cols)};
      fn(table, table_size, box, 1.0 / static_cast<double>(c.box_rows * c.box_cols), start, out,
         out_size, static_cast<double>(c.planes));
      break;
    }
    case kernel::columns:
      run_whole_columns<T>(c, table, out);
      break;
    case kernel::floor:
    case kernel::floor_columns:
    case kernel::floor_stream:
      floor_filter<T>(table, c.table_rows(), c.table_cols(), 1, 1, out, c.out_rows, c.out_cols,
                      c.planes,
                      k == kernel::floor           ? floor_loop::same_cut
                      : k == kernel::floor_columns ? floor_loop::whole_columns
                                                   : floor_loop::streaming);
      break;
    case kernel::scalar:
      run_scalar<T>(c, table, out);
      break;
  }
}

template <typename T>
void bench_case(benchmark::State& state, const Case* c, kernel k, const char* target) {
  const std::vector<double>& table = table_for(*c);
  if (std::is_integral_v<T> && is_floor(k) && !in_floor_int_range(table)) {
    state.SkipWithError("table values outside the floor's int32 range");
    return;
  }
  const u64 elements = c->planes * c->out_rows * c->out_cols;
  std::vector<T> out(elements);  // value-initialised: every page touched before timing
  {
    const int threads = thread_count(*c);
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism,
                              static_cast<std::size_t>(threads));
    for (auto _ : state) {
      run<T>(k, *c, table.data(), out.data());
      benchmark::ClobberMemory();
    }
    state.counters["threads"] = threads;
    state.counters["planes"] = static_cast<double>(c->planes);
  }

  // Bytes each kernel must move: the distinct table elements it reads plus the output.
  const u64 table_read = is_floor(k)
                             ? c->out_rows * c->out_cols
                             : (c->out_rows + c->box_rows) * (c->out_cols + c->box_cols);
  const u64 bytes = c->planes * (table_read * sizeof(double) + c->out_rows * c->out_cols * sizeof(T));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * elements));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));

  // The label carries the case's target, for bench/ratios.py.
  if (target != nullptr) state.SetLabel(target);

  // A fast wrong answer is no result. Once per case, type and kernel: the library and the
  // whole-column run of its kernel must agree with the scalar kernel bit for bit, and every
  // floor must have stored every output element from its own table element.
  static std::map<std::pair<const Case*, kernel>, bool> checked;
  if (!checked[{c, k}]) {
    checked[{c, k}] = true;
    std::vector<T> want(elements);
    if (k == kernel::library || k == kernel::columns) run_scalar<T>(*c, table.data(), want.data());
    if (is_floor(k)) {
      for (u64 p = 0; p < c->planes; ++p)
        for (u64 col = 0; col < c->out_cols; ++col)
          for (u64 row = 0; row < c->out_rows; ++row) {
            const double v =
                table[p * c->table_rows() * c->table_cols() + row + c->table_rows() * col];
            want[p * c->out_rows * c->out_cols + row + c->out_rows * col] =
                std::is_floating_point_v<T> ? static_cast<T>(v)
                                            : static_cast<T>(static_cast<std::int32_t>(v));
          }
    }
    if (k != kernel::scalar && std::memcmp(want.data(), out.data(), elements * sizeof(T)) != 0)
      state.SkipWithError(is_floor(k) ? "floor output is not the narrowed window"
                                      : "output differs from the scalar kernel");
  }
}

template <typename T>
void register_type(const Case& c, unsigned bit) {
  if (!(c.types & bit)) return;
  for (kernel k : kKernels) {
    const std::string name = std::string(c.id) + "/" + type_name<T>() + "/" + kernel_name(k);
    const char* target =
        k == kernel::library && (c.target_types & bit) && *c.target ? c.target : nullptr;
    benchmark::RegisterBenchmark(name.c_str(), bench_case<T>, &c, k, target)
        ->UseRealTime()
        ->Unit(benchmark::kMicrosecond);
  }
}

void register_all() {
  for (const Case& c : kCases) {
    register_type<std::uint8_t>(c, kU8);
    register_type<std::int8_t>(c, kI8);
    register_type<std::uint16_t>(c, kU16);
    register_type<std::int16_t>(c, kI16);
    register_type<std::uint32_t>(c, kU32);
    register_type<std::int32_t>(c, kI32);
    register_type<float>(c, kF32);
    register_type<double>(c, kF64);
  }
}

}  // namespace
}  // namespace vbf_bench

int main(int argc, char** argv) {
  // Defaults that make the ratios meaningful; any flag given on the command line comes later
  // and wins.
  std::vector<char*> args{argv[0]};
  std::string defaults[] = {"--benchmark_enable_random_interleaving=true",
                            "--benchmark_repetitions=10", "--benchmark_min_time=0.03"};
  for (std::string& d : defaults) args.push_back(d.data());
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  int n = static_cast<int>(args.size());

  vbf_bench::register_all();
  benchmark::Initialize(&n, args.data());
  if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;
  benchmark::AddCustomContext("kernel_level",
                              velboxfilter::kernel_level_name(velboxfilter::best_kernel_level()));
  benchmark::AddCustomContext("floor_level", vbf_bench::floor_level_name());
  benchmark::AddCustomContext("tbb_threads", std::to_string(tbb::info::default_concurrency()));
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
