/* A host that loads the library with dlopen, makes a call large enough to start the TBB
   runtime's worker threads, and unloads it again with dlclose, several times over:
     unload_host <path of libvelboxfilter.so>
   It is linked against neither the library nor TBB, so the library is what keeps the runtime
   loaded. Should dlclose unmap the runtime while its worker threads still run its code, they
   fault. */
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

typedef void (*real64_entry)(const double *, const double *, const double *, double,
                             const double *, double *, const double *, double);

enum { M = 300, N = 200, B = 3 };

int main(int argc, char **argv) {
  const double table_size[2] = {M, N}, box[2] = {B, B}, start[2] = {1, 1};
  const double out_size[2] = {M - B, N - B};
  const struct timespec pause = {0, 20 * 1000 * 1000};
  double *table = malloc(sizeof(double) * M * N);
  double *out = malloc(sizeof(double) * (M - B) * (N - B));
  int round, i;

  if (argc != 2 || table == NULL || out == NULL) {
    fprintf(stderr, "usage: %s LIBRARY\n", argv[0]);
    return 2;
  }
  for (i = 0; i < M * N; ++i) table[i] = (double)((i * 7919) % 1000);
  for (round = 0; round < 20; ++round) {
    void *handle = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    real64_entry entry;
    if (handle == NULL) {
      fprintf(stderr, "dlopen failed: %s\n", dlerror());
      return 1;
    }
    *(void **)(&entry) = dlsym(handle, "boxfilter_real64");
    if (entry == NULL) {
      fprintf(stderr, "boxfilter_real64 not found: %s\n", dlerror());
      return 1;
    }
    entry(table, table_size, box, 1.0, start, out, out_size, 1);
    /* Output (r, c) from its four corner terms, in the library's order. */
    {
      const int r = round, c = 2 * round;
      const double want = ((table[(r + B) + M * (c + B)] + table[r + M * c]) -
                           table[r + M * (c + B)]) - table[(r + B) + M * c];
      if (out[r + (M - B) * c] != want) {
        fprintf(stderr, "round %d: wrong result\n", round);
        return 1;
      }
    }
    if (dlclose(handle) != 0) {
      fprintf(stderr, "dlclose failed: %s\n", dlerror());
      return 1;
    }
  }
  nanosleep(&pause, NULL); /* time for any worker thread left to run */
  printf("20 rounds of dlopen, call, dlclose\n");
  free(table);
  free(out);
  return 0;
}
