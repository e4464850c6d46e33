/*
 * Carries out the file and console services with system calls, a FileHandle being the descriptor
 * itself. Names are cut to their DOS limit and mapped to host paths first, and a failed call's
 * errno becomes a DOS error. A file is replaced by CreateReplacing, Write, Sync, Rename and
 * SyncDirectoryOf in that order: the data must be on the disk before the name leads to it, and the
 * directory is synced last to make the new name last.
 */
#include "host/posix_dos_services.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "host/dos_names.h"

namespace zorv::host {
namespace {

HostName Map(const ShortText& name, std::size_t limit) {
  return MapDosName(name.View().substr(0, limit), DriveFromEnvironment);
}

// Reads errno as it stands, so it must come before close, unlink or another call that may change
// it.
DosError LastError(Transfer transfer = Transfer::kOther) { return FromErrno(errno, transfer); }

// A write may take only part: if 600 of 1050 bytes go out, the next turn offers the other 450. A
// write of nothing ends the loop, which would otherwise spin.
DosError WriteAll(int descriptor, std::span<const std::byte> bytes) {
  while (!bytes.empty()) {
    const ssize_t written = write(descriptor, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return LastError(Transfer::kWrite);
    if (written == 0) return kWriteShort;
    bytes = bytes.subspan(static_cast<std::size_t>(written));
  }
  return kNoError;
}

}  // namespace

DosError FromErrno(int error, Transfer transfer) {
  switch (error) {
    case 0: return kNoError;
    case ENOENT: return kFileNotFound;
    case ENOTDIR: case ENAMETOOLONG: case ELOOP: return kPathNotFound;
    case EMFILE: case ENFILE: return 4;
    case EACCES: case EPERM: case EISDIR: case EEXIST: case ENOTEMPTY: case EBUSY: case ETXTBSY:
      return kAccessDenied;
    case EBADF: return kInvalidHandle;
    case ENOMEM: return 8;
    case EXDEV: return 17;
    case ENOSPC: case EDQUOT: case EFBIG: case EPIPE: return kWriteShort;
    case EROFS: return kWriteProtected;
    case EIO:
      return transfer == Transfer::kWrite ? kWriteFault : transfer == Transfer::kRead ? kReadFault : kGeneralFailure;
    default: return kGeneralFailure;
  }
}

// By default either signal ends the process inside write. Ignored, they let write fail with EPIPE
// or EFBIG, which FromErrno turns into a short write. The setting holds for the whole process.
void IgnoreWriteSignals() {
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);
}

OpenResult PosixDosServices::OpenRead(const ShortText& name) {
  const HostName mapped = Map(name, kFileNameLimit);
  if (mapped.error != kNoError) return {{}, mapped.error};
  const int descriptor = open(mapped.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (descriptor < 0) return {{}, LastError()};
  struct stat status {};
  // A directory opens for reading without complaint, so it is refused here. The zeroed status is
  // no directory, so a failed fstat reports its own errno.
  if (fstat(descriptor, &status) != 0 || S_ISDIR(status.st_mode)) {
    const DosError error = S_ISDIR(status.st_mode) ? kAccessDenied : LastError();
    close(descriptor);
    return {{}, error};
  }
  return {{descriptor}, kNoError};
}

// A fixed temporary name is a classic target: a link planted there would have a run as
// root write into some other file. Hence lstat, unlink and O_EXCL | O_NOFOLLOW: a link
// recreated in between makes the creation fail, never write through it.
OpenResult PosixDosServices::CreateReplacing(const ShortText& name, FileHandle model) {
  const HostName mapped = Map(name, kFileNameLimit);
  if (mapped.error != kNoError) return {{}, mapped.error};
  struct stat modelStatus {};
  // Asked before the standing entry is removed, so that a failure here leaves it in place.
  if (fstat(model.id, &modelStatus) != 0) return {{}, LastError()};

  struct stat standing {};
  if (lstat(mapped.path.c_str(), &standing) == 0) {
    if (S_ISDIR(standing.st_mode)) return {{}, kAccessDenied};
    // The same device and inode mean a hard link to the model. A symbolic link to it does not
    // match, since lstat describes the link, and only that link is removed.
    if (standing.st_dev == modelStatus.st_dev && standing.st_ino == modelStatus.st_ino) return {{}, kAccessDenied};
    if (unlink(mapped.path.c_str()) != 0) return {{}, LastError()};
  }
  // Mode 0600 keeps other users out until the owner and the final mode are set.
  const int descriptor = open(mapped.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (descriptor < 0) return {{}, LastError()};
  // Owner and group only where the process may give them; the mode last, since a
  // change of owner can clear bits.
  if (fchown(descriptor, modelStatus.st_uid, modelStatus.st_gid) != 0) {
    (void)!fchown(descriptor, static_cast<uid_t>(-1), modelStatus.st_gid);
  }
  // The mask passes on only the read, write and execute bits: a model of mode 04755 gives 0755.
  if (fchmod(descriptor, modelStatus.st_mode & 0777) != 0) {
    const DosError error = LastError();
    close(descriptor);
    unlink(mapped.path.c_str());
    return {{}, error};
  }
  return {{descriptor}, kNoError};
}

// A count below the size asked for, without an error, means the end of the file: 1050 bytes wanted
// with 1000 left answers 1000. After an error, the count tells what arrived before it.
ReadResult PosixDosServices::Read(FileHandle file, std::span<std::byte> into) {
  std::size_t count = 0;
  while (count < into.size()) {
    const ssize_t got = read(file.id, into.data() + count, into.size() - count);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return {count, LastError(Transfer::kRead)};
    if (got == 0) break;
    count += static_cast<std::size_t>(got);
  }
  return {count, kNoError};
}

DosError PosixDosServices::Write(FileHandle file, std::span<const std::byte> bytes) {
  if (const DosError error = WriteAll(file.id, bytes); error != kNoError) return error;
  // Start writeback of what was just written while the caller prepares the next block;
  // the durable sync comes later. Where that is not possible nothing is lost.
  const off_t end = lseek(file.id, 0, SEEK_CUR);
  const auto length = static_cast<off_t>(bytes.size());
  // The range ends at the file position: 4096 bytes that end at 12288 start at 8192. On a pipe
  // lseek answers -1 and the step is skipped.
  if (end >= length) sync_file_range(file.id, end - length, length, SYNC_FILE_RANGE_WRITE);
  return kNoError;
}

void PosixDosServices::Reserve(FileHandle file, std::uint64_t size) {
  // A size of zero is left out because fallocate rejects an empty range.
  if (size > 0) (void)fallocate(file.id, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size));
}

SizeResult PosixDosServices::Size(FileHandle file) {
  struct stat status {};
  if (fstat(file.id, &status) != 0) return {0, LastError()};
  return {static_cast<std::uint64_t>(status.st_size), kNoError};
}

DosError PosixDosServices::Sync(FileHandle file) {
  return fsync(file.id) == 0 ? kNoError : LastError(Transfer::kWrite);
}

// Close is not tried again after EINTR: the number may already belong to another open file.
DosError PosixDosServices::Close(FileHandle file) {
  // After EINTR the descriptor is gone all the same on this host.
  return close(file.id) == 0 || errno == EINTR ? kNoError : LastError();
}

DosError PosixDosServices::Rename(const ShortText& from, const ShortText& to) {
  const HostName source = Map(from, kFileNameLimit);
  if (source.error != kNoError) return source.error;
  // Both names are mapped before anything moves. An existing target lends its own spelling, so
  // DATA.DAT replaces a standing Data.dat instead of appearing beside it.
  const HostName target = Map(to, kFileNameLimit);
  if (target.error != kNoError) return target.error;
  return rename(source.path.c_str(), target.path.c_str()) == 0 ? kNoError : LastError();
}

DosError PosixDosServices::SyncDirectoryOf(const ShortText& name) {
  const HostName mapped = Map(name, kFileNameLimit);
  if (mapped.error != kNoError) return mapped.error;
  const std::size_t slash = mapped.path.rfind('/');
  // ./X gives the current directory, /X the root, and /data/X gives /data.
  const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : mapped.path.substr(0, slash);
  const int descriptor = open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (descriptor < 0) return LastError();
  // EINVAL: a file system that has no way to sync a directory.
  const DosError error = fsync(descriptor) == 0 || errno == EINVAL ? kNoError : LastError(Transfer::kWrite);
  close(descriptor);
  return error;
}

DosError PosixDosServices::MakeDir(const ShortText& name) {
  const HostName mapped = Map(name, kDirNameLimit);
  if (mapped.error != kNoError) return mapped.error;
  if (mapped.driveRoot) return kAccessDenied;
  // Makes the last component only; a missing parent fails with ENOENT. The process's umask narrows
  // the mode.
  return mkdir(mapped.path.c_str(), 0777) == 0 ? kNoError : LastError();
}

DosError PosixDosServices::WriteLine(std::string_view line) {
  // The two extra bytes keep room for CR LF after the longest line, and text and line end go out
  // from one buffer.
  std::array<char, ShortText::kCapacity + 2> buffer{};
  const std::size_t length = std::min(line.size(), ShortText::kCapacity);
  std::memcpy(buffer.data(), line.data(), length);
  buffer[length] = '\r';
  buffer[length + 1] = '\n';
  return WriteAll(STDOUT_FILENO, std::as_bytes(std::span(buffer).first(length + 2)));
}

}  // namespace zorv::host
