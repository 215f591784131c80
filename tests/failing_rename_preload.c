/* Preloaded into the PNG host by its tests: rename and renameat2 fail with EIO when the
   destination's last path component equals $FAIL_RENAME_TO, so that a test can make one output
   of a run fail to land after another has landed. Every other call goes to the C library. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int refused(const char *to) {
  const char *name = getenv("FAIL_RENAME_TO");
  const char *slash = strrchr(to, '/');
  return name != NULL && strcmp(slash != NULL ? slash + 1 : to, name) == 0;
}

int rename(const char *from, const char *to) {
  int (*real)(const char *, const char *);
  if (refused(to)) {
    errno = EIO;
    return -1;
  }
  *(void **)&real = dlsym(RTLD_NEXT, "rename");
  return real(from, to);
}

int renameat2(int from_dir, const char *from, int to_dir, const char *to, unsigned int flags) {
  int (*real)(int, const char *, int, const char *, unsigned int);
  if (refused(to)) {
    errno = EIO;
    return -1;
  }
  *(void **)&real = dlsym(RTLD_NEXT, "renameat2");
  return real(from_dir, from, to_dir, to, flags);
}
