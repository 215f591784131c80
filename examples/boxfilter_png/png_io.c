/*
 * Decodes a PNG file into a malloc'd 8-bit image without row padding, and encodes such an image to
 * an open stream, using libpng. Since libpng expects its error handlers not to return, each
 * direction installs one that writes the message to the caller's buffer and jumps back to the
 * setjmp in read_png or write_png. From there on, success and failure run through the same
 * cleanup, and a volatile flag set as the last step tells them apart.
 */
#include "png_io.h"

#include <errno.h>
#include <png.h>
#include <setjmp.h>
#include <stdlib.h>
#include <string.h>

#include "output_file.h"

const char *channel_layout_name(int channels) {
  switch (channels) {
    case 1: return "grey";
    case 2: return "grey+alpha";
    case 3: return "RGB";
    default: return "RGBA";
  }
}

/* Lives on read_png's stack and only borrows its arguments; libpng hands it back to on_png_error
   as the error pointer. */
struct read_context {
  char *err;
  size_t err_size;
  const char *path;
};

static void on_png_error(png_structp png, png_const_charp message) {
  struct read_context *ctx = png_get_error_ptr(png);
  snprintf(ctx->err, ctx->err_size, "%s: damaged PNG file (%s)", ctx->path, message);
  png_longjmp(png, 1);
}

static void on_png_warning(png_structp png, png_const_charp message) {
  (void)png;
  (void)message; /* metadata the host does not use, such as colour profiles */
}

int read_png(const char *path, png_size_check accept, void *context, struct image *img,
             char *err, size_t err_size) {
  struct read_context ctx;
  unsigned char signature[8];
  png_structp png = NULL;
  png_infop info = NULL;
  /* Assigned after setjmp and used after a longjmp: volatile keeps their values. */
  unsigned char *volatile data = NULL;
  png_bytep *volatile row_pointers = NULL;
  FILE *f;
  volatile int ok = 0;

  /* Cleared first so that a failed read leaves no pixels to free, though the size fields may
     already be set by then. */
  img->data = NULL;
  f = fopen(path, "rb");
  if (f == NULL) {
    snprintf(err, err_size, "cannot open %s: %s", path, strerror(errno));
    return 0;
  }
  if (fread(signature, 1, sizeof signature, f) != sizeof signature ||
      png_sig_cmp(signature, 0, sizeof signature) != 0) {
    snprintf(err, err_size, "%s is not a PNG file", path);
    fclose(f);
    return 0;
  }
  ctx.err = err;
  ctx.err_size = err_size;
  ctx.path = path;
  png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &ctx, on_png_error, on_png_warning);
  if (png != NULL) info = png_create_info_struct(png);
  if (png == NULL || info == NULL) {
    snprintf(err, err_size, "out of memory");
    png_destroy_read_struct(&png, &info, NULL);
    fclose(f);
    return 0;
  }
  if (setjmp(png_jmpbuf(png)) == 0) {
    png_uint_32 rows, cols, r;
    int depth, color_type;
    size_t row_bytes;

    png_init_io(png, f);
    /* The signature check above consumed the first 8 bytes, so libpng must be told not to expect
       them again. */
    png_set_sig_bytes(png, (int)sizeof signature);
    png_read_info(png, info);
    rows = png_get_image_height(png, info);
    cols = png_get_image_width(png, info);
    depth = png_get_bit_depth(png, info);
    color_type = png_get_color_type(png, info);
    /* The message is written here and the jump made directly, because png_error would report the
       file as damaged. */
    if (depth > 8) {
      snprintf(err, err_size, "%s has %d bits per sample; this host reads 8-bit PNG files", path,
               depth);
      png_longjmp(png, 1);
    }
    /* These conversions must be requested before png_read_update_info, which makes the channel
       count and row size describe the converted pixels: a palette image with transparency then
       reports 4 channels, not 1. */
    if (color_type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
    if (color_type == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
    if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
    png_set_interlace_handling(png);
    png_read_update_info(png, info);

    img->rows = rows;
    img->cols = cols;
    img->channels = png_get_channels(png, info);
    if (accept != NULL && !accept(context, path, rows, cols, img->channels, err, err_size))
      png_longjmp(png, 1);
    row_bytes = png_get_rowbytes(png, info);
    data = malloc(row_bytes * rows);
    row_pointers = malloc(sizeof(png_bytep) * rows);
    if (data == NULL || row_pointers == NULL) {
      snprintf(err, err_size, "out of memory for %s (%lu x %lu)", path, (unsigned long)cols,
               (unsigned long)rows);
      png_longjmp(png, 1);
    }
    for (r = 0; r < rows; ++r) row_pointers[r] = data + row_bytes * r;
    png_read_image(png, row_pointers);
    /* Reading on to the end chunk makes damage after the pixels fail the call too, while the
       buffer is still owned here. */
    png_read_end(png, NULL);
    /* Ownership passes to the caller; clearing data keeps the shared cleanup below from freeing
       the returned pixels. */
    img->data = data;
    data = NULL;
    ok = 1;
  }
  png_destroy_read_struct(&png, &info, NULL);
  free(row_pointers);
  free(data);
  fclose(f);
  return ok;
}

/* The written file's name and the errno of a failed write, for the message. */
struct write_context {
  FILE *stream;
  const char *path;
  int error; /* 0 until a write fails */
  char *err;
  size_t err_size;
};

static void on_png_write_error(png_structp png, png_const_charp message) {
  struct write_context *ctx = png_get_error_ptr(png);
  /* A recorded errno means the stream failed; 0 means libpng itself raised the error, so its own
     message is used. */
  if (ctx->error != 0)
    snprintf(ctx->err, ctx->err_size, "cannot write %s: %s", ctx->path, write_failure(ctx->error));
  else
    snprintf(ctx->err, ctx->err_size, "cannot encode %s: %s", ctx->path, message);
  png_longjmp(png, 1);
}

/* libpng's output goes through here, so that a failed write keeps its reason. */
static void write_data(png_structp png, png_bytep data, size_t length) {
  struct write_context *ctx = png_get_io_ptr(png);
  /* Cleared so that an old errno is not taken for this failure. If fwrite sets none, EIO keeps the
     recorded error non-zero, which on_png_write_error relies on. */
  errno = 0;
  if (fwrite(data, 1, length, ctx->stream) != length) {
    ctx->error = errno != 0 ? errno : EIO;
    png_error(png, "write failed");
  }
}

/* The stream is flushed when it is closed. */
static void flush_data(png_structp png) { (void)png; }

int write_png(FILE *stream, const char *path, const struct image *img, char *err,
              size_t err_size) {
  /* Indexed by channels - 1, so img->channels must be 1 to 4; 3 selects RGB. */
  static const int color_types[4] = {PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA,
                                     PNG_COLOR_TYPE_RGB, PNG_COLOR_TYPE_RGB_ALPHA};
  struct write_context ctx;
  png_structp png;
  png_infop info = NULL;
  volatile int ok = 0;

  ctx.stream = stream;
  ctx.path = path;
  ctx.error = 0;
  ctx.err = err;
  ctx.err_size = err_size;
  png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &ctx, on_png_write_error, on_png_warning);
  if (png != NULL) info = png_create_info_struct(png);
  if (png == NULL || info == NULL) {
    snprintf(err, err_size, "out of memory");
    png_destroy_write_struct(&png, &info);
    return 0;
  }
  if (setjmp(png_jmpbuf(png)) == 0) {
    /* Rows are taken as contiguous, as read_png and make_pattern lay them out: 384 RGB columns
       make 1152 bytes. */
    const size_t row_bytes = img->cols * (size_t)img->channels;
    size_t r;
    png_set_write_fn(png, &ctx, write_data, flush_data);
    png_set_IHDR(png, info, (png_uint_32)img->cols, (png_uint_32)img->rows, 8,
                 color_types[img->channels - 1], PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (r = 0; r < img->rows; ++r) png_write_row(png, img->data + r * row_bytes);
    png_write_end(png, info);
    /* Means that the stream accepted all the data, not that it reached the disk: stdio may still
       buffer some, and the stream is left open for the caller to close. */
    ok = 1;
  }
  png_destroy_write_struct(&png, &info);
  return ok;
}
