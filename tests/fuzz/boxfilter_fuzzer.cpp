// Differential fuzzer: each input is decoded into one call of one entry point (element type,
// the nine sizes, scale and table contents), the call is made, and every output element is
// compared bit for bit with the independent scalar reference. The output lies between guard
// bytes that must stay untouched; calls that must write nothing must leave the whole buffer
// alone. The same counts are then run through every CPU level the machine supports, by the
// engine's parallel driver and by the levels' piece kernels directly.
//
// The library's entry points and engine are linked into this executable, compiled with the
// same sanitizers and coverage instrumentation as the fuzzer, so that coverage guides the
// search through the library's own code.
//
// Input layout (bytes read front to back; missing bytes read as 0):
//   1 byte             element type, modulo 8, in the order uint8 int8 uint16 int16 uint32
//                      int32 real32 real64
//   9 size values      table rows, columns, box rows, columns, start row, column, output rows,
//                      columns, planes. Selector byte s < 160: the whole number s % 40 plus
//                      (s / 40) quarters; from 160: kSpecialSizes[s - 160], or, past its end,
//                      the next 8 bytes as a little-endian double
//   1 scale value      selector byte: kScales[s], or, past its end, a raw double
//   1 byte             mode: bit 0 clear, the values are the table itself; set, they are the
//                      source of a summed-area table with a leading zero row and column. The
//                      other bits, modulo output rows + 1, give the row where the direct
//                      piece-kernel calls (run_pieces) split each plane
//   values             one selector byte each (see table_value); when the input runs out the
//                      rest follow a fixed pattern
//
// Calls whose decoded geometry is valid but whose table would exceed kMaxTableElements are
// skipped: the library's preconditions ask for buffers of that size. Calls that are empty or
// inconsistent get buffers no larger than kMaxDummyElements: the library must not touch them,
// and both the address sanitizer and the guard bytes would show it if it did.
#include <velboxfilter.h>

#include <cfloat>
#include <cinttypes>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <type_traits>
#include <vector>

#include "engine/boxfilter_core.h"
#include "engine/kernel_level.h"
#include "fuzz/byte_reader.h"
#include "support/bits.h"
#include "support/call_model.h"
#include "support/geometry.h"
#include "support/guarded_buffer.h"
#include "support/engine_geometry.h"
#include "support/reference.h"
#include "support/same_bits.h"

namespace {

using vbf_test::bits_of;
using vbf_test::CallKind;
using vbf_test::double_from_bits;
using vbf_test::CallSizes;
using vbf_test::ByteReader;
using vbf_test::Geometry;
using vbf_test::GuardedBuffer;
using vbf_test::ModelledCall;
using vbf_test::plane_view_of;

constexpr std::uint64_t kMaxTableElements = 1u << 16;
constexpr std::uint64_t kMaxDummyElements = 256;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Sizes at the edges of the decoding rules and of the geometry checks.
const double kSpecialSizes[] = {
    kNaN, -kNaN, kInf, -kInf, -0.0, -1.0, -0.75, -1e300, DBL_TRUE_MIN, 1.0 - 0x1p-53,
    0x1p64,                      // first value that saturates
    0x1p64 - 2048,               // largest double below 2^64: wraps sums of a few thousand
    0x1p63, 0x1p63 - 1024, 0x1p62, 0x1p61, 0x1p32, 0x1p32 + 1, 0x1p31, 0x1p53, 1e19, 1e300,
    DBL_MAX, 40.5, 64.0, 100.0, 4095.0};

const double kScales[] = {1.0,     0.5,  -1.0,  0.0,    -0.0,         1.0 / 9,    1.0 / 3,
                          0.1,     -0.25, 1e-300, 1e300,  3.0,          kNaN,       -kNaN,
                          kInf,    -kInf, DBL_TRUE_MIN,  255.5,         1e6,        0.5 - 0x1p-54,
                          1.0 / 81, -1.0 / 7};

// Table values: small whole numbers, halves, and the values where conversion and NaN
// propagation have their edges.
const double kSpecialValues[] = {
    kNaN, -kNaN,
    double_from_bits(0x7ff0000000000001ull),  // signalling NaN
    double_from_bits(0xfff4000000000abcull),  // negative signalling NaN with a payload
    double_from_bits(0x7ff8000000000abcull),  // quiet NaN with a payload
    kInf, -kInf, DBL_TRUE_MIN, -DBL_TRUE_MIN, DBL_MIN, DBL_MAX, -DBL_MAX, 1e300, -1e300, 1e-300,
    0x1p53, 0x1p53 + 2, 1e16, 0.5 - 0x1p-54, -(0.5 - 0x1p-54), 4294967295.5, 4294967294.5,
    2147483647.5, -2147483648.5, 65535.5, 32767.5, -32768.5, 255.5, 127.5, -128.5,
    0x1p128 - 0x1p103, 0x1p-149, 0x1p-150, 1e39};

double size_value(ByteReader& in) {
  const unsigned s = in.byte();
  if (s < 160) return static_cast<double>(s % 40) + 0.25 * static_cast<double>(s / 40);
  const unsigned i = s - 160;
  if (i < std::size(kSpecialSizes)) return kSpecialSizes[i];
  return in.raw_double();
}

double scale_value(ByteReader& in) {
  const unsigned s = in.byte();
  if (s < std::size(kScales)) return kScales[s];
  return in.raw_double();
}

double table_value(ByteReader& in, std::uint64_t index) {
  if (in.exhausted()) return static_cast<double>((index * 2654435761u) % 512) - 256.0;
  const unsigned s = in.byte();
  if (s < 128) return static_cast<double>(s) - 64.0;
  if (s < 192) return static_cast<double>(s) - 160.0 + 0.5;
  const unsigned i = s - 192;
  if (i < std::size(kSpecialValues)) return kSpecialValues[i];
  return in.raw_double();
}

const char* type_name(std::size_t type) {
  static const char* const names[] = {"uint8",  "int8",  "uint16", "int16",
                                      "uint32", "int32", "real32", "real64"};
  return names[type];
}

template <typename T>
void call_entry_point(const double* table, const CallSizes& s, double scale, T* out) {
  if constexpr (std::is_same_v<T, std::uint8_t>) {
    boxfilter_uint8(table, s.integral_size, s.box_size, scale, s.start_index, out, s.out_size,
                    s.num_planes);
  } else if constexpr (std::is_same_v<T, std::int8_t>) {
    boxfilter_int8(table, s.integral_size, s.box_size, scale, s.start_index, out, s.out_size,
                   s.num_planes);
  } else if constexpr (std::is_same_v<T, std::uint16_t>) {
    boxfilter_uint16(table, s.integral_size, s.box_size, scale, s.start_index, out, s.out_size,
                     s.num_planes);
  } else if constexpr (std::is_same_v<T, std::int16_t>) {
    boxfilter_int16(table, s.integral_size, s.box_size, scale, s.start_index, out, s.out_size,
                    s.num_planes);
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    boxfilter_uint32(table, s.integral_size, s.box_size, scale, s.start_index, out, s.out_size,
                     s.num_planes);
  } else if constexpr (std::is_same_v<T, std::int32_t>) {
    boxfilter_int32(table, s.integral_size, s.box_size, scale, s.start_index, out, s.out_size,
                    s.num_planes);
  } else if constexpr (std::is_same_v<T, float>) {
    boxfilter_real32(table, s.integral_size, s.box_size, scale, s.start_index, out, s.out_size,
                     s.num_planes);
  } else {
    boxfilter_real64(table, s.integral_size, s.box_size, scale, s.start_index, out, s.out_size,
                     s.num_planes);
  }
}

// Prints the call and stops the run, so that libFuzzer saves the input.
[[noreturn]] void fail(const char* what, std::size_t type, const CallSizes& s, double scale,
                       const ModelledCall& m) {
  std::fprintf(stderr,
               "FAILED: %s\n  boxfilter_%s: table (%a, %a) box (%a, %a) start (%a, %a) out "
               "(%a, %a) planes %a scale %a (bits %016" PRIx64 ")\n  decoded: table %" PRIu64
               "x%" PRIu64 " box %" PRIu64 "x%" PRIu64 " start (%" PRIu64 ", %" PRIu64
               ") out %" PRIu64 "x%" PRIu64 " planes %" PRIu64 ", %s\n",
               what, type_name(type), s.integral_size[0], s.integral_size[1], s.box_size[0],
               s.box_size[1], s.start_index[0], s.start_index[1], s.out_size[0], s.out_size[1],
               s.num_planes, scale, bits_of(scale), m.geometry.table_rows, m.geometry.table_cols,
               m.geometry.box_rows, m.geometry.box_cols, m.geometry.start_row,
               m.geometry.start_col, m.geometry.out_rows, m.geometry.out_cols,
               m.geometry.planes,
               m.kind == CallKind::valid ? "valid" : m.kind == CallKind::empty ? "empty"
                                                                               : "inconsistent");
  std::abort();
}

template <typename T>
std::uint64_t element_bits(T v) {
  std::uint64_t bits = 0;
  std::memcpy(&bits, &v, sizeof v);
  return bits;
}

template <typename T>
void check_output(const GuardedBuffer<T>& out, const std::vector<T>& want, const char* who,
                  std::size_t type, const CallSizes& s, double scale, const ModelledCall& m) {
  if (!out.guards_intact()) fail(who, type, s, scale, m);
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (!vbf_test::same_bits(out[i], want[i])) {
      std::fprintf(stderr, "%s: element %zu has bits %" PRIx64 ", the reference %" PRIx64 "\n",
                   who, i, element_bits(out[i]), element_bits(want[i]));
      fail("output differs from the reference", type, s, scale, m);
    }
  }
}

// The parallel loop cuts small planes into pieces of a row or two on a machine with many
// threads, and such pieces never reach the vector code. Each plane is therefore also computed
// by the level's piece kernel directly, in two pieces of whole columns split after `split_row`
// rows, so that long columns and every offset of a piece's first row are covered.
template <typename T>
void run_pieces(velboxfilter::kernel_level level, const double* table, const Geometry& g,
                double scale, std::uint64_t split_row, T* out) {
  const velboxfilter::piece_kernel<T> kernel = velboxfilter::piece_kernel_for<T>(level);
  for (std::uint64_t k = 0; k < g.planes; ++k) {
    // Prefetching on or off, by the split.
    const velboxfilter::plane_view<T> plane =
        plane_view_of<T>(g, k, table, scale, out, (split_row & 1) != 0);
    if (split_row > 0) kernel(plane, 0, split_row, 0, g.out_cols);
    if (split_row < g.out_rows) kernel(plane, split_row, g.out_rows, 0, g.out_cols);
  }
}

template <typename T>
void run_levels(const double* table, const Geometry& g, double scale, std::size_t out_elements,
                const std::vector<T>* want, std::uint64_t split_row, std::size_t type,
                const CallSizes& s, const ModelledCall& m) {
  for (velboxfilter::kernel_level level : velboxfilter::kAllKernelLevels) {
    if (!velboxfilter::kernel_level_supported(level)) continue;
    const char* name = velboxfilter::kernel_level_name(level);
    GuardedBuffer<T> out(out_elements);
    velboxfilter::boxfilter_core_at<T>(level, vbf_test::engine_geometry(g), table, scale,
                                       out.data());
    if (want == nullptr) {
      if (!out.all_untouched()) {
        std::fprintf(stderr, "level %s\n", name);
        fail("a call that must write nothing wrote", type, s, scale, m);
      }
      continue;
    }
    check_output(out, *want, name, type, s, scale, m);
    GuardedBuffer<T> pieces(out_elements);
    run_pieces<T>(level, table, g, scale, split_row, pieces.data());
    check_output(pieces, *want, name, type, s, scale, m);
  }
}

template <typename T>
void run(ByteReader& in, std::size_t type) {
  CallSizes s{};
  s.integral_size[0] = size_value(in);
  s.integral_size[1] = size_value(in);
  s.box_size[0] = size_value(in);
  s.box_size[1] = size_value(in);
  s.start_index[0] = size_value(in);
  s.start_index[1] = size_value(in);
  s.out_size[0] = size_value(in);
  s.out_size[1] = size_value(in);
  s.num_planes = size_value(in);
  const double scale = scale_value(in);
  const std::uint8_t mode = in.byte();
  const bool summed_area = (mode & 1) != 0;

  const ModelledCall m = vbf_test::model_call(s);
  const Geometry& g = m.geometry;

  if (m.kind != CallKind::valid) {
    // Buffers of the declared sizes where those are small, so that a stray read or write
    // lands just outside them; otherwise a few elements.
    auto capped = [](std::uint64_t a, std::uint64_t b, std::uint64_t c) {
      const unsigned __int128 n = static_cast<unsigned __int128>(a) * b * c;
      return static_cast<std::size_t>(n < kMaxDummyElements ? n : kMaxDummyElements);
    };
    std::vector<double> table(capped(g.table_rows, g.table_cols, g.planes));
    for (std::size_t i = 0; i < table.size(); ++i) table[i] = table_value(in, i);
    const std::size_t n = capped(g.out_rows, g.out_cols, g.planes);
    GuardedBuffer<T> out(n);
    call_entry_point<T>(table.data(), s, scale, out.data());
    if (!out.all_untouched()) fail("a call that must write nothing wrote", type, s, scale, m);
    run_levels<T>(table.data(), g, scale, n, nullptr, 0, type, s, m);
    return;
  }

  if (static_cast<unsigned __int128>(g.table_rows) * g.table_cols * g.planes > kMaxTableElements)
    return;
  std::vector<double> table;
  if (summed_area) {
    const std::uint64_t rows = g.table_rows - 1, cols = g.table_cols - 1;
    std::vector<double> source(rows * cols * g.planes);
    for (std::size_t i = 0; i < source.size(); ++i) source[i] = table_value(in, i);
    table = vbf_test::summed_area_table(source, rows, cols, g.planes);
  } else {
    table.resize(g.table_elements());
    for (std::size_t i = 0; i < table.size(); ++i) table[i] = table_value(in, i);
  }

  const std::vector<T> want = vbf_test::reference_filter<T>(table, g, scale);
  GuardedBuffer<T> out(want.size());
  call_entry_point<T>(table.data(), s, scale, out.data());
  check_output(out, want, "entry point", type, s, scale, m);
  run_levels<T>(table.data(), g, scale, want.size(), &want, (mode >> 1) % (g.out_rows + 1), type,
                s, m);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ByteReader in(data, size);
  const std::size_t type = in.byte() % 8;
  switch (type) {
    case 0: run<std::uint8_t>(in, type); break;
    case 1: run<std::int8_t>(in, type); break;
    case 2: run<std::uint16_t>(in, type); break;
    case 3: run<std::int16_t>(in, type); break;
    case 4: run<std::uint32_t>(in, type); break;
    case 5: run<std::int32_t>(in, type); break;
    case 6: run<float>(in, type); break;
    default: run<double>(in, type); break;
  }
  return 0;
}
