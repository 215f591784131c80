// velimage_box_filter on integer and real sources: the exact rule for integer sources in every
// combination of source type, output type, mode and extent; tilings, plane counts and output
// strides; the same bits for any thread count; real sources within a bound of exact sums.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "companion/filter_check.h"
#include "companion/nd_pieces.h"

namespace vbf_test {
namespace {

constexpr velimage_type kIntegerTypes[] = {VELIMAGE_UINT8,  VELIMAGE_INT8,  VELIMAGE_UINT16,
                                           VELIMAGE_INT16,  VELIMAGE_UINT32, VELIMAGE_INT32};

// Odd and even boxes, origins at both limits (-(box/2) and (box-1)/2) and in between.
struct BoxCase {
  std::int64_t rows, cols, origin_row, origin_col;
};
constexpr BoxCase kBoxes[] = {
    {3, 3, 0, 0}, {4, 5, -2, 2}, {5, 4, 2, -2}, {2, 6, 0, -3}, {6, 1, -3, 0}, {1, 7, 0, 3}};

// For every integer source type, output type, mode and extent: boxes of odd and even sizes with
// origins at both limits, as means (rounding), sums (saturation) and a negative scale. Every
// output is exactly saturating_cast(S * scale).
TEST(BoxFilter, IntegerSourcesGiveExactlyTheScaledSum) {
  int n = 0;
  for (velimage_type st : kIntegerTypes)
    for (velimage_type ot : kAllTypes)
      for (velimage_mode m : kAllModes)
        for (velimage_extent e : {VELIMAGE_SAME, VELIMAGE_VALID}) {
          ++n;
          SCOPED_TRACE(std::string(type_name(st)) + " to " + type_name(ot));
          const Layout sl = kAllLayouts[n % 7], ol = kAllLayouts[(n / 7) % 7];
          StridedImage src(st, 13, 11, 2, sl);
          fill_random(src, static_cast<std::uint64_t>(n));
          for (const BoxCase& b : kBoxes) {
            const double area = static_cast<double>(b.rows * b.cols);
            for (double scale : {1.0 / area, 1.0, -0.5}) {
              velimage_filter f = make_filter(b.rows, b.cols, m, e, scale);
              f.origin_row = b.origin_row;
              f.origin_col = b.origin_col;
              f.cval = type_max(st) - 3.0;
              check_filter(src, f, ot, ol);
              if (HasFailure()) return;
            }
          }
        }
}

// Geometries around the tile size: images smaller than, as large as and larger than a tile,
// ragged last tiles, boxes larger than a tile, boxes as large as the image, one-sample lines.
struct Geometry2 {
  std::int64_t rows, cols, planes, box_rows, box_cols;
};
constexpr Geometry2 kTilings[] = {
    {1, 1, 1, 1, 1},     {1, 1, 2, 5, 4},       {1, 300, 1, 3, 7},    {300, 1, 2, 9, 2},
    {64, 64, 1, 3, 3},   {255, 257, 1, 5, 6},   {256, 256, 2, 4, 4},  {257, 255, 1, 7, 3},
    {513, 130, 1, 2, 2}, {130, 513, 1, 11, 10}, {300, 280, 1, 290, 3}, {280, 300, 1, 3, 299},
    {600, 520, 1, 300, 301}, {700, 90, 1, 700, 90}, {90, 700, 1, 1, 700}};

TEST(BoxFilter, EveryTilingGivesTheExactResult) {
  for (const Geometry2& g : kTilings)
    for (velimage_mode m : {VELIMAGE_CONSTANT, VELIMAGE_REFLECT, VELIMAGE_WRAP}) {
      SCOPED_TRACE("image " + std::to_string(g.rows) + "x" + std::to_string(g.cols) + "x" +
                   std::to_string(g.planes));
      StridedImage src(VELIMAGE_UINT16, g.rows, g.cols, g.planes, Layout::c_order);
      fill_random(src, static_cast<std::uint64_t>(g.rows * 1000 + g.cols));
      velimage_filter f = make_filter(g.box_rows, g.box_cols, m, VELIMAGE_SAME,
                                      1.0 / static_cast<double>(g.box_rows * g.box_cols));
      f.cval = 1000;
      f.origin_row = (g.box_rows - 1) / 2;
      check_filter(src, f, VELIMAGE_UINT16);
      if (g.box_rows <= g.rows && g.box_cols <= g.cols) {
        f.extent = VELIMAGE_VALID;
        f.scale = 1.0;
        check_filter(src, f, VELIMAGE_REAL64, Layout::sliced);
      }
      if (HasFailure()) return;
    }
}

// Outputs sized around the pieces the engine cuts a call into: columns one less than a bundle
// of lines, a bundle, one more; rows (the line the last pass sums) one less than a chunk of a
// line's outputs, a chunk, one more and two chunks and one, for a small box, a box longer than
// the chunk's minimum and a box longer than the image. Integer sources stay exact, and real
// sources stay within the bound, across every edge between pieces.
TEST(BoxFilter, OutputsAroundTheEnginesPieces) {
  struct Box {
    std::int64_t rows, cols;
  };
  const std::int64_t chunk = velimage::kLineChunk, lanes = velimage::kBundleLanes;
  for (const Box box : {Box{3, 3}, Box{5000, 2}, Box{3 * chunk, 40}}) {
    for (const std::int64_t rows : {chunk - 1, chunk + 1, 2 * chunk + 1}) {
      const std::int64_t cols = rows == chunk + 1 ? lanes : rows == chunk - 1 ? lanes - 1 : lanes + 1;
      SCOPED_TRACE("box " + std::to_string(box.rows) + "x" + std::to_string(box.cols) +
                   " output " + std::to_string(rows) + "x" + std::to_string(cols));
      StridedImage src(VELIMAGE_INT16, rows, cols, 1, Layout::fortran);
      fill_random(src, static_cast<std::uint64_t>(rows * 7 + cols));
      velimage_filter f = make_filter(box.rows, box.cols, VELIMAGE_MIRROR, VELIMAGE_SAME,
                                      1.0 / static_cast<double>(box.rows * box.cols));
      f.origin_row = -(box.rows / 2);
      f.origin_col = (box.cols - 1) / 2;
      check_filter(src, f, VELIMAGE_INT16, Layout::sliced);
      StridedImage real(VELIMAGE_REAL64, rows, cols, 1, Layout::fortran);
      fill(real, [&](std::int64_t r, std::int64_t c, std::int64_t k) {
        return src.get(r, c, k) * 1e-4;
      });
      check_filter(real, f, VELIMAGE_REAL64, Layout::fortran, 1e-9);
      if (HasFailure()) return;
    }
  }
}

// Many small planes in one call, in numpy's planes-last layout on both sides.
TEST(BoxFilter, ManySmallPlanes) {
  for (std::int64_t planes : {64, 1000}) {
    StridedImage src(VELIMAGE_INT8, 3, 4, planes, Layout::planes_inner);
    fill_random(src, static_cast<std::uint64_t>(planes));
    velimage_filter f = make_filter(3, 2, VELIMAGE_MIRROR, VELIMAGE_SAME, 1.0);
    f.origin_col = -1;
    check_filter(src, f, VELIMAGE_INT16, Layout::planes_inner);
    f.extent = VELIMAGE_VALID;
    check_filter(src, f, VELIMAGE_INT8, Layout::reversed);
  }
}

// Every output layout (contiguous, padded columns, non-contiguous rows, negative strides,
// planes inside) on an image of several tiles; gaps between output elements stay untouched.
TEST(BoxFilter, EveryOutputLayout) {
  StridedImage src(VELIMAGE_INT32, 530, 270, 2, Layout::fortran);
  fill(src, [](std::int64_t r, std::int64_t c, std::int64_t k) {
    return static_cast<double>(((r * 7919 + c * 104729 + k * 13) % 20001) - 10000);
  });
  for (Layout l : kAllLayouts) {
    SCOPED_TRACE(layout_name(l));
    check_filter(src, make_filter(5, 4, VELIMAGE_NEAREST, VELIMAGE_SAME, 0.05), VELIMAGE_INT16,
                 l);
  }
  // Output elements may also be spaced further apart than a sliced layout: a stride of three
  // elements along the rows and an odd number along the columns.
  const velimage_filter f = make_filter(2, 3, VELIMAGE_WRAP, VELIMAGE_VALID, 1.0);
  const OutputShape shape = output_shape(src, f);
  StridedImage out(VELIMAGE_REAL32, shape.rows, shape.cols, 2,
                   Strides{3, 3 * shape.rows + 1, -(3 * shape.rows + 1) * shape.cols - 2});
  run_filter(src, f, out);
  if (!HasFatalFailure()) expect_filtered(src, f, out);
}

// An output that shares no byte with the source is valid, however their addresses interleave:
// channel 1 of a planes-last array filtered from its channel 0 (a numpy host's img[..., 1]
// from img[..., 0]).
TEST(BoxFilter, DisjointChannelsOfOneArray) {
  {
    const std::int64_t rows = 40, cols = 30;
    StridedImage both(VELIMAGE_INT16, rows, cols, 2, Layout::planes_inner);
    fill_random(both, 5);
    velimage_array src = both.view(), out = both.view();
    src.planes = out.planes = 1;
    out.data = static_cast<char*>(out.data) + 2;  // channel 1
    StridedImage copy(VELIMAGE_INT16, rows, cols, 1);  // channel 0 for the reference
    fill(copy, [&](std::int64_t r, std::int64_t c, std::int64_t) { return both.get(r, c, 0); });
    const velimage_filter f = make_filter(3, 5, VELIMAGE_REFLECT, VELIMAGE_SAME, 1.0 / 15);
    velimage_error err{};
    ASSERT_EQ(velimage().box_filter(&src, &f, &out, &err), VELIMAGE_OK) << err.message;
    StridedImage channel1(VELIMAGE_INT16, rows, cols, 1);
    fill(channel1, [&](std::int64_t r, std::int64_t c, std::int64_t) { return both.get(r, c, 1); });
    for (std::int64_t c = 0; c < cols; ++c)
      for (std::int64_t r = 0; r < rows; ++r)
        ASSERT_EQ(both.get(r, c, 0), copy.get(r, c, 0)) << "the source changed";
    expect_filtered(copy, f, channel1);
  }
}

// Output elements that overlap none of the others are valid however the strides interleave
// rows and columns: offsets r*3 + c*2 elements are 0 2 4 / 3 5 7, all distinct.
TEST(BoxFilter, InterleavedStridesWithoutOverlap) {
  {
    StridedImage src(VELIMAGE_UINT8, 2, 3, 1);
    fill(src, [](std::int64_t r, std::int64_t c, std::int64_t) {
      return static_cast<double>(10 * r + c);
    });
    StridedImage out(VELIMAGE_UINT8, 2, 3, 1, Strides{3, 2, 8});
    const velimage_filter f = make_filter(1, 2, VELIMAGE_NEAREST, VELIMAGE_SAME, 1.0);
    check_filter(src, f, VELIMAGE_UINT8, Layout::fortran);  // the plain layout, for comparison
    run_filter(src, f, out);
    if (!HasFatalFailure()) expect_filtered(src, f, out);
  }
}

// A broadcast source (numpy's broadcast_to: rows and planes of stride 0) is a valid source: its
// elements may share bytes.
TEST(BoxFilter, BroadcastSource) {
  StridedImage src(VELIMAGE_UINT16, 300, 200, 2, Strides{0, 1, 0});
  for (std::int64_t c = 0; c < 200; ++c) src.set(0, c, 0, static_cast<double>((c * 997) % 65536));
  for (velimage_mode m : kAllModes)
    check_filter(src, make_filter(7, 8, m, VELIMAGE_SAME, 1.0 / 56.0), VELIMAGE_UINT16);
}

// Data pointers off their type's alignment (numpy arrays over a byte buffer at an odd offset),
// in contiguous layouts that an implementation may write or read with whole-vector accesses.
TEST(BoxFilter, MisalignedArrays) {
  for (velimage_type st : {VELIMAGE_UINT16, VELIMAGE_REAL64})
    for (velimage_type ot : {VELIMAGE_REAL64, VELIMAGE_REAL32, VELIMAGE_INT32, VELIMAGE_UINT16}) {
      SCOPED_TRACE(std::string(type_name(st)) + " to " + type_name(ot));
      StridedImage src(st, 203, 101, 2, strides_of(Layout::fortran, 203, 101, 2), 1);
      fill_random(src, 3);
      if (is_real(st)) {  // samples in [-1, 1], for which the bound below is stated
        std::mt19937_64 rng(3);
        std::uniform_real_distribution<double> u(-1.0, 1.0);
        fill(src, [&](std::int64_t, std::int64_t, std::int64_t) { return u(rng); });
      }
      const velimage_filter f = make_filter(4, 3, VELIMAGE_REFLECT, VELIMAGE_SAME, 1.0 / 12.0);
      StridedImage out(ot, 203, 101, 2, strides_of(Layout::fortran, 203, 101, 2), 1);
      run_filter(src, f, out);
      if (HasFatalFailure()) return;
      expect_filtered(src, f, out, is_real(st) ? 1e-9 : 0.0);
    }
}

// One thread and all of them give the same bits, for integer and real sources, on images of
// many tiles with boxes that straddle tile edges.
TEST(BoxFilter, SameBitsOnOneThreadAndOnAll) {
  struct Case {
    velimage_type source, output;
    std::int64_t box;
  };
  for (const Case c : {Case{VELIMAGE_UINT8, VELIMAGE_UINT8, 9},
                       Case{VELIMAGE_REAL32, VELIMAGE_REAL64, 7},
                       Case{VELIMAGE_REAL64, VELIMAGE_REAL32, 16}}) {
    SCOPED_TRACE(type_name(c.source));
    StridedImage src(c.source, 1200, 1000, 2, Layout::c_order);
    fill_random(src, 7);
    const velimage_filter f = make_filter(c.box, c.box + 1, VELIMAGE_REFLECT, VELIMAGE_SAME,
                                          1.0 / static_cast<double>(c.box * (c.box + 1)));
    std::vector<std::vector<unsigned char>> results;
    for (int threads : {1, 0, 5}) {
      ASSERT_EQ(velimage().set_max_threads(threads, nullptr), VELIMAGE_OK);
      StridedImage out(c.output, 1200, 1000, 2, Layout::fortran);
      run_filter(src, f, out);
      results.push_back(out.bytes());
    }
    velimage().set_max_threads(0, nullptr);
    EXPECT_TRUE(results[0] == results[1]) << "one thread and the default differ";
    EXPECT_TRUE(results[0] == results[2]) << "one thread and five differ";
  }
}

// Calls from several host threads at once, each with its own image, geometry and types, while
// the others run: every result is still exact (the per-thread tile buffers are not shared
// between calls).
TEST(BoxFilter, ConcurrentCallsFromHostThreads) {
  struct Job {
    velimage_type source, output;
    std::int64_t rows, cols, box_rows, box_cols;
    velimage_mode mode;
  };
  const Job jobs[] = {{VELIMAGE_UINT8, VELIMAGE_UINT16, 400, 300, 5, 5, VELIMAGE_REFLECT},
                      {VELIMAGE_INT16, VELIMAGE_INT32, 333, 444, 9, 2, VELIMAGE_WRAP},
                      {VELIMAGE_UINT32, VELIMAGE_REAL64, 250, 260, 40, 41, VELIMAGE_MIRROR},
                      {VELIMAGE_INT8, VELIMAGE_INT8, 520, 130, 3, 7, VELIMAGE_CONSTANT},
                      {VELIMAGE_UINT16, VELIMAGE_REAL32, 300, 300, 300, 1, VELIMAGE_NEAREST},
                      {VELIMAGE_INT32, VELIMAGE_UINT8, 128, 512, 6, 6, VELIMAGE_REFLECT}};
  std::vector<StridedImage> sources, outputs;
  std::vector<velimage_filter> filters;
  for (const Job& j : jobs) {
    sources.emplace_back(j.source, j.rows, j.cols, 2, Layout::c_order);
    fill_random(sources.back(), static_cast<std::uint64_t>(j.rows));
    filters.push_back(make_filter(j.box_rows, j.box_cols, j.mode, VELIMAGE_SAME,
                                  1.0 / static_cast<double>(j.box_rows)));
    outputs.emplace_back(j.output, j.rows, j.cols, 2, Layout::fortran);
  }
  std::vector<int> status(std::size(jobs), -1);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < std::size(jobs); ++i)
    threads.emplace_back([&, i] {
      const velimage_array s = sources[i].view(), o = outputs[i].view();
      for (int round = 0; round < 3 && status[i] <= 0; ++round)
        status[i] = velimage().box_filter(&s, &filters[i], &o, nullptr);
    });
  for (std::thread& t : threads) t.join();
  for (std::size_t i = 0; i < std::size(jobs); ++i) {
    SCOPED_TRACE("job " + std::to_string(i));
    ASSERT_EQ(status[i], VELIMAGE_OK);
    EXPECT_TRUE(outputs[i].outside_untouched());
    expect_filtered(sources[i], filters[i], outputs[i]);
  }
}

// Changing the thread limit from one host thread while others filter: every function is
// thread-safe and results do not depend on the limit, so every result is still exact.
TEST(BoxFilter, ThreadLimitChangedDuringCalls) {
  StridedImage src(VELIMAGE_INT16, 500, 400, 2, Layout::c_order);
  fill_random(src, 21);
  const velimage_filter f = make_filter(7, 6, VELIMAGE_WRAP, VELIMAGE_SAME, 1.0 / 42.0);
  std::vector<StridedImage> outputs;
  for (int i = 0; i < 3; ++i) outputs.emplace_back(VELIMAGE_INT32, 500, 400, 2, Layout::fortran);
  std::vector<int> status(3, VELIMAGE_OK);
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i)
    threads.emplace_back([&, i] {
      const velimage_array s = src.view(), o = outputs[static_cast<std::size_t>(i)].view();
      for (int round = 0; round < 8; ++round) {
        const int st = velimage().box_filter(&s, &f, &o, nullptr);
        if (st != VELIMAGE_OK) status[static_cast<std::size_t>(i)] = st;
      }
    });
  int limit_status = VELIMAGE_OK;
  for (int round = 0; round < 200; ++round) {
    const int st = velimage().set_max_threads(round % 4, nullptr);
    if (st != VELIMAGE_OK) limit_status = st;
  }
  for (std::thread& t : threads) t.join();
  velimage().set_max_threads(0, nullptr);
  EXPECT_EQ(limit_status, VELIMAGE_OK);
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE("thread " + std::to_string(i));
    EXPECT_EQ(status[i], VELIMAGE_OK);
    expect_filtered(src, f, outputs[i]);
  }
}

// Integer sums near 2^53: uint32 maxima under boxes of 1400x1400 samples, whose sums (8.4e15)
// are just below it, are exact; so are boxes past it (2049 x 1024 maxima: 9.0e15), which a
// real64 output holds rounded to nearest from the exact sum.
TEST(BoxFilter, IntegerSumsNear2To53AreExact) {
  StridedImage src(VELIMAGE_UINT32, 1460, 1410, 1, Layout::fortran);
  fill(src, [](std::int64_t r, std::int64_t c, std::int64_t) {
    return (r * 3 + c) % 97 == 0 ? 4294967294.0 : 4294967295.0;
  });
  const velimage_filter f = make_filter(1400, 1400, VELIMAGE_REFLECT, VELIMAGE_VALID, 1.0);
  check_filter(src, f, VELIMAGE_REAL64);
  velimage_filter same = f;
  same.extent = VELIMAGE_SAME;
  same.mode = VELIMAGE_CONSTANT;
  same.cval = 0;
  same.scale = 1.0 / (1400.0 * 1400.0);
  check_filter(src, same, VELIMAGE_UINT32);
}

TEST(BoxFilter, IntegerSumsPast2To53AreExactBeforeTheirRounding) {
  StridedImage src(VELIMAGE_UINT32, 3, 3, 1, Layout::fortran);
  fill(src, [](std::int64_t r, std::int64_t c, std::int64_t) {
    return 4294967295.0 - static_cast<double>((r + 3 * c) * 977);
  });
  velimage_filter f = make_filter(2049, 1024, VELIMAGE_WRAP, VELIMAGE_SAME, 1.0);
  StridedImage out(VELIMAGE_REAL64, 3, 3, 1, Layout::fortran);
  run_filter(src, f, out);
  for (std::int64_t c = 0; c < 3; ++c) {
    for (std::int64_t r = 0; r < 3; ++r) {
      std::int64_t want = 0;
      for (std::int64_t j = 0; j < 1024; ++j)
        for (std::int64_t i = 0; i < 2049; ++i)
          want += static_cast<std::int64_t>(src.get(((r - 1024 + i) % 3 + 3) % 3, ((c - 512 + j) % 3 + 3) % 3, 0));
      ASSERT_GT(want, std::int64_t{1} << 53);
      ASSERT_EQ(out.get(r, c, 0), static_cast<double>(want)) << r << "," << c;
    }
  }
}

// 32-bit sources of small values under a box of 1500 x 1500 samples: the sums (at most
// 6.75e6) are far below 2^53, so the call is valid and exact; that the type could hold values
// whose sums would not fit does not make the box size out of range.
TEST(BoxFilter, LargeBoxesOverSmall32BitValuesAreExact) {
  for (velimage_type t : {VELIMAGE_UINT32, VELIMAGE_INT32}) {
    SCOPED_TRACE(type_name(t));
    StridedImage src(t, 1540, 1530, 1, Layout::fortran);
    fill(src, [](std::int64_t r, std::int64_t c, std::int64_t) {
      return static_cast<double>((r * 7 + c * 3) % 4);
    });
    check_filter(src, make_filter(1500, 1500, VELIMAGE_REFLECT, VELIMAGE_VALID, 1.0),
                 VELIMAGE_INT32);
  }
}

// Real samples in [-1, 1] of both real types, every mode and both extents: each box sum within
// 1e-9 of the exact sum (the per-tile sums of such samples stay far below 1e6, whose rounding
// errors are near 1e-10), converted into each output type.
TEST(BoxFilter, RealSourcesWithinABoundOfTheExactSum) {
  int n = 0;
  for (velimage_type st : {VELIMAGE_REAL32, VELIMAGE_REAL64})
    for (velimage_mode m : kAllModes)
      for (velimage_extent e : {VELIMAGE_SAME, VELIMAGE_VALID}) {
        ++n;
        SCOPED_TRACE(std::string(type_name(st)) + " " + mode_name(m));
        StridedImage src(st, 310, 290, 2, kAllLayouts[n % 7]);
        std::mt19937_64 rng(static_cast<std::uint64_t>(n));
        std::uniform_real_distribution<double> u(-1.0, 1.0);
        fill(src, [&](std::int64_t, std::int64_t, std::int64_t) { return u(rng); });
        velimage_filter f = make_filter(7, 6, m, e, 1.0 / 42.0);
        f.origin_row = 3;
        f.origin_col = -3;
        f.cval = 0.375;
        check_filter(src, f, VELIMAGE_REAL64, Layout::c_order, 1e-9);
        f.scale = 1e4;  // spreads the sums over the integer types' ranges
        check_filter(src, f, n % 2 ? VELIMAGE_INT16 : VELIMAGE_REAL32, Layout::sliced, 1e-9);
        if (HasFailure()) return;
      }
}

// One 1e17 sample in a corner of an image of ones, 3x3 box sums: boxes that do not hold it are
// exactly 9 (or within 1e-9: their samples are ones), boxes that do are 1e17 + 8 to the double
// nearest. The huge value must not spoil sums elsewhere in its tile.
TEST(BoxFilter, OneHugeSampleDoesNotSpoilOtherBoxes) {
  struct Corner {
    std::int64_t r, c;
  };
  for (velimage_type st : {VELIMAGE_REAL64, VELIMAGE_REAL32})
    for (const Corner corner : {Corner{0, 0}, Corner{49, 0}, Corner{0, 49}, Corner{49, 49}})
      for (velimage_extent e : {VELIMAGE_SAME, VELIMAGE_VALID}) {
        SCOPED_TRACE(std::string(type_name(st)) + " corner " + std::to_string(corner.r) + "," +
                     std::to_string(corner.c) + (e == VELIMAGE_SAME ? " same" : " valid"));
        StridedImage src(st, 50, 50, 1, Layout::fortran);
        fill(src, [](std::int64_t, std::int64_t, std::int64_t) { return 1.0; });
        src.set(corner.r, corner.c, 0, 1e17);
        const double big = src.get(corner.r, corner.c, 0);
        velimage_filter f = make_filter(3, 3, VELIMAGE_CONSTANT, e, 1.0);
        f.cval = 1.0;
        const OutputShape shape = output_shape(src, f);
        StridedImage out(VELIMAGE_REAL64, shape.rows, shape.cols, 1);
        run_filter(src, f, out);
        if (HasFatalFailure()) return;
        const ReferenceFilter ref(src, f);
        std::size_t bad = 0;
        for (std::int64_t c = 0; c < shape.cols; ++c)
          for (std::int64_t r = 0; r < shape.rows; ++r) {
            const BoxContents b = ref.box(0, r, c);
            const bool holds = b.sum > 1e16L;
            const double got = out.get(r, c, 0);
            const double want = holds ? big + 8.0 : 9.0;
            const double allowed = holds ? 32.0 : 1e-9;  // an ulp of 1e17 is 16
            if (!(std::fabs(got - want) <= allowed) && bad++ < 5)
              ADD_FAILURE() << "output (" << r << ", " << c << ") is " << got << ", not "
                            << want;
          }
        EXPECT_EQ(bad, 0u);
      }
}

// 1e9 plus uniform noise in [0, 1) on a 600x600 image, 5x5 means: every mean within 2e-5 of the
// exact mean, which a table of the whole image (sums up to 3.6e14, an ulp of 0.06) cannot give.
TEST(BoxFilter, LargeOffsetWithSmallNoiseKeepsItsPrecision) {
  StridedImage src(VELIMAGE_REAL64, 600, 600, 1, Layout::c_order);
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  fill(src, [&](std::int64_t, std::int64_t, std::int64_t) { return 1e9 + u(rng); });
  for (velimage_extent e : {VELIMAGE_SAME, VELIMAGE_VALID}) {
    const velimage_filter f = make_filter(5, 5, VELIMAGE_NEAREST, e, 1.0 / 25.0);
    const OutputShape shape = output_shape(src, f);
    StridedImage out(VELIMAGE_REAL64, shape.rows, shape.cols, 1);
    run_filter(src, f, out);
    if (HasFatalFailure()) return;
    const ReferenceFilter ref(src, f);
    double worst = 0;
    for (std::int64_t c = 0; c < shape.cols; ++c)
      for (std::int64_t r = 0; r < shape.rows; ++r)
        worst = std::max(worst, static_cast<double>(std::fabs(
                                    static_cast<long double>(out.get(r, c, 0)) -
                                    ref.box(0, r, c).sum / 25.0L)));
    EXPECT_LE(worst, 2e-5) << (e == VELIMAGE_SAME ? "same" : "valid");
  }
}

// A step between 1e9 + noise and noise alone in [0, 1), at column 150 of a 600x600 image (inside
// a tile), 5x5 means: means of boxes at least 8 columns away from every large sample stay within
// 2e-5 of the exact mean, as in the image without the large half. The large values are not near
// those boxes, so they must not spoil them.
TEST(BoxFilter, LargeValuesAcrossAnEdgeDoNotSpoilSmallOnes) {
  for (std::int64_t edge : {150, 97}) {
    StridedImage src(VELIMAGE_REAL64, 600, 600, 1, Layout::fortran);
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    fill(src, [&](std::int64_t, std::int64_t c, std::int64_t) {
      return (c < edge ? 1e9 : 0.0) + u(rng);
    });
    const velimage_filter f = make_filter(5, 5, VELIMAGE_NEAREST, VELIMAGE_SAME, 1.0 / 25.0);
    StridedImage out(VELIMAGE_REAL64, 600, 600, 1);
    run_filter(src, f, out);
    if (HasFatalFailure()) return;
    const ReferenceFilter ref(src, f);
    double worst = 0;
    std::int64_t worst_col = -1;
    for (std::int64_t c = edge + 2 + 8; c < 600; ++c)
      for (std::int64_t r = 0; r < 600; ++r) {
        const double e = static_cast<double>(
            std::fabs(static_cast<long double>(out.get(r, c, 0)) - ref.box(0, r, c).sum / 25.0L));
        if (e > worst) {
          worst = e;
          worst_col = c;
        }
      }
    EXPECT_LE(worst, 2e-5) << "edge at column " << edge << ", worst at column " << worst_col;
  }
}

}  // namespace
}  // namespace vbf_test
