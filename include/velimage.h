/*
 * libvelimage: from an image to its box filter.
 *
 * The companion of libvelboxfilter. It builds summed-area tables in libvelboxfilter's layout
 * from images of any of the eight element types and any element strides, and it filters whole
 * images in one call, tile by tile, each tile with a small table of its own that stays in cache.
 * Every box sum is turned into an output element by libvelboxfilter's rules (the sum times the
 * scale, then the library's rounding and saturation for the output type).
 *
 * Unlike libvelboxfilter, this library checks every argument: a call either succeeds and returns
 * VELIMAGE_OK, or returns an error code, fills the caller's velimage_error (when one is given)
 * with the code and a message, and writes nothing at all. It allocates working memory (per-thread
 * tile buffers) and runs in parallel on the TBB runtime's default thread pool.
 *
 * C99 and C++. All functions are thread-safe and may be called from several threads at once.
 *
 * Fork: a process forked at any moment (other threads inside calls included) may call every
 * function in the child and gets the same results. The library marks every child forked, after
 * it was loaded, by a process that had other threads at that moment (an at-fork handler); there,
 * and in the child's own children, each call runs on the calling thread alone without entering
 * TBB, and velimage_set_max_threads has no effect. A child of a process of one thread keeps TBB.
 * The parent is not affected. libvelboxfilter's entry points are not covered: they may hang in a
 * forked child; velimage_table_box_filter computes the same results and is.
 */
#ifndef VELIMAGE_H
#define VELIMAGE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Element types, of sources and outputs alike. */
typedef enum velimage_type {
  VELIMAGE_UINT8 = 0,
  VELIMAGE_INT8 = 1,
  VELIMAGE_UINT16 = 2,
  VELIMAGE_INT16 = 3,
  VELIMAGE_UINT32 = 4,
  VELIMAGE_INT32 = 5,
  VELIMAGE_REAL32 = 6,
  VELIMAGE_REAL64 = 7,
  /* The 64-bit integers are taken by velimage_filter_nd only. */
  VELIMAGE_INT64 = 8,
  VELIMAGE_UINT64 = 9
} velimage_type;

/*
 * How a source is extended past its edges. The same definitions as scipy.ndimage; for a line
 * a b c d, two samples beyond each end:
 *   VELIMAGE_CONSTANT  k k | a b c d | k k    (k: the caller's constant value)
 *   VELIMAGE_NEAREST   a a | a b c d | d d
 *   VELIMAGE_REFLECT   b a | a b c d | d c    (the edge sample is repeated)
 *   VELIMAGE_MIRROR    c b | a b c d | c b    (the edge sample is not repeated)
 *   VELIMAGE_WRAP      c d | a b c d | a b
 * The extension goes on as far as needed (borders wider than the source included): reflect and
 * mirror fold the line back and forth, wrap repeats it. A line of one sample is that sample
 * everywhere under nearest, reflect, mirror and wrap.
 */
typedef enum velimage_mode {
  VELIMAGE_CONSTANT = 0,
  VELIMAGE_NEAREST = 1,
  VELIMAGE_REFLECT = 2,
  VELIMAGE_MIRROR = 3,
  VELIMAGE_WRAP = 4
} velimage_mode;

/* Results. Every function returns VELIMAGE_OK or one of the errors below. */
typedef enum velimage_status {
  VELIMAGE_OK = 0,
  VELIMAGE_ERROR_ARGUMENT = 1, /* a null pointer, an unknown type, mode or option */
  VELIMAGE_ERROR_SIZE = 2,     /* a size out of range or inconsistent with another */
  VELIMAGE_ERROR_LAYOUT = 3,   /* strides not multiples of the element size, or an output whose
                                  elements overlap one another */
  VELIMAGE_ERROR_OVERLAP = 4,  /* the output shares memory with the source */
  VELIMAGE_ERROR_MEMORY = 5,   /* working memory could not be allocated */
  VELIMAGE_ERROR_RUNTIME = 6   /* the parallel runtime failed; the output may be partly written */
} velimage_status;

/* Filled by a failing call when the caller passes one; untouched on success. */
typedef struct velimage_error {
  int code;           /* a velimage_status */
  char message[256];  /* NUL-terminated, names the argument and what is wrong with it */
} velimage_error;

/*
 * A strided array of planes. Element (r, c) of plane k lies at the byte address
 *   (char*)data + r*row_stride + c*col_stride + k*plane_stride
 * for 0 <= r < rows, 0 <= c < cols, 0 <= k < planes. Strides are in bytes, of either sign, and
 * multiples of the element size, so numpy's strides pass through unchanged and C-ordered,
 * Fortran-ordered, sliced and reversed arrays need no copy. "Rows" and "columns" are
 * libvelboxfilter's: a table's rows are its contiguous axis, so the fastest source axis is best
 * passed as the row axis.
 */
typedef struct velimage_array {
  void* data;
  velimage_type type;
  int64_t rows;
  int64_t cols;
  int64_t planes;
  int64_t row_stride;
  int64_t col_stride;
  int64_t plane_stride;
} velimage_array;

/* ----------------------------------------------------------------------------------------- */
/* Summed-area tables                                                                          */

/* A border added around the source before its table is built: widths at each edge (>= 0). */
typedef struct velimage_padding {
  velimage_mode mode;
  double cval; /* the value outside the source under VELIMAGE_CONSTANT */
  int64_t rows_before;
  int64_t rows_after;
  int64_t cols_before;
  int64_t cols_after;
} velimage_padding;

/*
 * The size of each table plane for `source` with `padding` (NULL: no border):
 *   table_size[0] = rows + rows_before + rows_after + 1
 *   table_size[1] = cols + cols_before + cols_after + 1
 * as doubles, which is how libvelboxfilter's entry points take it (integral_size). A size past
 * 2^53, which a double cannot hold exactly, is refused with VELIMAGE_ERROR_SIZE (by
 * velimage_integral too).
 */
int velimage_table_size(const velimage_array* source, const velimage_padding* padding,
                        double table_size[2], velimage_error* error);

/*
 * Builds the summed-area table of every plane of the padded source into `table`: planes of
 * table_size[0] x table_size[1] doubles one after another, each column-major (rows vary
 * fastest), with a leading row and column of zeros, so that element (x, y) is the sum of the
 * padded source's rows 0 .. x-1 and columns 0 .. y-1. That is libvelboxfilter's table layout:
 * the table can be passed to its entry points as it is, with start index (1, 1) meaning the box
 * whose top-left sample is the padded source's (0, 0).
 * `table_capacity` is the number of doubles `table` can hold; it must be at least
 * planes x table_size[0] x table_size[1].
 *
 * Order of the sums (the same bits for any thread count): first each column of the padded
 * source is summed downwards, C(x, y) = C(x-1, y) + a(x-1, y); then the table accumulates those
 * column sums from left to right, S(x, y) = S(x, y-1) + C(x, y).
 * Integer sources give exact tables while every partial sum stays below 2^53 in magnitude, that
 * is, while a padded plane holds at most 2^53 / max|sample| samples (uint8: 3.5e13, uint16:
 * 1.4e11, int32/uint32: 2,097,152 samples of the largest magnitude). Real sources are summed as
 * doubles in that order, non-finite samples included.
 */
int velimage_integral(const velimage_array* source, const velimage_padding* padding,
                      double* table, size_t table_capacity, velimage_error* error);

/* ----------------------------------------------------------------------------------------- */
/* Whole images                                                                                */

/* How non-finite samples of a real source are treated by velimage_box_filter. */
typedef enum velimage_nonfinite {
  /* Each box on its own: NaN where the box holds a NaN or infinities of both signs, an infinity
     of that sign where it holds infinities of one sign only, otherwise the filtered value of its
     finite samples. Finite samples near the largest double are summed without overflow: a box
     whose finite sum is finite gives a finite result. The default (zero); integer sources
     ignore it. */
  VELIMAGE_NONFINITE_LOCAL = 0,
  /* The caller promises finite samples, and none so large (beyond about 1.8e308 divided by the
     samples of a box) that their partial sums could overflow; such samples give infinities or
     NaN in the boxes that hold them, never elsewhere. Slightly faster. */
  VELIMAGE_NONFINITE_ASSUME_FINITE = 1
} velimage_nonfinite;

/* Which outputs are computed. */
typedef enum velimage_extent {
  /* One output per source sample (rows x cols), boxes reaching past the edges take the mode's
     samples. */
  VELIMAGE_SAME = 0,
  /* Only boxes wholly inside the source: (rows - box_rows + 1) x (cols - box_cols + 1), the box
     of output (r, c) starting at source sample (r, c); mode, cval and origin are not used. */
  VELIMAGE_VALID = 1
} velimage_extent;

typedef struct velimage_filter {
  int64_t box_rows; /* >= 1 */
  int64_t box_cols; /* >= 1 */
  /* Shift of the box as scipy.ndimage's origin: under VELIMAGE_SAME, the box of output (r, c)
     covers source rows r - box_rows/2 - origin_row .. (that + box_rows - 1) and likewise columns
     (integer division). -(box/2) <= origin <= (box-1)/2 for each axis. */
  int64_t origin_row;
  int64_t origin_col;
  /* Each box sum is multiplied by this, then converted to the output type by libvelboxfilter's
     rules (halves away from zero and saturation for integers); 1/(box_rows*box_cols) gives
     means, 1 gives sums. */
  double scale;
  velimage_mode mode;
  double cval; /* the value outside the source under VELIMAGE_CONSTANT */
  velimage_extent extent;
  velimage_nonfinite nonfinite;
} velimage_filter;

/*
 * Box-filters every plane of `source` into `output` (any of the eight types, any strides, the
 * same number of planes, rows and columns as `extent` gives). The output must not share memory
 * with the source. That is decided byte by byte when the output has the source's strides (on
 * every axis where either has more than one element), so another channel of the same array is
 * a valid output; with other strides, an output whose bytes lie anywhere between the source's
 * first and last byte is refused with VELIMAGE_ERROR_OVERLAP, even if it shares none.
 *
 * The call is velimage_filter_nd's engine on the planes x columns x rows volume, both box axes
 * filtered, with VELIMAGE_SCALED_SUM: its results are the same bits for any thread count and
 * CPU level. Integer sources give exactly saturating_cast(S * scale), S the exact box sum, for
 * every box while |S| < 2^53 (beyond, S is rounded to a double once before it is scaled); no
 * box is refused for the sake of exactness. An integer source under VELIMAGE_CONSTANT with a
 * cval that is not an integer is summed in doubles, the cval among the samples. Real sources
 * follow velimage_filter_nd's precision contract: each output's error is bounded by its own
 * box's samples, never by values elsewhere, and a 1 x 1 box returns the source exactly.
 */
int velimage_box_filter(const velimage_array* source, const velimage_filter* filter,
                        const velimage_array* output, velimage_error* error);

/* ----------------------------------------------------------------------------------------- */
/* Box sums of a caller's table                                                                */

/*
 * libvelboxfilter's entry point boxfilter_<type> for the output type `out_type` (VELIMAGE_UINT8
 * .. VELIMAGE_REAL64), with its arguments, its geometry and its results bit for bit: `table` holds
 * num_planes planes of table_size[0] x table_size[1] doubles, each column-major; output element
 * (r, c) of plane k, stored at out[k*out_size[0]*out_size[1] + c*out_size[0] + r], is the box sum
 * of box_size[0] x box_size[1] samples whose top-left corner term is table element
 * (r + start_index[0] - 1, c + start_index[1] - 1) of plane k, times `scale`, rounded and
 * saturated by libvelboxfilter's rules. Unlike the entry points, the call runs on one thread in
 * a forked child (see Fork above), its loops are isolated from a host's cancelled task groups,
 * and it checks its arguments, writing nothing when one is wrong:
 *   VELIMAGE_ERROR_ARGUMENT  out_type not one of the eight; a null table_size, box_size,
 *                            start_index or out_size; a null table or out when the output is
 *                            not empty
 *   VELIMAGE_ERROR_SIZE      a size, index or num_planes that is not a whole number from 0 to
 *                            below 2^64 (NaN, infinities, negatives and fractions, which the
 *                            entry points truncate or take as 0); when the output is not empty:
 *                            a start index of 0, boxes that leave the table (start_index[i] +
 *                            out_size[i] + box_size[i] - 1 > table_size[i]), or a table of more
 *                            than 2^64 bytes
 *   VELIMAGE_ERROR_OVERLAP   the output's bytes share memory with the table's
 *   VELIMAGE_ERROR_RUNTIME   the parallel runtime failed; the output may be partly written
 * An empty output (num_planes, out_size[0] or out_size[1] zero) succeeds and reads nothing.
 */
int velimage_table_box_filter(const double* table, const double table_size[2],
                              const double box_size[2], double scale,
                              const double start_index[2], int out_type, void* out,
                              const double out_size[2], double num_planes,
                              velimage_error* error);

/* ----------------------------------------------------------------------------------------- */
/* n-dimensional arrays                                                                        */

/* The most dimensions an array of velimage_filter_nd may have. */
#define VELIMAGE_MAX_DIMS 32

/*
 * A strided n-dimensional array, as numpy describes one. Element (i0, i1, ..., i(ndim-1)) lies
 * at the byte address (char*)data + i0*strides[0] + ... + i(ndim-1)*strides[ndim-1], for
 * 0 <= ik < shape[k]. Strides are in bytes, of either sign, and multiples of the element size;
 * numpy's shape and strides pass through unchanged. `byteswapped` nonzero means the elements are
 * stored in the byte order opposite to this machine's (numpy's '>' dtypes on x86-64). Entries
 * past ndim are not read. ndim may be 0 (one element).
 */
typedef struct velimage_ndarray {
  void* data;
  int type;        /* a velimage_type */
  int byteswapped; /* 0: native byte order; 1: the opposite one */
  int ndim;        /* 0 .. VELIMAGE_MAX_DIMS */
  int64_t shape[VELIMAGE_MAX_DIMS];
  int64_t strides[VELIMAGE_MAX_DIMS];
} velimage_ndarray;

/* The box along one filtered axis. */
typedef struct velimage_axis_box {
  int axis;       /* 0 .. ndim-1, each axis at most once in a filter */
  int mode;       /* a velimage_mode: how the source is extended past this axis's edges */
  int64_t size;   /* >= 1: samples the box spans along this axis, any length (past the axis's
                     own length included) */
  int64_t origin; /* scipy.ndimage's origin: under VELIMAGE_SAME the box of output index i
                     covers source indices i - size/2 - origin .. that + size - 1 (integer
                     division); -(size/2) <= origin <= (size-1)/2 */
} velimage_axis_box;

/* What each output element is made of. */
typedef enum velimage_reduce {
  /* The box mean: the box sum divided by the number of samples in the box. Integer sources:
     the exact sum divided exactly, rounded half away from zero and saturated for integer outputs,
     rounded to nearest for real outputs. Real sources: the double sum divided by the count. */
  VELIMAGE_MEAN = 0,
  /* The box sum times `scale`, converted by libvelboxfilter's rules (halves away from zero and
     saturation for integer outputs). Integer sources: the exact sum times scale. */
  VELIMAGE_SCALED_SUM = 1
} velimage_reduce;

typedef struct velimage_nd_filter {
  int naxes; /* 0 .. ndim: the filtered axes; the others are independent lines or planes */
  velimage_axis_box axes[VELIMAGE_MAX_DIMS];
  int reduce;   /* a velimage_reduce */
  double scale; /* VELIMAGE_SCALED_SUM only */
  double cval;  /* the value outside the source along axes whose mode is VELIMAGE_CONSTANT;
                   with an integer source, an integer of magnitude at most 2^64 (the sums are
                   exact), otherwise the call fails with VELIMAGE_ERROR_ARGUMENT */
  int extent;   /* a velimage_extent; VELIMAGE_VALID shortens every filtered axis to
                   length - size + 1 (at least 0) and ignores mode, cval and origin */
  int nonfinite; /* a velimage_nonfinite */
} velimage_nd_filter;

/*
 * Box-filters `source` into `output` along the filtered axes: both arrays have the same ndim,
 * the same length along every unfiltered axis, and along a filtered axis the length that
 * `extent` gives. Any of the ten element types for either array, any strides, either byte
 * order. The output must not share memory with the source. A source with no elements gives an
 * output with none, and succeeds.
 *
 * Integer sources: box sums are exact (32-bit sums while the box's samples times the largest
 * |sample| stay within 2^29, 64-bit ones within 2^61, else 128-bit ones), for any box of at
 * most 2^62 samples whose samples x largest |sample| (the type's, or |cval|) stays within
 * 2^125: every box of the 8- to 32-bit types, and boxes of up to 2^61 samples of int64/uint64.
 * Larger boxes fail with VELIMAGE_ERROR_SIZE. VELIMAGE_MEAN rounds the exact quotient once.
 *
 * Real sources (the precision contract): sums are taken in double so that each output's sum
 * is made only of the samples of its own box. Its error is at most
 *   4 (n + 2) u sum|x|     (n: the box lengths added up over the filtered axes, u = 2^-53,
 *                           the sum over the box's samples, each as often as the box holds it)
 * plus the final division or scaling and, under VELIMAGE_NONFINITE_LOCAL, n_box x 2^-1070
 * (samples are scaled by an exact power of two, 4 x n_box or more, as they are read, so that no
 * partial sum of finite samples overflows; samples below about 1e-300 then lose low bits).
 * A value elsewhere never enters it; a box of 1 along every axis returns each sample exactly.
 * Non-finite samples (VELIMAGE_NONFINITE_LOCAL): NaN where a box holds a NaN or infinities of
 * both signs, that infinity where it holds infinities of one sign only. A box whose finite
 * sum is finite gives a finite result. Every NaN written to a real output is the positive quiet
 * NaN (0x7ff8000000000000 as a double), whatever the NaNs of the source.
 *
 * Cost: time in proportion to the elements times the filtered axes, whatever the box lengths
 * (a box longer than its axis's period is whole periods plus a part, from the line's prefix
 * sums); memory: per thread, buffers of at most about 3 x the longest filtered line, and, with
 * three or more filtered axes (or two whose first box is longer than 32), one or two
 * intermediate arrays of the partly filtered shape in the sum type (8 or 16 bytes an element),
 * kept for later calls. Results are the same bits for any thread count and CPU level.
 */
int velimage_filter_nd(const velimage_ndarray* source, const velimage_nd_filter* filter,
                       const velimage_ndarray* output, velimage_error* error);

/* ----------------------------------------------------------------------------------------- */
/* Local statistics and thresholds                                                             */

/* The local threshold velimage_local_stats computes from the box mean m and standard
   deviation s of every element. */
typedef enum velimage_threshold {
  VELIMAGE_THRESHOLD_NONE = 0,
  VELIMAGE_THRESHOLD_SAUVOLA = 1, /* m * (1 + k * (s / r - 1)) */
  VELIMAGE_THRESHOLD_NIBLACK = 2  /* m - k * s */
} velimage_threshold;

typedef struct velimage_threshold_params {
  int method; /* a velimage_threshold */
  double k;
  double r;   /* VELIMAGE_THRESHOLD_SAUVOLA only: the dynamic range of s */
} velimage_threshold_params;

/*
 * The box mean, standard deviation and a local threshold of every element of `source`, over
 * the boxes of `filter` (as velimage_filter_nd's, with reduce VELIMAGE_MEAN; its mode, cval,
 * origin, extent and nonfinite mean what they mean there). Any of the ten source types, any
 * strides, either byte order. `mean`, `std` and `threshold` are outputs of the shape the filter
 * gives, each VELIMAGE_REAL32 or VELIMAGE_REAL64 (any strides, either byte order) or NULL for
 * an output not wanted; at least one is given, none shares memory with the source or another.
 * `params` (may be NULL when `threshold` is) chooses the threshold; a threshold output needs a
 * method other than VELIMAGE_THRESHOLD_NONE and a method other than that needs the output.
 *
 * Per element, in double precision: m = the box mean of the samples, q = the box mean of their
 * squares (each as velimage_filter_nd's VELIMAGE_MEAN computes it: for integer sources of up to
 * 32 bits the exact sum divided once; 64-bit integer samples are squared in double), and
 * s = sqrt(max(q - m^2, 0)) (NaN stays NaN). The difference loses precision where the spread
 * is tiny beside the mean: the variance's error is about 2^-52 m^2. Outputs are m, s and the
 * threshold, converted to the output's type; the threshold is computed in the threshold
 * output's type (float or double) from m and s converted to it, with k and r converted too, in
 * the order written above. Under VELIMAGE_CONSTANT the squares are extended by cval^2; with an
 * integer source of up to 32 bits, cval must be an integer (as for velimage_filter_nd) whose
 * square is at most 2^64, and 32-bit sources take boxes of at most 2^61 samples.
 *
 * Errors are those of velimage_filter_nd, named after this function and its arguments, and
 * VELIMAGE_ERROR_ARGUMENT for a null filter, a reduce other than VELIMAGE_MEAN, no output,
 * an output of an integer type or a threshold without its method (or the reverse); nothing is
 * written on an argument error. Working memory that cannot be had gives VELIMAGE_ERROR_MEMORY:
 * before anything is written for the sliding sums below; otherwise the slabs finished before
 * the failure may have been written.
 *
 * The array is processed in slabs along axis 0 that stay in cache, their bounds set by the
 * shape and the filter alone: results are the same bits for any thread count and CPU level.
 * 2-D images of 8- and 16-bit integers (VELIMAGE_SAME, box sums of squares below 2^53, a
 * constant, if used, of magnitude at most 255 or 65535) take sliding exact sums: per thread a
 * few lines of working memory, one read of the source. Other arrays go through
 * velimage_filter_nd's engine slab by slab: per thread about three slabs of a few MiB; a filter
 * that wraps axis 0 takes the whole array as one slab (buffers of its size).
 */
int velimage_local_stats(const velimage_ndarray* source, const velimage_nd_filter* filter,
                         const velimage_ndarray* mean, const velimage_ndarray* std,
                         const velimage_ndarray* threshold,
                         const velimage_threshold_params* params, velimage_error* error);

/* ----------------------------------------------------------------------------------------- */
/* Process-wide settings and identification                                                    */

/*
 * Limits the threads of every later call of this library and of libvelboxfilter in this process
 * to `threads` (0 restores the runtime's default). Results do not depend on it. Returns
 * VELIMAGE_OK, or VELIMAGE_ERROR_ARGUMENT for a negative count.
 */
int velimage_set_max_threads(int threads, velimage_error* error);

/*
 * Asks the worker threads, when they sleep, to wake for a call on `samples` source samples that
 * the caller is about to make, and returns without waiting for them: a binding calls it first,
 * before its own argument handling, so that the threads' wake-up (hundreds of microseconds on
 * some machines) overlaps that work instead of starting inside the call. Every call wakes them
 * this way itself on entry; this only moves it earlier. Nothing is done below 65536 samples (a
 * call that small does not wait for the threads), where the call would use one thread, or in a
 * child forked amid threads; no thread waits for work afterwards longer than the runtime's own
 * idle time. Returns VELIMAGE_OK, or VELIMAGE_ERROR_ARGUMENT for a negative count; results of
 * later calls do not depend on it.
 */
int velimage_wake_threads(int64_t samples, velimage_error* error);

/* A short name for a status code: "ok", "argument", "size", ... */
const char* velimage_status_name(int status);

/* The version, as libvelboxfilter's: four decimal fields separated by dots. */
extern const char* const velimage_version;

#ifdef __cplusplus
}
#endif

#endif /* VELIMAGE_H */
