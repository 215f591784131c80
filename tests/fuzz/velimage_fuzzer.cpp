// Differential fuzzer of the companion library: each input is decoded into one call of
// velimage_box_filter or velimage_integral (types, geometry, stride layouts, mode, extent,
// scale, constant, sample values) and, optionally, one deliberate fault. Valid calls are
// compared element by element with the independent reference (tests/support/image_reference.h):
// bit for bit for integer sources and for tables; for real sources the non-finite rule exactly
// and finite values within a bound. Calls that must fail must return the documented status
// and leave the guarded output, the source and the table untouched.
//
// Input layout (bytes read front to back; missing bytes read as 0):
//   0  source type, modulo 8        1  output type, modulo 8
//   2  rows: 1 + b % 40             3  columns: 1 + b % 40       4  planes: 1 + b % 3
//   5  box rows: 1 + b % (rows + 3) 6  box columns: 1 + b % (columns + 3)
//   7  origin row, 8 origin column: b % (box + 2) - box / 2 - 1, so one step past each limit
//      is reached (under VELIMAGE_VALID, where the origin is not used, it is kept in range)
//   9  mode, modulo 5
//   10 bit 0: VELIMAGE_VALID; bit 1: ASSUME_FINITE; bit 2: a table (velimage_integral) instead
//      of a filter, with borders of (box - 1) rows and (origin + 1) % 8 columns before and
//      after; bit 3: a call of velimage_filter_nd instead (its layout below)
//   11 source layout, 12 output layout: modulo 7, in the order of vbf_test::kAllLayouts
//   13 scale: kScales[b], or past its end the next 8 bytes as a double
//   14 constant: one sample selector (below)
//   15 fault: b % 20 below kFaultCount picks one of the faults in `Fault`, otherwise none
//   then one sample selector per source element in the order of planes, columns, rows; when
//   the input runs out the rest follow a fixed pattern
//
// A velimage_filter_nd call (bit 3 of byte 10) reads bytes 0 and 1 as the source and output
// types modulo 10 (kNdTypes), ignores bytes 2 to 9, and after byte 10 reads:
//   ndim: 1 + b % 4; then one length per axis: 1 + b % 9
//   a mask of the filtered axes; then per filtered axis: the box length (b < 200: 1 + b % (2
//   lengths + 3); otherwise length x (b - 199) x 37, when the array has at most 64 elements),
//   the origin (b % (box + 2) - box / 2 - 1: one past each limit reached) and the mode (b % 5)
//   options: bit 0 VELIMAGE_VALID, bit 1 ASSUME_FINITE, bit 2 a byteswapped source, bit 3 a
//   byteswapped output, bit 4 VELIMAGE_SCALED_SUM, bits 5-6 the source layout; then a byte for
//   the output layout (b % 4), the scale (kScales[b], or past its end the next 8 bytes) and
//   the constant (a sample selector)
//   then one sample selector per element (C order): for real sources, selectors of 224 and up
//   take the next byte as a decimal exponent, so that magnitudes from 1e-100 to 1e100 (and
//   1e300, 1e17) meet in one array; the result is judged by the precision contract.
#include <velimage.h>

#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "fuzz/byte_reader.h"
#include "support/bits.h"
#include "support/filter_expectation.h"
#include "support/nd_expectation.h"
#include "support/nd_reference.h"
#include "support/image_reference.h"
#include "support/strided_image.h"

namespace {

using namespace vbf_test;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

const double kScales[] = {1.0,  0.5,    -1.0, 0.0,  -0.0, 1.0 / 9, 1.0 / 3, 0.1,   -0.25,
                          1e-3, 1e6,    3.0,  kNaN, kInf, -kInf,   255.5,   1.0 / 25, -1.0 / 7};

// A sample: small whole numbers, halves, the type's extremes, fractions of several magnitudes
// and, for real types, the non-finite values. Stored converted to the source type, so that
// integer sources get in-range values and real32 sources float values.
double sample_value(ByteReader& in, velimage_type t, std::uint64_t index) {
  if (in.exhausted()) return static_cast<double>((index * 2654435761u) % 200) - 100.0;
  const unsigned s = in.byte();
  if (s < 128) return static_cast<double>(s) - 64.0;
  if (s < 192) return static_cast<double>(s) - 160.0 + 0.5;
  switch (s) {
    case 192: return type_min(t);
    case 193: return type_max(t);
    case 194: return type_max(t) - 1;
    case 195: return kNaN;
    case 196: return kInf;
    case 197: return -kInf;
    case 198: return 1e6 + 0.25;
    case 199: return -1e-3;
    case 200: return 1e9;
    default: return (static_cast<double>(s) - 224.0) * 0.01;
  }
}

enum Fault {
  kNone,
  kBadSourceType,
  kBadOutputType,
  kBadMode,
  kBadExtent,
  kBadNonfinite,
  kMisalignedSource,
  kMisalignedOutput,
  kOverlappingOutputElements,
  kOutputOnSource,
  kWrongOutputSize,
  kNullSource,
  kNullOutputData,
  kNullFilter,
  kZeroBox,
  kNegativeRows,
  kFaultCount
};

template <typename E>
void set_raw(E& field, int value) {
  static_assert(sizeof(E) == sizeof(int), "C enumerations are ints");
  std::memcpy(&field, &value, sizeof value);
}

const char* type_or_unknown(velimage_type t) {
  int v;
  std::memcpy(&v, &t, sizeof v);
  return v >= 0 && v < 8 ? type_name(t) : "(bad type)";
}

[[noreturn]] void fail(const char* what, const velimage_array& s, const velimage_filter& f,
                       const velimage_array& o, int fault) {
  std::fprintf(stderr,
               "FAILED: %s\n  source %s %" PRId64 "x%" PRId64 "x%" PRId64 " strides %" PRId64
               " %" PRId64 " %" PRId64 "\n  output %s %" PRId64 "x%" PRId64 "x%" PRId64
               " strides %" PRId64 " %" PRId64 " %" PRId64 "\n  %s\n  fault %d\n",
               what, type_or_unknown(s.type), s.rows, s.cols,
               s.planes, s.row_stride, s.col_stride, s.plane_stride,
               type_or_unknown(o.type), o.rows, o.cols, o.planes,
               o.row_stride, o.col_stride, o.plane_stride, describe(f).c_str(), fault);
  std::abort();
}

// The documented status of a filter call with one fault applied to an otherwise valid call
// (kNone: VELIMAGE_OK unless the decoded origin is out of range).
int expected_status(int fault, bool origin_ok) {
  switch (fault) {
    case kNone: return origin_ok ? VELIMAGE_OK : VELIMAGE_ERROR_SIZE;
    case kBadSourceType: case kBadOutputType: case kBadMode: case kBadExtent:
    case kBadNonfinite: case kNullSource: case kNullOutputData: case kNullFilter:
      return VELIMAGE_ERROR_ARGUMENT;
    case kMisalignedSource: case kMisalignedOutput: case kOverlappingOutputElements:
      return VELIMAGE_ERROR_LAYOUT;
    case kOutputOnSource: return VELIMAGE_ERROR_OVERLAP;
    default: return VELIMAGE_ERROR_SIZE;
  }
}

void run_table(StridedImage& src, std::int64_t rb, std::int64_t cb, velimage_mode mode,
               double cval, int fault, const velimage_filter& f) {
  const velimage_padding p{mode, cval, rb, rb, cb, cb};
  const TableShape shape = table_shape(src, p);
  const std::size_t n = static_cast<std::size_t>(shape.rows * shape.cols * src.planes());
  std::vector<double> table(n + 8, -7.0);
  velimage_array s = src.view();
  const std::vector<unsigned char> before = src.bytes();
  double size[2] = {0, 0};
  velimage_error err{};
  if (velimage_table_size(&s, &p, size, &err) != VELIMAGE_OK ||
      size[0] != static_cast<double>(shape.rows) || size[1] != static_cast<double>(shape.cols))
    fail("velimage_table_size", s, f, s, fault);
  std::size_t capacity = n;
  int want = VELIMAGE_OK;
  if (fault == kBadSourceType) {
    set_raw(s.type, 8 + static_cast<int>(src.rows()));
    want = VELIMAGE_ERROR_ARGUMENT;
  } else if (fault == kMisalignedSource && element_size(src.type()) > 1) {
    s.col_stride += 1;
    want = VELIMAGE_ERROR_LAYOUT;
  } else if (fault == kWrongOutputSize) {
    capacity = n - 1;
    want = VELIMAGE_ERROR_SIZE;
  } else if (fault == kNegativeRows) {
    s.rows = -s.rows;
    want = VELIMAGE_ERROR_SIZE;
  }
  const int status = velimage_integral(&s, &p, table.data(), capacity, &err);
  if (status != want) fail("velimage_integral: unexpected status", s, f, s, fault);
  if (src.bytes() != before) fail("velimage_integral wrote into the source", s, f, s, fault);
  for (std::size_t i = n; i < n + 8; ++i)
    if (table[i] != -7.0) fail("velimage_integral wrote past the table", s, f, s, fault);
  if (want != VELIMAGE_OK) {
    for (std::size_t i = 0; i < n; ++i)
      if (table[i] != -7.0) fail("a failing velimage_integral wrote", s, f, s, fault);
    return;
  }
  const std::vector<double> ref = reference_table(src, p);
  for (std::size_t i = 0; i < n; ++i)
    if (bits_of(table[i]) != bits_of(ref[i]) && !(std::isnan(table[i]) && std::isnan(ref[i]))) {
      std::fprintf(stderr, "table element %zu is %a, the reference %a\n", i, table[i], ref[i]);
      fail("table differs from the reference", s, f, s, fault);
    }
}

// A sample of an n-dimensional call: sample_value's, and for real sources mixed magnitudes.
double nd_sample(ByteReader& in, int type, std::uint64_t index) {
  if (in.exhausted()) return static_cast<double>((index * 2654435761u) % 200) - 100.0;
  const unsigned s = in.byte();
  if (nd_real(type) && s >= 224) {
    const int exponent = static_cast<int>(in.byte() % 41) * 5 - 100;
    if (s == 255) return 1e300;
    if (s == 254) return -1e17;
    return (static_cast<double>(s) - 239.5) * std::pow(10.0, exponent);
  }
  if (s < 128) return static_cast<double>(s) - 64.0;
  if (nd_real(type)) {
    switch (s) {
      case 195: return kNaN;
      case 196: return kInf;
      case 197: return -kInf;
      default: return (static_cast<double>(s) - 160.0) * 0.37;
    }
  }
  if (s == 192) return static_cast<double>(nd_min(type));
  if (s == 193) return static_cast<double>(nd_max(type));
  return static_cast<double>(s) - 160.0;
}

[[noreturn]] void fail_nd(const char* what, const velimage_nd_filter& f, const NdArray& src,
                          const NdArray& out) {
  std::fprintf(stderr, "FAILED: %s\n  velimage_filter_nd %s -> %s, ndim %d, %d filtered axes\n",
               what, nd_name(src.type()), nd_name(out.type()), src.ndim(), f.naxes);
  for (int i = 0; i < f.naxes; ++i) {
    std::fprintf(stderr, "  axis %d: length %" PRId64 " box %" PRId64 " origin %" PRId64
                 " mode %d\n", f.axes[i].axis, src.shape()[static_cast<std::size_t>(f.axes[i].axis)],
                 f.axes[i].size, f.axes[i].origin, f.axes[i].mode);
  }
  std::abort();
}

void run_nd(ByteReader& in, unsigned type_byte, unsigned out_byte) {
  const int st = kNdTypes[type_byte % 10], ot = kNdTypes[out_byte % 10];
  const int ndim = 1 + in.byte() % 4;
  std::vector<std::int64_t> shape;
  std::int64_t elements = 1;
  for (int k = 0; k < ndim; ++k) {
    shape.push_back(1 + in.byte() % 9);
    elements *= shape.back();
  }
  const unsigned mask = in.byte();
  std::vector<NdBox> boxes;
  bool origin_ok = true;
  for (int k = 0; k < ndim; ++k) {
    if (!((mask >> k) & 1)) continue;
    const unsigned b = in.byte();
    const std::int64_t n = shape[static_cast<std::size_t>(k)];
    std::int64_t size = 1 + b % (2 * n + 3);
    if (b >= 200 && elements <= 64) size = n * (b - 199) * 37;
    const std::int64_t origin = static_cast<std::int64_t>(in.byte() % (size + 2)) - size / 2 - 1;
    const int mode = in.byte() % 5;
    boxes.push_back(NdBox{k, mode, size, origin});
  }
  const unsigned options = in.byte();
  const int extent = (options & 1) ? VELIMAGE_VALID : VELIMAGE_SAME;
  for (NdBox& b : boxes) {
    const bool in_range = b.origin >= -(b.size / 2) && b.origin <= (b.size - 1) / 2;
    if (extent == VELIMAGE_VALID) {
      b.origin = 0;  // not used
    } else if (!in_range) {
      origin_ok = false;
    }
  }
  const NdLayout layouts[] = {NdLayout::c_order, NdLayout::fortran, NdLayout::reversed,
                              NdLayout::gapped};
  const NdLayout sl = layouts[(options >> 5) & 3], ol = layouts[in.byte() % 4];
  const unsigned scale_byte = in.byte();
  const double scale = scale_byte < std::size(kScales) ? kScales[scale_byte] : in.raw_double();
  double cval = nd_sample(in, st, 0);
  if (!nd_real(st)) cval = std::isfinite(cval) ? std::floor(cval) : 0.0;
  const int nonfinite = (options & 2) ? VELIMAGE_NONFINITE_ASSUME_FINITE : VELIMAGE_NONFINITE_LOCAL;
  const velimage_nd_filter f =
      make_nd_filter(boxes, (options & 16) ? VELIMAGE_SCALED_SUM : VELIMAGE_MEAN, scale, cval,
                     extent, nonfinite);
  NdArray src(st, shape, sl, (options & 4) != 0);
  for (std::int64_t e = 0; e < elements; ++e) {
    double v = nd_sample(in, st, static_cast<std::uint64_t>(e));
    if (nonfinite == VELIMAGE_NONFINITE_ASSUME_FINITE && !std::isfinite(v)) v = 1.0;
    if (nd_real(st)) {
      src.set_real(src.index(e), v);
    } else {
      src.set_int(src.index(e), static_cast<i128>(v));
    }
  }
  const NdReference ref(src, f);
  NdArray out(ot, ref.out_shape(), ol, (options & 8) != 0);
  // Which bytes of the output's buffer are elements: the others must stay as they were.
  std::vector<bool> element_byte(out.bytes().size(), false);
  const unsigned char* first = out.bytes().data();
  for (std::int64_t e = 0; e < out.elements(); ++e) {
    const unsigned char* p = out.at(out.index(e));
    for (int i = 0; i < nd_size(ot); ++i) element_byte[static_cast<std::size_t>(p - first + i)] = true;
  }
  const std::vector<unsigned char> before = out.bytes(), src_before = src.bytes();
  const velimage_ndarray s = src.view(), o = out.view();
  velimage_error err{};
  const int status = velimage_filter_nd(&s, &f, &o, &err);
  if (src.bytes() != src_before) fail_nd("the source was written", f, src, out);
  const int want = origin_ok ? VELIMAGE_OK : VELIMAGE_ERROR_SIZE;
  if (status != want) {
    std::fprintf(stderr, "status %d, expected %d: %s\n", status, want, err.message);
    fail_nd("unexpected status", f, src, out);
  }
  if (status != VELIMAGE_OK) {
    if (out.bytes() != before) fail_nd("a failing call wrote", f, src, out);
    return;
  }
  for (std::size_t i = 0; i < before.size(); ++i) {
    if (!element_byte[i] && out.bytes()[i] != before[i]) {
      fail_nd("written outside the output's elements", f, src, out);
    }
  }
  for (std::int64_t e = 0; e < out.elements(); ++e) {
    const std::vector<std::int64_t> idx = out.index(e);
    const std::string why = nd_output_error(src, f, out, ref.box(idx), idx);
    if (!why.empty()) {
      std::fprintf(stderr, "output element %" PRId64 ": %s\n", e, why.c_str());
      fail_nd("output outside what the model allows", f, src, out);
    }
  }
}

void run(ByteReader& in) {
  const unsigned type_byte = in.byte(), out_byte = in.byte();
  const velimage_type st = kAllTypes[type_byte % 8];
  const velimage_type ot = kAllTypes[out_byte % 8];
  const std::int64_t rows = 1 + in.byte() % 40, cols = 1 + in.byte() % 40;
  const std::int64_t planes = 1 + in.byte() % 3;
  velimage_filter f{};
  f.box_rows = 1 + in.byte() % (rows + 3);
  f.box_cols = 1 + in.byte() % (cols + 3);
  f.origin_row = static_cast<std::int64_t>(in.byte() % (f.box_rows + 2)) - f.box_rows / 2 - 1;
  f.origin_col = static_cast<std::int64_t>(in.byte() % (f.box_cols + 2)) - f.box_cols / 2 - 1;
  f.mode = kAllModes[in.byte() % 5];
  const std::uint8_t flags = in.byte();
  if (flags & 8) {
    run_nd(in, type_byte, out_byte);
    return;
  }
  f.extent = (flags & 1) ? VELIMAGE_VALID : VELIMAGE_SAME;
  f.nonfinite = (flags & 2) ? VELIMAGE_NONFINITE_ASSUME_FINITE : VELIMAGE_NONFINITE_LOCAL;
  const Layout sl = kAllLayouts[in.byte() % 7], ol = kAllLayouts[in.byte() % 7];
  const unsigned scale_byte = in.byte();
  f.scale = scale_byte < std::size(kScales) ? kScales[scale_byte] : in.raw_double();
  f.cval = sample_value(in, st, 0);
  if (!is_real(st)) f.cval = std::isfinite(f.cval) ? std::floor(f.cval) : 0.0;
  const int fault_byte = in.byte() % 20;
  int fault = fault_byte < kFaultCount ? fault_byte : kNone;
  if (f.extent == VELIMAGE_VALID && fault == kBadMode) fault = kNone;  // the mode is not used

  auto in_range = [](std::int64_t origin, std::int64_t box) {
    return origin >= -(box / 2) && origin <= (box - 1) / 2;
  };
  if (f.extent == VELIMAGE_VALID) {  // the origin is not used: keep it valid
    f.box_rows = std::min(f.box_rows, rows);
    f.box_cols = std::min(f.box_cols, cols);
    if (!in_range(f.origin_row, f.box_rows)) f.origin_row = 0;
    if (!in_range(f.origin_col, f.box_cols)) f.origin_col = 0;
  }
  const bool origin_ok = in_range(f.origin_row, f.box_rows) && in_range(f.origin_col, f.box_cols);

  StridedImage src(st, rows, cols, planes, sl);
  std::uint64_t index = 0;
  for (std::int64_t k = 0; k < planes; ++k)
    for (std::int64_t c = 0; c < cols; ++c)
      for (std::int64_t r = 0; r < rows; ++r) src.set(r, c, k, sample_value(in, st, index++));
  // Real sources under ASSUME_FINITE get their non-finite samples replaced: the option's
  // results are only defined for finite images (the tests check the rest).
  if (is_real(st) && f.nonfinite == VELIMAGE_NONFINITE_ASSUME_FINITE) {
    for (std::int64_t k = 0; k < planes; ++k)
      for (std::int64_t c = 0; c < cols; ++c)
        for (std::int64_t r = 0; r < rows; ++r)
          if (!std::isfinite(src.get(r, c, k))) src.set(r, c, k, 1.0);
    if (!std::isfinite(f.cval)) f.cval = 2.0;
  }

  if (flags & 4) {
    run_table(src, f.box_rows - 1, ((f.origin_col + 1) % 8 + 8) % 8, f.mode, f.cval, fault, f);
    return;
  }

  const OutputShape shape = output_shape(src, f);
  StridedImage out(ot, shape.rows, shape.cols, planes, ol);
  velimage_array s = src.view(), o = out.view();
  velimage_filter call_filter = f;
  const velimage_array* sp = &s;
  const velimage_filter* fp = &call_filter;
  switch (fault) {
    case kBadSourceType: set_raw(s.type, 8 + static_cast<int>(rows)); break;
    case kBadOutputType: set_raw(o.type, -1 - static_cast<int>(cols)); break;
    case kBadMode: set_raw(call_filter.mode, 5 + static_cast<int>(rows)); break;
    case kBadExtent: set_raw(call_filter.extent, 2); break;
    case kBadNonfinite: set_raw(call_filter.nonfinite, -1); break;
    case kMisalignedSource:
      if (element_size(st) == 1) fault = kNone;
      else s.plane_stride += 1;
      break;
    case kMisalignedOutput:
      if (element_size(ot) == 1) fault = kNone;
      else o.row_stride -= 1;
      break;
    case kOverlappingOutputElements:
      if (o.rows > 1) o.row_stride = 0;
      else if (o.cols > 1) o.col_stride = 0;
      else if (o.planes > 1) o.plane_stride = 0;
      else fault = kNone;
      break;
    case kOutputOnSource:
      o.data = s.data;
      o.type = s.type;
      o.row_stride = s.row_stride;
      o.col_stride = s.col_stride;
      o.plane_stride = s.plane_stride;
      break;
    case kWrongOutputSize:  // one size less, so that the strides still keep elements apart
      if (o.rows > 1) o.rows -= 1;
      else if (o.cols > 1) o.cols -= 1;
      else if (o.planes > 1) o.planes -= 1;
      else o.planes += 1;
      break;
    case kNullSource: sp = nullptr; break;
    case kNullOutputData: o.data = nullptr; break;
    case kNullFilter: fp = nullptr; break;
    case kZeroBox: call_filter.box_cols = 0; break;
    case kNegativeRows: s.rows = -s.rows; break;
    default: break;
  }
  const int want = expected_status(fault, origin_ok);
  const std::vector<unsigned char> before = src.bytes();
  velimage_error err{};
  const int status = velimage_box_filter(sp, fp, &o, &err);
  if (src.bytes() != before) fail("the source was written", s, f, o, fault);
  if (fault != kNone && !origin_ok) {
    // Two faults at once: which status comes first is not documented.
    if (status == VELIMAGE_OK) fail("a call with two faults succeeded", s, f, o, fault);
  } else if (status != want) {
    std::fprintf(stderr, "status %d (%s), expected %d: %s\n", status,
                 velimage_status_name(status), want, err.message);
    fail("unexpected status", s, f, o, fault);
  }
  if (status != VELIMAGE_OK) {
    if (err.message[0] == '\0' || err.code != status) fail("no error message", s, f, o, fault);
    if (!out.all_untouched()) fail("a failing call wrote", s, f, o, fault);
    return;
  }
  if (!out.outside_untouched()) fail("written outside the output's elements", s, f, o, fault);

  // A bound on the error of real box sums: 2^-30 of the magnitudes in the plane, which is
  // far above the rounding of any per-tile table of these sizes.
  const ReferenceFilter ref(src, f);
  for (std::int64_t k = 0; k < planes; ++k) {
    double bound = 0;
    if (is_real(st)) {
      long double magnitude =
          std::isfinite(f.cval) ? std::fabs(f.cval) * static_cast<double>(f.box_rows * f.box_cols)
                                : 0.0;
      for (std::int64_t c = 0; c < cols; ++c)
        for (std::int64_t r = 0; r < rows; ++r) {
          const double v = src.get(r, c, k);
          if (std::isfinite(v)) magnitude += std::fabs(v);
        }
      bound = static_cast<double>(magnitude) * 0x1p-30;
    }
    for (std::int64_t c = 0; c < shape.cols; ++c)
      for (std::int64_t r = 0; r < shape.rows; ++r) {
        const BoxContents b = ref.box(k, r, c);
        if (!acceptable(ot, out.at(r, c, k), b.value(), f.scale, bound)) {
          std::fprintf(stderr,
                       "output (%" PRId64 ", %" PRId64 ") of plane %" PRId64
                       " is %a, the box's value %a times %a (bound %a)\n",
                       r, c, k, out.get(r, c, k), b.value(), f.scale, bound);
          fail("output differs from the reference", s, f, o, fault);
        }
      }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ByteReader in(data, size);
  run(in);
  return 0;
}
