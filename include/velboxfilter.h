/*
 * velboxfilter: box filters computed from a caller's summed-area table.
 *
 * Every entry point fills `num_planes` output planes. Output element (r, c) of plane k is
 *
 *     sum = ((S(x + box_rows, y + box_cols) + S(x, y)) - S(x, y + box_cols)) - S(x + box_rows, y)
 *     out = convert(sum * scale)
 *
 * with x = r + start_row - 1 and y = c + start_col - 1, evaluated in double precision in exactly
 * that order. S is plane k of the table. For a table with a leading row and column of zeros
 * (S(x, y) = sum of source rows 0..x-1 and columns 0..y-1) that is the sum of the box_rows x
 * box_cols source elements whose top-left element is source element (x, y).
 *
 * Layout: column-major, planes one after another. Element (row r, column c) of plane k of an
 * array with m rows and n columns per plane is at index r + m*c + k*m*n. The table and the output
 * each use their own m and n.
 *
 * Sizes: every size is a double. A size pair points to two doubles, rows first, then columns.
 * Whole numbers in [0, 2^64) are meant; fractional parts are dropped (2.9 counts as 2). NaN,
 * negative values and -0.0 count as 0; +infinity and values of 2^64 or more count as 2^64 - 1.
 *
 * Conversion (convert above):
 *   uint8/16/32  above the maximum: maximum; below 0: 0; else trunc(v + 0.5).
 *   int8/16/32   above the maximum: maximum; below the minimum: minimum; else v < 0: trunc(v - 0.5),
 *                v > 0: trunc(v + 0.5), v zero: 0. Halves go away from zero; the half is added in
 *                double precision, so the largest double below 0.5 gives 1.
 *                NaN gives 0 for every integer type.
 *   real32       IEEE round-to-nearest narrowing (overflow to infinity past the rounding limit).
 *   real64       stored unchanged, bit for bit.
 *
 * Preconditions, when num_planes, out rows and out columns are all non-zero (otherwise nothing is
 * read or written):
 *   - the table holds num_planes * integral_rows * integral_cols doubles and the output has room
 *     for num_planes * out_rows * out_cols elements;
 *   - the output does not overlap the table.
 * A geometry whose boxes would leave the table plane (a start index of 0, or
 * start + out + box - 1 greater than the table size, in rows or columns), or whose array sizes
 * do not fit in 64 bits, is detected from the sizes alone: the call then reads and writes nothing.
 *
 * Errors are not reported. Exceptions raised by the parallel runtime (for instance when it cannot
 * allocate a task) are not caught and reach the caller; planes finished by then keep their
 * results, the plane in progress may be partly written and later planes are untouched.
 * A call made from inside a TBB task whose task group is cancelled, before the call or while it
 * runs, stops early and returns normally: no exception, no report, and the output partly
 * written (the elements written hold their correct values, the others are left as they were).
 * A caller that may cancel the group it calls from must check it (for instance with
 * tbb::is_current_task_group_canceling()) before using the output.
 * When the TBB runtime cannot start its worker threads at the first parallel call (little
 * address space left, or a per-user process limit nearly reached), oneTBB ends the process
 * itself; no caller can catch that.
 * The calls keep no state and may be made from several threads at once, provided their output
 * arrays do not overlap.
 */
#ifndef VELBOXFILTER_H
#define VELBOXFILTER_H

#include <stdint.h>

#if defined(__GNUC__)
#define VELBOXFILTER_API __attribute__((visibility("default")))
#else
#define VELBOXFILTER_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Arguments, the same for all eight entry points:
 *   integral_image  the summed-area table, all planes
 *   integral_size   rows, columns of one table plane
 *   box_size        rows, columns spanned by each box
 *   scale           multiplier applied to every box sum
 *   start_index     1-based table row, column of the top-left corner term of output (0, 0)
 *   out             the output array, all planes
 *   out_size        rows, columns of one output plane
 *   num_planes      number of planes in both arrays
 */
VELBOXFILTER_API void boxfilter_uint8(const double *integral_image, const double *integral_size,
                                      const double *box_size, double scale,
                                      const double *start_index, uint8_t *out,
                                      const double *out_size, double num_planes);
VELBOXFILTER_API void boxfilter_int8(const double *integral_image, const double *integral_size,
                                     const double *box_size, double scale,
                                     const double *start_index, int8_t *out,
                                     const double *out_size, double num_planes);
VELBOXFILTER_API void boxfilter_uint16(const double *integral_image, const double *integral_size,
                                       const double *box_size, double scale,
                                       const double *start_index, uint16_t *out,
                                       const double *out_size, double num_planes);
VELBOXFILTER_API void boxfilter_int16(const double *integral_image, const double *integral_size,
                                      const double *box_size, double scale,
                                      const double *start_index, int16_t *out,
                                      const double *out_size, double num_planes);
VELBOXFILTER_API void boxfilter_uint32(const double *integral_image, const double *integral_size,
                                       const double *box_size, double scale,
                                       const double *start_index, uint32_t *out,
                                       const double *out_size, double num_planes);
VELBOXFILTER_API void boxfilter_int32(const double *integral_image, const double *integral_size,
                                      const double *box_size, double scale,
                                      const double *start_index, int32_t *out,
                                      const double *out_size, double num_planes);
VELBOXFILTER_API void boxfilter_real32(const double *integral_image, const double *integral_size,
                                       const double *box_size, double scale,
                                       const double *start_index, float *out,
                                       const double *out_size, double num_planes);
VELBOXFILTER_API void boxfilter_real64(const double *integral_image, const double *integral_size,
                                       const double *box_size, double scale,
                                       const double *start_index, double *out,
                                       const double *out_size, double num_planes);

/* Identification of the build; each points to a NUL-terminated string. */
/* The library's path below the installation root: "bin/pelkor/libvelboxfilter.so". */
VELBOXFILTER_API extern const char *libvelboxfilter_relative_path;
/* The build date, 11 characters, as in "Feb 21 2019" (day padded with a space below 10). */
VELBOXFILTER_API extern const char *libvelboxfilter_build_date;
/* The version: four decimal fields separated by dots. */
VELBOXFILTER_API extern const char *libvelboxfilter_version;

#ifdef __cplusplus
}
#endif

#endif /* VELBOXFILTER_H */
