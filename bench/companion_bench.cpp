// libvelimage benchmarks, the library loaded with dlopen as a host loads it:
//   table/u8_4096/library   velimage_integral of a 4096 x 4096 uint8 image (128 MiB of table);
//   table/u8_4096/floor     the same traffic and nothing else: every thread reads its part of
//                           the source once and writes it, converted, to the table's layout;
//   table/f32_4096/library  the same for a float32 image (the general, ordered schedule);
//   filter/<type>_4096_box15  velimage_box_filter, 15 x 15 means, mode nearest, same type in
//                           and out (uint8, float32, float64);
//   filter/f32_1000x64x64_box5  1000 planes of 64 x 64, 5 x 5 means, and the same per-pixel
//                           work on one 4096 x 4096 plane for comparison.
//   nd/<type>_4096_box15    velimage_filter_nd, the call the Python package makes: C-ordered
//                           4096 x 4096, 15 x 15 exact means (VELIMAGE_MEAN), mode nearest, same
//                           type in and out; and nd/f32_1000x64x64_box5 for the stack of planes.
// All threads unless --threads=N is given (through velimage_set_max_threads). Times are wall
// clock; the machine's load average goes into the context.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <velimage.h>

namespace {

struct api {
  decltype(&velimage_integral) integral;
  decltype(&velimage_box_filter) box_filter;
  decltype(&velimage_filter_nd) filter_nd;
  decltype(&velimage_set_max_threads) set_max_threads;
  static const api& get() {
    static const api a = [] {
      void* h = dlopen(VELIMAGE_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
      if (h == nullptr) throw std::runtime_error(dlerror());
      return api{reinterpret_cast<decltype(&velimage_integral)>(dlsym(h, "velimage_integral")),
                 reinterpret_cast<decltype(&velimage_box_filter)>(dlsym(h, "velimage_box_filter")),
                 reinterpret_cast<decltype(&velimage_filter_nd)>(dlsym(h, "velimage_filter_nd")),
                 reinterpret_cast<decltype(&velimage_set_max_threads)>(
                     dlsym(h, "velimage_set_max_threads"))};
    }();
    return a;
  }
};

constexpr std::int64_t kSide = 4096;

template <typename T>
velimage_type type_of();
template <> velimage_type type_of<std::uint8_t>() { return VELIMAGE_UINT8; }
template <> velimage_type type_of<float>() { return VELIMAGE_REAL32; }
template <> velimage_type type_of<double>() { return VELIMAGE_REAL64; }

// A column-major stack of planes (rows contiguous), filled with random samples.
template <typename T>
struct planes {
  std::vector<T> v;
  velimage_array a;
  planes(std::int64_t rows, std::int64_t cols, std::int64_t count, bool fill) {
    v.resize(static_cast<std::size_t>(rows * cols * count));
    if (fill) {
      std::mt19937_64 rng(1);
      for (T& x : v) x = static_cast<T>(rng() % 256) / static_cast<T>(std::is_integral_v<T> ? 1 : 255);
    }
    const std::int64_t s = sizeof(T);
    a = velimage_array{v.data(), type_of<T>(), rows, cols, count, s, rows * s, rows * cols * s};
  }
};

void note_load(benchmark::State& state) {
  double load[3] = {0, 0, 0};
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf %lf %lf", &load[0], &load[1], &load[2]) != 3) load[0] = -1;
    std::fclose(f);
  }
  state.counters["load1"] = load[0];
}

template <typename T>
void table_library(benchmark::State& state) {
  planes<T> src(kSide, kSide, 1, true);
  std::vector<double> table(static_cast<std::size_t>((kSide + 1) * (kSide + 1)));
  for (auto _ : state) {
    if (api::get().integral(&src.a, nullptr, table.data(), table.size(), nullptr) != VELIMAGE_OK) {
      state.SkipWithError("velimage_integral failed");
      break;
    }
    benchmark::DoNotOptimize(table.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() *
                          (kSide * kSide * static_cast<std::int64_t>(sizeof(T)) +
                           (kSide + 1) * (kSide + 1) * 8));
  note_load(state);
}

// Reads each source column once and writes it, as doubles, into the table's column (the leading
// zero row and column included), columns split over all threads.
void table_floor(benchmark::State& state) {
  planes<std::uint8_t> src(kSide, kSide, 1, true);
  std::vector<double> table(static_cast<std::size_t>((kSide + 1) * (kSide + 1)));
  const std::uint8_t* s = src.v.data();
  double* t = table.data();
  for (auto _ : state) {
    tbb::parallel_for(tbb::blocked_range<std::int64_t>(0, kSide + 1, 16),
                      [&](const tbb::blocked_range<std::int64_t>& r) {
      for (std::int64_t y = r.begin(); y != r.end(); ++y) {
        double* col = t + y * (kSide + 1);
        col[0] = 0.0;
        if (y == 0) {
          std::memset(col, 0, sizeof(double) * (kSide + 1));
          continue;
        }
        const std::uint8_t* in = s + (y - 1) * kSide;
        for (std::int64_t x = 0; x < kSide; ++x) col[x + 1] = static_cast<double>(in[x]);
      }
    });
    benchmark::DoNotOptimize(t);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * (kSide * kSide + (kSide + 1) * (kSide + 1) * 8));
  note_load(state);
}

velimage_filter means(std::int64_t box) {
  velimage_filter f{};
  f.box_rows = box;
  f.box_cols = box;
  f.scale = 1.0 / static_cast<double>(box * box);
  f.mode = VELIMAGE_NEAREST;
  f.extent = VELIMAGE_SAME;
  f.nonfinite = VELIMAGE_NONFINITE_LOCAL;
  return f;
}

// Times call() (true on success) until the state is done, with the ns per pixel of `pixels`.
template <typename Call>
void time_calls(benchmark::State& state, double pixels, const char* failure, const Call& call) {
  for (auto _ : state) {
    if (!call()) {
      state.SkipWithError(failure);
      break;
    }
    benchmark::ClobberMemory();
  }
  state.counters["ns_per_pixel"] = benchmark::Counter(
      pixels * static_cast<double>(state.iterations()) * 1e-9,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  note_load(state);
}

template <typename T>
void filter(benchmark::State& state, std::int64_t rows, std::int64_t cols, std::int64_t count,
            std::int64_t box) {
  planes<T> src(rows, cols, count, true), out(rows, cols, count, false);
  const velimage_filter f = means(box);
  time_calls(state, static_cast<double>(rows * cols * count), "velimage_box_filter failed", [&] {
    const bool ok = api::get().box_filter(&src.a, &f, &out.a, nullptr) == VELIMAGE_OK;
    benchmark::DoNotOptimize(out.v.data());
    return ok;
  });
}

// The planes' samples viewed as a C-ordered (count, cols, rows) array: the rows are contiguous.
template <typename T>
velimage_ndarray nd_view(planes<T>& p, std::int64_t rows, std::int64_t cols, std::int64_t count) {
  velimage_ndarray a{};
  a.data = p.v.data();
  a.type = type_of<T>();
  a.ndim = 3;
  const std::int64_t shape[3] = {count, cols, rows};
  const std::int64_t s = sizeof(T);
  const std::int64_t strides[3] = {rows * cols * s, rows * s, s};
  for (int d = 0; d < 3; ++d) {
    a.shape[d] = shape[d];
    a.strides[d] = strides[d];
  }
  return a;
}

template <typename T>
void filter_nd(benchmark::State& state, std::int64_t rows, std::int64_t cols, std::int64_t count,
               std::int64_t box) {
  planes<T> src(rows, cols, count, true), out(rows, cols, count, false);
  const velimage_ndarray s = nd_view(src, rows, cols, count), o = nd_view(out, rows, cols, count);
  velimage_nd_filter f{};
  f.naxes = 2;
  for (int i = 0; i < 2; ++i) f.axes[i] = velimage_axis_box{1 + i, VELIMAGE_NEAREST, box, 0};
  f.reduce = VELIMAGE_MEAN;
  f.extent = VELIMAGE_SAME;
  f.nonfinite = VELIMAGE_NONFINITE_LOCAL;
  time_calls(state, static_cast<double>(rows * cols * count), "velimage_filter_nd failed", [&] {
    const bool ok = api::get().filter_nd(&s, &f, &o, nullptr) == VELIMAGE_OK;
    benchmark::DoNotOptimize(out.v.data());
    return ok;
  });
}

}  // namespace

int main(int argc, char** argv) {
  int threads = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--threads=", 10) == 0) threads = std::atoi(argv[i] + 10);
  }
  if (threads > 0) api::get().set_max_threads(threads, nullptr);
  benchmark::RegisterBenchmark("table/u8_4096/library", table_library<std::uint8_t>)->UseRealTime()->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("table/u8_4096/floor", table_floor)->UseRealTime()->Unit(benchmark::kMillisecond);
  // A real source: the documented order kept in three passes (no floor of its own).
  benchmark::RegisterBenchmark("table/f32_4096/library", table_library<float>)->UseRealTime()->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("filter/u8_4096_box15", [](benchmark::State& s) { filter<std::uint8_t>(s, kSide, kSide, 1, 15); })->UseRealTime()->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("filter/f32_4096_box15", [](benchmark::State& s) { filter<float>(s, kSide, kSide, 1, 15); })->UseRealTime()->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("filter/f64_4096_box15", [](benchmark::State& s) { filter<double>(s, kSide, kSide, 1, 15); })->UseRealTime()->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("filter/f32_1000x64x64_box5", [](benchmark::State& s) { filter<float>(s, 64, 64, 1000, 5); })->UseRealTime()->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("filter/f32_4096_box5", [](benchmark::State& s) { filter<float>(s, kSide, kSide, 1, 5); })->UseRealTime()->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("nd/u8_4096_box15", [](benchmark::State& s) { filter_nd<std::uint8_t>(s, kSide, kSide, 1, 15); })->UseRealTime()->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("nd/f32_4096_box15", [](benchmark::State& s) { filter_nd<float>(s, kSide, kSide, 1, 15); })->UseRealTime()->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("nd/f64_4096_box15", [](benchmark::State& s) { filter_nd<double>(s, kSide, kSide, 1, 15); })->UseRealTime()->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("nd/f32_1000x64x64_box5", [](benchmark::State& s) { filter_nd<float>(s, 64, 64, 1000, 5); })->UseRealTime()->Unit(benchmark::kMillisecond);
  // --threads is ours; Google Benchmark would reject it.
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--threads=", 10) != 0) rest.push_back(argv[i]);
  }
  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
