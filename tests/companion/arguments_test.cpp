// Every bad argument of every function: the documented status, a message that names the
// argument, nothing written (outputs are guarded, and so is the caller's velimage_error on
// success), and a null error pointer accepted. Also the status names and the version string.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdint>
#include <limits>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "companion/filter_check.h"

namespace vbf_test {
namespace {

// Lower case, underscores as spaces: "box_rows", "Box rows" and "box rows" all match.
std::string normalized(std::string s) {
  // Only the local copy changes. check_cases passes both the message and the expected names
  // through here, so an entry in names may be written with underscores or capitals.
  for (char& ch : s) ch = ch == '_' ? ' ' : static_cast<char>(std::tolower(ch));
  return s;
}

// Stores a value outside an enumeration's range the way a C host can: as the int it is.
template <typename E>
void set_raw(E& field, int value) {
  // The copy below moves sizeof(int) bytes. A narrower enumeration would have its neighbouring
  // fields overwritten, and a wider one would be only partly set.
  static_assert(sizeof(E) == sizeof(int), "C enumerations are ints");
  std::memcpy(&field, &value, sizeof value);
}

// One failing call and what it must produce. check_cases runs call twice, first with an error
// structure and then with null, so call has to rebuild its arguments on every run and must not
// keep anything from the run before.
struct ErrorCase {
  std::string what;
  // Compared with the returned status in both runs and with the code stored in the error structure
  // in the first.
  int code;
  std::vector<std::string> names;  // the message must contain one of them
  std::function<int(velimage_error*)> call;
  std::function<bool()> untouched;  // nothing the call may write was written
};

// Each case must return its status, report the same status and a fitting message in the structure,
// and write nothing else. It must then do the same with no structure to fill. The trace adds the
// case's name to any failure inside the loop.
void check_cases(const std::vector<ErrorCase>& cases) {
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.what);
    velimage_error err;
    // The fill leaves no zero byte in the structure, so a message the library never wrote has no
    // terminator and fails the memchr check below, instead of passing as an empty string.
    std::memset(&err, 0x5A, sizeof err);
    const int status = c.call(&err);
    EXPECT_EQ(status, c.code) << velimage().status_name(status);
    EXPECT_EQ(err.code, status) << "the error's code is not the returned status";
    // Fatal, because the next statement reads the message as a C string and would run past the
    // array without a terminator. A failure here returns from the function, so the remaining cases
    // are not run.
    ASSERT_NE(std::memchr(err.message, '\0', sizeof err.message), nullptr)
        << "message not NUL-terminated";
    const std::string message = normalized(err.message);
    EXPECT_FALSE(message.empty());
    // One match is enough, and matching is by substring. An empty names list would fail, since
    // any_of is false for an empty range.
    EXPECT_TRUE(std::any_of(c.names.begin(), c.names.end(),
                            [&](const std::string& n) {
                              return message.find(normalized(n)) != std::string::npos;
                            }))
        << "the message \"" << err.message
        << "\" names none of: " << ::testing::PrintToString(c.names);
    EXPECT_TRUE(c.untouched()) << "the failing call wrote";
    // The status must not depend on whether the caller asked for details.
    EXPECT_EQ(c.call(nullptr), c.code) << "without an error structure";
    // Checked again because the second run is a separate call that could write where the first did
    // not.
    EXPECT_TRUE(c.untouched()) << "the failing call wrote (no error structure)";
  }
}

// ---- velimage_box_filter --------------------------------------------------------------------

struct FilterArgs {
  // The argument set that a case spoils. The structures are held by value, so a null argument
  // cannot be expressed in them; the three flags ask for nullptr to be passed in their place when
  // the call is made.
  velimage_array source, output;
  velimage_filter filter;
  bool null_source = false, null_filter = false, null_output = false;
};

// GoogleTest builds a new fixture for each test, so every test starts with an untouched output.
// The cases within one test share the images, so a case that wrote something would also make the
// later cases report a write.
class FilterErrors : public ::testing::Test {
 protected:
  StridedImage src{VELIMAGE_UINT16, 8, 6, 2, Layout::fortran};
  StridedImage out{VELIMAGE_REAL32, 8, 6, 2, Layout::fortran};
  // The source's bytes as they were before any call, for the check that a failing call leaves its
  // input alone too.
  std::vector<unsigned char> src_bytes;

  // The snapshot has to come after the fill; taken earlier, it would differ from the source in
  // every later comparison.
  void SetUp() override {
    fill_random(src, 1);
    src_bytes = src.bytes();
  }

  // Turns one change to a valid call into an ErrorCase. The closures hold a copy of spoil but only
  // a pointer to the fixture, so the cases must be run before the test ends.
  ErrorCase filter_case(std::string what, int code, std::vector<std::string> names,
                        std::function<void(FilterArgs&)> spoil) {
    return ErrorCase{std::move(what), code, std::move(names),
                     [this, spoil](velimage_error* e) {
                       // Built anew on each run from the same valid 3x3 call, so the change made
                       // by spoil is applied once per call and never accumulates between the two
                       // runs.
                       FilterArgs a{src.view(), out.view(),
                                    make_filter(3, 3, VELIMAGE_REFLECT, VELIMAGE_SAME, 1.0)};
                       spoil(a);
                       // The flags are read after spoil has run, since spoil is what sets them.
                       return velimage().box_filter(a.null_source ? nullptr : &a.source,
                                                    a.null_filter ? nullptr : &a.filter,
                                                    a.null_output ? nullptr : &a.output, e);
                     },
                     [this] { return out.all_untouched() && src.bytes() == src_bytes; }};
  }
};

// The baseline for the other tests of this fixture: these are the arguments filter_case starts
// from, so their success shows that a failure there comes from the spoilt argument and not from
// the rest of the call.
TEST_F(FilterErrors, TheUnspoiltCallSucceedsAndLeavesTheErrorAlone) {
  velimage_error err;
  std::memset(&err, 0x5A, sizeof err);
  // A copy of the filled structure. The comparison after the call covers all its bytes, so even a
  // code of VELIMAGE_OK written on success would show.
  velimage_error pristine = err;
  const velimage_array s = src.view(), o = out.view();
  const velimage_filter f = make_filter(3, 3, VELIMAGE_REFLECT, VELIMAGE_SAME, 1.0);
  // Fatal, since the output holds no result worth comparing if the call failed.
  ASSERT_EQ(velimage().box_filter(&s, &f, &o, &err), VELIMAGE_OK);
  EXPECT_EQ(std::memcmp(&err, &pristine, sizeof err), 0) << "a successful call wrote the error";
  expect_filtered(src, f, out);
}

// Most cases change a single field of the valid call. Where one change would break a second rule
// as well, the other fields are adjusted so that only the intended fault remains.
TEST_F(FilterErrors, EveryBadArgument) {
  const int A = VELIMAGE_ERROR_ARGUMENT, S = VELIMAGE_ERROR_SIZE, L = VELIMAGE_ERROR_LAYOUT;
  std::vector<ErrorCase> cases = {
      filter_case("null source", A, {"source"}, [](FilterArgs& a) { a.null_source = true; }),
      filter_case("null filter", A, {"filter"}, [](FilterArgs& a) { a.null_filter = true; }),
      filter_case("null output", A, {"output"}, [](FilterArgs& a) { a.null_output = true; }),
      filter_case("null source data", A, {"source"},
                  [](FilterArgs& a) { a.source.data = nullptr; }),
      filter_case("null output data", A, {"output"},
                  [](FilterArgs& a) { a.output.data = nullptr; }),
      filter_case("box_rows 0", S, {"box_rows"}, [](FilterArgs& a) { a.filter.box_rows = 0; }),
      filter_case("box_rows -3", S, {"box_rows"}, [](FilterArgs& a) { a.filter.box_rows = -3; }),
      filter_case("box_cols 0", S, {"box_cols"}, [](FilterArgs& a) { a.filter.box_cols = 0; }),
      filter_case("a box of more than 2^62 samples", S, {"too large"},
                  [](FilterArgs& a) { a.filter.box_rows = INT64_MAX; }),
      filter_case("the largest box both ways", S, {"too large"},
                  [](FilterArgs& a) { a.filter.box_rows = a.filter.box_cols = INT64_MAX; }),
      filter_case("box_cols INT64_MIN", S, {"box_cols"},
                  [](FilterArgs& a) { a.filter.box_cols = INT64_MIN; }),
      // 3x3 boxes: origins from -1 to 1; 4x4: from -2 to 1.
      filter_case("origin_row -2 for 3 rows", S, {"origin_row"},
                  [](FilterArgs& a) { a.filter.origin_row = -2; }),
      filter_case("origin_row 2 for 3 rows", S, {"origin_row"},
                  [](FilterArgs& a) { a.filter.origin_row = 2; }),
      filter_case("origin_col -3 for 4 columns", S, {"origin_col"},
                  [](FilterArgs& a) {
                    // Widening the box to 4 columns moves the allowed origins from -1..1 to -2..1,
                    // so -3 is just one below the lower end.
                    a.filter.box_cols = 4;
                    a.filter.origin_col = -3;
                  }),
      filter_case("origin_col 2 for 4 columns", S, {"origin_col"},
                  [](FilterArgs& a) {
                    // The range for an even size is lopsided: with 4 columns it ends at 1, not 2,
                    // so a check that took it as symmetric would let this value through.
                    a.filter.box_cols = 4;
                    a.filter.origin_col = 2;
                  }),
      filter_case("origin_row INT64_MAX", S, {"origin_row"},
                  [](FilterArgs& a) { a.filter.origin_row = INT64_MAX; }),
      filter_case("source rows -1", S, {"source"}, [](FilterArgs& a) { a.source.rows = -1; }),
      filter_case("source cols -1", S, {"source"}, [](FilterArgs& a) { a.source.cols = -1; }),
      filter_case("source planes -2", S, {"source"},
                  [](FilterArgs& a) { a.source.planes = -2; }),
      filter_case("output rows 7", S, {"output"}, [](FilterArgs& a) { a.output.rows = 7; }),
      filter_case("output cols 5", S, {"output"}, [](FilterArgs& a) { a.output.cols = 5; }),
      filter_case("output planes 1", S, {"output"}, [](FilterArgs& a) { a.output.planes = 1; }),
      filter_case("valid: output of the same size", S, {"output"},
                  [](FilterArgs& a) { a.filter.extent = VELIMAGE_VALID; }),
      filter_case("valid: box taller than the source", S, {"box", "source"},
                  [](FilterArgs& a) {
                    // A box of 9 rows over 8 source rows leaves 8 - 9 + 1 = 0 valid rows. The
                    // output is given the right 6 - 3 + 1 = 4 columns and a single row, so that
                    // its columns give no other reason to fail.
                    a.filter.extent = VELIMAGE_VALID;
                    a.filter.box_rows = 9;
                    a.output.rows = 1;
                    a.output.cols = 4;
                  }),
      filter_case("valid: box wider than the source", S, {"box", "source"},
                  [](FilterArgs& a) {
                    // The same for columns: 7 over 6 leaves none, while the output's 8 - 3 + 1 = 6
                    // rows are correct.
                    a.filter.extent = VELIMAGE_VALID;
                    a.filter.box_cols = 7;
                    a.output.rows = 6;
                    a.output.cols = 1;
                  }),
      filter_case("source row_stride 3 bytes", L, {"source"},
                  [](FilterArgs& a) { a.source.row_stride = 3; }),
      filter_case("source col_stride 17 bytes", L, {"source"},
                  [](FilterArgs& a) { a.source.col_stride = 17; }),
      filter_case("source plane_stride -97 bytes", L, {"source"},
                  [](FilterArgs& a) { a.source.plane_stride = -97; }),
      filter_case("output row_stride 6 bytes", L, {"output"},
                  [](FilterArgs& a) { a.output.row_stride = 6; }),
      filter_case("output col_stride 2 bytes", L, {"output"},
                  [](FilterArgs& a) { a.output.col_stride = 2; }),
      filter_case("output plane_stride 1 byte", L, {"output"},
                  [](FilterArgs& a) { a.output.plane_stride = 1; }),
      filter_case("output rows all at one address", L, {"output"},
                  [](FilterArgs& a) { a.output.row_stride = 0; }),
      filter_case("output planes at one address", L, {"output"},
                  [](FilterArgs& a) { a.output.plane_stride = 0; }),
      filter_case("output columns on top of rows", L, {"output"},
                  [](FilterArgs& a) { a.output.col_stride = a.output.row_stride; }),
      filter_case("output columns overlapping by one row", L, {"output"},
                  [](FilterArgs& a) { a.output.col_stride = 7 * a.output.row_stride; }),
      filter_case("output planes overlapping by one column", L, {"output"},
                  [](FilterArgs& a) { a.output.plane_stride = 5 * a.output.col_stride; }),
      // Interleaved steps of 3 and 2 elements: rows 2 and columns 3 reach the same element.
      filter_case("output rows interleaved onto columns", L, {"output"},
                  [](FilterArgs& a) {
                    // Both steps are multiples of the 4-byte element and neither dimension
                    // overlaps itself. Only the combination collides: row 2 lies at 2 * 12 = 24
                    // bytes and column 3 at 3 * 8 = 24 bytes. Comparing one stride with another is
                    // not enough to find this.
                    a.output.row_stride = 12;
                    a.output.col_stride = 8;
                  }),
  };
  check_cases(cases);
}

// Values outside an enumeration, as a C host may store them in its int-sized fields: the
// library must read them as ints (in C++ a load of such a value as the enumeration type is
// undefined, and the sanitizers stop at it).
TEST_F(FilterErrors, UnknownEnumerationValues) {
  // Values on both sides of the range are used for the source type and the mode, because a test
  // against the upper bound alone would accept -1 when the field is read as a signed int.
  const int A = VELIMAGE_ERROR_ARGUMENT;
  std::vector<ErrorCase> cases = {
      filter_case("source type 8", A, {"source"},
                  [](FilterArgs& a) { set_raw(a.source.type, 8); }),
      filter_case("source type -1", A, {"source"},
                  [](FilterArgs& a) { set_raw(a.source.type, -1); }),
      filter_case("output type 8", A, {"output"},
                  [](FilterArgs& a) { set_raw(a.output.type, 8); }),
      filter_case("mode 5", A, {"mode"},
                  [](FilterArgs& a) { set_raw(a.filter.mode, 5); }),
      filter_case("mode -1", A, {"mode"},
                  [](FilterArgs& a) { set_raw(a.filter.mode, -1); }),
      filter_case("extent 2", A, {"extent"},
                  [](FilterArgs& a) { set_raw(a.filter.extent, 2); }),
      filter_case("nonfinite 2", A, {"nonfinite"},
                  [](FilterArgs& a) { set_raw(a.filter.nonfinite, 2); }),
  };
  check_cases(cases);
}

// The output sharing memory with the source: the same array, one element in common, the source
// inside the output's gaps; all must fail with VELIMAGE_ERROR_OVERLAP and leave both alone.
TEST(FilterOverlap, OutputSharingTheSourcesMemory) {
  const std::int64_t rows = 8, cols = 6, planes = 2;
  // Three times the 96 elements of the source, so that every output below, including the int32
  // one, stays inside the buffer and its whole extent is covered by the comparison with before.
  std::vector<std::uint16_t> buffer(static_cast<std::size_t>(rows * cols * planes * 3), 7);
  const std::vector<std::uint16_t> before = buffer;
  // Bytes per uint16 element; strides are in bytes, so the source steps by 2, 16 and 96.
  const std::int64_t e = 2;
  const velimage_array source{buffer.data(), VELIMAGE_UINT16, rows, cols, planes,
                              e, rows * e, rows * cols * e};
  struct Case {
    const char* what;
    velimage_array output;
  };
  velimage_array same = source;
  velimage_array shifted = source;  // plane 0 of the output on plane 1 of the source
  // Starts at element 48. Its first plane covers the source's second, and its second plane lies
  // beyond the source.
  shifted.data = buffer.data() + rows * cols;
  velimage_array last_element = source;  // only its first element is the source's last
  // Element 95 is the source's last, so the two extents meet in exactly one element, which an
  // off-by-one in the comparison of their ends would miss.
  last_element.data = buffer.data() + rows * cols * planes - 1;
  velimage_array reversed = source;  // ends where the source starts
  // The data pointer is element 96, just past the source, and the negative strides lead down from
  // there to element 96 - 95 = 1. The overlap shows only if the lowest address is worked out from
  // the signs of the strides.
  reversed.data = buffer.data() + rows * cols * planes;
  reversed.row_stride = -e;
  reversed.col_stride = -rows * e;
  reversed.plane_stride = -rows * cols * e;
  velimage_array byte_off = source;  // the same strides, one byte into the source's elements
  // Each output element straddles source elements without starting at the same address as one, so
  // the overlap has to be found in bytes and not by matching element addresses.
  byte_off.data = reinterpret_cast<char*>(buffer.data()) + 1;
  velimage_array other_type = source;  // int32 elements over the uint16 ones
  // Changing the type alone would leave 2-byte strides under 4-byte elements, so all three strides
  // are set again below, to 4, 32 and 192 bytes. The result is a valid layout whose only fault is
  // where it lies.
  other_type.type = VELIMAGE_INT32;
  other_type.data = buffer.data() + 10;
  other_type.row_stride = 4;
  other_type.col_stride = rows * 4;
  other_type.plane_stride = rows * cols * 4;
  std::vector<ErrorCase> cases;
  for (const Case& c : {Case{"the same array", same}, Case{"the next plane", shifted},
                        Case{"one element in common", last_element},
                        Case{"reversed over the source", reversed},
                        Case{"the same strides a byte off", byte_off},
                        Case{"another type over the source", other_type}}) {
    // The closure needs its own copy: c refers to an element of the temporary list, which is gone
    // when the loop ends, and check_cases runs the closures after that.
    const velimage_array out = c.output;
    cases.push_back(ErrorCase{c.what, VELIMAGE_ERROR_OVERLAP, {"output", "source", "overlap"},
                              [source, out](velimage_error* err) {
                                // The rest of the call is valid, with equal sizes and a plain 3x3
                                // box, which leaves the shared memory as the only reason to fail.
                                const velimage_filter f =
                                    make_filter(3, 3, VELIMAGE_REFLECT, VELIMAGE_SAME, 1.0);
                                return velimage().box_filter(&source, &f, &out, err);
                              },
                              [&buffer, &before] { return buffer == before; }});
  }
  check_cases(cases);
}

// Sizes of zero elements are not errors of the kinds above: whatever the status, nothing is
// written and a zero-sized output is accepted or rejected as a size, never otherwise.
TEST(FilterEdges, EmptyImagesWriteNothing) {
  for (std::int64_t rows : {0, 5})
    for (std::int64_t planes : {0, 2}) {
      // Skips the one combination that has elements, 5 rows with 2 planes, and keeps no rows, no
      // planes, and neither.
      if (rows != 0 && planes != 0) continue;
      StridedImage src(VELIMAGE_UINT8, rows, 4, planes);
      StridedImage out(VELIMAGE_UINT8, rows, 4, planes);
      const velimage_array s = src.view(), o = out.view();
      const velimage_filter f = make_filter(3, 3, VELIMAGE_REFLECT, VELIMAGE_SAME, 1.0);
      const int status = velimage().box_filter(&s, &f, &o, nullptr);
      EXPECT_TRUE(status == VELIMAGE_OK || status == VELIMAGE_ERROR_SIZE)
          << velimage().status_name(status);
      EXPECT_TRUE(out.all_untouched());
    }
}

// ---- velimage_table_size and velimage_integral ----------------------------------------------

class TableErrors : public ::testing::Test {
 protected:
  // The source behind every table case: 5 rows, 4 columns and 2 planes of doubles. The tests of
  // this fixture change copies of its view, not the image itself.
  StridedImage src{VELIMAGE_REAL64, 5, 4, 2, Layout::c_order};
  std::vector<unsigned char> src_bytes;
  // The table has one row and one column more than the source in each plane: (5 + 1) * (4 + 1) * 2
  // = 60 doubles.
  static constexpr std::size_t kCapacity = 6 * 5 * 2;  // padded by nothing
  // The 16 extra elements lie past the capacity passed to the library, so a write beyond the table
  // lands in them and not outside the vector.
  std::vector<double> table = std::vector<double>(kCapacity + 16, -7.0);
  // A negative start value cannot be mistaken for a size the library stored.
  double size[2] = {-7.0, -7.0};

  void SetUp() override {
    fill_random(src, 2);
    src_bytes = src.bytes();
  }

  // Checks the outputs of both functions whichever one ran, together with the source, so that one
  // predicate serves every case.
  bool untouched() const {
    return size[0] == -7.0 && size[1] == -7.0 &&
           std::all_of(table.begin(), table.end(), [](double v) { return v == -7.0; }) &&
           src.bytes() == src_bytes;
  }

  // The arguments of both functions in one structure. Each call takes what it needs and ignores
  // the rest, so a change to a field that a function does not take leaves its call valid.
  struct Args {
    velimage_array source;
    velimage_padding padding{VELIMAGE_CONSTANT, 0.0, 0, 0, 0, 0};
    double* table;
    std::size_t capacity;
    bool null_source = false, null_table_size = false;
  };

  // Restricts a case to the function that can notice the fault. A null table, for instance, cannot
  // make velimage_table_size fail, as it is never passed one.
  enum Which { kBoth, kIntegralOnly, kTableSizeOnly };

  // The same spoilt arguments for both functions (velimage_table_size has no table).
  void add_both(std::vector<ErrorCase>& cases, const std::string& what, int code,
                std::vector<std::string> names, std::function<void(Args&)> spoil,
                Which which = kBoth) {
    // Shared by both closures below, which each hold a copy, so every call starts from the valid
    // arguments and applies spoil once.
    auto args = [this, spoil] {
      Args a{src.view(), {VELIMAGE_CONSTANT, 0.0, 0, 0, 0, 0}, table.data(), kCapacity};
      spoil(a);
      return a;
    };
    // The two conditions are independent: kBoth passes both and adds two cases, while the other
    // values each exclude one.
    if (which != kTableSizeOnly)
      cases.push_back({"integral: " + what, code, names,
                     [args](velimage_error* e) {
                       Args a = args();
                       return velimage().integral(a.null_source ? nullptr : &a.source,
                                                  &a.padding, a.table, a.capacity, e);
                     },
                     [this] { return untouched(); }});
    if (which != kIntegralOnly)
      cases.push_back({"table_size: " + what, code, names,
                       [this, args](velimage_error* e) {
                         Args a = args();
                         return velimage().table_size(a.null_source ? nullptr : &a.source,
                                                      &a.padding,
                                                      a.null_table_size ? nullptr : size, e);
                       },
                       [this] { return untouched(); }});
  }
};

TEST_F(TableErrors, TheUnspoiltCallsSucceedAndLeaveTheErrorAlone) {
  velimage_error err;
  std::memset(&err, 0x5A, sizeof err);
  const velimage_error pristine = err;
  const velimage_array s = src.view();
  // A null padding is accepted and means no border: the sizes come out as 5 + 1 = 6 rows and 4 + 1
  // = 5 columns.
  ASSERT_EQ(velimage().table_size(&s, nullptr, size, &err), VELIMAGE_OK);
  EXPECT_EQ(size[0], 6.0);
  EXPECT_EQ(size[1], 5.0);
  // The capacity is exactly the 60 doubles needed, which pins the boundary from the accepting
  // side; the case with one double less must fail.
  ASSERT_EQ(velimage().integral(&s, nullptr, table.data(), kCapacity, &err), VELIMAGE_OK);
  EXPECT_EQ(std::memcmp(&err, &pristine, sizeof err), 0) << "a successful call wrote the error";
  // The first element past the capacity, where a loop running one step too far would write.
  EXPECT_EQ(table[kCapacity], -7.0) << "written past the table";
}

TEST_F(TableErrors, EveryBadArgument) {
  const int A = VELIMAGE_ERROR_ARGUMENT, S = VELIMAGE_ERROR_SIZE, L = VELIMAGE_ERROR_LAYOUT;
  std::vector<ErrorCase> cases;
  add_both(cases, "null source", A, {"source"}, [](Args& a) { a.null_source = true; });
  add_both(cases, "source rows -1", S, {"source"}, [](Args& a) { a.source.rows = -1; });
  add_both(cases, "source cols -5", S, {"source"}, [](Args& a) { a.source.cols = -5; });
  add_both(cases, "source planes -1", S, {"source"}, [](Args& a) { a.source.planes = -1; });
  add_both(cases, "rows_before -1", S, {"rows_before"},
           [](Args& a) { a.padding.rows_before = -1; });
  add_both(cases, "rows_after -1", S, {"rows_after"},
           [](Args& a) { a.padding.rows_after = -1; });
  add_both(cases, "cols_before -1", S, {"cols_before"},
           [](Args& a) { a.padding.cols_before = -1; });
  add_both(cases, "cols_after INT64_MIN", S, {"cols_after"},
           [](Args& a) { a.padding.cols_after = INT64_MIN; });
  add_both(cases, "rows plus border past 64 bits", S, {"rows", "padding", "source", "size"},
           [](Args& a) {
             // The row count and the border are each valid on their own; only their sum, INT64_MAX
             // + 3, is out of range, so the check has to be on the addition.
             a.source.rows = INT64_MAX - 2;
             a.padding.rows_after = 5;
           });
  add_both(cases, "columns plus border past 64 bits", S, {"cols", "padding", "source", "size"},
           [](Args& a) {
             // Unsigned arithmetic would not help here: 2 * (2^63 - 1) plus the 4 source columns
             // is 2^64 + 2, which wraps to 2 and looks like a small, plausible width.
             a.padding.cols_before = INT64_MAX;
             a.padding.cols_after = INT64_MAX;
           });
  add_both(cases, "null table_size", A, {"table_size"},
           [](Args& a) { a.null_table_size = true; }, kTableSizeOnly);
  // velimage_integral only.
  add_both(cases, "null source data", A, {"source"}, [](Args& a) { a.source.data = nullptr; },
           kIntegralOnly);
  add_both(cases, "null table", A, {"table"}, [](Args& a) { a.table = nullptr; }, kIntegralOnly);
  // 59 doubles for a table of 60.
  add_both(cases, "capacity one short", S, {"table_capacity", "capacity"},
           [](Args& a) { a.capacity = kCapacity - 1; }, kIntegralOnly);
  add_both(cases, "capacity 0", S, {"table_capacity", "capacity"},
           [](Args& a) { a.capacity = 0; }, kIntegralOnly);
  // The extra row raises the need to (5 + 1 + 1) * 5 * 2 = 70 doubles, so the capacity must be
  // compared with the padded size and not with the source's.
  add_both(cases, "a border makes the capacity short", S, {"table_capacity", "capacity"},
           [](Args& a) { a.padding.rows_before = 1; }, kIntegralOnly);
  add_both(cases, "planes whose table bytes pass 64 bits", S,
           {"table_capacity", "capacity", "planes", "source"},
           [](Args& a) {
             // At 6 * 5 = 30 doubles a plane, the count 30 * 2^61 already passes 2^64. The largest
             // possible capacity is given so that a product that wrapped would pass the capacity
             // check, and only overflow detection can reject the call.
             a.source.planes = INT64_C(1) << 61;
             a.capacity = SIZE_MAX;
           },
           kIntegralOnly);
  // The elements are 8 bytes wide, and none of the strides 12, 4 and -1 is a multiple of 8.
  add_both(cases, "source row_stride 12 bytes", L, {"source"},
           [](Args& a) { a.source.row_stride = 12; }, kIntegralOnly);
  add_both(cases, "source col_stride 4 bytes", L, {"source"},
           [](Args& a) { a.source.col_stride = 4; }, kIntegralOnly);
  add_both(cases, "source plane_stride -1 byte", L, {"source"},
           [](Args& a) { a.source.plane_stride = -1; }, kIntegralOnly);
  check_cases(cases);
}

TEST_F(TableErrors, UnknownEnumerationValues) {
  const int A = VELIMAGE_ERROR_ARGUMENT;
  std::vector<ErrorCase> cases;
  add_both(cases, "source type 9", A, {"source"},
           [](Args& a) { set_raw(a.source.type, 9); });
  add_both(cases, "padding mode 5", A, {"mode", "padding"},
           [](Args& a) { set_raw(a.padding.mode, 5); });
  add_both(cases, "padding mode -1", A, {"mode", "padding"},
           [](Args& a) { set_raw(a.padding.mode, -1); });
  check_cases(cases);
}

// The table sharing memory with the source: fails with VELIMAGE_ERROR_OVERLAP, writing nothing.
TEST(TableOverlap, TableSharingTheSourcesMemory) {
  // The source takes elements 100 to 139 of the 300, which leaves room for a 60-element table to
  // begin before it or run on after it without leaving the buffer.
  std::vector<double> buffer(300, 3.0);
  const std::vector<double> before = buffer;
  const velimage_array source{buffer.data() + 100, VELIMAGE_REAL64, 5, 4, 2, 8, 40, 160};
  struct Case {
    const char* what;
    double* table;
  };
  std::vector<ErrorCase> cases;
  // The tables cover elements 103 to 162, 41 to 100 and 139 to 198. The last two share just one
  // element with the source, its first and its last, and so test both ends of the range
  // comparison.
  for (const Case& c : {Case{"from the source's fourth element", buffer.data() + 103},
                        Case{"ending on the source's first element", buffer.data() + 41},
                        Case{"starting on its last element", buffer.data() + 139}}) {
    // Copied out of c for the closure, which runs after the loop's temporary list is gone.
    double* table = c.table;
    cases.push_back(ErrorCase{c.what, VELIMAGE_ERROR_OVERLAP, {"table", "source", "overlap"},
                              [source, table](velimage_error* err) {
                                // 60 is exactly what the unpadded table needs, so neither the
                                // capacity nor the sizes give another reason to fail.
                                return velimage().integral(&source, nullptr, table, 60, err);
                              },
                              [&buffer, &before] { return buffer == before; }});
  }
  check_cases(cases);
}

// ---- settings and identification -----------------------------------------------------------

TEST(Settings, NegativeThreadCountsAreRejected) {
  for (int threads : {-1, INT_MIN}) {
    velimage_error err{};
    EXPECT_EQ(velimage().set_max_threads(threads, &err), VELIMAGE_ERROR_ARGUMENT) << threads;
    EXPECT_EQ(err.code, VELIMAGE_ERROR_ARGUMENT);
    EXPECT_NE(normalized(err.message).find("thread"), std::string::npos) << err.message;
    EXPECT_EQ(velimage().set_max_threads(threads, nullptr), VELIMAGE_ERROR_ARGUMENT);
  }
  // A positive limit and 0 are both accepted. The setting outlives the call, so ending on 0 keeps
  // the limit of 2 from carrying over into later tests of the same process.
  EXPECT_EQ(velimage().set_max_threads(2, nullptr), VELIMAGE_OK);
  EXPECT_EQ(velimage().set_max_threads(0, nullptr), VELIMAGE_OK);
}

TEST(Settings, WakeThreadsTakesAnyCountButNegativeOnes) {
  for (std::int64_t samples : {std::int64_t{-1}, std::numeric_limits<std::int64_t>::min()}) {
    velimage_error err{};
    EXPECT_EQ(velimage().wake_threads(samples, &err), VELIMAGE_ERROR_ARGUMENT) << samples;
    EXPECT_EQ(err.code, VELIMAGE_ERROR_ARGUMENT);
    EXPECT_NE(normalized(err.message).find("samples"), std::string::npos) << err.message;
    EXPECT_EQ(velimage().wake_threads(samples, nullptr), VELIMAGE_ERROR_ARGUMENT);
  }
  // Small, large and largest counts, with and without a thread limit of one.
  for (int limit : {0, 1}) {
    ASSERT_EQ(velimage().set_max_threads(limit, nullptr), VELIMAGE_OK);
    // Only the status can be observed here. The largest count is included because any arithmetic
    // on it inside the call is closest to overflowing.
    for (std::int64_t samples : {std::int64_t{0}, std::int64_t{1} << 16, std::int64_t{1} << 40,
                                 std::numeric_limits<std::int64_t>::max()}) {
      EXPECT_EQ(velimage().wake_threads(samples, nullptr), VELIMAGE_OK) << samples << " " << limit;
    }
  }
  // The loop ends with a limit of one still set, which would otherwise hold for the tests that
  // follow.
  EXPECT_EQ(velimage().set_max_threads(0, nullptr), VELIMAGE_OK);
}

TEST(Identification, StatusNames) {
  EXPECT_STREQ(velimage().status_name(VELIMAGE_OK), "ok");
  EXPECT_STREQ(velimage().status_name(VELIMAGE_ERROR_ARGUMENT), "argument");
  EXPECT_STREQ(velimage().status_name(VELIMAGE_ERROR_SIZE), "size");
  std::vector<std::string> names;
  // Walks the codes as consecutive integers, so it relies on VELIMAGE_OK being the lowest and
  // VELIMAGE_ERROR_RUNTIME the highest. A code added after the latter needs this bound moved.
  for (int s = VELIMAGE_OK; s <= VELIMAGE_ERROR_RUNTIME; ++s) {
    const char* n = velimage().status_name(s);
    ASSERT_NE(n, nullptr) << s;
    EXPECT_GT(std::strlen(n), 0u) << s;
    names.push_back(n);
  }
  // unique drops only neighbouring duplicates, so equal names must first be brought together by
  // sorting.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(std::unique(names.begin(), names.end()), names.end()) << "two codes share a name";
  // An unknown code must still give a string, so a host can print any status without testing for
  // null.
  for (int unknown : {-1, 7, 1000}) EXPECT_NE(velimage().status_name(unknown), nullptr);
}

TEST(Identification, VersionHasFourDecimalFields) {
  // The table entry is the address of the exported pointer variable, hence the extra dereference
  // to reach the string.
  const char* v = *velimage().version;
  ASSERT_NE(v, nullptr);
  // Four non-empty runs of digits separated by three dots, nothing else.
  int fields = 1;
  // digit_before tells whether the current field has a digit yet. A dot is accepted only when it
  // has, so "1..2.3" is rejected at its second dot.
  bool digit_before = false, well_formed = true;
  for (const char* p = v; *p != '\0'; ++p) {
    if (*p >= '0' && *p <= '9') {
      digit_before = true;
    } else if (*p == '.' && digit_before) {
      ++fields;
      digit_before = false;
    } else {
      well_formed = false;
    }
  }
  // digit_before is needed at the end too: "1.2.3." reaches four fields with the last one empty.
  // An empty string fails on it as well.
  EXPECT_TRUE(well_formed && digit_before && fields == 4) << v;
}

}  // namespace
}  // namespace vbf_test
