#define _POSIX_C_SOURCE 200809L /* mkstemp, fdopen */
#include "output_file.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

int output_file_open(struct output_file *f, const char *path, char *err, size_t err_size) {
  static const char suffix[] = ".partial-XXXXXX";
  const size_t n = strlen(path);
  int fd;

  f->stream = NULL;
  f->path = path;
  f->temp_path = malloc(n + sizeof suffix);
  if (f->temp_path == NULL) {
    snprintf(err, err_size, "out of memory");
    return 0;
  }
  memcpy(f->temp_path, path, n);
  memcpy(f->temp_path + n, suffix, sizeof suffix);
  fd = mkstemp(f->temp_path);
  if (fd < 0) {
    snprintf(err, err_size, "cannot write %s: %s", path, strerror(errno));
    free(f->temp_path);
    f->temp_path = NULL;
    return 0;
  }
  {
    /* mkstemp creates the file for its owner only; give it the permissions of a new file. */
    const mode_t mask = umask(0);
    umask(mask);
    if (fchmod(fd, 0666 & ~mask) != 0) {
      snprintf(err, err_size, "cannot write %s: %s", path, strerror(errno));
      close(fd);
      output_file_discard(f);
      return 0;
    }
  }
  f->stream = fdopen(fd, "wb");
  if (f->stream == NULL) {
    snprintf(err, err_size, "cannot write %s: %s", path, strerror(errno));
    close(fd);
    output_file_discard(f);
    return 0;
  }
  return 1;
}

int output_file_close(struct output_file *f, char *err, size_t err_size) {
  const int failed = ferror(f->stream) != 0;
  const int close_failed = fclose(f->stream) != 0;
  f->stream = NULL;
  if (failed || close_failed) {
    snprintf(err, err_size, "error writing %s", f->path);
    output_file_discard(f);
    return 0;
  }
  return 1;
}

int output_file_commit(struct output_file *f, char *err, size_t err_size) {
  if (rename(f->temp_path, f->path) != 0) {
    snprintf(err, err_size, "cannot write %s: %s", f->path, strerror(errno));
    output_file_discard(f);
    return 0;
  }
  free(f->temp_path);
  f->temp_path = NULL;
  return 1;
}

void output_file_discard(struct output_file *f) {
  if (f->stream != NULL) {
    fclose(f->stream);
    f->stream = NULL;
  }
  if (f->temp_path != NULL) {
    remove(f->temp_path);
    free(f->temp_path);
    f->temp_path = NULL;
  }
}
