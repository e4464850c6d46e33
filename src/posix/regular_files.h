#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <span>
#include <string>

#include "dos/failure.h"

// The safe ways to open, read and write files by host path, for both programs: one
// place, so that a fix (to FIFO handling, say) is made once.
namespace zorv::posix {

struct OpenedFile {
  int descriptor = -1;
  struct stat status {};  // of the file opened
  struct stat entry {};   // of what stood at the name itself as it was opened: a link, or the file
  dos::Failure failure;
};

// Opens the regular file at `path` for reading. Only a regular file is opened:
// opening a device can act on it, and a FIFO waits for a writer (or lets a waiting
// one go). The kind is checked before the open, the open does not wait, and the file
// opened is checked to be the one looked at, so that a swap in between is caught.
// A directory answers EISDIR; anything else that is no regular file, kNotRegularFile.
// `quietly`: without changing its access time, where the process may (O_NOATIME: the
// file's owner, or CAP_FOWNER), for a look that is to change nothing.
// The entry `name` of the open directory `directory` (AT_FDCWD: a path) is opened so,
// and is the same entry (the same link, or the same file) before and after the open.
OpenedFile OpenRegularFile(const std::string& path, bool quietly = false);
OpenedFile OpenRegularFileAt(int directory, const std::string& name, bool quietly = false);

// Opens a directory to list it, `name` in the open directory `directory` (AT_FDCWD: a
// path); `quietly` as above.
int OpenDirectoryAt(int directory, const std::string& name, bool quietly);

struct Transferred {
  std::size_t count = 0;
  dos::Failure failure;
};

// Fills `into` unless the end of the file comes first.
Transferred ReadFull(int descriptor, std::span<std::byte> into);

// Writes all of `bytes`; anything less is a failure.
dos::Failure WriteAll(int descriptor, std::span<const std::byte> bytes);

bool SameFile(const struct stat& a, const struct stat& b);

bool SameEntry(const struct stat& a, const struct stat& b);

// Locks the open file `descriptor` (flock, without waiting), then checks that the entry
// `name` of the open directory `directory` still names it: another process may have
// replaced the name between its open and its lock. False when either fails.
bool LockedAndStillNamed(int descriptor, int directory, const char* name);

// Whether the entry `name` of the open directory `directory` itself (not where a link
// leads) is the open file `descriptor`. Async-signal-safe: fstatat and fstat only.
bool NamesTheOpenFile(int directory, const char* name, int descriptor);

}  // namespace zorv::posix
