#include "posix/regular_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "posix/host_failure.h"

namespace zorv::posix {

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

bool SameEntry(const struct stat& a, const struct stat& b) { return SameFile(a, b) && a.st_mode == b.st_mode; }

namespace {

// open(2), without touching the access time where the process may: O_NOATIME is refused
// (EPERM) to anyone but the file's owner and CAP_FOWNER, who then opens it as usual.
int OpenMaybeQuietly(int directory, const std::string& name, int flags, bool quietly) {
  if (quietly) {
    const int descriptor = openat(directory, name.c_str(), flags | O_NOATIME);
    if (descriptor >= 0 || errno != EPERM) return descriptor;
  }
  return openat(directory, name.c_str(), flags);
}

}  // namespace

int OpenDirectoryAt(int directory, const std::string& name, bool quietly) {
  return OpenMaybeQuietly(directory, name, O_RDONLY | O_NONBLOCK | O_DIRECTORY | O_CLOEXEC, quietly);
}

namespace {

// One look at the name and one open of it; kReplacedWhileOpened where the name led to
// another file, or was another entry, by the time it was opened.
OpenedFile OpenRegularFileOnce(int directory, const std::string& path, bool quietly) {
  OpenedFile opened;
  struct stat named {};
  if (fstatat(directory, path.c_str(), &opened.entry, AT_SYMLINK_NOFOLLOW) != 0 ||
      fstatat(directory, path.c_str(), &named, 0) != 0) {
    opened.failure = LastFailure("looking at it");
    return opened;
  }
  if (S_ISDIR(named.st_mode)) {
    opened.failure = HostFailure(EISDIR, "looking at it");
    return opened;
  }
  if (!S_ISREG(named.st_mode)) {
    opened.failure = {dos::DosError::kAccessDenied, dos::Cause::kNotRegularFile};
    return opened;
  }
  const int descriptor = OpenMaybeQuietly(directory, path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, quietly);
  if (descriptor < 0) {
    opened.failure = LastFailure("opening it");
    opened.failure.cause = dos::Cause::kOpenRefused;
    return opened;
  }
  struct stat entryAfter {};
  if (fstat(descriptor, &opened.status) != 0) {
    opened.failure = LastFailure("opening it");
  } else if (!S_ISREG(opened.status.st_mode) || !SameFile(opened.status, named) ||
             fstatat(directory, path.c_str(), &entryAfter, AT_SYMLINK_NOFOLLOW) != 0 ||
             !SameEntry(entryAfter, opened.entry) ||
             // A file at the name before and after is the file opened: the name may have
             // led elsewhere in between (a link swapped in and out again).
             (!S_ISLNK(opened.entry.st_mode) && !SameFile(opened.status, opened.entry))) {
    opened.failure = {dos::DosError::kAccessDenied, dos::Cause::kReplacedWhileOpened};
  }
  if (opened.failure.Failed()) {
    close(descriptor);
    return opened;
  }
  // Reads of the file itself may wait as usual; O_NOATIME stays.
  fcntl(descriptor, F_SETFL, fcntl(descriptor, F_GETFL) & ~O_NONBLOCK);
  opened.descriptor = descriptor;
  return opened;
}

}  // namespace

// A file renamed over the name between the look and the open (another run finishing
// its conversion, say) is the file the name now holds: looked at and opened afresh, a
// few times, and refused only where the name keeps changing (refused, the run would
// say that the data file is absent).
OpenedFile OpenRegularFileAt(int directory, const std::string& name, bool quietly) {
  constexpr int kTries = 5;
  OpenedFile opened;
  for (int tried = 0; tried < kTries; ++tried) {
    opened = OpenRegularFileOnce(directory, name, quietly);
    if (opened.failure.cause != dos::Cause::kReplacedWhileOpened) break;
  }
  return opened;
}

OpenedFile OpenRegularFile(const std::string& path, bool quietly) { return OpenRegularFileAt(AT_FDCWD, path, quietly); }

Transferred ReadFull(int descriptor, std::span<std::byte> into) {
  Transferred read;
  while (read.count < into.size()) {
    const ssize_t got = ::read(descriptor, into.data() + read.count, into.size() - read.count);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      read.failure = LastFailure("reading", Transfer::kRead);
      break;
    }
    if (got == 0) break;
    read.count += static_cast<std::size_t>(got);
  }
  return read;
}

dos::Failure WriteAll(int descriptor, std::span<const std::byte> bytes) {
  while (!bytes.empty()) {
    const ssize_t written = write(descriptor, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return LastFailure("writing", Transfer::kWrite);
    if (written == 0) return {dos::DosError::kWriteShort, dos::Cause::kNothingWritten, "writing"};
    bytes = bytes.subspan(static_cast<std::size_t>(written));
  }
  return {};
}

bool LockedAndStillNamed(int descriptor, int directory, const char* name) {
  return flock(descriptor, LOCK_EX | LOCK_NB) == 0 && NamesTheOpenFile(directory, name, descriptor);
}

}  // namespace zorv::posix

namespace zorv::posix {

bool NamesTheOpenFile(int directory, const char* name, int descriptor) {
  struct stat named {
  }, open{};
  return fstatat(directory, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && fstat(descriptor, &open) == 0 &&
         named.st_dev == open.st_dev && named.st_ino == open.st_ino;
}

}  // namespace zorv::posix
