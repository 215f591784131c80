#define _GNU_SOURCE /* renameat2 */
#include "output_file.h"

#include "interrupts.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

const char *write_failure(int error) {
  switch (error) {
    case ENOSPC: return "disk full (no space left on the device)";
    case EDQUOT: return "disk quota exceeded";
    case EFBIG:
      return "file too large (beyond the file size limit, see ulimit -f, or the largest file "
             "the file system holds)";
    default: return strerror(error);
  }
}

/* A mkstemp template in the directory of `path`. Its name is short and fixed, so that it fits
   wherever the destination's name does. */
static char *temp_template(const char *path) {
  static const char name[] = ".boxfilter-XXXXXX";
  const char *slash = strrchr(path, '/');
  const size_t dir = slash != NULL ? (size_t)(slash - path) + 1 : 0;
  char *t = malloc(dir + sizeof name);
  if (t == NULL) return NULL;
  memcpy(t, path, dir);
  memcpy(t + dir, name, sizeof name);
  return t;
}

/* Creates an empty file under a new temporary name beside `path`; returns its descriptor and
   sets *temp, or returns -1 with errno set. */
static int create_temp(const char *path, char **temp) {
  int fd;
  *temp = temp_template(path);
  if (*temp == NULL) {
    errno = ENOMEM;
    return -1;
  }
  fd = mkstemp(*temp);
  if (fd < 0) {
    const int e = errno;
    free(*temp);
    *temp = NULL;
    errno = e;
  }
  return fd;
}

int output_file_open(struct output_file *f, const char *path, char *err, size_t err_size) {
  struct stat existing;
  mode_t mode;
  int fd;

  f->stream = NULL;
  f->path = path;
  f->committed = 0;
  {
    /* No signal between creating the file and registering it for removal. */
    sigset_t saved;
    interrupts_hold(&saved);
    fd = create_temp(path, &f->temp_path);
    if (fd >= 0) interrupts_remove_on_signal(f->temp_path);
    interrupts_restore(&saved);
  }
  if (fd < 0) {
    snprintf(err, err_size, "cannot write %s: %s", path, write_failure(errno));
    return 0;
  }
  /* mkstemp creates the file for its owner only: give it the permissions of the file it
     replaces, or those of a new file. */
  if (stat(path, &existing) == 0 && S_ISREG(existing.st_mode)) {
    mode = existing.st_mode & 07777;
  } else {
    const mode_t mask = umask(0);
    umask(mask);
    mode = 0666 & ~mask;
  }
  if (fchmod(fd, mode) != 0 || (f->stream = fdopen(fd, "wb")) == NULL) {
    snprintf(err, err_size, "cannot write %s: %s", path, write_failure(errno));
    close(fd);
    output_file_discard(f);
    return 0;
  }
  return 1;
}

int output_file_close(struct output_file *f, char *err, size_t err_size) {
  const int failed = ferror(f->stream) != 0;
  int close_error = 0;
  /* fclose writes what is still buffered: a full disk or the file size limit often shows only
     here. */
  errno = 0;
  if (fclose(f->stream) != 0) close_error = errno != 0 ? errno : EIO;
  f->stream = NULL;
  if (failed || close_error != 0) {
    if (close_error != 0)
      snprintf(err, err_size, "cannot write %s: %s", f->path, write_failure(close_error));
    else
      snprintf(err, err_size, "cannot write %s: a write failed", f->path);
    output_file_discard(f);
    return 0;
  }
  return 1;
}

/* Puts `temp` at `path` only if nothing is there. */
static int move_if_absent(const char *temp, const char *path) {
  if (renameat2(AT_FDCWD, temp, AT_FDCWD, path, RENAME_NOREPLACE) == 0) return 1;
  if (errno != EINVAL && errno != ENOSYS) return 0;
  /* A file system without RENAME_NOREPLACE: link() never replaces either. */
  if (link(temp, path) != 0) return 0;
  unlink(temp);
  return 1;
}

/* Puts `temp` at `path`, replacing what is there; the replaced file, if any, ends up under a
   temporary name in *kept (NULL when `path` did not exist). */
static int move_keeping_old(const char *temp, const char *path, char **kept) {
  *kept = NULL;
  /* Swapping the two names replaces the file in one step and leaves the old one under the
     temporary name. */
  if (renameat2(AT_FDCWD, temp, AT_FDCWD, path, RENAME_EXCHANGE) == 0) {
    *kept = (char *)temp; /* the caller's own buffer, which now names the old file */
    return 1;
  }
  if (errno == ENOENT) return move_if_absent(temp, path);
  if (errno != EINVAL && errno != ENOSYS) return 0;
  {
    /* No exchange on this file system: move the old file aside first, then the new one in. */
    char *aside;
    const int fd = create_temp(path, &aside);
    if (fd < 0) return 0;
    close(fd);
    if (rename(path, aside) != 0) {
      const int e = errno;
      unlink(aside);
      free(aside);
      if (e == ENOENT) return move_if_absent(temp, path);
      errno = e;
      return 0;
    }
    if (rename(temp, path) != 0) {
      const int e = errno;
      rename(aside, path);
      free(aside);
      errno = e;
      return 0;
    }
    *kept = aside;
    return 1;
  }
}

int output_file_commit(struct output_file *f, int replace, char *err, size_t err_size) {
  char *kept = NULL;
  int moved;
  /* Once moved, the temporary name is the destination's or holds the replaced file. */
  interrupts_forget(f->temp_path);
  moved = replace ? move_keeping_old(f->temp_path, f->path, &kept)
                  : move_if_absent(f->temp_path, f->path);
  if (!moved) {
    if (errno == EEXIST && !replace)
      snprintf(err, err_size, "%s already exists", f->path);
    else
      snprintf(err, err_size, "cannot write %s: %s", f->path, write_failure(errno));
    output_file_discard(f);
    return 0;
  }
  if (kept != f->temp_path) free(f->temp_path);
  f->temp_path = kept;
  f->committed = 1;
  return 1;
}

void output_file_finish(struct output_file *f) {
  if (f->committed && f->temp_path != NULL) unlink(f->temp_path);
  free(f->temp_path);
  f->temp_path = NULL;
  f->committed = 0;
}

void output_file_discard(struct output_file *f) {
  interrupts_forget(f->temp_path);
  if (f->stream != NULL) {
    fclose(f->stream);
    f->stream = NULL;
  }
  if (f->committed) {
    if (f->temp_path != NULL)
      rename(f->temp_path, f->path); /* the replaced file back, over the new one */
    else
      unlink(f->path); /* there was none: the new file goes */
  } else if (f->temp_path != NULL) {
    unlink(f->temp_path);
  }
  free(f->temp_path);
  f->temp_path = NULL;
  f->committed = 0;
}
