// velimage_filter_nd against the brute-force model of tests/support/nd_reference.h: shapes
// with 1 to 4 filtered axes, every mode per axis, boxes up to 1000 times an axis's length,
// origins at both limits, every source and output type in both byte orders; exact integer
// results, real results within the precision bound of their own box, non-finite samples
// confined to their boxes, the same bytes on one thread and on all.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "companion/nd_pieces.h"
#include "support/nd_expectation.h"
#include "support/nd_reference.h"
#include "support/velimage_library.h"

namespace vbf_test {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Tests below pick a second mode with (mode + 1) % 5 and the like, which relies on the modes being
// numbered 0 to 4; describe() indexes its names by the same numbers.
constexpr int kModes[] = {VELIMAGE_CONSTANT, VELIMAGE_NEAREST, VELIMAGE_REFLECT, VELIMAGE_MIRROR,
                          VELIMAGE_WRAP};

// Turns a filter into text for failure messages. A mode outside 0 to 4 prints as "?" so that the
// name table is not read past its end.
std::string describe(const velimage_nd_filter& f) {
  static const char* const modes[] = {"constant", "nearest", "reflect", "mirror", "wrap"};
  std::string s = f.extent == VELIMAGE_VALID ? "valid" : "same";
  s += f.reduce == VELIMAGE_MEAN ? " mean" : " sum";
  for (int i = 0; i < f.naxes; ++i) {
    const velimage_axis_box& b = f.axes[i];
    s += " [axis " + std::to_string(b.axis) + " size " + std::to_string(b.size) + " origin " +
         std::to_string(b.origin) + " " + (b.mode >= 0 && b.mode < 5 ? modes[b.mode] : "?") + "]";
  }
  return s;
}

// Random values across an integer type's whole range, or reals of mixed sign.
void fill_random(NdArray& a, std::uint64_t seed, double real_range = 100.0) {
  // The engine is seeded per call, so a failing case gets the same data when it is run again.
  std::mt19937_64 rng(seed);
  for (std::int64_t e = 0; e < a.elements(); ++e) {
    const std::vector<std::int64_t> idx = a.index(e);
    if (nd_real(a.type())) {
      a.set_real(idx, std::uniform_real_distribution<double>(-real_range, real_range)(rng));
    } else {
      // Worked in 128 bits because the span of a 64-bit type is 2^64, one more than an unsigned
      // 64-bit integer can hold.
      const i128 lo = nd_min(a.type()), span = nd_max(a.type()) - lo + 1;
      // The mask leaves 120 bits and so a non-negative number, which keeps the remainder in 0 to
      // span - 1. For uint8 a remainder of 200 is stored as 200, for int8 as 72.
      const i128 r = (static_cast<i128>(rng()) << 64 | rng()) & ((i128{1} << 120) - 1);
      a.set_int(idx, lo + r % span);
    }
  }
}

// Builds both views and makes the call. The error record may be left null when the caller looks at
// the status alone.
int run_nd(const NdArray& src, const velimage_nd_filter& f, NdArray& out,
           velimage_error* e = nullptr) {
  const velimage_ndarray s = src.view(), o = out.view();
  return velimage().filter_nd(&s, &f, &o, e);
}

// Compares every output with the model; returns the number of mismatches (reporting the
// first few).
int expect_nd(const NdArray& src, const velimage_nd_filter& f, const NdArray& out) {
  // Built once for the source and filter, then asked for the box of each output in turn.
  const NdReference ref(src, f);
  int bad = 0;
  for (std::int64_t e = 0; e < out.elements(); ++e) {
    const std::vector<std::int64_t> idx = out.index(e);
    // Returns an empty string for an acceptable output and otherwise the reason, so the rule for
    // exact or bounded agreement lives in one place for all the tests here.
    const std::string why = nd_output_error(src, f, out, ref.box(idx), idx);
    // Every mismatch is counted, but only five are described, which keeps a wholly wrong output
    // from flooding the log.
    if (!why.empty() && ++bad <= 5) {
      std::string at;
      for (std::int64_t k : idx) at += std::to_string(k) + ",";
      ADD_FAILURE() << describe(f) << " " << nd_name(src.type()) << "->" << nd_name(out.type())
                    << " at (" << at << "): " << why;
    }
  }
  return bad;
}

// Filters src into a fresh output of type `ot` and checks it.
void check_case(const NdArray& src, const velimage_nd_filter& f, int ot, NdLayout layout,
                bool swapped) {
  // The model also supplies the output's shape, so the same helper serves the same and valid
  // extents without the caller working out lengths.
  const NdReference ref(src, f);
  NdArray out(ot, ref.out_shape(), layout, swapped);
  velimage_error e{};
  // A fatal check leaves only this helper, not the test that called it; callers with long loops
  // look at HasFatalFailure() afterwards to stop.
  ASSERT_EQ(run_nd(src, f, out, &e), VELIMAGE_OK) << describe(f) << ": " << e.message;
  expect_nd(src, f, out);
}

// A geometry without element types, so that one list can be run with several type pairs and both
// reductions.
struct GeometryCase {
  const char* name;
  std::vector<std::int64_t> shape;
  std::vector<NdBox> boxes;
  int extent;
};

std::vector<GeometryCase> geometry_cases() {
  const int C = VELIMAGE_CONSTANT, N = VELIMAGE_NEAREST, R = VELIMAGE_REFLECT,
            M = VELIMAGE_MIRROR, W = VELIMAGE_WRAP;
  std::vector<GeometryCase> cases = {
      {"1-D constant", {40}, {{0, C, 7, 0}}, VELIMAGE_SAME},
      {"1-D nearest", {40}, {{0, N, 7, 3}}, VELIMAGE_SAME},
      {"1-D reflect", {40}, {{0, R, 8, -4}}, VELIMAGE_SAME},
      {"1-D mirror", {40}, {{0, M, 6, 2}}, VELIMAGE_SAME},
      {"1-D wrap", {40}, {{0, W, 9, -4}}, VELIMAGE_SAME},
      {"1-D valid", {40}, {{0, R, 9, 0}}, VELIMAGE_VALID},
      {"2-D two modes", {9, 11}, {{0, R, 4, -2}, {1, W, 5, 2}}, VELIMAGE_SAME},
      {"3-D middle axis unfiltered", {4, 5, 6}, {{0, M, 3, 1}, {2, N, 2, 0}}, VELIMAGE_SAME},
      {"3-D axes listed out of order", {5, 4, 6}, {{2, C, 3, -1}, {0, W, 4, 1}}, VELIMAGE_SAME},
      {"4-D all filtered", {3, 4, 2, 5}, {{0, C, 2, 0}, {1, R, 3, 1}, {2, W, 2, -1}, {3, M, 4, -2}},
       VELIMAGE_SAME},
      {"3-D valid", {6, 7, 5}, {{0, N, 3, 0}, {1, N, 7, 0}, {2, N, 2, 0}}, VELIMAGE_VALID},
      {"a box of 1 on one axis", {6, 7}, {{0, R, 1, 0}, {1, N, 3, 1}}, VELIMAGE_SAME},
      {"nothing filtered", {3, 5}, {}, VELIMAGE_SAME},
      // Passes that fold the same number of extended positions from the same first output
      // (each thread keeps the positions it folded last): other origins, other line lengths.
      {"2-D one box, two origins", {12, 12}, {{0, R, 5, 0}, {1, R, 5, 2}}, VELIMAGE_SAME},
      {"2-D long boxes, two origins", {40, 40}, {{0, M, 45, 0}, {1, M, 45, -3}}, VELIMAGE_SAME},
      {"2-D long boxes, two lengths", {40, 44}, {{0, R, 45, -2}, {1, R, 41, 0}}, VELIMAGE_SAME},
      {"0-D", {}, {}, VELIMAGE_SAME},
  };
  // Boxes of 1x, 10x and 1000x an axis's length, in every mode; origins at both limits.
  for (int mode : kModes) {
    for (std::int64_t size : {7, 70, 7000}) {
      cases.push_back({"1-D large box", {7}, {{0, mode, size, -(size / 2)}}, VELIMAGE_SAME});
      cases.push_back({"1-D large box", {7}, {{0, mode, size, (size - 1) / 2}}, VELIMAGE_SAME});
    }
    cases.push_back({"2-D large boxes", {5, 6}, {{0, mode, 50, 3}, {1, (mode + 2) % 5, 6000, -7}},
                     VELIMAGE_SAME});
    cases.push_back({"3-D box longer than the axis", {3, 4, 5},
                     {{0, mode, 4, 0}, {1, (mode + 1) % 5, 9, 4}, {2, (mode + 3) % 5, 5, -2}},
                     VELIMAGE_SAME});
  }
  return cases;
}

// Runs each geometry with seven type pairs and both reductions. A running counter chooses layouts
// and byte orders, which spreads those combinations over the runs without multiplying their
// number.
TEST(FilterNd, MatchesTheReferenceForEveryGeometry) {
  const int pairs[][2] = {{VELIMAGE_UINT8, VELIMAGE_UINT8},  {VELIMAGE_INT16, VELIMAGE_REAL64},
                          {VELIMAGE_REAL32, VELIMAGE_REAL32}, {VELIMAGE_REAL64, VELIMAGE_INT16},
                          {VELIMAGE_UINT64, VELIMAGE_UINT64}, {VELIMAGE_INT64, VELIMAGE_REAL64},
                          {VELIMAGE_INT32, VELIMAGE_INT8}};
  int n = 0;
  for (const GeometryCase& c : geometry_cases()) {
    for (const auto& pair : pairs) {
      for (int reduce : {VELIMAGE_MEAN, VELIMAGE_SCALED_SUM}) {
        ++n;
        SCOPED_TRACE(std::string(c.name) + " " + nd_name(pair[0]) + "->" + nd_name(pair[1]));
        const NdLayout layouts[] = {NdLayout::c_order, NdLayout::fortran, NdLayout::reversed,
                                    NdLayout::gapped};
        // The source layout repeats every 4 runs and its byte swap every 3. The output below is
        // one layout ahead, so source and output never share a layout, and its swap repeats every
        // 5.
        NdArray src(pair[0], c.shape, layouts[n % 4], n % 3 == 0);
        fill_random(src, static_cast<std::uint64_t>(n));
        // An integral constant for integer sources; a fraction for real ones.
        const double cval = nd_real(pair[0]) ? -2.25 : 3.0;
        // A third leaves a fraction for any sum that 3 does not divide, so integer outputs depend
        // on the rounding as well as on the sum.
        const double scale = nd_real(pair[1]) ? 0.37 : 1.0 / 3;
        const velimage_nd_filter f = make_nd_filter(c.boxes, reduce, scale, cval, c.extent);
        check_case(src, f, pair[1], layouts[(n + 1) % 4], n % 5 == 0);
        // Without this the loops would go on after a refused call and report one failure per
        // remaining combination.
        if (HasFatalFailure()) return;
      }
    }
  }
}

// A long signal: the chunks of its outputs summed side by side (16 to a task), those near the
// ends one by one; every chunk edge between them.
TEST(FilterNd, LongSignalsAcrossTheirChunks) {
  // Taken from the library's own constant, so the lengths below still cross chunk edges if that
  // constant changes. Two of them leave a partial last chunk, and the wrap case is an exact
  // multiple.
  const std::int64_t chunk = velimage::kLineChunk;
  const std::vector<GeometryCase> cases = {
      {"1-D long", {34 * chunk + 77}, {{0, VELIMAGE_MIRROR, 9, -4}}, VELIMAGE_SAME},
      {"1-D long valid", {33 * chunk + 5}, {{0, VELIMAGE_CONSTANT, 20, 0}}, VELIMAGE_VALID},
      {"1-D long wrap", {32 * chunk}, {{0, VELIMAGE_WRAP, 5, 2}}, VELIMAGE_SAME},
  };
  int n = 0;
  for (const GeometryCase& c : cases) {
    for (const int type : {VELIMAGE_REAL64, VELIMAGE_INT32}) {
      SCOPED_TRACE(c.name);
      // The counter advances once per type, so the real64 signals are stored in C order and the
      // int32 ones reversed.
      NdArray src(type, c.shape, n % 2 ? NdLayout::reversed : NdLayout::c_order);
      fill_random(src, static_cast<std::uint64_t>(++n));
      check_case(src, make_nd_filter(c.boxes, VELIMAGE_MEAN, 1.0, 4.0, c.extent), type,
                 NdLayout::gapped, false);
    }
  }
}

// Crosses each source type with each output type on a small array. Both reductions occur for each
// pair: the counter is odd for the native source, which takes the mean, and even for the swapped
// one, which takes the scaled sum.
TEST(FilterNd, EveryTypePairInBothByteOrders) {
  const std::vector<NdBox> boxes = {{0, VELIMAGE_REFLECT, 3, 0}, {1, VELIMAGE_CONSTANT, 4, 1}};
  int n = 0;
  for (int st : kNdTypes) {
    for (int ot : kNdTypes) {
      for (bool swapped : {false, true}) {
        ++n;
        SCOPED_TRACE(std::string(nd_name(st)) + "->" + nd_name(ot) + (swapped ? " swapped" : ""));
        NdArray src(st, {5, 6}, NdLayout::c_order, swapped);
        fill_random(src, static_cast<std::uint64_t>(n));
        // The integer constant is -7, outside the range of the unsigned types. It is whole, and
        // check_case requires the call to accept it.
        const velimage_nd_filter f =
            make_nd_filter(boxes, n % 2 ? VELIMAGE_MEAN : VELIMAGE_SCALED_SUM, 0.25,
                           nd_real(st) ? 0.5 : -7.0);
        // The output has the opposite byte order to the source, so each run converts on exactly
        // one side.
        check_case(src, f, ot, NdLayout::fortran, !swapped);
        if (HasFatalFailure()) return;
      }
    }
  }
}

// Sums near each integer type's bound are exact however large the box: uint32 and int64 at
// full range with boxes of a million samples and more, 64-bit types through 128-bit sums.
TEST(FilterNd, IntegerSumsStayExactForAnyBox) {
  struct Case {
    int type;
    std::vector<std::int64_t> shape;
    std::vector<NdBox> boxes;
  };
  const std::vector<Case> cases = {
      {VELIMAGE_UINT32, {30, 30}, {{0, VELIMAGE_REFLECT, 1449, 0}, {1, VELIMAGE_WRAP, 1449, 0}}},
      {VELIMAGE_UINT32, {12, 12}, {{0, VELIMAGE_NEAREST, 40001, 0}, {1, VELIMAGE_MIRROR, 60001, 0}}},
      {VELIMAGE_INT64, {20, 9}, {{0, VELIMAGE_MIRROR, 5, 1}, {1, VELIMAGE_REFLECT, 900, 0}}},
      {VELIMAGE_UINT64, {50}, {{0, VELIMAGE_WRAP, 1000, -500}}},
      {VELIMAGE_UINT64, {7, 8}, {{0, VELIMAGE_CONSTANT, 3, 0}, {1, VELIMAGE_NEAREST, 5, 2}}},
      // Means of sums below -2^52 (half the samples at the type's least value): 64-bit sums
      // past the double quotient's range.
      {VELIMAGE_INT32, {31, 29}, {{0, VELIMAGE_MIRROR, 2501, 3}, {1, VELIMAGE_NEAREST, 2500, 0}}},
  };
  int n = 0;
  for (const Case& c : cases) {
    for (int reduce : {VELIMAGE_MEAN, VELIMAGE_SCALED_SUM}) {
      SCOPED_TRACE(nd_name(c.type));
      NdArray src(c.type, c.shape);
      fill_random(src, static_cast<std::uint64_t>(100 + ++n));
      // Half the samples at the type's largest magnitude.
      for (std::int64_t e = 0; e < src.elements(); e += 2) {
        src.set_int(src.index(e), n % 4 < 2 ? nd_max(c.type) : nd_min(c.type));
      }
      const velimage_nd_filter f = make_nd_filter(c.boxes, reduce, 1e-9, 12.0);
      for (int ot : {c.type, static_cast<int>(VELIMAGE_REAL64)}) check_case(src, f, ot, NdLayout::c_order, false);
    }
  }
}

// The same bytes on one thread and on all, for a volume large enough to be cut into many
// tasks.
TEST(FilterNd, SameBytesOnOneThreadAndOnAll) {
  struct Case {
    int st, ot;
    std::vector<NdBox> boxes;
    std::vector<std::int64_t> shape;
  };
  const std::vector<std::int64_t> volume = {24, 70, 9000 / 70};
  const std::vector<Case> cases = {
      {VELIMAGE_REAL64, VELIMAGE_REAL64,
       {{0, VELIMAGE_REFLECT, 5, 0}, {1, VELIMAGE_WRAP, 3, 1}, {2, VELIMAGE_MIRROR, 150, 0}},
       volume},
      {VELIMAGE_UINT16, VELIMAGE_REAL32, {{1, VELIMAGE_CONSTANT, 7, 0}, {2, VELIMAGE_NEAREST, 4, -2}},
       volume},
      {VELIMAGE_REAL32, VELIMAGE_UINT8, {{2, VELIMAGE_REFLECT, 9, 0}}, volume},
      // Columns of first sums, several along every axis.
      {VELIMAGE_REAL32, VELIMAGE_REAL32,
       {{0, VELIMAGE_NEAREST, 5, 0}, {1, VELIMAGE_REFLECT, 5, 0}, {2, VELIMAGE_CONSTANT, 5, 0}},
       {140, 70, 280}},
  };
  for (const Case& c : cases) {
    NdArray src(c.st, c.shape);
    fill_random(src, 7, 1e3);
    const velimage_nd_filter f = make_nd_filter(c.boxes, VELIMAGE_MEAN, 1.0, 1.0);
    NdArray one(c.ot, src.shape()), all(c.ot, src.shape());
    ASSERT_EQ(velimage().set_max_threads(1, nullptr), VELIMAGE_OK);
    ASSERT_EQ(run_nd(src, f, one), VELIMAGE_OK);
    ASSERT_EQ(velimage().set_max_threads(0, nullptr), VELIMAGE_OK);
    ASSERT_EQ(run_nd(src, f, all), VELIMAGE_OK);
    EXPECT_TRUE(one.bytes() == all.bytes()) << describe(f);
  }
}

// NaN and infinities reach only the boxes that hold them, with the box rule (NaN for a NaN or
// both infinities, else the infinity), boxes shorter and longer than the line alike.
TEST(FilterNd, NonFiniteSamplesStayInTheirBoxes) {
  // One special value and the row and column where it goes.
  struct Placed {
    std::int64_t r, c;
    double v;
  };
  // A lone NaN; an infinity in the corner, which folding can repeat; opposite infinities far
  // apart, which a long box can join; opposite infinities close enough for one small box to hold
  // both and give NaN; and a NaN directly above an infinity.
  const std::vector<std::vector<Placed>> placements = {
      {{10, 20, kNaN}},
      {{0, 0, kInf}},
      {{29, 39, -kInf}, {2, 5, kInf}},
      {{14, 14, kInf}, {15, 16, -kInf}},
      {{7, 0, kNaN}, {8, 0, kInf}},
  };
  int n = 0;
  for (const auto& placed : placements) {
    for (int mode : kModes) {
      // Along the 30 rows a box of 5 leaves most outputs out of a special value's reach, while one
      // of 100 is longer than the axis itself.
      for (std::int64_t size : {5, 100}) {
        ++n;
        NdArray src(n % 2 ? VELIMAGE_REAL64 : VELIMAGE_REAL32, {30, 40});
        fill_random(src, static_cast<std::uint64_t>(n));
        // Placed after the random fill, which would otherwise overwrite them.
        for (const Placed& p : placed) src.set_real({p.r, p.c}, p.v);
        const velimage_nd_filter f = make_nd_filter(
            {{0, mode, size, 0}, {1, (mode + 1) % 5, 4, 1}}, VELIMAGE_MEAN, 1.0, -1.5);
        // The integer output makes the model judge what a NaN or infinite mean becomes in a type
        // that has neither.
        for (int ot : {VELIMAGE_REAL64, VELIMAGE_INT16}) check_case(src, f, ot, NdLayout::c_order, false);
      }
    }
  }
}

// Precision that no far value can break: one huge sample changes only the boxes that hold it.
TEST(FilterNd, HugeSamplesSpoilOnlyTheirOwnBoxes) {
  // One huge sample at a given place among small ones, with the box length and mode used on both
  // axes.
  struct Case {
    const char* name;
    int type;
    std::vector<std::int64_t> shape;
    std::vector<std::int64_t> at;
    double huge;
    std::int64_t size;
    int mode;
  };
  // Doubles near 1e17 are 16 apart, so 1e17 + 0.5 is 1e17 again. A running sum that added such a
  // sample and later took it away would have lost the small values, and later boxes along the line
  // would be wrong.
  const std::vector<Case> cases = {
      {"1e17 in a corner, 3 x 3", VELIMAGE_REAL64, {200, 200}, {0, 0}, 1e17, 3, VELIMAGE_REFLECT},
      {"a float32 no-data marker", VELIMAGE_REAL32, {100, 100}, {50, 50}, 1e20, 5, VELIMAGE_NEAREST},
      {"1e300 in a 4 x 4", VELIMAGE_REAL64, {4, 4}, {1, 2}, 1e300, 3, VELIMAGE_MIRROR},
      {"the largest doubles side by side", VELIMAGE_REAL64, {6, 6}, {3, 3}, 1.7e308, 3,
       VELIMAGE_WRAP},
      {"1e17 with a box longer than the image", VELIMAGE_REAL64, {20, 30}, {0, 0}, 1e17, 70,
       VELIMAGE_NEAREST},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NdArray src(c.type, c.shape);
    std::mt19937_64 rng(3);
    for (std::int64_t e = 0; e < src.elements(); ++e) {
      // Values between 0 and 1 are far below the spacing of doubles near the huge sample, so any
      // trace of it in another box stands out.
      src.set_real(src.index(e), std::uniform_real_distribution<double>(0, 1)(rng));
    }
    src.set_real(c.at, c.huge);
    // Applies to the 1.7e308 case alone. Two such samples add up to 3.4e308, past the largest
    // double, though their mean over a 3 x 3 box is about 3.8e307 and finite. The sum must
    // therefore not overflow on the way.
    if (c.huge > 1e308) src.set_real({c.at[0], c.at[1] + 1}, c.huge);
    // The identity filter returns every sample bit for bit.
    for (const velimage_nd_filter& id :
         {make_nd_filter({}, VELIMAGE_MEAN, 1.0, 0.0),
          make_nd_filter({{0, c.mode, 1, 0}, {1, c.mode, 1, 0}}, VELIMAGE_MEAN, 1.0, 0.0)}) {
      // Both filters have a box of one sample, once by listing no axis and once by boxes of length
      // 1 on both. The result must equal the source exactly, with no tolerance for the neighbours
      // of the huge sample.
      NdArray out(c.type, c.shape);
      ASSERT_EQ(run_nd(src, id, out), VELIMAGE_OK);
      for (std::int64_t e = 0; e < src.elements(); ++e) {
        const auto idx = src.index(e);
        ASSERT_EQ(out.get_real(idx), src.get_real(idx)) << "identity at " << e;
      }
    }
    // Means within the bound of each box's own samples: the model's bound is made of them.
    const velimage_nd_filter f =
        make_nd_filter({{0, c.mode, c.size, 0}, {1, c.mode, c.size, 0}}, VELIMAGE_MEAN, 1.0, 0.0);
    check_case(src, f, c.type, NdLayout::c_order, false);
    // A float source also gets a real64 output here, where an error hidden by rounding to float
    // would be visible.
    check_case(src, f, VELIMAGE_REAL64, NdLayout::fortran, false);
  }
}

// Empty arrays and outputs: nothing to compute, success, nothing written.
TEST(FilterNd, EmptyArraysSucceedWithNothingWritten) {
  // Here the source itself has no elements; the second half has a full source and an empty output.
  NdArray src(VELIMAGE_REAL64, {0, 5});
  NdArray out(VELIMAGE_UINT8, {0, 5});
  const velimage_nd_filter f = make_nd_filter({{1, VELIMAGE_REFLECT, 3, 0}}, VELIMAGE_MEAN, 1, 0);
  EXPECT_EQ(run_nd(src, f, out), VELIMAGE_OK);
  NdArray src2(VELIMAGE_INT32, {4, 6});
  fill_random(src2, 1);
  // A valid box of 5 does not fit into an axis of 4, so the output's length is 4 - 5 + 1 = 0 and
  // not an error.
  NdArray out2(VELIMAGE_INT32, {0, 6});
  const auto before = out2.bytes();
  const velimage_nd_filter valid =
      make_nd_filter({{0, 0, 5, 0}}, VELIMAGE_MEAN, 1, 0, VELIMAGE_VALID);
  EXPECT_EQ(run_nd(src2, valid, out2), VELIMAGE_OK);
  EXPECT_TRUE(before == out2.bytes());
}

// Another channel of the same interleaved buffer is a valid output; an output that shares
// bytes with the source is not.
TEST(FilterNd, OutputsBesideTheSourceAreTakenAndOverlapsRefused) {
  // The last axis holds two interleaved channels, so the two views below span nearly the same
  // addresses without sharing a byte. A check that compared address ranges alone would refuse
  // them.
  NdArray both(VELIMAGE_REAL32, {8, 9, 2});
  fill_random(both, 5);
  velimage_ndarray src = both.view(), dst = both.view();
  // Lowering ndim drops the channel axis from the views and keeps the strides of the other two, so
  // both views step over the other channel's samples.
  src.ndim = dst.ndim = 2;  // channel 0 and channel 1
  // One step along the dropped axis moves the output to channel 1.
  dst.data = static_cast<char*>(dst.data) + both.view().strides[2];
  const velimage_nd_filter f =
      make_nd_filter({{0, VELIMAGE_WRAP, 3, 0}, {1, VELIMAGE_NEAREST, 2, 0}}, VELIMAGE_MEAN, 1, 0);
  velimage_error e{};
  ASSERT_EQ(velimage().filter_nd(&src, &f, &dst, &e), VELIMAGE_OK) << e.message;
  // The same channel copied into an array of its own; filtering that gives the values expected in
  // channel 1, free of any interleaving.
  NdArray chan(VELIMAGE_REAL32, {8, 9});
  for (std::int64_t i = 0; i < 8; ++i)
    for (std::int64_t j = 0; j < 9; ++j) chan.set_real({i, j}, both.get_real({i, j, 0}));
  NdArray want(VELIMAGE_REAL32, {8, 9});
  ASSERT_EQ(run_nd(chan, f, want), VELIMAGE_OK);
  for (std::int64_t i = 0; i < 8; ++i)
    for (std::int64_t j = 0; j < 9; ++j) ASSERT_EQ(both.get_real({i, j, 1}), want.get_real({i, j}));
  // The channel itself reversed: the same bytes.
  velimage_ndarray rev = src;
  // Reverses both axes: the pointer moves to the last element with the old stride, and then the
  // stride changes sign. For 8 rows of stride s it moves by 7s. Negating first would move it
  // before the array.
  for (int k = 0; k < 2; ++k) {
    rev.data = static_cast<char*>(rev.data) + (rev.shape[k] - 1) * rev.strides[k];
    rev.strides[k] = -rev.strides[k];
  }
  // The start address and strides differ from the source's, yet the bytes are the same, so
  // comparing pointers would not be enough to find the overlap.
  EXPECT_EQ(velimage().filter_nd(&src, &f, &rev, &e), VELIMAGE_ERROR_OVERLAP);
  EXPECT_NE(std::string(e.message).find("shares memory"), std::string::npos) << e.message;
}

// Every bad argument: its code, a message naming it, and the output untouched.
TEST(FilterNd, BadArgumentsAreRefusedWithNothingWritten) {
  // Each case starts from a valid call and spoils it through one function. The functions capture
  // nothing, so they fit a plain pointer and can change only the views and filter handed to them.
  struct Case {
    const char* name;
    int code;
    const char* names;  // a part of the message
    void (*spoil)(velimage_ndarray& src, velimage_nd_filter& f, velimage_ndarray& out);
  };
  using A = velimage_ndarray;
  using F = velimage_nd_filter;
  const std::vector<Case> cases = {
      {"unknown source type", VELIMAGE_ERROR_ARGUMENT, "source->type",
       [](A& s, F&, A&) { s.type = 10; }},
      {"byte order flag", VELIMAGE_ERROR_ARGUMENT, "output->byteswapped",
       [](A&, F&, A& o) { o.byteswapped = 2; }},
      {"too many dimensions", VELIMAGE_ERROR_SIZE, "source->ndim",
       [](A& s, F&, A&) { s.ndim = VELIMAGE_MAX_DIMS + 1; }},
      {"negative ndim", VELIMAGE_ERROR_SIZE, "output->ndim", [](A&, F&, A& o) { o.ndim = -1; }},
      {"negative length", VELIMAGE_ERROR_SIZE, "source->shape[1]",
       [](A& s, F&, A&) { s.shape[1] = -3; }},
      {"stride not a multiple", VELIMAGE_ERROR_LAYOUT, "output->strides[0]",
       [](A&, F&, A& o) { o.strides[0] += 1; }},
      {"null data", VELIMAGE_ERROR_ARGUMENT, "source->data", [](A& s, F&, A&) { s.data = nullptr; }},
      {"elements past the address space", VELIMAGE_ERROR_SIZE, "source",
       [](A& s, F&, A&) { s.strides[0] = INT64_MAX / 2 - 7; }},
      {"overlapping output elements", VELIMAGE_ERROR_LAYOUT, "output's elements overlap",
       [](A&, F&, A& o) { o.strides[0] = o.strides[1]; }},
      {"ndim differs", VELIMAGE_ERROR_SIZE, "output->ndim",
       [](A&, F&, A& o) { o.ndim = 1; }},
      {"wrong output length", VELIMAGE_ERROR_SIZE, "output->shape[1]",
       [](A&, F&, A& o) { o.shape[1] -= 1; }},
      {"naxes too large", VELIMAGE_ERROR_ARGUMENT, "filter->naxes", [](A&, F& f, A&) { f.naxes = 3; }},
      {"axis out of range", VELIMAGE_ERROR_ARGUMENT, "filter->axes[1].axis",
       [](A&, F& f, A&) { f.axes[1].axis = 2; }},
      {"axis twice", VELIMAGE_ERROR_ARGUMENT, "filter->axes[1].axis",
       [](A&, F& f, A&) { f.axes[1].axis = 0; }},
      {"size 0", VELIMAGE_ERROR_SIZE, "filter->axes[0].size", [](A&, F& f, A&) { f.axes[0].size = 0; }},
      {"origin below", VELIMAGE_ERROR_SIZE, "filter->axes[1].origin",
       [](A&, F& f, A&) { f.axes[1].origin = -3; }},
      {"origin above", VELIMAGE_ERROR_SIZE, "filter->axes[0].origin",
       [](A&, F& f, A&) { f.axes[0].origin = 2; }},
      {"unknown mode", VELIMAGE_ERROR_ARGUMENT, "filter->axes[0].mode",
       [](A&, F& f, A&) { f.axes[0].mode = 5; }},
      {"unknown reduce", VELIMAGE_ERROR_ARGUMENT, "filter->reduce", [](A&, F& f, A&) { f.reduce = 2; }},
      {"unknown extent", VELIMAGE_ERROR_ARGUMENT, "filter->extent", [](A&, F& f, A&) { f.extent = -1; }},
      {"unknown nonfinite", VELIMAGE_ERROR_ARGUMENT, "filter->nonfinite",
       [](A&, F& f, A&) { f.nonfinite = 7; }},
      {"fractional cval for an integer source", VELIMAGE_ERROR_ARGUMENT, "filter->cval",
       [](A& s, F& f, A&) {
         s.type = VELIMAGE_INT16;
         // The source is real32, so halving its strides makes them fit 2-byte elements; the view
         // stays well formed and the constant is what gets refused.
         for (int k = 0; k < 2; ++k) s.strides[k] /= 2;
         // Neither axis of the starting filter uses the constant, so one is switched to the mode
         // that does.
         f.axes[0].mode = VELIMAGE_CONSTANT;
         f.cval = 0.5;
       }},
      {"a box of more than 2^62 samples", VELIMAGE_ERROR_SIZE, "2^62",
       [](A&, F& f, A&) {
         // 2^32 * 2^32 is 2^64, which would wrap to 0 in 64 bits, so the limit has to be checked
         // without trusting that product.
         f.axes[0].size = f.axes[1].size = std::int64_t{1} << 32;
         f.axes[0].origin = f.axes[1].origin = 0;
       }},
      {"a box too large for exact uint64 sums", VELIMAGE_ERROR_SIZE, "exact sums",
       [](A& s, F& f, A&) {
         s.type = VELIMAGE_UINT64;
         // Doubled strides suit 8-byte elements but describe twice the memory the array owns, so
         // the call has to be refused before it reads a sample.
         for (int k = 0; k < 2; ++k) s.strides[k] *= 2;
         f.axes[0].size = std::int64_t{1} << 31;
         // 2^31 * 2^31 is 2^62, which is not more than the limit of the case before, so the
         // refusal must come from the size of the sums.
         f.axes[1].size = std::int64_t{1} << 31;
         f.axes[0].origin = f.axes[1].origin = 0;
       }},
      {"output on the source", VELIMAGE_ERROR_OVERLAP, "shares memory",
       [](A& s, F&, A& o) { o.data = s.data; o.type = s.type; for (int k = 0; k < 2; ++k) o.strides[k] = s.strides[k]; }},
  };
  NdArray src(VELIMAGE_REAL32, {6, 7});
  fill_random(src, 9);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new output, new views and a new filter for each case, so one case's damage does not reach
    // the next.
    NdArray out(VELIMAGE_REAL64, {6, 7});
    const auto before = out.bytes();
    const auto src_before = src.bytes();
    velimage_ndarray s = src.view(), o = out.view();
    // The origins 1 and -2 are at the limits for sizes 3 and 4, which allow -1 to 1 and -2 to 1,
    // so the spoiled origins 2 and -3 are each one step outside.
    velimage_nd_filter f = make_nd_filter(
        {{0, VELIMAGE_REFLECT, 3, 1}, {1, VELIMAGE_WRAP, 4, -2}}, VELIMAGE_MEAN, 1.0, 0.0);
    c.spoil(s, f, o);
    velimage_error e{};
    EXPECT_EQ(velimage().filter_nd(&s, &f, &o, &e), c.code);
    EXPECT_EQ(e.code, c.code);
    EXPECT_NE(std::string(e.message).find(c.names), std::string::npos) << e.message;
    EXPECT_TRUE(out.bytes() == before);
    // The source is compared too, since a refused call must leave both arrays as they were.
    EXPECT_TRUE(src.bytes() == src_before);
  }
  // Null pointers.
  velimage_ndarray s = src.view();
  // Null pointers are tried separately because the spoiling functions take references and cannot
  // make an argument itself null.
  NdArray out(VELIMAGE_REAL64, {6, 7});
  velimage_ndarray o = out.view();
  const velimage_nd_filter f = make_nd_filter({}, VELIMAGE_MEAN, 1.0, 0.0);
  velimage_error e{};
  EXPECT_EQ(velimage().filter_nd(nullptr, &f, &o, &e), VELIMAGE_ERROR_ARGUMENT);
  EXPECT_NE(std::string(e.message).find("source is a null pointer"), std::string::npos);
  EXPECT_EQ(velimage().filter_nd(&s, nullptr, &o, &e), VELIMAGE_ERROR_ARGUMENT);
  EXPECT_NE(std::string(e.message).find("filter is a null pointer"), std::string::npos);
  EXPECT_EQ(velimage().filter_nd(&s, &f, nullptr, &e), VELIMAGE_ERROR_ARGUMENT);
  EXPECT_NE(std::string(e.message).find("output is a null pointer"), std::string::npos);
  // This also shows that the arguments were good apart from the null ones, so the three refusals
  // above had no other cause.
  EXPECT_EQ(velimage().filter_nd(&s, &f, &o, nullptr), VELIMAGE_OK);  // no error record needed
}

}  // namespace
}  // namespace vbf_test
