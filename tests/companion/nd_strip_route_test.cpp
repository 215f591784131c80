// The n-dimensional engine's route to the strip means takes the calls it should (boxes wholly
// inside the source, boxes of one sample on an axis, unfiltered axes of planes, views with a
// row pitch or reversed rows, interleaved channels, 32- and 64-bit accumulators, uint32 means)
// and gives the
// general engine's bytes for them, on one thread and on all. The general engine is reached past
// the route by run_nd_plan(plan, kernels).
#include <gtest/gtest.h>

#include <oneapi/tbb/global_control.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "companion/nd_engine.h"
#include "companion/nd_strip_route.h"
#include "engine/kernel_level.h"
#include "level_variants/nd_kernels_levels.h"

namespace {

// An array view over a byte buffer: element strides given per axis (any sign), the first
// element placed so that every element lies inside the buffer.
struct strided {
  // The storage stays with the view: view.data points into this vector, so the view is valid only
  // as long as the vector is neither resized nor destroyed.
  std::vector<unsigned char> bytes;
  velimage_ndarray view{};

  // Sums how far the axes reach below and above the first element, then sizes the buffer to fit.
  // Steps count elements, while the view's strides are in bytes. Each extent must be at least 1.
  strided(int type, int element, const std::vector<std::int64_t>& shape,
          const std::vector<std::int64_t>& steps) {
    std::int64_t low = 0, high = 0;
    for (std::size_t a = 0; a < shape.size(); ++a) {
      // For shape {30, 40}, steps {-40, 1} and one-byte elements, the reaches are 29 * -40 =
      // -1160, added to low, and 39, added to high.
      const std::int64_t reach = (shape[a] - 1) * steps[a] * element;
      (reach < 0 ? low : high) += reach;
    }
    // The extra 64 bytes leave a margin of 32 on each side. The fixed fill gives two arrays of the
    // same shape equal starting bytes, so comparing whole buffers also catches a stray write that
    // only one engine makes.
    bytes.assign(static_cast<std::size_t>(high - low + element + 64), 0xA5);
    // Moves the first element up by the distance the negative strides go down. With low = -1160 it
    // sits at byte 1192, and the lowest element at byte 32.
    view.data = bytes.data() + 32 - low;
    view.type = type;
    view.ndim = static_cast<int>(shape.size());
    for (std::size_t a = 0; a < shape.size(); ++a) {
      view.shape[a] = shape[a];
      view.strides[a] = steps[a] * element;
    }
  }
};

// C-order element strides of `shape`, each row `pad` elements longer than it needs.
std::vector<std::int64_t> c_steps(const std::vector<std::int64_t>& shape, std::int64_t pad = 0) {
  std::vector<std::int64_t> steps(shape.size());
  std::int64_t step = 1;
  // The index is unsigned, so it is tested before it is decremented; the loop runs from the last
  // axis down to 0 without wrapping.
  for (std::size_t a = shape.size(); a-- > 0;) {
    steps[a] = step;
    step *= shape[a];
    // The pad goes in once, after the last axis, and the outer axes inherit it through step. Shape
    // {2, 25, 30} with a pad of 11 gives steps {1025, 41, 1}.
    if (a + 1 == shape.size()) step += pad;
  }
  return steps;
}

// One call the route must accept. The cases fill the fields by position, so one that sets a late
// field has to spell out all those before it, and a field inserted in the middle shifts their
// values.
struct route_case {
  const char* what;
  int type;  // VELIMAGE_UINT8, VELIMAGE_UINT16 or VELIMAGE_UINT32
  std::vector<std::int64_t> shape;
  // An axis of the shape that no box names is left unfiltered.
  std::vector<velimage_axis_box> boxes;
  int extent;
  int reduce = VELIMAGE_MEAN;
  double scale = 1.0;
  double cval = 0.0;
  // Counted in elements, not bytes: 11 on a uint16 source is 22 bytes.
  std::int64_t row_pad = 0;        // source rows longer than their samples
  int reversed_axis = -1;          // an axis of the source walked backwards
};

// Every type other than uint8 and uint32 is taken as two bytes wide, which suits uint16 here and
// int16 in the declined cases. A type of another width needs its own branch.
int element_size(int type) {
  return type == VELIMAGE_UINT8 ? 1 : type == VELIMAGE_UINT32 ? 4 : 2;
}

// A valid extent loses size - 1 positions along each filtered axis, so {96, 300} with two boxes of
// 15 becomes {82, 286}, and a box of 1 changes nothing. Otherwise the output has the source's
// shape.
std::vector<std::int64_t> output_shape(const route_case& c) {
  std::vector<std::int64_t> shape = c.shape;
  if (c.extent == VELIMAGE_VALID)
    for (const velimage_axis_box& b : c.boxes) shape[b.axis] -= b.size - 1;
  return shape;
}

// The uint32 cases have at least 64 rows, counted over the planes together (2 x 33 = 66), and at
// least 16 samples per row; the test of declined calls expects smaller ones to be refused.
const route_case kCases[] = {
    {"a task's window, boxes inside", VELIMAGE_UINT8, {96, 300},
     {{0, VELIMAGE_NEAREST, 15, 0}, {1, VELIMAGE_NEAREST, 15, 0}}, VELIMAGE_VALID},
    {"a task's window, box sums", VELIMAGE_UINT8, {40, 64},
     {{0, VELIMAGE_REFLECT, 3, 0}, {1, VELIMAGE_REFLECT, 5, 1}}, VELIMAGE_VALID,
     VELIMAGE_SCALED_SUM, 1.0},
    {"a box of one on the first axis, three axes", VELIMAGE_UINT8, {5, 40, 50},
     {{0, VELIMAGE_REFLECT, 1, 0}, {1, VELIMAGE_REFLECT, 9, 0}, {2, VELIMAGE_REFLECT, 11, 0}},
     VELIMAGE_VALID},
    {"a third unfiltered axis, edges extended", VELIMAGE_UINT8, {3, 33, 41},
     {{1, VELIMAGE_CONSTANT, 7, -3}, {2, VELIMAGE_MIRROR, 8, 3}}, VELIMAGE_SAME,
     VELIMAGE_MEAN, 1.0, 200.0},
    {"two unfiltered axes of planes, uint16", VELIMAGE_UINT16, {2, 3, 20, 30},
     {{2, VELIMAGE_WRAP, 5, 2}, {3, VELIMAGE_REFLECT, 6, -3}}, VELIMAGE_SAME},
    {"one filtered axis of three", VELIMAGE_UINT8, {4, 30, 50},
     {{2, VELIMAGE_MIRROR, 13, 0}}, VELIMAGE_SAME},
    {"one axis inside, the other a box of one", VELIMAGE_UINT16, {30, 50},
     {{0, VELIMAGE_NEAREST, 1, 0}, {1, VELIMAGE_NEAREST, 21, 0}}, VELIMAGE_VALID},
    {"a signal, box inside", VELIMAGE_UINT8, {500}, {{0, VELIMAGE_WRAP, 31, 0}}, VELIMAGE_VALID},
    {"a view with a row pitch", VELIMAGE_UINT8, {40, 60},
     {{0, VELIMAGE_NEAREST, 15, 0}, {1, VELIMAGE_NEAREST, 15, 0}}, VELIMAGE_VALID,
     VELIMAGE_MEAN, 1.0, 0.0, 37},
    {"a view with a row pitch, edges extended", VELIMAGE_UINT16, {2, 25, 30},
     {{1, VELIMAGE_REFLECT, 5, 0}, {2, VELIMAGE_WRAP, 7, 0}}, VELIMAGE_SAME, VELIMAGE_MEAN, 1.0,
     0.0, 11},
    {"rows walked backwards", VELIMAGE_UINT8, {30, 40},
     {{0, VELIMAGE_REFLECT, 5, 0}, {1, VELIMAGE_NEAREST, 9, 0}}, VELIMAGE_SAME, VELIMAGE_MEAN,
     1.0, 0.0, 0, 0},
    {"planes walked backwards, inside", VELIMAGE_UINT8, {3, 30, 40},
     {{1, VELIMAGE_REFLECT, 5, 0}, {2, VELIMAGE_NEAREST, 9, 0}}, VELIMAGE_VALID, VELIMAGE_MEAN,
     1.0, 0.0, 0, 0},
    {"colour channels, inside", VELIMAGE_UINT8, {30, 40, 3},
     {{0, VELIMAGE_NEAREST, 7, 0}, {1, VELIMAGE_NEAREST, 7, 0}, {2, VELIMAGE_NEAREST, 1, 0}},
     VELIMAGE_VALID},
    {"64-bit accumulator, uint16", VELIMAGE_UINT16, {120, 110},
     {{0, VELIMAGE_REFLECT, 101, 0}, {1, VELIMAGE_MIRROR, 101, 0}}, VELIMAGE_SAME},
    // Boxes far longer than the image, which the general engine sums by whole periods and edge
    // values, and tall boxes against the strips.
    {"a box of 10001, reflect", VELIMAGE_UINT8, {20, 24},
     {{0, VELIMAGE_REFLECT, 10001, 0}, {1, VELIMAGE_REFLECT, 10001, 0}}, VELIMAGE_SAME},
    {"a box of 10001, mirror and wrap", VELIMAGE_UINT8, {2, 21, 23},
     {{1, VELIMAGE_MIRROR, 10001, 5000}, {2, VELIMAGE_WRAP, 10001, -5000}}, VELIMAGE_SAME},
    {"a box of 10001, nearest and constant", VELIMAGE_UINT16, {22, 19},
     {{0, VELIMAGE_NEAREST, 10001, 0}, {1, VELIMAGE_CONSTANT, 10000, 4999}}, VELIMAGE_SAME,
     VELIMAGE_MEAN, 1.0, 1234.0},
    {"a box of 1000 x 3, box sums", VELIMAGE_UINT8, {30, 40},
     {{0, VELIMAGE_WRAP, 1000, 0}, {1, VELIMAGE_MIRROR, 3, 0}}, VELIMAGE_SAME,
     VELIMAGE_SCALED_SUM, 0.001},
    {"tall boxes against the strips", VELIMAGE_UINT8, {300, 20},
     {{0, VELIMAGE_REFLECT, 101, 0}, {1, VELIMAGE_NEAREST, 3, 0}}, VELIMAGE_SAME},
    // uint32 means (random bytes: samples over the whole range), 64-bit sums past 2^52.
    {"uint32, a box of 1448 longer than the image", VELIMAGE_UINT32, {70, 40},
     {{0, VELIMAGE_REFLECT, 1448, 0}, {1, VELIMAGE_REFLECT, 1448, 0}}, VELIMAGE_SAME},
    {"uint32, a box of 10001 over planes, mirror and wrap", VELIMAGE_UINT32, {2, 33, 20},
     {{1, VELIMAGE_MIRROR, 10001, 5000}, {2, VELIMAGE_WRAP, 10001, -5000}}, VELIMAGE_SAME},
    {"uint32, short boxes, edges extended", VELIMAGE_UINT32, {66, 30},
     {{0, VELIMAGE_CONSTANT, 9, -4}, {1, VELIMAGE_NEAREST, 5, 2}}, VELIMAGE_SAME, VELIMAGE_MEAN,
     1.0, 4294967295.0},
    {"uint32 colour channels, rows walked backwards", VELIMAGE_UINT32, {64, 20, 3},
     {{0, VELIMAGE_MIRROR, 5, 0}, {1, VELIMAGE_WRAP, 7, 0}, {2, VELIMAGE_NEAREST, 1, 0}},
     VELIMAGE_SAME, VELIMAGE_MEAN, 1.0, 0.0, 0, 0},
    {"uint32, boxes inside, a row pitch", VELIMAGE_UINT32, {80, 40},
     {{0, VELIMAGE_NEAREST, 15, 0}, {1, VELIMAGE_NEAREST, 15, 0}}, VELIMAGE_VALID, VELIMAGE_MEAN,
     1.0, 0.0, 9},
};

// Plans each call once and runs that plan twice, first by the route and then by the general engine
// with scalar kernels, into separate outputs that start out identical.
TEST(NdStripRoute, TakesTheseCallsAndGivesTheGeneralEnginesBytes) {
  // The fixed seed makes the data repeatable. The generator runs on through the cases and both
  // thread settings, so changing one case's buffer size changes the samples of those after it.
  std::mt19937 rng(5);
  for (int threads : {1, 0}) {
    // A limit holds while its object lives. Declared inside the loop, it ends before the pass on
    // all threads, where the pointer stays null.
    std::unique_ptr<oneapi::tbb::global_control> limit;
    if (threads)
      limit = std::make_unique<oneapi::tbb::global_control>(
          oneapi::tbb::global_control::max_allowed_parallelism, threads);
    for (const route_case& c : kCases) {
      const std::string label = std::string(c.what) + (threads ? ", one thread" : ", all threads");
      const int element = element_size(c.type);
      std::vector<std::int64_t> steps = c_steps(c.shape, c.row_pad);
      // Only the sign changes; the constructor of strided then places the first element so that
      // the walk stays inside the buffer.
      if (c.reversed_axis >= 0) steps[static_cast<std::size_t>(c.reversed_axis)] *= -1;
      strided src(c.type, element, c.shape, steps);
      // The row padding and margins get random bytes too, so a sum that strays into them is likely
      // to show in the comparison.
      for (unsigned char& b : src.bytes) b = static_cast<unsigned char>(rng());
      const std::vector<std::int64_t> out_shape = output_shape(c);
      strided by_route(c.type, element, out_shape, c_steps(out_shape));
      strided by_engine(c.type, element, out_shape, c_steps(out_shape));

      velimage_nd_filter f{};
      f.naxes = static_cast<int>(c.boxes.size());
      for (std::size_t i = 0; i < c.boxes.size(); ++i) f.axes[i] = c.boxes[i];
      f.reduce = c.reduce;
      f.scale = c.scale;
      f.cval = c.cval;
      f.extent = c.extent;
      velimage::nd_plan plan{};
      velimage_error e{};
      ASSERT_EQ(velimage::plan_nd_call(&src.view, &f, &by_route.view, velimage::nd_options{},
                                       &plan, &e),
                VELIMAGE_OK)
          << label << ": " << e.message;
      // Without this check a declined call would leave the output untouched, and the failure would
      // look like a difference in the sums.
      ASSERT_TRUE(velimage::run_on_strips(plan)) << label << ": the route declined";
      // Only the destination changes, so both runs share the same source, boxes and planning
      // decisions.
      plan.output = by_engine.view;
      ASSERT_EQ(velimage::run_nd_plan(plan, velimage::nd_kernels_for(velboxfilter::kernel_level::scalar)),
                VELIMAGE_OK)
          << label;
      ASSERT_EQ(by_route.bytes, by_engine.bytes) << label;
    }
  }
}

// Calls the route must leave to the general engine, which still computes them.
TEST(NdStripRoute, DeclinesWhatItCannotTake) {
  struct declined {
    const char* why;
    int st, ot;
    std::vector<std::int64_t> shape;
    // In elements; left empty for contiguous rows.
    std::vector<std::int64_t> steps;
  };
  // The filter is the same for all of these, so the types, shape or steps alone decide the
  // refusal. Steps {60, 2} read every second element, and {30, -1} walk each row from its end.
  const declined cases[] = {
      {"another output type", VELIMAGE_UINT8, VELIMAGE_UINT16, {20, 30}, {}},
      {"columns not contiguous", VELIMAGE_UINT8, VELIMAGE_UINT8, {20, 30}, {60, 2}},
      {"columns walked backwards", VELIMAGE_UINT8, VELIMAGE_UINT8, {20, 30}, {30, -1}},
      {"a signed source", VELIMAGE_INT16, VELIMAGE_INT16, {20, 30}, {}},
      {"uint32 planes of fewer than 64 rows", VELIMAGE_UINT32, VELIMAGE_UINT32, {20, 30}, {}},
      {"uint32 rows of fewer than 16 samples", VELIMAGE_UINT32, VELIMAGE_UINT32, {100, 15}, {}},
  };
  for (const declined& d : cases) {
    const int se = element_size(d.st), oe = element_size(d.ot);
    strided src(d.st, se, d.shape, d.steps.empty() ? c_steps(d.shape) : d.steps);
    strided out(d.ot, oe, d.shape, c_steps(d.shape));
    velimage_nd_filter f{};
    f.naxes = 2;
    f.axes[0] = {0, VELIMAGE_REFLECT, 5, 0};
    f.axes[1] = {1, VELIMAGE_REFLECT, 5, 0};
    f.reduce = VELIMAGE_MEAN;
    f.extent = VELIMAGE_SAME;
    velimage::nd_plan plan{};
    velimage_error e{};
    // Planning has to succeed: these are valid calls, and only the route turns them down.
    ASSERT_EQ(velimage::plan_nd_call(&src.view, &f, &out.view, velimage::nd_options{}, &plan, &e),
              VELIMAGE_OK)
        << d.why << ": " << e.message;
    // The copy includes the margins, so a write outside the output's elements is noticed as well.
    const std::vector<unsigned char> before = out.bytes;
    EXPECT_FALSE(velimage::run_on_strips(plan)) << d.why;
    EXPECT_EQ(out.bytes, before) << d.why << ": the route wrote before declining";
  }
}

}  // namespace
