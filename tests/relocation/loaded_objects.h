/* Prints the path of every object the dynamic loader has mapped into the process, one per line
   as "loaded <path>", so that a test can check where each library was actually found. Define _GNU_SOURCE before any include. */
#ifndef VELBOXFILTER_TESTS_LOADED_OBJECTS_H
#define VELBOXFILTER_TESTS_LOADED_OBJECTS_H

#include <link.h>
#include <stdio.h>

static int velboxfilter_print_object(struct dl_phdr_info *info, size_t size, void *data) {
  (void)size;
  (void)data;
  if (info->dlpi_name != NULL && info->dlpi_name[0] != '\0') printf("loaded %s\n", info->dlpi_name);
  return 0;
}

static void velboxfilter_print_loaded_objects(void) {
  dl_iterate_phdr(velboxfilter_print_object, NULL);
}

#endif
