/* Preloaded into the PNG host by its tests. The first rename, renameat2 or link onto a path
   whose last component equals $FAIL_RENAME_TO fails with EIO (later ones go through, so that
   putting back a file that was moved aside still works), so that a test can make one output of
   a run fail to land after another has landed. With $NO_RENAMEAT2 set, renameat2 fails with
   EINVAL whatever its arguments, as on a file system without its flags. Every other call goes
   to the C library. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int refused(const char *to) {
  static int failed;
  const char *name = getenv("FAIL_RENAME_TO");
  const char *slash = strrchr(to, '/');
  if (failed || name == NULL || strcmp(slash != NULL ? slash + 1 : to, name) != 0) return 0;
  failed = 1;
  errno = EIO;
  return 1;
}

int rename(const char *from, const char *to) {
  int (*real)(const char *, const char *);
  if (refused(to)) return -1;
  *(void **)&real = dlsym(RTLD_NEXT, "rename");
  return real(from, to);
}

int renameat2(int from_dir, const char *from, int to_dir, const char *to, unsigned int flags) {
  int (*real)(int, const char *, int, const char *, unsigned int);
  if (getenv("NO_RENAMEAT2") != NULL) {
    errno = EINVAL;
    return -1;
  }
  if (refused(to)) return -1;
  *(void **)&real = dlsym(RTLD_NEXT, "renameat2");
  return real(from_dir, from, to_dir, to, flags);
}

int link(const char *from, const char *to) {
  int (*real)(const char *, const char *);
  if (refused(to)) return -1;
  *(void **)&real = dlsym(RTLD_NEXT, "link");
  return real(from, to);
}
