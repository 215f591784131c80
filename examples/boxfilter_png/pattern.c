/*
 * Fills a newly allocated 256 x 384 RGB image in one pass: each pixel first gets its ring colour,
 * then a corner patch may overwrite it, and the grid lines are drawn last, over both.
 */
#include "pattern.h"

#include <math.h>
#include <stdlib.h>

enum { PATTERN_ROWS = 256, PATTERN_COLS = 384 };

/* Expects v in [0, 1]. Adding 0.5 before truncation rounds to nearest: 0.5 gives 127.5 + 0.5 =
   128. */
static unsigned char to_byte(double v) { return (unsigned char)(v * 255.0 + 0.5); }

int make_pattern(struct image *img) {
  const double pi = 3.14159265358979323846;
  size_t r, c;
  int k;

  img->rows = PATTERN_ROWS;
  img->cols = PATTERN_COLS;
  img->channels = 3;
  img->data = malloc((size_t)PATTERN_ROWS * PATTERN_COLS * 3);
  if (img->data == NULL) return 0;
  for (r = 0; r < PATTERN_ROWS; ++r) {
    for (c = 0; c < PATTERN_COLS; ++c) {
      unsigned char *px = img->data + (r * PATTERN_COLS + c) * 3;
      const double y = (double)r - PATTERN_ROWS / 2.0, x = (double)c - PATTERN_COLS / 2.0;
      const double phase = (x * x + y * y) * 0.0045;
      /* The cosine is shifted into to_byte's range; channels lie a third of a turn apart, so phase
         0 gives 255, 64, 64. */
      for (k = 0; k < 3; ++k) px[k] = to_byte(0.5 + 0.5 * cos(phase + 2.0 * pi * k / 3.0));
      if (r < PATTERN_ROWS / 4 && c < PATTERN_COLS / 4) {
        /* two-pixel checkerboard */
        const unsigned char v = ((r / 2 + c / 2) % 2) ? 255 : 0;
        px[0] = px[1] = px[2] = v;
      } else if (r >= PATTERN_ROWS * 3 / 4 && c >= PATTERN_COLS * 3 / 4) {
        /* white diagonal lines, one pixel wide, four apart, on dark blue */
        const int line = (r + c) % 4 == 0;
        px[0] = line ? 255 : 0;
        px[1] = line ? 255 : 0;
        px[2] = line ? 255 : 96;
      }
      if (r % 32 == 0 || c % 32 == 0) px[0] = px[1] = px[2] = 0; /* one-pixel grid lines */
    }
  }
  return 1;
}
