// Instruction-count driver: makes one 513 x 513 summed-area table and filters it `calls` times
// with a 7 x 7 box on one TBB thread, into the given element type. Run under callgrind with 1
// and with 3 calls, the difference is two steady-state calls with no setup (bench/icount.sh).
//
//   velboxfilter_icount TYPE CALLS [KERNEL]
//
// TYPE is uint8 ... real64; KERNEL is `library` (the default: the shared object's entry point,
// on the level it picks for this CPU), an engine level, `scalar`, `sse2` or `avx2`, or `floor`
// (the same-traffic floor of the benchmarks: what the loop and the memory traffic cost alone).
#include <tbb/global_control.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/boxfilter_core.h"
#include "engine/kernel_level.h"
#include "floor_kernel.h"
#include "workload.h"

namespace {

using u64 = std::uint64_t;
constexpr u64 kTable = 513, kBox = 7, kOut = kTable - kBox;

template <typename T>
int run(int calls, const std::string& kernel) {
  const std::vector<double> table = vbf_bench::summed_area_tables(1, kTable, kTable);
  std::vector<T> out(kOut * kOut);
  const double scale = 1.0 / static_cast<double>(kBox * kBox);

  tbb::global_control one_thread(tbb::global_control::max_allowed_parallelism, 1);
  if (kernel == "library") {
    const vbf_bench::boxfilter_fn<T> fn = vbf_bench::entry_point<T>();
    const double size[2] = {kTable, kTable}, box[2] = {kBox, kBox}, start[2] = {1, 1};
    const double out_size[2] = {kOut, kOut};
    for (int i = 0; i < calls; ++i) fn(table.data(), size, box, scale, start, out.data(), out_size, 1);
    std::printf("kernel library (%s level)\n",
                velboxfilter::kernel_level_name(velboxfilter::best_kernel_level()));
  } else if (kernel == "floor") {
    for (int i = 0; i < calls; ++i)
      vbf_bench::floor_filter<T>(table.data(), kTable, kTable, 1, 1, out.data(), kOut, kOut, 1);
    std::printf("kernel floor (%s)\n", vbf_bench::floor_level_name());
  } else {
    velboxfilter::kernel_level level{};
    bool found = false;
    for (velboxfilter::kernel_level l : velboxfilter::kAllKernelLevels)
      if (kernel == velboxfilter::kernel_level_name(l)) level = l, found = true;
    if (!found || !velboxfilter::kernel_level_supported(level)) {
      std::fprintf(stderr, "unknown or unsupported kernel: %s\n", kernel.c_str());
      return 2;
    }
    velboxfilter::call_geometry g;
    g.table_rows = g.table_cols = kTable;
    g.box_rows = g.box_cols = kBox;
    g.start_row = g.start_col = 1;
    g.out_rows = g.out_cols = kOut;
    g.planes = 1;
    for (int i = 0; i < calls; ++i)
      velboxfilter::boxfilter_core_at<T>(level, g, table.data(), scale, out.data());
    std::printf("kernel %s\n", kernel.c_str());
  }
  // Depend on the output so that nothing can be left out.
  unsigned long long check = 0;
  for (const T& v : out) {
    unsigned long long bits = 0;
    std::memcpy(&bits, &v, sizeof v);
    check = check * 31 + bits;
  }
  std::printf("elements %llu\nchecksum %llx\n", static_cast<unsigned long long>(kOut * kOut), check);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s TYPE CALLS [library|scalar|sse2|avx2|floor]\n", argv[0]);
    return 2;
  }
  const std::string type = argv[1];
  const int calls = std::atoi(argv[2]);
  const std::string kernel = argc > 3 ? argv[3] : "library";
  if (type == "uint8") return run<std::uint8_t>(calls, kernel);
  if (type == "int8") return run<std::int8_t>(calls, kernel);
  if (type == "uint16") return run<std::uint16_t>(calls, kernel);
  if (type == "int16") return run<std::int16_t>(calls, kernel);
  if (type == "uint32") return run<std::uint32_t>(calls, kernel);
  if (type == "int32") return run<std::int32_t>(calls, kernel);
  if (type == "real32") return run<float>(calls, kernel);
  if (type == "real64") return run<double>(calls, kernel);
  std::fprintf(stderr, "unknown type: %s\n", type.c_str());
  return 2;
}
