/* A host that loads the library with dlopen from the path it is given, makes one call and
   reports which objects were loaded:
     dlopen_host <path of libvelboxfilter.so>
   It is linked against neither the library nor TBB, so the library's own search path decides
   which TBB runtime is loaded. */
#define _GNU_SOURCE /* dl_iterate_phdr */
#include <dlfcn.h>
#include <stdio.h>

#include "loaded_objects.h"

typedef void (*real64_entry)(const double *, const double *, const double *, double,
                             const double *, double *, const double *, double);

int main(int argc, char **argv) {
  /* The table of a 2x3 source 1..6 (column-major): sum of its lower-right 1x2 block = 4 + 6. */
  static const double table[12] = {0, 0, 0, 0, 1, 3, 0, 4, 10, 0, 9, 21};
  const double table_size[2] = {3, 4}, box[2] = {1, 2}, start[2] = {2, 2}, out_size[2] = {1, 1};
  double out = -1;
  void *handle;
  real64_entry entry;

  if (argc != 2) {
    fprintf(stderr, "usage: %s LIBRARY\n", argv[0]);
    return 2;
  }
  handle = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (handle == NULL) {
    fprintf(stderr, "dlopen failed: %s\n", dlerror());
    return 1;
  }
  *(void **)(&entry) = dlsym(handle, "boxfilter_real64");
  if (entry == NULL) {
    fprintf(stderr, "boxfilter_real64 not found: %s\n", dlerror());
    return 1;
  }
  entry(table, table_size, box, 1.0, start, &out, out_size, 1);
  printf("result %g\n", out);
  velboxfilter_print_loaded_objects();
  return out == 10.0 ? 0 : 1;
}
