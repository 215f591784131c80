/* Output files that appear complete or not at all: the data goes to a temporary file in the
   destination's directory, which is renamed into place only once everything has been written. */
#ifndef BOXFILTER_PNG_OUTPUT_FILE_H
#define BOXFILTER_PNG_OUTPUT_FILE_H

#include <stdio.h>

struct output_file {
  FILE *stream;
  char *temp_path;
  const char *path;
};

/* Opens the temporary file for `path`. Returns 0 and writes a message to `err` on failure. */
int output_file_open(struct output_file *f, const char *path, char *err, size_t err_size);
/* Closes the temporary file and keeps it as a pending result. Returns 0 (and removes the
   temporary file) if any write failed. */
int output_file_close(struct output_file *f, char *err, size_t err_size);
/* Renames a closed temporary file to its destination. */
int output_file_commit(struct output_file *f, char *err, size_t err_size);
/* Removes the temporary file, closing it first if it is still open. */
void output_file_discard(struct output_file *f);

#endif
