/*
 * A small host: makes a test pattern with fine detail, builds its summed-area table, blurs it
 * with boxfilter_uint8 and writes the source and the result as binary PGM images.
 *
 *   box_blur_demo [OUTPUT_DIRECTORY] [BOX]
 *
 * OUTPUT_DIRECTORY defaults to the current directory; BOX (odd or even, 1..64) to 9.
 */
#include <errno.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <velboxfilter.h>

enum { ROWS = 384, COLS = 512 };

/* Concentric rings whose frequency rises toward the edges, over a fine checkerboard in one
   corner: detail at every scale, so the blur is easy to see. Column-major, like the library. */
static void make_pattern(unsigned char *img) {
  int r, c;
  for (c = 0; c < COLS; ++c) {
    for (r = 0; r < ROWS; ++r) {
      const double y = r - ROWS / 2.0, x = c - COLS / 2.0;
      double v = 0.5 + 0.5 * cos((x * x + y * y) * 0.0021);
      if (r < ROWS / 4 && c < COLS / 4) v = ((r / 2 + c / 2) % 2) ? 1.0 : 0.0;
      if (c % 64 == 0 || r % 64 == 0) v = 0.0; /* one-pixel grid lines */
      img[r + (size_t)ROWS * c] = (unsigned char)(v * 255.0 + 0.5);
    }
  }
}

/* Summed-area table with a leading row and column of zeros: (rows + 1) x (cols + 1). */
static void summed_area_table(const unsigned char *img, int rows, int cols, double *table) {
  const size_t m = (size_t)rows + 1;
  int x, y;
  for (x = 0; x <= rows; ++x) table[x] = 0.0;
  for (y = 1; y <= cols; ++y) {
    table[m * y] = 0.0;
    for (x = 1; x <= rows; ++x) {
      table[x + m * y] = img[(x - 1) + (size_t)rows * (y - 1)] + table[(x - 1) + m * y] +
                         table[x + m * (y - 1)] - table[(x - 1) + m * (y - 1)];
    }
  }
}

/* Binary PGM; the file is row by row, the image column-major. */
static int write_pgm(const char *path, const unsigned char *img, int rows, int cols) {
  FILE *f = fopen(path, "wb");
  int r, c, ok;
  if (f == NULL) {
    fprintf(stderr, "box_blur_demo: cannot write %s: %s\n", path, strerror(errno));
    return 0;
  }
  ok = fprintf(f, "P5\n%d %d\n255\n", cols, rows) > 0;
  for (r = 0; ok && r < rows; ++r)
    for (c = 0; ok && c < cols; ++c) ok = fputc(img[r + (size_t)rows * c], f) != EOF;
  if (fclose(f) != 0) ok = 0;
  if (!ok) {
    fprintf(stderr, "box_blur_demo: error writing %s\n", path);
    remove(path);
  }
  return ok;
}

int main(int argc, char **argv) {
  const char *dir = argc > 1 ? argv[1] : ".";
  const int box = argc > 2 ? atoi(argv[2]) : 9;
  char in_path[4096], out_path[4096];
  unsigned char *img, *blurred;
  double *table;
  int out_rows, out_cols, status = 1;

  if (argc > 3 || box < 1 || box > 64) {
    fprintf(stderr, "usage: %s [OUTPUT_DIRECTORY] [BOX 1..64]\n", argv[0]);
    return 2;
  }
  out_rows = ROWS - box + 1;
  out_cols = COLS - box + 1;
  if (snprintf(in_path, sizeof in_path, "%s/pattern.pgm", dir) >= (int)sizeof in_path ||
      snprintf(out_path, sizeof out_path, "%s/pattern-box%d.pgm", dir, box) >=
          (int)sizeof out_path) {
    fprintf(stderr, "box_blur_demo: output directory name too long\n");
    return 2;
  }

  img = malloc((size_t)ROWS * COLS);
  blurred = malloc((size_t)out_rows * out_cols);
  table = malloc(sizeof(double) * (ROWS + 1) * (COLS + 1));
  if (img && blurred && table) {
    /* Sizes are passed as doubles: rows first, then columns. */
    const double table_size[2] = {ROWS + 1, COLS + 1};
    const double box_size[2] = {box, box};
    const double start_index[2] = {1, 1};
    const double out_size[2] = {out_rows, out_cols};

    make_pattern(img);
    summed_area_table(img, ROWS, COLS, table);
    boxfilter_uint8(table, table_size, box_size, 1.0 / (box * box), start_index, blurred,
                    out_size, 1);
    if (write_pgm(in_path, img, ROWS, COLS) && write_pgm(out_path, blurred, out_rows, out_cols)) {
      printf("libvelboxfilter %s (built %s)\n", libvelboxfilter_version,
             libvelboxfilter_build_date);
      printf("source  %dx%d: %s\n", COLS, ROWS, in_path);
      printf("%dx%d box mean, %dx%d: %s\n", box, box, out_cols, out_rows, out_path);
      status = 0;
    }
  } else {
    fprintf(stderr, "box_blur_demo: out of memory\n");
  }
  free(table);
  free(blurred);
  free(img);
  return status;
}
