/*
 * boxfilter_png: box-filters a PNG image with libvelboxfilter.
 *
 *   boxfilter_png [OPTIONS] [INPUT.png]
 *
 * Reads an 8-bit PNG, box-filters every channel with the companion library (libvelimage, which
 * builds small summed-area tables tile by tile and runs libvelboxfilter's kernels on them) into
 * the chosen output type and writes the result as a PNG beside the input.
 * Without INPUT it writes a generated test pattern to a new file, pattern.png in the current
 * directory unless --pattern names another, and filters that. Run with --help for the options.
 *
 * It never destroys a file: the outputs are refused when they are the input or each other
 * (whatever the spelling of their paths), when they exist and are not regular files, and when
 * they are symbolic links; they are written to temporary files and put in place together, or
 * not at all.
 */
#define _XOPEN_SOURCE 700 /* realpath */
#include <errno.h>
#include <getopt.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <velboxfilter.h>

#include "file_identity.h"
#include "filter.h"
#include "interrupts.h"
#include "output_file.h"
#include "pattern.h"
#include "png_io.h"

static const char *program = "boxfilter_png";

static void usage(FILE *to) {
  fprintf(to,
          "usage: %s [OPTIONS] [INPUT.png]\n"
          "Box-filters an 8-bit grey, grey+alpha, RGB, RGBA or palette PNG, every channel on its\n"
          "own, and writes the result as a PNG beside the input. Without INPUT, writes a test\n"
          "pattern to a new file, pattern.png in the current directory, and filters that.\n"
          "\n"
          "  -b, --box R[,C]     box rows and columns; one number for a square (default 9)\n"
          "  -s, --start R,C     1-based row and column of the first box's corner in the\n"
          "                      summed-area table (default 1,1)\n"
          "  -k, --scale X       factor applied to every box sum (default 1 / box area:\n"
          "                      the box mean)\n"
          "  -t, --type T        output type: uint8 int8 uint16 int16 uint32 int32 real32\n"
          "                      real64 (default uint8); other types than uint8 are scaled\n"
          "                      from their range onto 0..255 in the PNG\n"
          "      --same          extend the image past its edges so that the output keeps\n"
          "                      its size (otherwise: size - box + 1)\n"
          "  -m, --mode M        with --same, how the image is extended, as scipy.ndimage:\n"
          "                      constant, nearest (default), reflect, mirror or wrap\n"
          "      --cval X        with --mode constant, the value beyond the edges (default 0)\n"
          "  -o, --output FILE   output PNG (default:\n"
          "                      INPUT-boxR[xC][-same[-MODE]][-TYPE].png)\n"
          "      --raw FILE      also write the output values as computed: native byte\n"
          "                      order, column-major, one plane per channel\n"
          "      --pattern FILE  without INPUT: where to write the test pattern (default\n"
          "                      pattern.png); it must not exist yet\n"
          "      --max-memory N  refuse images that need more than N bytes of memory; N may\n"
          "                      end in K, M, G or T (powers of 1024; default 2G)\n"
          "  -h, --help          show this text\n"
          "Outputs replace existing regular files only, never the input or each other, and\n"
          "are not written through symbolic links.\n",
          program);
}

static int fail_usage(const char *fmt, const char *arg) {
  fprintf(stderr, "%s: ", program);
  fprintf(stderr, fmt, arg);
  fprintf(stderr, "\nTry '%s --help'.\n", program);
  return 2;
}

/* As fail_usage, for an argument and what is wrong with it. */
static int fail_value(const char *fmt, const char *arg, const char *wrong) {
  fprintf(stderr, "%s: ", program);
  fprintf(stderr, fmt, arg, wrong);
  fprintf(stderr, "\nTry '%s --help'.\n", program);
  return 2;
}

/* A whole number in [1, 1000000]: larger than any PNG this host reads. */
static int parse_count(const char *s, size_t *value) {
  char *end;
  long v;
  errno = 0;
  v = strtol(s, &end, 10);
  if (errno != 0 || end == s || *end != '\0' || v < 1 || v > 1000000) return 0;
  *value = (size_t)v;
  return 1;
}

/* "A" (both A) or "A,B". */
static int parse_pair(const char *s, int allow_single, size_t *a, size_t *b) {
  char buf[64];
  char *comma;
  if (strlen(s) >= sizeof buf) return 0;
  strcpy(buf, s);
  comma = strchr(buf, ',');
  if (comma == NULL) return allow_single && parse_count(buf, a) && parse_count(buf, b);
  *comma = '\0';
  return parse_count(buf, a) && parse_count(comma + 1, b);
}

/* A byte count: a whole number from 1, optionally followed by K, M, G or T (powers of 1024). */
static int parse_memory(const char *s, double *bytes) {
  static const char units[] = "KMGT";
  unsigned long long v, unit = 1;
  char *end;
  if (*s < '0' || *s > '9') return 0;
  errno = 0;
  v = strtoull(s, &end, 10);
  if (errno != 0 || v < 1) return 0;
  if (*end != '\0') {
    const char *u = strchr(units, *end);
    if (u == NULL || end[1] != '\0') return 0;
    unit = 1ULL << (10 * (u - units + 1));
  }
  if (v > (1ULL << 62) / unit) return 0;
  *bytes = (double)(v * unit);
  return 1;
}

/* A finite double, subnormal magnitudes included. Returns NULL, or what is wrong with `s`. */
static const char *parse_real(const char *s, double *value) {
  char *end;
  errno = 0;
  *value = strtod(s, &end);
  if (end == s || *end != '\0') return "expected a number";
  if (errno == ERANGE && fabs(*value) > 1.0)
    return "out of range: beyond the largest finite double, about 1.8e308";
  if (errno == ERANGE && *value == 0.0)
    return "out of range: not zero, but nearer zero than the smallest double, about 4.9e-324";
  /* Otherwise ERANGE means a subnormal result, which is the number asked for, with fewer
     significant bits: it is used. */
  if (!isfinite(*value)) return "expected a finite number";
  return NULL;
}

/* "3.9 GiB", "2 GiB", "100 B". */
static const char *format_bytes(double bytes, char *buf, size_t size) {
  static const char *const units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  int u = 0;
  while (u < 4 && bytes >= 1024) {
    bytes /= 1024;
    ++u;
  }
  snprintf(buf, size, bytes == floor(bytes) ? "%.0f %s" : "%.1f %s", bytes, units[u]);
  return buf;
}

struct options {
  struct filter_request req;
  int scale_given, mode_given, cval_given;
  double max_memory; /* bytes */
  const char *input, *output, *raw, *pattern;
};

/* Returns 0 on success, 1 after --help, or an exit status after an error message. */
static int parse_options(int argc, char **argv, struct options *o) {
  enum { OPT_SAME = 256, OPT_RAW, OPT_PATTERN, OPT_MAX_MEMORY, OPT_CVAL };
  static const struct option longs[] = {
      {"box", required_argument, NULL, 'b'},    {"start", required_argument, NULL, 's'},
      {"scale", required_argument, NULL, 'k'},  {"type", required_argument, NULL, 't'},
      {"output", required_argument, NULL, 'o'}, {"same", no_argument, NULL, OPT_SAME},
      {"raw", required_argument, NULL, OPT_RAW}, {"help", no_argument, NULL, 'h'},
      {"pattern", required_argument, NULL, OPT_PATTERN},
      {"max-memory", required_argument, NULL, OPT_MAX_MEMORY},
      {"mode", required_argument, NULL, 'm'},   {"cval", required_argument, NULL, OPT_CVAL},
      {NULL, 0, NULL, 0}};
  int c;

  memset(o, 0, sizeof *o);
  o->req.box_rows = o->req.box_cols = 9;
  o->req.start_row = o->req.start_col = 1;
  o->req.type = T_UINT8;
  o->req.mode = VELIMAGE_NEAREST;
  o->max_memory = 2.0 * 1024 * 1024 * 1024;
  o->pattern = "pattern.png";
  opterr = 0; /* the messages below name the option and its argument */
  while ((c = getopt_long(argc, argv, ":b:s:k:t:m:o:h", longs, NULL)) != -1) {
    const char *wrong;
    switch (c) {
      case 'b':
        if (!parse_pair(optarg, 1, &o->req.box_rows, &o->req.box_cols))
          return fail_usage("bad box size '%s': expected R or R,C, whole numbers from 1", optarg);
        break;
      case 's':
        if (!parse_pair(optarg, 0, &o->req.start_row, &o->req.start_col))
          return fail_usage("bad start index '%s': expected R,C, whole numbers from 1", optarg);
        break;
      case 'k':
        if ((wrong = parse_real(optarg, &o->req.scale)) != NULL)
          return fail_value("bad scale '%s': %s", optarg, wrong);
        o->scale_given = 1;
        break;
      case 't':
        if (!element_type_from_name(optarg, &o->req.type))
          return fail_usage("unknown output type '%s'", optarg);
        break;
      case 'm':
        if (!mode_from_name(optarg, &o->req.mode))
          return fail_usage("unknown mode '%s': expected constant, nearest, reflect, mirror or "
                            "wrap", optarg);
        o->mode_given = 1;
        break;
      case OPT_CVAL:
        if ((wrong = parse_real(optarg, &o->req.cval)) != NULL)
          return fail_value("bad constant value '%s': %s", optarg, wrong);
        o->cval_given = 1;
        break;
      case 'o': o->output = optarg; break;
      case OPT_SAME: o->req.same = 1; break;
      case OPT_RAW: o->raw = optarg; break;
      case OPT_PATTERN: o->pattern = optarg; break;
      case OPT_MAX_MEMORY:
        if (!parse_memory(optarg, &o->max_memory))
          return fail_usage("bad memory limit '%s': expected a whole number from 1, optionally "
                            "followed by K, M, G or T", optarg);
        break;
      case 'h': usage(stdout); return 1;
      case ':': return fail_usage("option '%s' needs a value", argv[optind - 1]);
      default: return fail_usage("unknown option '%s'", argv[optind - 1]);
    }
  }
  if (optind < argc) o->input = argv[optind++];
  if (optind < argc) return fail_usage("unexpected argument '%s'", argv[optind]);
  if (o->mode_given && !o->req.same)
    return fail_usage("%s applies only with --same, which extends the image", "--mode");
  if (o->cval_given && !(o->req.same && o->req.mode == VELIMAGE_CONSTANT))
    return fail_usage("%s applies only with --same --mode constant", "--cval");
  if (!o->scale_given) o->req.scale = 1.0 / ((double)o->req.box_rows * (double)o->req.box_cols);
  return 0;
}

/* INPUT-boxR[xC][-same[-MODE]][-TYPE].png beside the input; the mode is named unless it is the
   default, nearest. */
static char *default_output_name(const struct options *o) {
  const char *in = o->input;
  size_t stem = strlen(in), size;
  char *name;
  if (stem > 4 && strcmp(in + stem - 4, ".png") == 0) stem -= 4;
  size = stem + 96;
  name = malloc(size);
  if (name == NULL) return NULL;
  if (o->req.box_rows == o->req.box_cols)
    snprintf(name, size, "%.*s-box%zu", (int)stem, in, o->req.box_rows);
  else
    snprintf(name, size, "%.*s-box%zux%zu", (int)stem, in, o->req.box_rows, o->req.box_cols);
  if (o->req.same) strcat(name, "-same");
  if (o->req.same && o->req.mode != VELIMAGE_NEAREST) {
    strcat(name, "-");
    strcat(name, mode_name(o->req.mode));
  }
  if (o->req.type != T_UINT8) {
    strcat(name, "-");
    strcat(name, element_type_name(o->req.type));
  }
  strcat(name, ".png");
  return name;
}

/* The absolute path of an existing file, for the report; the path as given if that fails. */
static const char *shown_path(const char *path) {
  static char buffers[3][4096];
  static int next;
  char *buf = buffers[next++ % 3];
  return realpath(path, buf) != NULL ? buf : path;
}

/* Puts closed outputs in place: the PNG and, when there is one, the raw file. Both land, or
   neither does and the files they were to replace are kept (the first is taken back if the
   second fails). Interrupts wait meanwhile, so that none leaves one output landed and the other
   not. */
static int commit_outputs(struct output_file *png, struct output_file *raw, int replace,
                          char *err, size_t n) {
  int ok = 1;
  interrupts_defer();
  if (raw != NULL && !output_file_commit(raw, replace, err, n)) {
    output_file_discard(png);
    ok = 0;
  } else if (!output_file_commit(png, replace, err, n)) {
    if (raw != NULL) output_file_discard(raw);
    ok = 0;
  } else {
    if (raw != NULL) output_file_finish(raw);
    output_file_finish(png);
  }
  interrupts_allow();
  return ok;
}

/* Writes the generated test pattern to a new file: an existing one is never replaced. */
static int write_new_image_file(const char *path, const struct image *img, char *err,
                                size_t n) {
  struct output_file f;
  if (!output_file_open(&f, path, err, n)) return 0;
  if (!write_png(f.stream, path, img, err, n) || !output_file_close(&f, err, n)) {
    output_file_discard(&f);
    return 0;
  }
  return commit_outputs(&f, NULL, 0, err, n);
}

/* Writes the PNG and, when asked, the raw values: both land complete, or neither does and any
   file they were to replace is kept. */
static int write_outputs(const struct options *o, const char *png_path, const struct image *view,
                         const struct filter_result *res, char *err, size_t n) {
  struct output_file png, raw;
  const size_t bytes =
      element_size(res->type) * res->rows * res->cols * (size_t)res->channels;

  if (!output_file_open(&png, png_path, err, n)) return 0;
  if (!write_png(png.stream, png_path, view, err, n) || !output_file_close(&png, err, n)) {
    output_file_discard(&png);
    return 0;
  }
  if (o->raw == NULL) return commit_outputs(&png, NULL, 1, err, n);
  if (!output_file_open(&raw, o->raw, err, n)) {
    output_file_discard(&png);
    return 0;
  }
  errno = 0;
  if (bytes > 0 && fwrite(res->values, 1, bytes, raw.stream) != bytes) {
    snprintf(err, n, "cannot write %s: %s", o->raw, write_failure(errno != 0 ? errno : EIO));
    output_file_discard(&raw);
    output_file_discard(&png);
    return 0;
  }
  if (!output_file_close(&raw, err, n)) {
    output_file_discard(&raw);
    output_file_discard(&png);
    return 0;
  }
  return commit_outputs(&png, &raw, 1, err, n);
}

/* Refuses outputs that would replace the input or each other, or that may not be replaced. */
static int check_outputs(const struct options *o, const char *output,
                         const struct file_identity *input, char *err, size_t n) {
  struct file_identity png, raw;
  int ok = 1;
  if (!output_identity(output, &png, err, n)) return 0;
  if (same_file(&png, input)) {
    snprintf(err, n, "the output %s is the input file", output);
    ok = 0;
  } else if (o->raw != NULL) {
    if (!output_identity(o->raw, &raw, err, n)) {
      ok = 0;
    } else {
      if (same_file(&raw, input)) {
        snprintf(err, n, "the raw output %s is the input file", o->raw);
        ok = 0;
      } else if (same_file(&raw, &png)) {
        snprintf(err, n, "the raw output %s is the same file as the output %s", o->raw, output);
        ok = 0;
      }
      file_identity_free(&raw);
    }
  }
  file_identity_free(&png);
  return ok;
}

/* Refuses, before it is decoded, an image that would need more memory than the limit. */
static int check_memory(void *context, const char *path, size_t rows, size_t cols, int channels,
                        char *err, size_t n) {
  const struct options *o = context;
  /* the decoded image and its row pointers, then what filtering allocates */
  const double image = (double)rows * (double)cols * channels + (double)rows * sizeof(void *);
  const double needed = image + filter_memory(&o->req, rows, cols, channels);
  char a[32], b[32];
  if (needed <= o->max_memory) return 1;
  snprintf(err, n, "%s (%zu rows x %zu columns, %s) needs %s of memory, more than the limit of "
           "%s (--max-memory)", path, rows, cols, channel_layout_name(channels),
           format_bytes(needed, a, sizeof a), format_bytes(o->max_memory, b, sizeof b));
  return 0;
}

int main(int argc, char **argv) {
  struct options o;
  struct image img = {0, 0, 0, NULL}, view = {0, 0, 0, NULL};
  struct filter_result res;
  struct file_identity input = {0, 0, 0, NULL};
  char err[1024];
  char *output = NULL;
  double lo = 0, hi = 0;
  int status = 1, generated = 0;
  size_t out_rows, out_cols;

  interrupts_init(); /* deferred until the host writes files, see below */
  {
    const int parsed = parse_options(argc, argv, &o);
    if (parsed == 1 && (fflush(stdout) != 0 || ferror(stdout))) { /* --help, not shown */
      fprintf(stderr, "%s: error writing standard output: %s\n", program, strerror(errno));
      return 1;
    }
    if (parsed != 0) return parsed == 1 ? 0 : parsed;
  }
  res.values = NULL;

  if (o.input == NULL) {
    /* The test pattern goes to a new file, which must not exist yet. */
    o.input = o.pattern;
    generated = 1;
    if (!output_identity(o.input, &input, err, sizeof err)) goto failed;
    if (input.exists) {
      snprintf(err, sizeof err,
               "%s already exists; the test pattern is written only to a new file (name it as "
               "the input to filter it, or choose another name with --pattern)",
               o.input);
      goto failed;
    }
  } else if (!input_identity(o.input, &input, err, sizeof err)) {
    goto failed;
  }
  output = o.output != NULL ? malloc(strlen(o.output) + 1) : default_output_name(&o);
  if (output == NULL) {
    snprintf(err, sizeof err, "out of memory");
    goto failed;
  }
  if (o.output != NULL) strcpy(output, o.output);
  if (!check_outputs(&o, output, &input, err, sizeof err)) goto failed;
  /* From here on an interrupt removes the temporary files of outputs not yet in place. */
  interrupts_allow();

  if (generated) {
    if (!make_pattern(&img)) {
      snprintf(err, sizeof err, "out of memory");
      goto failed;
    }
    if (!write_new_image_file(o.input, &img, err, sizeof err)) goto failed;
  } else if (!read_png(o.input, check_memory, &o, &img, err, sizeof err)) {
    goto failed;
  }

  if (o.req.box_rows > img.rows || o.req.box_cols > img.cols) {
    snprintf(err, sizeof err, "the %zux%zu box is larger than the image (%zu rows x %zu columns)",
             o.req.box_rows, o.req.box_cols, img.rows, img.cols);
    goto failed;
  }
  if (!filter_output_size(&o.req, img.rows, img.cols, &out_rows, &out_cols)) {
    snprintf(err, sizeof err,
             "start %zu,%zu leaves no room for a %zux%zu box in the image (%zu rows x %zu "
             "columns)",
             o.req.start_row, o.req.start_col, o.req.box_rows, o.req.box_cols, img.rows,
             img.cols);
    goto failed;
  }

  /* Deferred while filtering, so that the parallel runtime's threads, started now, defer them
     for good and every interrupt reaches this thread. */
  interrupts_defer();
  if (!filter_image(&img, &o.req, &res, err, sizeof err)) goto failed;
  interrupts_allow();
  if (!filter_result_to_image(&res, &view, &lo, &hi)) {
    snprintf(err, sizeof err, "out of memory");
    goto failed;
  }
  if (!write_outputs(&o, output, &view, &res, err, sizeof err)) goto failed;

  printf("libvelboxfilter %s (built %s), libvelimage %s\n", libvelboxfilter_version,
         libvelboxfilter_build_date, velimage_version);
  printf("input   %s%s: %zu rows x %zu columns, %s\n", shown_path(o.input),
         generated ? " (generated test pattern)" : "", img.rows, img.cols,
         channel_layout_name(img.channels));
  printf("output  %s: %zu rows x %zu columns, %s, %zux%zu box, scale %.17g, %s",
         shown_path(output),
         res.rows, res.cols, channel_layout_name(res.channels), o.req.box_rows, o.req.box_cols,
         o.req.scale, element_type_name(res.type));
  if (o.req.same && o.req.mode == VELIMAGE_CONSTANT)
    printf(", %.17g beyond the edges\n", o.req.cval);
  else if (o.req.same)
    printf(", edges extended by %s\n", mode_name(o.req.mode));
  else
    printf("\n");
  if (res.type != T_UINT8) {
    if (lo <= hi)
      printf("        values %.17g..%.17g shown as 0..255\n", lo, hi);
    else
      printf("        no finite values: NaN and -infinity shown as 0, +infinity as 255\n");
  }
  if (o.raw != NULL)
    printf("raw     %s: %s, %d plane(s) of %zu rows x %zu columns, column-major\n",
           shown_path(o.raw),
           element_type_name(res.type), res.channels, res.rows, res.cols);
  /* The report is part of the result: a run whose report was lost has failed. */
  if (fflush(stdout) != 0 || ferror(stdout)) {
    snprintf(err, sizeof err, "error writing standard output: %s", strerror(errno));
    goto failed;
  }
  status = 0;
  goto done;

failed:
  fprintf(stderr, "%s: %s\n", program, err);
done:
  file_identity_free(&input);
  free(output);
  free(res.values);
  free(view.data);
  free(img.data);
  return status;
}
