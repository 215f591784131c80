/* Which file a path names, so that the host can tell whether two paths lead to the same file
   however they are spelled (./in.png, an absolute path, a path through a symbolic link or a
   hard link), and whether a path may receive an output at all. */
#ifndef BOXFILTER_PNG_FILE_IDENTITY_H
#define BOXFILTER_PNG_FILE_IDENTITY_H

#include <stddef.h>
#include <sys/types.h>

struct file_identity {
  int exists;
  /* An existing file: its device and inode. A file yet to be created: its directory's device
     and inode, and its name in that directory. */
  dev_t dev;
  ino_t ino;
  char *name;
};

/* The file an input path reads, following symbolic links. Returns 0 with a message in `err`
   when it cannot be found or is a directory. */
int input_identity(const char *path, struct file_identity *id, char *err, size_t err_size);

/* The file an output path would replace or create. Returns 0 with a message in `err` when the
   path exists and is not a regular file (a directory, a device, a FIFO, a socket), is a
   symbolic link (the host replaces files, and replacing a link would not write its target),
   or names a directory that does not exist. */
int output_identity(const char *path, struct file_identity *id, char *err, size_t err_size);

int same_file(const struct file_identity *a, const struct file_identity *b);
void file_identity_free(struct file_identity *id);

#endif
