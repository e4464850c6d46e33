/* Durability slips a converter could make, planted by LD_PRELOAD for the power-cut check
 * to see, and commits forced between the run's durability steps. ZORV_SLIP names the slip
 * (none: every call is the real one); ZORV_COMMITS=1 commits the file system's journal
 * just before and just after the rename, as a periodic commit may at any moment.
 *
 *   no-file-fsync          the file's fsync does nothing; the per-block writeback is kept
 *   data-file-synced       the file's fsync syncs STATECHO.DAT beside it instead
 *   range-for-fsync        sync_file_range over the whole file in place of its fsync
 *   no-directory-fsync     a directory's fsync does nothing
 *   rename-before-fsync    the file's fsync is put off until just after the rename
 *   fsync-before-last-write  each write to a file is put off until the next one, the
 *                          last until just after the fsync (or the close, where
 *                          there is none)
 *   fdatasync-for-fsync    fdatasync in place of the file's fsync: costs nothing here
 *
 * The converter writes from one thread on a disk; the put-off write is kept per process. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/btrfs.h>
#include <linux/magic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/types.h>
#include <unistd.h>

static int (*real_fsync)(int);
static int (*real_fdatasync)(int);
static int (*real_renameat)(int, const char *, int, const char *);
static ssize_t (*real_write)(int, const void *, size_t);
static int (*real_close)(int);
static const char *slip = "";
static int commits;

__attribute__((constructor)) static void find_the_real_calls(void) {
  real_fsync = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
  real_fdatasync = (int (*)(int))dlsym(RTLD_NEXT, "fdatasync");
  real_renameat = (int (*)(int, const char *, int, const char *))dlsym(RTLD_NEXT, "renameat");
  real_write = (ssize_t(*)(int, const void *, size_t))dlsym(RTLD_NEXT, "write");
  real_close = (int (*)(int))dlsym(RTLD_NEXT, "close");
  if (getenv("ZORV_SLIP")) slip = getenv("ZORV_SLIP");
  commits = getenv("ZORV_COMMITS") && strcmp(getenv("ZORV_COMMITS"), "1") == 0;
}

static int planted(const char *name) { return strcmp(slip, name) == 0; }

static int is_regular(int descriptor) {
  struct stat status;
  return fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode);
}

static int is_directory(int descriptor) {
  struct stat status;
  return fstat(descriptor, &status) == 0 && S_ISDIR(status.st_mode);
}

/* Commits what the file system holds in memory of its metadata, not the files' data: on
 * btrfs a transaction commit; on a journal (ext4, xfs) the working directory's times are
 * changed and that directory synced, which commits the running transaction with it. */
static void commit(void) {
  int directory = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory < 0) return;
  struct statfs system;
  if (fstatfs(directory, &system) == 0 && system.f_type == BTRFS_SUPER_MAGIC) {
    __u64 transaction = 0;
    if (ioctl(directory, BTRFS_IOC_START_SYNC, &transaction) == 0) ioctl(directory, BTRFS_IOC_WAIT_SYNC, &transaction);
  } else if (futimens(directory, NULL) == 0) {
    real_fsync(directory);
  }
  close(directory);
}

/* fsync-before-last-write: the write put off, with where it goes. */
static int held_descriptor = -1;
static off_t held_offset;
static size_t held_length;
static char *held_bytes;

static void write_the_held_one(void) {
  if (held_descriptor < 0) return;
  size_t done = 0;
  while (done < held_length) {
    ssize_t written = pwrite(held_descriptor, held_bytes + done, held_length - done, held_offset + (off_t)done);
    if (written <= 0) break;
    done += (size_t)written;
  }
  free(held_bytes);
  held_bytes = NULL;
  held_descriptor = -1;
}

ssize_t write(int descriptor, const void *bytes, size_t length) {
  if (!planted("fsync-before-last-write") || !is_regular(descriptor)) return real_write(descriptor, bytes, length);
  write_the_held_one();
  off_t at = lseek(descriptor, 0, SEEK_CUR);
  char *copy = malloc(length);
  if (at < 0 || copy == NULL || lseek(descriptor, (off_t)length, SEEK_CUR) < 0) {
    free(copy);
    return real_write(descriptor, bytes, length);
  }
  memcpy(copy, bytes, length);
  held_descriptor = descriptor, held_offset = at, held_length = length, held_bytes = copy;
  return (ssize_t)length;
}

/* data-file-synced: the data file beside the file named by DESCRIPTOR. */
static int sync_the_data_file_beside(int descriptor) {
  char link[64], path[PATH_MAX];
  snprintf(link, sizeof link, "/proc/self/fd/%d", descriptor);
  ssize_t length = readlink(link, path, sizeof path - 1);
  if (length < 0) return -1;
  path[length] = '\0';
  char *slash = strrchr(path, '/');
  if (slash == NULL || (size_t)(slash - path) + sizeof "/STATECHO.DAT" > sizeof path) return -1;
  strcpy(slash, "/STATECHO.DAT");
  int data = open(path, O_RDONLY | O_CLOEXEC);
  if (data < 0) return -1;
  int synced = real_fsync(data);
  close(data);
  return synced;
}

int close(int descriptor) {
  if (descriptor == held_descriptor) write_the_held_one();
  return real_close(descriptor);
}

static int put_off = -1; /* rename-before-fsync: the file whose sync waits for the rename */

int fsync(int descriptor) {
  if (is_directory(descriptor)) return planted("no-directory-fsync") ? 0 : real_fsync(descriptor);
  if (!is_regular(descriptor)) return real_fsync(descriptor);
  if (planted("no-file-fsync")) return 0;
  if (planted("data-file-synced")) return sync_the_data_file_beside(descriptor);
  if (planted("range-for-fsync"))
    return sync_file_range(descriptor, 0, 0,
                           SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
  if (planted("rename-before-fsync")) {
    put_off = descriptor;
    return 0;
  }
  if (planted("fdatasync-for-fsync")) return real_fdatasync(descriptor);
  if (planted("fsync-before-last-write")) {
    int synced = real_fsync(descriptor);
    write_the_held_one();
    return synced;
  }
  return real_fsync(descriptor);
}

int renameat(int from_directory, const char *from, int to_directory, const char *to) {
  if (commits) commit();
  int renamed = real_renameat(from_directory, from, to_directory, to);
  if (commits) commit();
  if (put_off >= 0) {
    real_fsync(put_off);
    put_off = -1;
  }
  return renamed;
}
