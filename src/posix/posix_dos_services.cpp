#include "posix/posix_dos_services.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

namespace zorv::posix {

// This layer implements the DOS services, and speaks their terms throughout.
using namespace zorv::dos;
namespace {

// The reason of the latest failure, for LastHostReason. The process has one set of
// services, as it has one errno.
HostReason lastReason;

DosError LastError(Transfer transfer = Transfer::kOther) {
  const int number = errno;
  lastReason = {FromErrno(number, transfer), number, std::strerror(number)};
  return lastReason.error;
}

// A failure the host did not report as one: said in the service's own words.
DosError Refused(DosError error, const char* why) {
  lastReason = {error, 0, why};
  return error;
}

DosError WriteAll(int descriptor, std::span<const std::byte> bytes) {
  while (!bytes.empty()) {
    const ssize_t written = write(descriptor, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return LastError(Transfer::kWrite);
    if (written == 0) return DosError::kWriteShort;
    bytes = bytes.subspan(static_cast<std::size_t>(written));
  }
  return DosError::kNoError;
}

FileStatus StatusFrom(const struct stat& status) {
  return {static_cast<std::uint64_t>(status.st_size), static_cast<std::uint64_t>(status.st_dev),
          static_cast<std::uint64_t>(status.st_ino),
          std::int64_t{status.st_mtim.tv_sec} * 1'000'000'000 + status.st_mtim.tv_nsec};
}

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Every signal that ends the process by default and can be caught: from a terminal
// (Ctrl-C, Ctrl-Backslash, a hang-up), from kill, from a timer or a CPU limit. While the
// temporary file is being written, their handler removes it; from the replacement on,
// they are held back.
constexpr std::array kStopSignals = {SIGHUP,  SIGINT,  SIGQUIT,   SIGTERM, SIGALRM, SIGUSR1,
                                     SIGUSR2, SIGVTALRM, SIGPROF, SIGXCPU, SIGIO};

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal : kStopSignals) sigaddset(&set, signal);
  return set;
}

void HoldStopSignals() {
  const sigset_t set = StopSignals();
  sigprocmask(SIG_BLOCK, &set, nullptr);
}

// The temporary file the handler removes, set and cleared only while the signals are
// held, so that the handler never sees half of a name.
volatile sig_atomic_t temporaryArmed = 0;
std::array<char, PATH_MAX> temporaryPath{};

void ArmTemporary(const std::string& path) {
  if (path.size() >= temporaryPath.size()) return;
  std::memcpy(temporaryPath.data(), path.c_str(), path.size() + 1);
  temporaryArmed = 1;
}

bool IsArmedTemporary(const std::string& path) { return temporaryArmed != 0 && path == temporaryPath.data(); }

extern "C" void RemoveTemporaryAndStop(int signal) {
  if (temporaryArmed != 0) unlink(temporaryPath.data());
  temporaryArmed = 0;
  ::signal(signal, SIG_DFL);
  raise(signal);  // delivered as the handler returns, with the default action
}

// What stands at the temporary name may be removed unless it is a directory, the data
// file itself under another name (`model`), or a regular file a live run holds: its
// lock says so. One that cannot be opened to ask is treated as held, never removed.
// Removed, when `remove`, while its lock is ours, so that no run can take it up in
// between.
DosError ClearTemporaryName(const std::string& path, const struct stat& model, bool remove) {
  struct stat standing {};
  if (lstat(path.c_str(), &standing) != 0) return DosError::kNoError;
  if (S_ISDIR(standing.st_mode)) return Refused(DosError::kAccessDenied, "a directory stands there");
  if (SameFile(standing, model)) return Refused(DosError::kAccessDenied, "it is the data file itself, under another name");
  if (!S_ISREG(standing.st_mode)) return !remove || unlink(path.c_str()) == 0 ? DosError::kNoError : LastError();
  const int descriptor = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (descriptor < 0) {
    return errno == ENOENT ? DosError::kNoError
                           : Refused(DosError::kSharingViolation, "a file stands there that cannot be opened to see who holds it");
  }
  // Locked, it must still be the file at the name: another run may have removed it
  // meanwhile and made its own there.
  struct stat locked {}, named {};
  const bool held = flock(descriptor, LOCK_EX | LOCK_NB) != 0 || fstat(descriptor, &locked) != 0 ||
                    lstat(path.c_str(), &named) != 0 || !SameFile(locked, named);
  const DosError error = held ? Refused(DosError::kSharingViolation, "another run holds it locked")
                         : !remove || unlink(path.c_str()) == 0 ? DosError::kNoError
                                                                : LastError();
  close(descriptor);
  return error;
}

constexpr const char* kAccessAcl = "system.posix_acl_access";

// Gives `to`, a new file, the access of `from`, or fails, so that the converted file
// never lets in anyone the old one kept out:
//  - owner and group, as they were: where the process cannot give them (a run by a user
//    who is not root on another's file, or on a group the user is not in, or in a setgid
//    directory of another group), the permission bits would land on the runner's own
//    owner and group, letting that group in and shutting the old owner out;
//  - the extended attributes: a listing or a read that fails is never taken for "none"
//    (a file system without them, ENOTSUP, has none); one the process may not set is
//    skipped, unless it is in the security namespace, where a label may be what keeps
//    people out;
//  - exactly the access ACL of `from`, or none where `from` has none, so that nothing
//    inherited from the directory's default ACL lets anyone in;
//  - the permission bits, last, since a change of owner can clear bits.
DosError GiveAccessOf(int from, const struct stat& fromStatus, int to) {
  struct stat created {};
  if (fstat(to, &created) != 0) return LastError();
  if ((created.st_uid != fromStatus.st_uid || created.st_gid != fromStatus.st_gid) &&
      fchown(to, fromStatus.st_uid, fromStatus.st_gid) != 0) {
    return LastError();
  }
  std::vector<char> names(XATTR_LIST_MAX);
  std::vector<char> value(XATTR_SIZE_MAX);
  const ssize_t listed = flistxattr(from, names.data(), names.size());
  if (listed < 0 && errno != ENOTSUP) return LastError(Transfer::kRead);
  bool hasAcl = false;
  for (ssize_t at = 0; at < listed; at += static_cast<ssize_t>(std::strlen(names.data() + at)) + 1) {
    const char* name = names.data() + at;
    const ssize_t length = fgetxattr(from, name, value.data(), value.size());
    if (length < 0) {
      if (errno == ENODATA) continue;  // removed since the listing
      return LastError(Transfer::kRead);
    }
    const bool acl = std::strcmp(name, kAccessAcl) == 0;
    hasAcl |= acl;
    if (fsetxattr(to, name, value.data(), static_cast<std::size_t>(length), 0) == 0) continue;
    if (acl || std::strncmp(name, "security.", 9) == 0) return LastError();
  }
  if (!hasAcl && fremovexattr(to, kAccessAcl) != 0 && errno != ENODATA && errno != ENOTSUP) return LastError();
  // With an ACL, the group bits are its mask, which this sets as it was.
  if (fchmod(to, fromStatus.st_mode & 0777) != 0) return LastError();
  return DosError::kNoError;
}

std::string KindOf(const struct stat& status) {
  if (S_ISREG(status.st_mode)) return "regular file, " + std::to_string(status.st_size) + " bytes";
  if (S_ISDIR(status.st_mode)) return "directory";
  if (S_ISFIFO(status.st_mode)) return "FIFO";
  if (S_ISSOCK(status.st_mode)) return "socket";
  if (S_ISCHR(status.st_mode)) return "character device";
  if (S_ISBLK(status.st_mode)) return "block device";
  return "something that is no file";
}

std::string ParentOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

NameLookup HostNameLookup(std::function<const char*(char)> driveDirectory) {
  NameLookup lookup;
  lookup.driveDirectory = std::move(driveDirectory);
  lookup.exists = [](const std::string& path) {
    struct stat entry {};
    return lstat(path.c_str(), &entry) == 0;
  };
  lookup.list = [](const std::string& directory) {
    Listing listing;
    DIR* open = opendir(directory.c_str());
    if (open == nullptr) {
      // A directory that may not be read is searched by exact spelling alone; one that
      // is missing has no entries. Anything else is a failure of the lookup.
      if (errno != EACCES && errno != ENOENT && errno != ENOTDIR) listing.error = LastError();
      return listing;
    }
    for (;;) {
      errno = 0;
      const dirent* entry = readdir(open);
      if (entry == nullptr) break;
      const std::string_view name = entry->d_name;
      if (name != "." && name != "..") listing.names.emplace_back(name);
    }
    if (errno != 0) listing.error = LastError(Transfer::kRead);
    closedir(open);
    return listing;
  };
  return lookup;
}

DosError FromErrno(int error, Transfer transfer) {
  switch (error) {
    case 0: return DosError::kNoError;
    case ENOENT: return DosError::kFileNotFound;
    case ENOTDIR: case ENAMETOOLONG: case ELOOP: return DosError::kPathNotFound;
    case EMFILE: case ENFILE: return DosError::kTooManyOpenFiles;
    case EACCES: case EPERM: case EISDIR: case EEXIST: case ENOTEMPTY: case EBUSY: case ETXTBSY:
      return DosError::kAccessDenied;
    case EBADF: return DosError::kInvalidHandle;
    case ENOMEM: return DosError::kOutOfMemory;
    case EXDEV: return DosError::kNotSameDevice;
    case ENOSPC: case EDQUOT: case EFBIG: case EPIPE: return DosError::kWriteShort;
    case EROFS: return DosError::kWriteProtected;
    case EIO:
      return transfer == Transfer::kWrite ? DosError::kWriteFault : transfer == Transfer::kRead ? DosError::kReadFault : DosError::kGeneralFailure;
    default: return DosError::kGeneralFailure;
  }
}

namespace {

void PrepareSignals() {
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);
  struct sigaction stop {};
  stop.sa_handler = RemoveTemporaryAndStop;
  stop.sa_mask = StopSignals();
  for (const int signal : kStopSignals) {
    struct sigaction inherited {};
    // A signal the caller chose to ignore (nohup, a background job) stays ignored.
    if (sigaction(signal, nullptr, &inherited) == 0 && inherited.sa_handler == SIG_IGN) continue;
    sigaction(signal, &stop, nullptr);
  }
}

void ReleaseHeldSignals() {
  const sigset_t set = StopSignals();
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

}  // namespace

HostName PosixDosServices::MapFile(const ShortText& name) const {
  HostName mapped = MapDosName(name.View().substr(0, kFileNameLimit), names);
  if (mapped.error == DosError::kNoError && mapped.namesDirectory) mapped.error = DosError::kPathNotFound;
  return mapped;
}

// Only a regular file is opened: opening a device can act on it, and a FIFO waits for a
// writer. The kind is checked before the open, the open does not wait, and the file
// opened is checked to be the one looked at, so a swap in between is caught too.
OpenResult PosixDosServices::OpenRead(const ShortText& name) {
  const HostName mapped = MapFile(name);
  if (mapped.error != DosError::kNoError) return {{}, mapped.error};
  struct stat named {};
  if (stat(mapped.path.c_str(), &named) != 0) return {{}, LastError()};
  if (!S_ISREG(named.st_mode)) return {{}, Refused(DosError::kAccessDenied, "not a regular file")};
  const int descriptor = open(mapped.path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (descriptor < 0) return {{}, LastError()};
  struct stat opened {};
  const DosError error = fstat(descriptor, &opened) != 0 ? LastError()
                         : !S_ISREG(opened.st_mode) || !SameFile(opened, named)
                             ? Refused(DosError::kAccessDenied, "replaced by something else while it was opened")
                             : DosError::kNoError;
  if (error != DosError::kNoError) {
    close(descriptor);
    return {{}, error};
  }
  fcntl(descriptor, F_SETFL, 0);  // reads of the file itself may wait as usual
  return {{descriptor}, DosError::kNoError};
}

DosError PosixDosServices::Lock(FileHandle file) {
  if (flock(file.id, LOCK_EX | LOCK_NB) == 0) return DosError::kNoError;
  return errno == EWOULDBLOCK ? Refused(DosError::kSharingViolation, "another run holds it locked") : LastError();
}

// A fixed temporary name is a classic target: a link planted there would have a run as
// root write into some other file. Hence lstat, unlink and O_EXCL | O_NOFOLLOW: a link
// recreated in between makes the creation fail, never write through it. The new file
// is locked at once; another run that opened it in that instant would take it for a
// stale one and remove it, which the check of the name after the lock notices.
OpenResult PosixDosServices::CreateReplacing(const ShortText& name, FileHandle model) {
  const HostName mapped = MapFile(name);
  if (mapped.error != DosError::kNoError) return {{}, mapped.error};
  if (mapped.path.size() >= temporaryPath.size()) return {{}, Refused(DosError::kPathNotFound, "the name is too long")};
  struct stat modelStatus {};
  if (fstat(model.id, &modelStatus) != 0) return {{}, LastError()};

  if (const DosError error = ClearTemporaryName(mapped.path, modelStatus, true); error != DosError::kNoError) return {{}, error};
  HoldStopSignals();
  const int descriptor = open(mapped.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  DosError error = descriptor < 0 ? LastError() : DosError::kNoError;
  if (error == DosError::kNoError) {
    struct stat created {}, named {};
    if (flock(descriptor, LOCK_EX | LOCK_NB) != 0 || fstat(descriptor, &created) != 0 ||
        lstat(mapped.path.c_str(), &named) != 0 || !SameFile(created, named)) {
      close(descriptor);
      error = Refused(DosError::kSharingViolation, "another run took the name in the same instant");
    } else {
      ArmTemporary(mapped.path);
    }
  }
  ReleaseHeldSignals();
  if (error != DosError::kNoError) return {{}, error};

  if (const DosError denied = GiveAccessOf(model.id, modelStatus, descriptor); denied != DosError::kNoError) {
    Discard({descriptor});
    return {{}, denied};
  }
  // In memory (tmpfs, ramfs) there is no disk to set room aside on or to start writing
  // to: a reservation there only zero-fills pages that the writes fill again.
  struct statfs fileSystem {};
  onDisk = fstatfs(descriptor, &fileSystem) != 0 ||
           (fileSystem.f_type != TMPFS_MAGIC && fileSystem.f_type != RAMFS_MAGIC);
  return {{descriptor}, DosError::kNoError};
}

void PosixDosServices::Discard(FileHandle temp) {
  HoldStopSignals();
  if (temporaryArmed != 0) unlink(temporaryPath.data());  // while still locked, see CreateReplacing
  temporaryArmed = 0;
  ReleaseHeldSignals();
  close(temp.id);
}

ReadResult PosixDosServices::Read(FileHandle file, std::span<std::byte> into) {
  std::size_t count = 0;
  while (count < into.size()) {
    const ssize_t got = read(file.id, into.data() + count, into.size() - count);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return {count, LastError(Transfer::kRead)};
    if (got == 0) break;
    count += static_cast<std::size_t>(got);
  }
  return {count, DosError::kNoError};
}

DosError PosixDosServices::Write(FileHandle file, std::span<const std::byte> bytes) {
  if (const DosError error = WriteAll(file.id, bytes); error != DosError::kNoError) return error;
  if (!onDisk) return DosError::kNoError;
  // Start writeback of what was just written while the caller prepares the next block;
  // the durable sync comes later. Where that is not possible nothing is lost.
  const off_t end = lseek(file.id, 0, SEEK_CUR);
  const auto length = static_cast<off_t>(bytes.size());
  if (end >= length) sync_file_range(file.id, end - length, length, SYNC_FILE_RANGE_WRITE);
  return DosError::kNoError;
}

void PosixDosServices::Reserve(FileHandle file, std::uint64_t size) {
  if (size > 0 && onDisk) (void)fallocate(file.id, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size));
}

StatusResult PosixDosServices::Status(FileHandle file) {
  struct stat status {};
  if (fstat(file.id, &status) != 0) return {{}, LastError()};
  return {StatusFrom(status), DosError::kNoError};
}

StatusResult PosixDosServices::StatusOf(const ShortText& name) {
  const HostName mapped = MapFile(name);
  if (mapped.error != DosError::kNoError) return {{}, mapped.error};
  struct stat status {};
  if (stat(mapped.path.c_str(), &status) != 0) return {{}, LastError()};
  return {StatusFrom(status), DosError::kNoError};
}

DosError PosixDosServices::Sync(FileHandle file) {
  return fsync(file.id) == 0 ? DosError::kNoError : LastError(Transfer::kWrite);
}

DosError PosixDosServices::Close(FileHandle file) {
  // After EINTR the descriptor is gone all the same on this host.
  return close(file.id) == 0 || errno == EINTR ? DosError::kNoError : LastError();
}

DosError PosixDosServices::Rename(const ShortText& from, const ShortText& to) {
  const HostName source = MapFile(from);
  if (source.error != DosError::kNoError) return source.error;
  const HostName target = MapFile(to);
  if (target.error != DosError::kNoError) return target.error;
  // Replacing a file is not to be cut short; held until the process ends. After a
  // failed rename the temporary file is no longer the run's to remove either.
  HoldStopSignals();
  if (IsArmedTemporary(source.path)) temporaryArmed = 0;
  return rename(source.path.c_str(), target.path.c_str()) == 0 ? DosError::kNoError : LastError();
}

// The rename is durable only once the directory that holds the name is. A directory
// the process may enter but not read (mode 733), or one that cannot be opened for want
// of a descriptor or memory, is not synced itself; then the whole file system is,
// which covers the directory too.
DosError PosixDosServices::SyncDirectoryOf(const ShortText& name, FileHandle file) {
  const auto syncFileSystem = [&] { return syncfs(file.id) == 0 ? DosError::kNoError : LastError(Transfer::kWrite); };
  const HostName mapped = MapFile(name);
  if (mapped.error == DosError::kTooManyOpenFiles || mapped.error == DosError::kOutOfMemory) return syncFileSystem();
  if (mapped.error != DosError::kNoError) return mapped.error;
  const int descriptor = open(ParentOf(mapped.path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (descriptor < 0) {
    // No right to list it, or no descriptor or memory left to open it: syncfs needs
    // neither, on the new file, which is open already.
    if (errno != EACCES && errno != EMFILE && errno != ENFILE && errno != ENOMEM) return LastError();
    return syncFileSystem();
  }
  // EINVAL: a file system that has no way to sync a directory.
  const DosError error = fsync(descriptor) == 0 || errno == EINVAL ? DosError::kNoError : LastError(Transfer::kWrite);
  close(descriptor);
  return error;
}

DosError PosixDosServices::MakeDir(const ShortText& name) {
  const HostName mapped = MapDosName(name.View().substr(0, kDirNameLimit), names);
  if (mapped.error != DosError::kNoError) return mapped.error;
  if (mapped.driveRoot) return DosError::kAccessDenied;
  return mkdir(mapped.path.c_str(), 0777) == 0 ? DosError::kNoError : LastError();
}

DosError PosixDosServices::ProbeReplacing(const ShortText& name, FileHandle model) {
  const HostName mapped = MapFile(name);
  if (mapped.error != DosError::kNoError) return mapped.error;
  struct stat modelStatus {};
  if (fstat(model.id, &modelStatus) != 0) return LastError();
  if (const DosError error = ClearTemporaryName(mapped.path, modelStatus, false); error != DosError::kNoError) return error;
  return access(ParentOf(mapped.path).c_str(), W_OK | X_OK) == 0 ? DosError::kNoError : LastError();
}

NameReport PosixDosServices::Describe(const ShortText& name, bool asDirectory) {
  const std::string_view dosName = name.View().substr(0, asDirectory ? kDirNameLimit : kFileNameLimit);
  const HostName mapped = MapDosName(dosName, names);
  NameReport report;
  if (mapped.error == DosError::kInvalidDrive) {
    report.missingDrive = static_cast<char>(std::toupper(dosName[0]));
    report.what = std::string("no such drive: ZORV_DRIVE_") + static_cast<char>(std::toupper(dosName[0])) +
                  " is not set (or empty)";
    return report;
  }
  if (mapped.error != DosError::kNoError) {
    const bool network = dosName.size() >= 2 && (dosName[0] == '\\' || dosName[0] == '/') &&
                         (dosName[1] == '\\' || dosName[1] == '/');
    report.what = dosName.empty() ? "an empty name"
                  : network       ? "a network name, which this host has not"
                                  : "a name DOS cannot hold (a control character, one of \" * ? < > |, or a stray colon)";
    return report;
  }
  report.mapped = true;
  report.hostPath = mapped.path;
  struct stat status {};
  if (!asDirectory && mapped.namesDirectory) {
    report.mapped = false;
    report.what = "ends with a separator, so it names a directory, never a file";
  } else if (lstat(mapped.path.c_str(), &status) != 0) {
    report.what = "nothing";
  } else {
    struct stat target = status;
    const bool link = S_ISLNK(status.st_mode);
    const bool leads = !link || stat(mapped.path.c_str(), &target) == 0;
    report.what = !leads ? "dangling link" : link ? "link to a " + KindOf(target) : KindOf(target);
    report.exists = leads;
    report.isDirectory = leads && S_ISDIR(target.st_mode);
    report.isRegularFile = leads && S_ISREG(target.st_mode);
    report.links = report.isRegularFile ? static_cast<std::uint64_t>(target.st_nlink) : 0;
  }
  return report;
}

DosError PosixDosServices::WriteLine(std::string_view line) {
  std::array<char, kRenderedLineLimit> buffer{};
  const std::size_t length = RenderLine(console, line, buffer);
  return WriteAll(STDOUT_FILENO, std::as_bytes(std::span(buffer).first(length)));
}

std::string PosixDosServices::DescribeConsole() { return DescribeForm(console); }

HostReason PosixDosServices::LastHostReason() { return lastReason; }

PosixDosServices::PosixDosServices(NameLookup lookup, ConsoleForm form)
    : names(std::move(lookup)), console(std::move(form)) {
  PrepareSignals();
}

// A signal held back since the replacement takes effect now, at the end of the run.
PosixDosServices::~PosixDosServices() {
  ReleaseConsoleForm(console);
  ReleaseHeldSignals();
}

}  // namespace zorv::posix
