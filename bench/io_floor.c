/* The converter's own I/O, and nothing else: the floor it is measured against.
 *
 *   zorv-io-floor forward|back [--move] [--threads] DIRECTORY
 *
 * In DIRECTORY, reads STATECHO.DAT in the converter's blocks (of kRecordsPerBlock
 * records), writes as many bytes as the converted records take into zorv_trf.tmp (the
 * block's bytes, unconverted),
 * reserving its room and starting writeback of each block where the file is on a disk,
 * syncs it, renames it over STATECHO.DAT, syncs the directory and closes the old file
 * last: every step the converter takes, in its order, without converting a byte.
 *
 * With --move, each record is also moved to its place in one buffer, as the converter
 * converts a block where it lies (the 40 new bytes zeroed, or cut off going back): the
 * least that any conversion of the records in one thread must add to the I/O.
 *
 * With --threads, the writes (and their writeback) are made by a second thread from two
 * blocks that take turns, as the converter's writing thread makes them: the floor of
 * the same I/O in two threads. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <pthread.h>
#include <linux/magic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

/* The converter's block, as records/stat_records.h has it (CMake passes it). */
#ifndef ZORV_RECORDS_PER_BLOCK
#error "ZORV_RECORDS_PER_BLOCK: the converter's records a block"
#endif
enum { kRecordsPerBlock = ZORV_RECORDS_PER_BLOCK, kOldRecord = 210, kNewRecord = 250 };

static void Fail(const char* what) {
  perror(what);
  exit(1);
}

/* One write at a time, handed to the writing thread. */
static struct {
  pthread_mutex_t lock;
  pthread_cond_t changed;
  int busy, quit, temp, onDisk;
  const char* bytes;
  size_t size;
  off_t at;
} handover = {PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER, 0, 0, -1, 0, NULL, 0, 0};

static void WriteBlock(int temp, const char* bytes, size_t size, off_t at, int onDisk) {
  for (size_t put = 0; put < size;) {
    const ssize_t n = write(temp, bytes + put, size - put);
    if (n <= 0) Fail("write");
    put += (size_t)n;
  }
  if (onDisk && size > 0) (void)sync_file_range(temp, at, (off_t)size, SYNC_FILE_RANGE_WRITE);
}

static void* Writer(void* unused) {
  (void)unused;
  pthread_mutex_lock(&handover.lock);
  for (;;) {
    while (!handover.busy && !handover.quit) pthread_cond_wait(&handover.changed, &handover.lock);
    if (handover.quit) break;
    pthread_mutex_unlock(&handover.lock);
    WriteBlock(handover.temp, handover.bytes, handover.size, handover.at, handover.onDisk);
    pthread_mutex_lock(&handover.lock);
    handover.busy = 0;
    pthread_cond_broadcast(&handover.changed);
  }
  pthread_mutex_unlock(&handover.lock);
  return NULL;
}

static void AwaitWriter(void) {
  pthread_mutex_lock(&handover.lock);
  while (handover.busy) pthread_cond_wait(&handover.changed, &handover.lock);
  pthread_mutex_unlock(&handover.lock);
}

int main(int argc, char** argv) {
  int move = 0, threads = 0, usage = argc < 3;
  for (int at = 2; at < argc - 1; ++at) {
    if (strcmp(argv[at], "--move") == 0) {
      move = 1;
    } else if (strcmp(argv[at], "--threads") == 0) {
      threads = 1;
    } else {
      usage = 1;
    }
  }
  if (usage || (strcmp(argv[1], "forward") != 0 && strcmp(argv[1], "back") != 0)) {
    fprintf(stderr, "usage: zorv-io-floor forward|back [--move] [--threads] DIRECTORY\n");
    return 2;
  }
  const int forward = strcmp(argv[1], "forward") == 0;
  const size_t inRecord = forward ? kOldRecord : kNewRecord;
  const size_t outRecord = forward ? kNewRecord : kOldRecord;
  if (chdir(argv[argc - 1]) != 0) Fail(argv[argc - 1]);
  const int data = open("STATECHO.DAT", O_RDONLY | O_CLOEXEC);
  if (data < 0) Fail("STATECHO.DAT");
  struct stat status;
  if (fstat(data, &status) != 0) Fail("fstat");
  const int temp = open("zorv_trf.tmp", O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (temp < 0) Fail("zorv_trf.tmp");
  struct statfs fileSystem;
  const int onDisk = fstatfs(temp, &fileSystem) != 0 ||
                     (fileSystem.f_type != TMPFS_MAGIC && fileSystem.f_type != RAMFS_MAGIC);
  const off_t total = (off_t)((size_t)status.st_size / inRecord * outRecord);
  if (onDisk && total > 0) (void)fallocate(temp, FALLOC_FL_KEEP_SIZE, 0, total);
  /* One buffer a block, as the converter's: going forward the old records are read into
   * its end. Two that take turns with --threads. */
  char* blocks = calloc(2 * kRecordsPerBlock, kNewRecord);
  if (blocks == NULL) Fail("malloc");
  pthread_t writer;
  handover.temp = temp;
  handover.onDisk = onDisk;
  if (threads && pthread_create(&writer, NULL, Writer, NULL) != 0) Fail("pthread_create");
  off_t written = 0;
  for (int turn = 0;; turn ^= threads) {
    char* out = blocks + (size_t)turn * kRecordsPerBlock * kNewRecord;
    char* in = forward && move ? out + kRecordsPerBlock * (kNewRecord - kOldRecord) : out;
    size_t got = 0;
    while (got < kRecordsPerBlock * inRecord) {
      const ssize_t n = read(data, in + got, kRecordsPerBlock * inRecord - got);
      if (n < 0) Fail("read");
      if (n == 0) break;
      got += (size_t)n;
    }
    const size_t bytes = got / inRecord * outRecord;
    if (move) {
      for (size_t i = 0; i < got / inRecord; ++i) {
        memmove(out + i * outRecord, in + i * inRecord, kOldRecord);
        if (forward) memset(out + i * outRecord + kOldRecord, 0, kNewRecord - kOldRecord);
      }
    }
    if (threads) {
      AwaitWriter();
      pthread_mutex_lock(&handover.lock);
      handover.bytes = out;
      handover.size = bytes;
      handover.at = written;
      handover.busy = 1;
      pthread_cond_broadcast(&handover.changed);
      pthread_mutex_unlock(&handover.lock);
    } else {
      WriteBlock(temp, out, bytes, written, onDisk);
    }
    written += (off_t)bytes;
    if (got < kRecordsPerBlock * inRecord) break;
  }
  if (threads) {
    AwaitWriter();
    pthread_mutex_lock(&handover.lock);
    handover.quit = 1;
    pthread_cond_broadcast(&handover.changed);
    pthread_mutex_unlock(&handover.lock);
    pthread_join(writer, NULL);
  }
  if (fsync(temp) != 0) Fail("fsync");
  if (rename("zorv_trf.tmp", "STATECHO.DAT") != 0) Fail("rename");
  const int directory = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory < 0 || fsync(directory) != 0) Fail("directory");
  close(directory);
  close(temp);
  close(data);
  free(blocks);
  return 0;
}
