/* Turns a path into a device and inode pair, so that two spellings of one file compare equal
   without comparing path strings. Inputs are looked up through links, outputs without following a
   final link, and an output not yet there borrows its directory's pair plus its own last name. The
   caller fills one identity per path, compares them with same_file, then frees them. */
#define _POSIX_C_SOURCE 200809L /* lstat */
#include "file_identity.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

int input_identity(const char *path, struct file_identity *id, char *err, size_t err_size) {
  struct stat st;
  /* Set before any return, so file_identity_free works after a failure too; the other fields are
     set only on success. */
  id->name = NULL;
  if (stat(path, &st) != 0) {
    snprintf(err, err_size, "cannot open %s: %s", path, strerror(errno));
    return 0;
  }
  if (S_ISDIR(st.st_mode)) {
    snprintf(err, err_size, "%s is a directory", path);
    return 0;
  }
  id->exists = 1;
  id->dev = st.st_dev;
  id->ino = st.st_ino;
  return 1;
}

int output_identity(const char *path, struct file_identity *id, char *err, size_t err_size) {
  struct stat st;
  const char *slash = strrchr(path, '/');
  const char *name = slash != NULL ? slash + 1 : path;
  char *dir;

  id->name = NULL;
  /* With stat, a dangling link would give ENOENT and pass for a new file. */
  if (lstat(path, &st) == 0) {
    if (S_ISLNK(st.st_mode)) {
      snprintf(err, err_size,
               "%s is a symbolic link; outputs are not written through links: name the file "
               "itself",
               path);
      return 0;
    }
    if (S_ISDIR(st.st_mode)) {
      snprintf(err, err_size, "%s is a directory", path);
      return 0;
    }
    if (!S_ISREG(st.st_mode)) {
      snprintf(err, err_size, "%s is not a regular file; outputs only replace regular files",
               path);
      return 0;
    }
    id->exists = 1;
    id->dev = st.st_dev;
    id->ino = st.st_ino;
    return 1;
  }
  if (errno != ENOENT) {
    snprintf(err, err_size, "cannot write %s: %s", path, strerror(errno));
    return 0;
  }
  if (*name == '\0') { /* "missing/": a directory that does not exist */
    snprintf(err, err_size, "cannot write %s: No such directory", path);
    return 0;
  }
  /* A new file: identified by the directory it will be created in and its name there. */
  if (slash == NULL) {
    dir = malloc(2);
    if (dir != NULL) strcpy(dir, ".");
  } else {
    /* For "out/a.png" the slash is at offset 3, so dir becomes "out". */
    const size_t n = slash == path ? 1 : (size_t)(slash - path); /* "/name": the root */
    dir = malloc(n + 1);
    if (dir != NULL) {
      memcpy(dir, path, n);
      dir[n] = '\0';
    }
  }
  id->name = malloc(strlen(name) + 1);
  if (dir == NULL || id->name == NULL) {
    snprintf(err, err_size, "out of memory");
    free(dir);
    file_identity_free(id);
    return 0;
  }
  strcpy(id->name, name);
  /* A successful stat need not touch errno, so zero afterwards means the path exists but is no
     directory. */
  errno = 0;
  if (stat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) {
    snprintf(err, err_size, "cannot write %s: %s", path,
             errno != 0 ? strerror(errno) : "Not a directory");
    free(dir);
    file_identity_free(id);
    return 0;
  }
  free(dir);
  id->exists = 0;
  id->dev = st.st_dev;
  id->ino = st.st_ino;
  return 1;
}

int same_file(const struct file_identity *a, const struct file_identity *b) {
  if (a->exists != b->exists || a->dev != b->dev || a->ino != b->ino) return 0;
  /* Names are compared only when both files are new; existing ones have a null name. */
  return a->exists || strcmp(a->name, b->name) == 0;
}

void file_identity_free(struct file_identity *id) {
  free(id->name);
  id->name = NULL;
}
