#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "text/short_text.h"

namespace zorv::dos {

// The file and console services the program runs on, in the terms of the DOS it was
// written for: names are DOS names in code page 866 (drive prefix, backslashes, no
// case), and every failure is a DOS error, numbered as DOS numbered it. The logic
// above this interface never sees a host path or errno. A file name is handed on cut
// to its first 79 characters and a directory to be made to its first 127, as DOS did.
// The real services map names onto the host; tests supply their own.
enum class DosError : int {
  kNoError = 0,
  kFileNotFound = 2,
  kPathNotFound = 3,
  kTooManyOpenFiles = 4,
  kAccessDenied = 5,
  kInvalidHandle = 6,
  kOutOfMemory = 8,
  kInvalidDrive = 15,
  kNotSameDevice = 17,      // a rename across devices
  kSharingViolation = 32,   // another run holds the file
  kReadShort = 100,         // a record read short
  kWriteShort = 101,        // a write short, or the disk full
  kWriteProtected = 150,
  kWriteFault = 160,        // a device fault writing or syncing
  kReadFault = 161,         // a device fault reading
  kGeneralFailure = 162,    // any other failure
};

// The number of the stop report and the exit status.
constexpr int NumberOf(DosError error) { return static_cast<int>(error); }

inline constexpr std::size_t kFileNameLimit = 79;
inline constexpr std::size_t kDirNameLimit = 127;

struct FileHandle {
  int id = -1;
};

struct OpenResult {
  FileHandle file;
  DosError error = DosError::kNoError;
};

struct ReadResult {
  std::size_t count = 0;
  DosError error = DosError::kNoError;
};

// What tells one version of a file from another: which file it is, its size and the
// time of its last change.
struct FileStatus {
  std::uint64_t size = 0;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t modifiedNanoseconds = 0;
  bool operator==(const FileStatus&) const = default;
};

struct StatusResult {
  FileStatus status;
  DosError error = DosError::kNoError;
};

// What the host makes of a DOS name, for a person to read: the host path and what
// stands there, or why the name has no host path.
struct NameReport {
  bool mapped = false;
  std::string hostPath;  // UTF-8, when mapped
  std::string what;      // "regular file, 1050 bytes", "directory", "FIFO", "nothing"; or why unmapped
  bool isDirectory = false;
  bool isRegularFile = false;  // itself, or where its link leads
  bool exists = false;
  std::uint64_t links = 0;     // the names a regular file has
  char missingDrive = 0;       // the drive letter without a host directory, or 0
};

// The host's own words for a failure: its errno and strerror, or the service's words
// where the host had no error (a FIFO where a file was wanted). `error` is what the
// failure was answered with.
struct HostReason {
  DosError error = DosError::kNoError;
  int number = 0;  // errno, or 0
  std::string text;
};

struct DosServices {
  // Opens an existing regular file for reading only, without waiting. Anything else
  // (a directory, device, FIFO or socket) is never opened and answers 5; a name that
  // ends with a separator answers 3.
  virtual OpenResult OpenRead(const ShortText& name) = 0;

  // Takes an exclusive lock on an open file without waiting; 32 while another process
  // holds one. The lock lasts until the file is closed, and dies with its process.
  virtual DosError Lock(FileHandle file) = 0;

  // Creates `name` anew, exclusively and without following a link, as a locked file
  // with the access of the open file `model`: its permission bits, owner and group,
  // its access ACL and no other, and its extended attributes (those outside the
  // security namespace only where the process may set them). A stale entry at the name
  // is removed first; a regular file there that another process holds locked answers
  // 32, and `model`'s own file (under any of its names) or a directory answers 5; then
  // nothing is touched. An owner, group, ACL or security attribute that cannot be
  // given, or attributes that cannot be listed or read, fail the creation, and the new
  // file is gone again. Until the new file is renamed or discarded, a signal that ends the
  // process removes it.
  virtual OpenResult CreateReplacing(const ShortText& name, FileHandle model) = 0;

  // Removes the file CreateReplacing made, by the host name it was made under (its
  // name is not mapped again, which could fail or lead elsewhere now), while its lock
  // still keeps other runs off the name; then closes it. For a run that is stopping:
  // nothing is answered.
  virtual void Discard(FileHandle temp) = 0;

  // Fills `into` unless the end of the file comes first; `count` says how much arrived.
  virtual ReadResult Read(FileHandle file, std::span<std::byte> into) = 0;

  // Writes all of `bytes`; anything less is a failure (101 when nothing else is known).
  // On a disk, what is written starts on its way there at once, so that a later Sync
  // has little left to wait for.
  virtual DosError Write(FileHandle file, std::span<const std::byte> bytes) = 0;

  // Sets aside room for a file that will grow to `size` bytes, without changing its
  // size, where that helps (on a disk, not in memory). Only a hint: a file system that
  // cannot do it is no failure.
  virtual void Reserve(FileHandle file, std::uint64_t size) = 0;

  // The open file's size and identity.
  virtual StatusResult Status(FileHandle file) = 0;

  // The same for the file that `name` leads to now (through a link, if it is one).
  virtual StatusResult StatusOf(const ShortText& name) = 0;

  // Puts the file's data on stable storage.
  virtual DosError Sync(FileHandle file) = 0;

  virtual DosError Close(FileHandle file) = 0;

  // Gives `from` the name `to` in one step, replacing what stood there. From this call
  // on, a signal that would end the process waits until the process ends by itself.
  virtual DosError Rename(const ShortText& from, const ShortText& to) = 0;

  // Puts on stable storage the directory entry of `name`, which names the open file
  // `file`. Where the directory cannot be opened, `file`'s whole file system is
  // synced instead.
  virtual DosError SyncDirectoryOf(const ShortText& name, FileHandle file) = 0;

  virtual DosError MakeDir(const ShortText& name) = 0;

  // Writes one console line (code page 866) to standard output at once, in the
  // console's form: as it is and ended by CR LF on a DOS console, else in the user's
  // encoding. Anything less than the whole line is a failure.
  virtual DosError WriteLine(std::string_view line) = 0;

  // The form WriteLine writes lines in, for a person to read.
  virtual std::string DescribeConsole() = 0;

  // For a look before a run: what `name` is on the host, cut as a file name or as a
  // directory to be made. Changes nothing.
  virtual NameReport Describe(const ShortText& name, bool asDirectory) = 0;

  // What CreateReplacing(name, model) would answer now, without removing, creating or
  // locking anything (a lock held elsewhere is tried and let go at once).
  virtual DosError ProbeReplacing(const ShortText& name, FileHandle model) = 0;

  // Why the latest failed service failed, in the host's words.
  virtual HostReason LastHostReason() = 0;

 protected:
  ~DosServices() = default;
};

}  // namespace zorv::dos
