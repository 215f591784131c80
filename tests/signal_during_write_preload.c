/* Preloaded into the PNG host by its tests, to send it a signal at an exact moment of writing
   its outputs. With $SIGNAL_DURING_WRITE = "SIG,FILE,WRITE" the host sends itself signal SIG
   just before its WRITE-th fwrite into the FILE-th of its temporary files (.boxfilter-*, counted
   in the order they are first written, both from 1). With $SIGNAL_AT_RENAME = "SIG" it sends
   itself SIG just before its first rename or renameat2, while it puts its outputs in place.
   With $FAIL_WRITES_WITH = "ERRNO,FILE" every fwrite into the FILE-th temporary file fails with
   that errno (28 for ENOSPC: a full disk without one). Every call still goes on to the C
   library unless it is made to fail. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static char current[PATH_MAX];
static int file_index, write_index;

/* Counts this write and returns the index of the temporary file it goes to, or 0. */
static int temporary_file_of(FILE *stream) {
  char link[64], path[PATH_MAX];
  const char *name;
  ssize_t n;
  snprintf(link, sizeof link, "/proc/self/fd/%d", fileno(stream));
  n = readlink(link, path, sizeof path - 1);
  if (n <= 0) return 0;
  path[n] = '\0';
  name = strrchr(path, '/');
  if (strncmp(name != NULL ? name + 1 : path, ".boxfilter-", 11) != 0) return 0;
  if (strcmp(path, current) != 0) {
    strcpy(current, path);
    ++file_index;
    write_index = 0;
  }
  ++write_index;
  return file_index;
}

size_t fwrite(const void *data, size_t size, size_t count, FILE *stream) {
  size_t (*real)(const void *, size_t, size_t, FILE *);
  const char *when = getenv("SIGNAL_DURING_WRITE");
  const char *failing = getenv("FAIL_WRITES_WITH");
  const int file = temporary_file_of(stream);
  if (file > 0 && when != NULL) {
    int sig, at_file, at_write;
    if (sscanf(when, "%d,%d,%d", &sig, &at_file, &at_write) == 3 && file == at_file &&
        write_index == at_write)
      kill(getpid(), sig);
  }
  if (file > 0 && failing != NULL) {
    int error, at_file;
    if (sscanf(failing, "%d,%d", &error, &at_file) == 2 && file == at_file) {
      errno = error;
      return 0;
    }
  }
  *(void **)&real = dlsym(RTLD_NEXT, "fwrite");
  return real(data, size, count, stream);
}

static void signal_at_rename(void) {
  static int sent;
  const char *sig = getenv("SIGNAL_AT_RENAME");
  if (sent || sig == NULL) return;
  sent = 1;
  kill(getpid(), atoi(sig));
}

int rename(const char *from, const char *to) {
  int (*real)(const char *, const char *);
  signal_at_rename();
  *(void **)&real = dlsym(RTLD_NEXT, "rename");
  return real(from, to);
}

int renameat2(int from_dir, const char *from, int to_dir, const char *to, unsigned int flags) {
  int (*real)(int, const char *, int, const char *, unsigned int);
  signal_at_rename();
  *(void **)&real = dlsym(RTLD_NEXT, "renameat2");
  return real(from_dir, from, to_dir, to, flags);
}
