/*
 * boxfilter_png: box-filters a PNG image with libvelboxfilter.
 *
 *   boxfilter_png [OPTIONS] [INPUT.png]
 *
 * Reads an 8-bit PNG, builds the summed-area table of every channel in double precision, calls
 * the entry point of the chosen output type and writes the result as a PNG beside the input.
 * Without INPUT it writes a generated test pattern to pattern.png in the current directory and
 * filters that. Run with --help for the options.
 */
#include <errno.h>
#include <getopt.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <velboxfilter.h>

#include "filter.h"
#include "output_file.h"
#include "pattern.h"
#include "png_io.h"

static const char *program = "boxfilter_png";

static void usage(FILE *to) {
  fprintf(to,
          "usage: %s [OPTIONS] [INPUT.png]\n"
          "Box-filters an 8-bit grey, grey+alpha, RGB, RGBA or palette PNG, every channel on its\n"
          "own, and writes the result as a PNG beside the input. Without INPUT, writes a test\n"
          "pattern to pattern.png in the current directory and filters that.\n"
          "\n"
          "  -b, --box R[,C]     box rows and columns; one number for a square (default 9)\n"
          "  -s, --start R,C     1-based row and column of the first box's corner in the\n"
          "                      summed-area table (default 1,1)\n"
          "  -k, --scale X       factor applied to every box sum (default 1 / box area:\n"
          "                      the box mean)\n"
          "  -t, --type T        output type: uint8 int8 uint16 int16 uint32 int32 real32\n"
          "                      real64 (default uint8); other types than uint8 are scaled\n"
          "                      from their range onto 0..255 in the PNG\n"
          "      --same          extend the image by repeating its edge pixels so that the\n"
          "                      output keeps its size (otherwise: size - box + 1)\n"
          "  -o, --output FILE   output PNG (default: INPUT-boxR[xC][-same][-TYPE].png)\n"
          "      --raw FILE      also write the output values as computed: native byte\n"
          "                      order, column-major, one plane per channel\n"
          "  -h, --help          show this text\n",
          program);
}

static int fail_usage(const char *fmt, const char *arg) {
  fprintf(stderr, "%s: ", program);
  fprintf(stderr, fmt, arg);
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

struct options {
  struct filter_request req;
  int scale_given;
  const char *input, *output, *raw;
};

/* Returns 0 on success, 1 after --help, or an exit status after an error message. */
static int parse_options(int argc, char **argv, struct options *o) {
  enum { OPT_SAME = 256, OPT_RAW };
  static const struct option longs[] = {
      {"box", required_argument, NULL, 'b'},    {"start", required_argument, NULL, 's'},
      {"scale", required_argument, NULL, 'k'},  {"type", required_argument, NULL, 't'},
      {"output", required_argument, NULL, 'o'}, {"same", no_argument, NULL, OPT_SAME},
      {"raw", required_argument, NULL, OPT_RAW}, {"help", no_argument, NULL, 'h'},
      {NULL, 0, NULL, 0}};
  int c;

  memset(o, 0, sizeof *o);
  o->req.box_rows = o->req.box_cols = 9;
  o->req.start_row = o->req.start_col = 1;
  o->req.type = T_UINT8;
  opterr = 0; /* the messages below name the option and its argument */
  while ((c = getopt_long(argc, argv, ":b:s:k:t:o:h", longs, NULL)) != -1) {
    char *end;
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
        errno = 0;
        o->req.scale = strtod(optarg, &end);
        if (errno != 0 || end == optarg || *end != '\0' || !isfinite(o->req.scale))
          return fail_usage("bad scale '%s': expected a finite number", optarg);
        o->scale_given = 1;
        break;
      case 't':
        if (!element_type_from_name(optarg, &o->req.type))
          return fail_usage("unknown output type '%s'", optarg);
        break;
      case 'o': o->output = optarg; break;
      case OPT_SAME: o->req.same = 1; break;
      case OPT_RAW: o->raw = optarg; break;
      case 'h': usage(stdout); return 1;
      case ':': return fail_usage("option '%s' needs a value", argv[optind - 1]);
      default: return fail_usage("unknown option '%s'", argv[optind - 1]);
    }
  }
  if (optind < argc) o->input = argv[optind++];
  if (optind < argc) return fail_usage("unexpected argument '%s'", argv[optind]);
  if (!o->scale_given) o->req.scale = 1.0 / ((double)o->req.box_rows * (double)o->req.box_cols);
  return 0;
}

/* INPUT-boxR[xC][-same][-TYPE].png beside the input. */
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

static int write_image_file(const char *path, const struct image *img, char *err, size_t n) {
  struct output_file f;
  if (!output_file_open(&f, path, err, n)) return 0;
  if (!write_png(f.stream, img, err, n)) {
    output_file_discard(&f);
    return 0;
  }
  return output_file_close(&f, err, n) && output_file_commit(&f, err, n);
}

/* Writes the PNG and, when asked, the raw values: each lands complete or not at all. */
static int write_outputs(const struct options *o, const char *png_path, const struct image *view,
                         const struct filter_result *res, char *err, size_t n) {
  struct output_file png, raw;
  const size_t bytes =
      element_size(res->type) * res->rows * res->cols * (size_t)res->channels;
  int ok;

  raw.temp_path = NULL;
  if (!output_file_open(&png, png_path, err, n)) return 0;
  ok = write_png(png.stream, view, err, n);
  if (ok && o->raw != NULL) {
    ok = output_file_open(&raw, o->raw, err, n);
    if (ok && bytes > 0 && fwrite(res->values, 1, bytes, raw.stream) != bytes) {
      snprintf(err, n, "error writing %s", o->raw);
      ok = 0;
    }
    if (ok) ok = output_file_close(&raw, err, n);
  }
  if (ok) ok = output_file_close(&png, err, n);
  if (ok && o->raw != NULL) ok = output_file_commit(&raw, err, n);
  if (ok) ok = output_file_commit(&png, err, n);
  if (!ok) {
    output_file_discard(&png);
    if (o->raw != NULL) output_file_discard(&raw);
    if (o->raw != NULL && raw.temp_path == NULL && png.temp_path != NULL) remove(o->raw);
  }
  return ok;
}

int main(int argc, char **argv) {
  struct options o;
  struct image img = {0, 0, 0, NULL}, view = {0, 0, 0, NULL};
  struct filter_result res;
  char err[1024];
  char *output = NULL;
  double lo = 0, hi = 0;
  int status = 1, generated = 0;
  size_t out_rows, out_cols;

  {
    const int parsed = parse_options(argc, argv, &o);
    if (parsed != 0) return parsed == 1 ? 0 : parsed;
  }
  res.values = NULL;

  if (o.input == NULL) {
    o.input = "pattern.png";
    generated = 1;
    if (!make_pattern(&img)) {
      fprintf(stderr, "%s: out of memory\n", program);
      return 1;
    }
    if (!write_image_file(o.input, &img, err, sizeof err)) goto failed;
  } else if (!read_png(o.input, &img, err, sizeof err)) {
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
  output = o.output != NULL ? malloc(strlen(o.output) + 1) : default_output_name(&o);
  if (output == NULL) {
    snprintf(err, sizeof err, "out of memory");
    goto failed;
  }
  if (o.output != NULL) strcpy(output, o.output);
  if (strcmp(output, o.input) == 0 || (o.raw != NULL && (strcmp(o.raw, o.input) == 0 ||
                                                         strcmp(o.raw, output) == 0))) {
    snprintf(err, sizeof err, "the outputs must not overwrite the input or each other");
    goto failed;
  }

  if (!filter_image(&img, &o.req, &res, err, sizeof err)) goto failed;
  if (!filter_result_to_image(&res, &view, &lo, &hi)) {
    snprintf(err, sizeof err, "out of memory");
    goto failed;
  }
  if (!write_outputs(&o, output, &view, &res, err, sizeof err)) goto failed;

  printf("libvelboxfilter %s (built %s)\n", libvelboxfilter_version, libvelboxfilter_build_date);
  printf("input   %s%s: %zu rows x %zu columns, %s\n", shown_path(o.input),
         generated ? " (generated test pattern)" : "", img.rows, img.cols,
         channel_layout_name(img.channels));
  printf("output  %s: %zu rows x %zu columns, %s, %zux%zu box, scale %.17g, %s%s\n",
         shown_path(output),
         res.rows, res.cols, channel_layout_name(res.channels), o.req.box_rows, o.req.box_cols,
         o.req.scale, element_type_name(res.type), o.req.same ? ", edges repeated" : "");
  if (res.type != T_UINT8) printf("        values %.17g..%.17g shown as 0..255\n", lo, hi);
  if (o.raw != NULL)
    printf("raw     %s: %s, %d plane(s) of %zu rows x %zu columns, column-major\n",
           shown_path(o.raw),
           element_type_name(res.type), res.channels, res.rows, res.cols);
  status = 0;
  goto done;

failed:
  fprintf(stderr, "%s: %s\n", program, err);
done:
  free(output);
  free(res.values);
  free(view.data);
  free(img.data);
  return status;
}
