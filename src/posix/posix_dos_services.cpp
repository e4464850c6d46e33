#include "posix/posix_dos_services.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string>

#include "posix/access_copy.h"
#include "posix/host_failure.h"
#include "posix/regular_files.h"
#include "posix/signal_guard.h"

namespace zorv::posix {

// This layer implements the DOS services, and speaks their terms throughout.
using namespace zorv::dos;
namespace {

FileStatus StatusFrom(const struct stat& status) {
  return {static_cast<std::uint64_t>(status.st_size), static_cast<std::uint64_t>(status.st_dev),
          static_cast<std::uint64_t>(status.st_ino),
          std::int64_t{status.st_mtim.tv_sec} * 1'000'000'000 + status.st_mtim.tv_nsec};
}

std::string ParentOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// What stands at the temporary name may be removed unless it is a directory, the data
// file itself under another name (`model`), or a regular file a live run holds: its
// lock says so. One that cannot be opened to ask is treated as held, never removed.
// Removed, when `remove`, while its lock is ours, so that no run can take it up in
// between; a look (`remove` false) asks `canRemove` instead.
template <typename CanRemove>
Failure ClearTemporaryName(const std::string& path, const struct stat& model, bool remove, CanRemove canRemove) {
  struct stat standing {};
  if (lstat(path.c_str(), &standing) != 0) return {};
  if (S_ISDIR(standing.st_mode)) return {DosError::kAccessDenied, Cause::kDirectoryInTheWay};
  if (SameFile(standing, model)) return {DosError::kAccessDenied, Cause::kTheDataFileItself};
  if (!S_ISREG(standing.st_mode)) {
    if (!remove) return canRemove(standing, -1);
    return unlink(path.c_str()) == 0 ? Failure{} : LastFailure("removing what stood at the temporary name");
  }
  const int descriptor = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (descriptor < 0) {
    if (errno == ENOENT) return {};
    Failure unopenable = LastFailure("opening a stale temporary file to see who holds it");
    unopenable.error = DosError::kSharingViolation;
    unopenable.cause = Cause::kUnopenableStaleFile;
    return unopenable;
  }
  // Locked, it must still be the file at the name: another run may have removed it
  // meanwhile and made its own there.
  Failure failure;
  if (!LockedAndStillNamed(descriptor, path)) {
    failure = {DosError::kSharingViolation, Cause::kLockedElsewhere};
  } else if (!remove) {
    failure = canRemove(standing, descriptor);
  } else if (unlink(path.c_str()) != 0) {
    failure = LastFailure("removing a stale temporary file");
  }
  close(descriptor);
  return failure;
}

// Whether the process has `capability` in its effective set.
bool HasCapability(int capability) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  std::array<__user_cap_data_struct, _LINUX_CAPABILITY_U32S_3> data{};
  if (syscall(SYS_capget, &header, data.data()) != 0) return geteuid() == 0;
  return (data[static_cast<std::size_t>(capability / 32)].effective & (1U << (capability % 32))) != 0;
}

// The inode flags of an open file (chattr), or 0 where the file system has none.
unsigned FlagsOf(int descriptor) {
  int flags = 0;
  return descriptor >= 0 && ioctl(descriptor, FS_IOC_GETFLAGS, &flags) == 0 ? static_cast<unsigned>(flags) : 0U;
}

// Whether the entry `entry` (open as `entryDescriptor`, or -1) in `directory` may be
// replaced or removed by this process: what rename(2) and unlink(2) would meet.
Failure CanReplaceEntry(const std::string& directory, const struct stat& entry, int entryDescriptor,
                        std::string_view doing) {
  const unsigned entryFlags = FlagsOf(entryDescriptor);
  if ((entryFlags & FS_IMMUTABLE_FL) != 0) return {DosError::kAccessDenied, Cause::kImmutable, doing};
  if ((entryFlags & FS_APPEND_FL) != 0) return {DosError::kAccessDenied, Cause::kAppendOnly, doing};
  const int parent = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const unsigned directoryFlags = FlagsOf(parent);
  struct stat status {};
  const bool known = parent >= 0 ? fstat(parent, &status) == 0 : stat(directory.c_str(), &status) == 0;
  if (parent >= 0) close(parent);
  if ((directoryFlags & FS_IMMUTABLE_FL) != 0) return {DosError::kAccessDenied, Cause::kImmutable, doing};
  if ((directoryFlags & FS_APPEND_FL) != 0) return {DosError::kAccessDenied, Cause::kAppendOnly, doing};
  if (access(directory.c_str(), W_OK | X_OK) != 0) return LastFailure(doing);
  const uid_t runner = geteuid();
  if (known && (status.st_mode & S_ISVTX) != 0 && entry.st_uid != runner && status.st_uid != runner &&
      !HasCapability(CAP_FOWNER)) {
    return {DosError::kAccessDenied, Cause::kStickyDirectory, doing};
  }
  return {};
}

}  // namespace

Listing& PosixDosServices::ListOnce(const std::string& directory) {
  const auto [at, added] = listings.try_emplace(directory);
  if (added) at->second = std::move(host.list(directory));  // the one copy of it is kept here
  return at->second;
}

void PosixDosServices::NoteEntry(const std::string& path, bool present) {
  const std::size_t slash = path.rfind('/');
  const auto listed = listings.find(slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash));
  if (listed == listings.end() || listed->second.error.Failed()) return;
  const std::string entry = slash == std::string::npos ? path : path.substr(slash + 1);
  std::vector<std::string>& entries = listed->second.names;
  const auto at = std::find(entries.begin(), entries.end(), entry);
  if (present && at == entries.end()) entries.push_back(entry);
  if (!present && at != entries.end()) entries.erase(at);
}

HostName PosixDosServices::Map(std::string_view dosName) {
  const auto known = mappings.find(dosName);
  if (known != mappings.end()) return known->second;
  HostName mapped = MapDosName(dosName, names);
  // A failed listing is not kept as the name's answer: the listing itself is, once.
  if (mapped.error.cause != Cause::kListingFailed) mappings.emplace(std::string(dosName), mapped);
  return mapped;
}

HostName PosixDosServices::MapFile(const ShortText& name) {
  HostName mapped = Map(name.View().substr(0, kFileNameLimit));
  if (!mapped.error.Failed() && mapped.namesDirectory) mapped.error = {DosError::kPathNotFound, Cause::kNamesDirectory};
  return mapped;
}

OpenResult PosixDosServices::OpenRead(const ShortText& name) {
  HostName mapped = MapFile(name);
  if (mapped.error.Failed()) return {{}, std::move(mapped.error)};
  OpenedFile opened = OpenRegularFile(mapped.path);
  if (opened.failure.Failed()) return {{}, std::move(opened.failure)};
  return {{opened.descriptor}, {}};
}

Failure PosixDosServices::Lock(FileHandle file) {
  if (flock(file.id, LOCK_EX | LOCK_NB) == 0) return {};
  return errno == EWOULDBLOCK ? Failure{DosError::kSharingViolation, Cause::kLockedElsewhere}
                              : LastFailure("locking it");
}

// A fixed temporary name is a classic target: a link planted there would have a run as
// root write into some other file. Hence lstat, unlink and O_EXCL | O_NOFOLLOW: a link
// recreated in between makes the creation fail, never write through it. The new file
// is locked at once; another run that opened it in that instant would take it for a
// stale one and remove it, which the check of the name after the lock notices.
OpenResult PosixDosServices::CreateReplacing(const ShortText& name, FileHandle model) {
  HostName mapped = MapFile(name);
  if (mapped.error.Failed()) return {{}, std::move(mapped.error)};
  if (!FitsTheGuard(mapped.path)) return {{}, {DosError::kPathNotFound, Cause::kNameTooLong}};
  struct stat modelStatus {};
  if (fstat(model.id, &modelStatus) != 0) return {{}, LastFailure("looking at the data file")};

  Failure cleared =
      ClearTemporaryName(mapped.path, modelStatus, true, [](const struct stat&, int) { return Failure{}; });
  if (cleared.Failed()) return {{}, std::move(cleared)};
  NoteEntry(mapped.path, false);
  HoldStopSignals();
  const int descriptor = open(mapped.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  Failure failure = descriptor < 0 ? LastFailure("creating it") : Failure{};
  if (descriptor >= 0) {
    if (!LockedAndStillNamed(descriptor, mapped.path)) {
      close(descriptor);
      failure = {DosError::kSharingViolation, Cause::kTakenMeanwhile};
    } else {
      ArmTemporary(mapped.path);
      NoteEntry(mapped.path, true);
      temporaryPath = mapped.path;
    }
  }
  ReleaseHeldSignals();
  if (failure.Failed()) return {{}, std::move(failure)};

  if (Failure denied = GiveAccessOf(model.id, modelStatus, descriptor); denied.Failed()) {
    Discard({descriptor});
    return {{}, std::move(denied)};
  }
  // In memory (tmpfs, ramfs) there is no disk to set room aside on or to start writing
  // to: a reservation there only zero-fills pages that the writes fill again.
  struct statfs fileSystem {};
  onDisk =
      fstatfs(descriptor, &fileSystem) != 0 || (fileSystem.f_type != TMPFS_MAGIC && fileSystem.f_type != RAMFS_MAGIC);
  return {{descriptor}, {}};
}

// Removed while still locked (see CreateReplacing), then closed.
void PosixDosServices::Discard(FileHandle temp) {
  RemoveArmedTemporary();
  NoteEntry(temporaryPath, false);
  close(temp.id);
}

ReadResult PosixDosServices::Read(FileHandle file, std::span<std::byte> into) {
  Transferred read = ReadFull(file.id, into);
  return {read.count, std::move(read.failure)};
}

Failure PosixDosServices::Write(FileHandle file, std::span<const std::byte> bytes) {
  if (Failure failure = WriteAll(file.id, bytes); failure.Failed()) return failure;
  if (!onDisk) return {};
  // Start writeback of what was just written while the caller prepares the next block;
  // the durable sync comes later. Where that is not possible nothing is lost.
  const off_t end = lseek(file.id, 0, SEEK_CUR);
  const auto length = static_cast<off_t>(bytes.size());
  if (end >= length) sync_file_range(file.id, end - length, length, SYNC_FILE_RANGE_WRITE);
  return {};
}

void PosixDosServices::Reserve(FileHandle file, std::uint64_t size) {
  if (size > 0 && onDisk) (void)fallocate(file.id, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size));
}

StatusResult PosixDosServices::Status(FileHandle file) {
  struct stat status {};
  if (fstat(file.id, &status) != 0) return {{}, LastFailure("looking at the open file")};
  return {StatusFrom(status), {}};
}

StatusResult PosixDosServices::StatusOf(const ShortText& name) {
  HostName mapped = MapFile(name);
  if (mapped.error.Failed()) return {{}, std::move(mapped.error)};
  struct stat status {};
  if (stat(mapped.path.c_str(), &status) != 0) return {{}, LastFailure("looking at what the name leads to")};
  return {StatusFrom(status), {}};
}

Failure PosixDosServices::Sync(FileHandle file) {
  return fsync(file.id) == 0 ? Failure{} : LastFailure("syncing it", Transfer::kWrite);
}

Failure PosixDosServices::Close(FileHandle file) {
  // After EINTR the descriptor is gone all the same on this host.
  return close(file.id) == 0 || errno == EINTR ? Failure{} : LastFailure("closing it");
}

Failure PosixDosServices::Rename(const ShortText& from, const ShortText& to) {
  HostName source = MapFile(from);
  if (source.error.Failed()) return std::move(source.error);
  HostName target = MapFile(to);
  if (target.error.Failed()) return std::move(target.error);
  // Replacing a file is not to be cut short; held until the process ends. After a
  // failed rename the temporary file is no longer the run's to remove either.
  HoldStopSignals();
  if (IsArmedTemporary(source.path)) DisarmTemporary();
  if (rename(source.path.c_str(), target.path.c_str()) != 0) return LastFailure("renaming");
  NoteEntry(source.path, false);
  NoteEntry(target.path, true);
  return {};
}

// The rename is durable only once the directory that holds the name is. A directory
// the process may enter but not read (mode 733), or one that cannot be opened for want
// of a descriptor or memory, is not synced itself; then the whole file system is,
// which covers the directory too.
Failure PosixDosServices::SyncDirectoryOf(const ShortText& name, FileHandle file) {
  const auto syncFileSystem = [&] {
    return syncfs(file.id) == 0 ? Failure{} : LastFailure("syncing the file system", Transfer::kWrite);
  };
  HostName mapped = MapFile(name);
  if (mapped.error == DosError::kTooManyOpenFiles || mapped.error == DosError::kOutOfMemory) return syncFileSystem();
  if (mapped.error.Failed()) return std::move(mapped.error);
  const int descriptor = open(ParentOf(mapped.path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (descriptor < 0) {
    // No right to list it, or no descriptor or memory left to open it: syncfs needs
    // neither, on the new file, which is open already.
    if (errno != EACCES && errno != EMFILE && errno != ENFILE && errno != ENOMEM)
      return LastFailure("opening the directory");
    return syncFileSystem();
  }
  // EINVAL: a file system that has no way to sync a directory.
  const Failure failure =
      fsync(descriptor) == 0 || errno == EINVAL ? Failure{} : LastFailure("syncing the directory", Transfer::kWrite);
  close(descriptor);
  return failure;
}

Failure PosixDosServices::MakeDir(const ShortText& name) {
  HostName mapped = Map(name.View().substr(0, kDirNameLimit));
  if (mapped.error.Failed()) return std::move(mapped.error);
  if (mapped.driveRoot) return DosError::kAccessDenied;
  if (mkdir(mapped.path.c_str(), 0777) != 0) return LastFailure("making the directory");
  NoteEntry(mapped.path, true);
  return {};
}

// The look asks the host what the run's creation would meet: what stands at the name
// (and whether the run could remove it), then a file with no name made in the
// directory and given the data file's access, which is exactly what the creation does
// after the name is clear; where the file system cannot make such a file, whether the
// directory may be written.
Failure PosixDosServices::ProbeReplacing(const ShortText& name, FileHandle model) {
  HostName mapped = MapFile(name);
  if (mapped.error.Failed()) return std::move(mapped.error);
  if (!FitsTheGuard(mapped.path)) return {DosError::kPathNotFound, Cause::kNameTooLong};
  struct stat modelStatus {};
  if (fstat(model.id, &modelStatus) != 0) return LastFailure("looking at the data file");
  const std::string directory = ParentOf(mapped.path);
  Failure cleared = ClearTemporaryName(mapped.path, modelStatus, false, [&](const struct stat& standing, int open) {
    return CanReplaceEntry(directory, standing, open, "removing a stale temporary file");
  });
  if (cleared.Failed()) return cleared;
  const int unnamed = open(directory.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (unnamed < 0) {
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return LastFailure("creating it");
    return access(directory.c_str(), W_OK | X_OK) == 0 ? Failure{} : LastFailure("creating it");
  }
  Failure given = GiveAccessOf(model.id, modelStatus, unnamed);
  close(unnamed);
  return given;
}

Failure PosixDosServices::ProbeRename(const ShortText& dataName, FileHandle data) {
  HostName mapped = MapFile(dataName);
  if (mapped.error.Failed()) return std::move(mapped.error);
  struct stat status {};
  if (fstat(data.id, &status) != 0) return LastFailure("looking at the data file");
  return CanReplaceEntry(ParentOf(mapped.path), status, data.id, "replacing the data file");
}

Failure PosixDosServices::WriteLine(std::string_view line) {
  std::array<char, kRenderedLineLimit> buffer{};
  const std::size_t length = RenderLine(console, line, buffer);
  return WriteAll(STDOUT_FILENO, std::as_bytes(std::span(buffer).first(length)));
}

std::string PosixDosServices::DescribeConsole() { return DescribeForm(console); }

bool PosixDosServices::ConsoleIsDos() { return console.kind == ConsoleForm::Kind::kDos; }

std::string PosixDosServices::Rendered(std::string_view line) {
  std::array<char, kRenderedLineLimit> buffer{};
  // A preview is read on the terminal: where the run writes the DOS bytes, it is
  // shown in UTF-8.
  const ConsoleForm& form = console.kind == ConsoleForm::Kind::kDos ? Utf8Form() : console;
  std::size_t length = RenderLine(form, line, buffer);
  while (length > 0 && (buffer[length - 1] == '\n' || buffer[length - 1] == '\r')) --length;
  return {buffer.data(), length};
}

namespace {

std::string KindOf(const struct stat& status) {
  if (S_ISREG(status.st_mode)) return "regular file, " + std::to_string(status.st_size) + " bytes";
  if (S_ISDIR(status.st_mode)) return "directory";
  if (S_ISFIFO(status.st_mode)) return "FIFO";
  if (S_ISSOCK(status.st_mode)) return "socket";
  if (S_ISCHR(status.st_mode)) return "character device";
  if (S_ISBLK(status.st_mode)) return "block device";
  return "something that is no file";
}

}  // namespace

NameReport PosixDosServices::Describe(const ShortText& name, bool asDirectory) {
  HostName mapped = Map(name.View().substr(0, asDirectory ? kDirNameLimit : kFileNameLimit));
  NameReport report;
  if (!mapped.error.Failed() && !asDirectory && mapped.namesDirectory) {
    mapped.error = {DosError::kPathNotFound, Cause::kNamesDirectory};
  }
  if (mapped.error.Failed()) {
    report.unmapped = std::move(mapped.error);
    return report;
  }
  report.hostPath = mapped.path;
  struct stat status {};
  if (lstat(mapped.path.c_str(), &status) != 0) {
    report.what = "nothing";
    return report;
  }
  struct stat target = status;
  report.isLink = S_ISLNK(status.st_mode);
  const bool leads = !report.isLink || stat(mapped.path.c_str(), &target) == 0;
  report.what = !leads ? "dangling link" : report.isLink ? "link to a " + KindOf(target) : KindOf(target);
  report.exists = leads;
  report.isDirectory = leads && S_ISDIR(target.st_mode);
  report.isRegularFile = leads && S_ISREG(target.st_mode);
  report.links = report.isRegularFile ? static_cast<std::uint64_t>(target.st_nlink) : 0;
  return report;
}

std::vector<std::string> PosixDosServices::EntriesOf(const ShortText& directory) {
  const HostName mapped = Map(directory.View().substr(0, kDirNameLimit));
  if (mapped.error.Failed()) return {};
  return ListOnce(mapped.path).names;
}

PosixDosServices::PosixDosServices(NameLookup lookup, ConsoleForm form)
    : host(std::move(lookup)), names(host), console(std::move(form)) {
  names.list = [this](const std::string& directory) -> Listing& { return ListOnce(directory); };
  PrepareSignals();
}

PosixDosServices::~PosixDosServices() {
  ReleaseConsoleForm(console);
  ReleaseHeldSignals();
}

}  // namespace zorv::posix
