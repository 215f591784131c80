/* Output files that appear complete or not at all: the data goes to a temporary file in the
   destination's directory, which is moved into place only once everything has been written.
   The file it replaces is kept aside until the caller finishes, so that a result of several
   files can be put in place together: if a later file fails, the earlier ones are undone and
   the files they replaced come back. */
#ifndef BOXFILTER_PNG_OUTPUT_FILE_H
#define BOXFILTER_PNG_OUTPUT_FILE_H

#include <stdio.h>

struct output_file {
  FILE *stream;
  const char *path;
  /* Before the commit: the temporary file holding the new contents. After it: the file that
     was replaced, under a temporary name, or NULL when there was none. */
  char *temp_path;
  int committed;
};

/* Why writing a file failed, from the errno of the failure: "disk full (...)" for ENOSPC,
   "file too large (...)" for EFBIG, "disk quota exceeded" for EDQUOT, else strerror's text. */
const char *write_failure(int error);

/* Opens a temporary file beside `path`, with the permissions of the file it will replace or,
   for a new file, those of a new file. Returns 0 and writes a message to `err` on failure. */
int output_file_open(struct output_file *f, const char *path, char *err, size_t err_size);
/* Closes the temporary file and keeps it as a pending result. Returns 0 (and removes the
   temporary file) if any write failed, with the destination's name and the reason in `err`. */
int output_file_close(struct output_file *f, char *err, size_t err_size);
/* Moves a closed temporary file to its destination, keeping the file it replaces aside. With
   `replace` 0 it fails when the destination exists. Returns 0 (and removes the temporary
   file) on failure. */
int output_file_commit(struct output_file *f, int replace, char *err, size_t err_size);
/* After every file of a result was committed: drops the files they replaced. */
void output_file_finish(struct output_file *f);
/* Before the commit, removes the temporary file (closing it first if it is still open); after
   it, undoes the commit: the replaced file comes back, or the new one is removed. */
void output_file_discard(struct output_file *f);

#endif
