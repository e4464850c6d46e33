/* The planted fault, for the power-cut check to see: fsync of a regular file, and
 * sync_file_range, do nothing (LD_PRELOAD), as a converter that forgot its file's sync
 * would. A directory is still synced. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

int fsync(int descriptor) {
  struct stat status;
  if (fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode)) return 0;
  int (*real)(int) = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
  return real(descriptor);
}

int sync_file_range(int descriptor, off_t offset, off_t bytes, unsigned int flags) {
  (void)descriptor;
  (void)offset;
  (void)bytes;
  (void)flags;
  return 0;
}
