#include "posix/posix_dos_services.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "posix/access_copy.h"
#include "posix/host_failure.h"
#include "posix/look_probes.h"
#include "posix/regular_files.h"
#include "posix/signal_guard.h"
#include "posix/write_behind.h"
#include "text/cp866.h"

namespace zorv::posix {

// This layer implements the DOS services, and speaks their terms throughout.
using namespace zorv::dos;
namespace {

FileStatus StatusFrom(const struct stat& status) {
  return {static_cast<std::uint64_t>(status.st_size), static_cast<std::uint64_t>(status.st_dev),
          static_cast<std::uint64_t>(status.st_ino),
          std::int64_t{status.st_mtim.tv_sec} * 1'000'000'000 + status.st_mtim.tv_nsec,
          std::int64_t{status.st_ctim.tv_sec} * 1'000'000'000 + status.st_ctim.tv_nsec};
}

FileStatus EntryFrom(const struct stat& status) {
  return {0, static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino), 0, 0};
}

// Whether the link `name` in the open directory `directory` leads, link by link, out of
// that directory before it reaches the file `file`: one that cannot be told is taken to.
bool LeadsIntoAnotherDirectory(int directory, const std::string& name, const struct stat& file) {
  constexpr int kLinkLimit = 40;
  std::string hop = name;
  struct stat here {};
  if (fstatat(directory, "", &here, AT_EMPTY_PATH) != 0) return true;
  for (int links = 0; links < kLinkLimit; ++links) {
    std::string leadsTo(PATH_MAX, '\0');
    const ssize_t length = readlinkat(directory, hop.c_str(), leadsTo.data(), leadsTo.size());
    if (length < 0) return true;
    leadsTo.resize(static_cast<std::size_t>(length));
    const std::size_t slash = leadsTo.rfind('/');
    if (slash != std::string_view::npos) {  // "./x" and "../stat/x" may still lead back here
      const std::string parent(leadsTo.substr(0, slash == 0 ? 1 : slash));
      const int there = openat(directory, parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      struct stat thereStatus {};
      const bool same = there >= 0 && fstat(there, &thereStatus) == 0 && SameFile(thereStatus, here);
      if (there >= 0) close(there);
      if (!same) return true;
    }
    hop = leadsTo.substr(slash == std::string_view::npos ? 0 : slash + 1);
    struct stat next {};
    if (hop.empty() || fstatat(directory, hop.c_str(), &next, AT_SYMLINK_NOFOLLOW) != 0) return true;
    if (!S_ISLNK(next.st_mode)) return !SameFile(next, file);
  }
  return true;
}

}  // namespace

const HostName& PosixDosServices::Map(std::string_view dosName) {
  const auto known = mappings.find(dosName);
  if (known != mappings.end()) return known->second;
  HostName mapped = MapDosName(dosName, names);
  // A failed listing is not kept as the name's answer: the listing itself is, once.
  if (mapped.error.cause == Cause::kListingFailed) return unkept = std::move(mapped);
  return mappings.emplace(std::string(dosName), std::move(mapped)).first->second;
}

// Reached once, and held: a failure to reach it is not kept, as nothing was judged.
const PosixDosServices::HeldDirectory* PosixDosServices::HeldDirectoryOf(std::string_view dosDirectory, Failure& why) {
  const auto known = directories.find(dosDirectory);
  if (known != directories.end()) return &known->second;
  const HostName& mapped = Map(dosDirectory);
  if (mapped.error.Failed()) {
    why = mapped.error;
    return nullptr;
  }
  HeldDirectory held{CanonicalPath(mapped.path), PinDirectory(mapped.path, mapped.baseLength, judgeWriters)};
  if (held.pinned.failure.Failed()) {
    why = std::move(held.pinned.failure);
    return nullptr;
  }
  try {
    return &directories.emplace(std::string(dosDirectory), std::move(held)).first->second;
  } catch (...) {
    if (held.pinned.descriptor != AT_FDCWD) close(held.pinned.descriptor);
    throw;
  }
}

// The directory part is mapped and reached as a directory; the entry's own spelling is
// then looked up in the held directory itself, so that the data file and the temporary
// file beside it are named in the one directory that was judged.
const PosixDosServices::Entry* PosixDosServices::EntryOf(const ShortText& name, Failure& why) {
  const std::string_view cut = name.View().substr(0, kFileNameLimit);
  const auto known = entries.find(cut);
  if (known != entries.end()) return &known->second;
  const DosFileName split = SplitDosFileName(cut);
  const HeldDirectory* directory = HeldDirectoryOf(split.directory, why);
  if (directory == nullptr) return nullptr;
  if (HoldsForbiddenCharacter(split.entry)) {
    why = {DosError::kPathNotFound, Cause::kCharacterDosCannotHold};
    return nullptr;
  }
  if (split.entry.empty()) {
    why = {DosError::kPathNotFound, Cause::kNamesDirectory};
    return nullptr;
  }
  std::string spelling = cp866::ToUtf8(split.entry);
  struct stat exact {};
  if (spelling != "." && fstatat(directory->pinned.descriptor, spelling.c_str(), &exact, AT_SYMLINK_NOFOLLOW) != 0) {
    // Listed through the held directory, so that a directory swapped meanwhile is never
    // the one listed.
    const Listing& listing = listings.Of(directory->path, {FoldCase(split.entry)}, directory->pinned.descriptor);
    if (listing.error.Failed()) {
      why = listing.error;
      why.cause = Cause::kListingFailed;
      return nullptr;
    }
    std::string found = FindByFoldedCase(listing.names, split.entry);
    if (!found.empty()) spelling = std::move(found);
  }
  return &entries.emplace(std::string(cut), Entry{directory, std::move(spelling)}).first->second;
}

OpenResult PosixDosServices::OpenRead(const ShortText& name) {
  Failure why;
  const Entry* entry = EntryOf(name, why);
  if (entry == nullptr) return {{}, std::move(why)};
  const int directory = entry->directory->pinned.descriptor;
  OpenedFile opened = OpenRegularFileAt(directory, entry->name, use == Use::kLook);
  if (opened.failure.Failed()) return {{}, std::move(opened.failure)};
  // Asked now, of the entry opened: what the creation of the temporary file is to
  // refuse (see CreateReplacing).
  if (S_ISLNK(opened.entry.st_mode) && LeadsIntoAnotherDirectory(directory, entry->name, opened.status)) {
    try {
      linkedAway.insert(opened.descriptor);
    } catch (...) {
      close(opened.descriptor);
      throw;
    }
  }
  return {{opened.descriptor}, {}, EntryFrom(opened.entry)};
}

// What root reads to choose the file it rewrites must be root's alone to change. (The
// directories on the way to the data file are judged as the file is: a run then refuses
// to make its temporary file there.)
OpenResult PosixDosServices::OpenSettings(const ShortText& name) {
  OpenResult opened = OpenRead(name);
  if (opened.error.Failed() || !judgeWriters) return opened;
  Failure why;
  const Entry* entry = EntryOf(name, why);
  const std::string& directory = entry->directory->path;
  struct stat status {};
  Failure refused = fstat(opened.file.id, &status) != 0
                        ? LastFailure("judging who may change it")
                        : OthersMayChange(status, directory == "." ? entry->name : directory + "/" + entry->name,
                                          "judging who may change it");
  if (!refused.Failed()) return opened;
  Close(opened.file);
  return {{}, std::move(refused)};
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
// The data file reached through a symbolic link into another directory is not
// replaced: the converted file would take the link's place, behind other directories
// than the old one's, open to people whom those kept out.
//
// Whatever the new file needs is had before it is made (its path kept, room for its
// attributes), and a failure after it is made removes it again.
OpenResult PosixDosServices::CreateReplacing(const ShortText& name, FileHandle model) {
  Failure why;
  const Entry* entry = EntryOf(name, why);
  if (entry == nullptr) return {{}, std::move(why)};
  const HeldDirectory& held = *entry->directory;
  const int directory = held.pinned.descriptor;
  if (!FitsTheGuard(entry->name)) return {{}, {DosError::kPathNotFound, Cause::kNameTooLong}};
  if (linkedAway.count(model.id) != 0) return {{}, {DosError::kAccessDenied, Cause::kLinkIntoAnotherDirectory}};
  if (held.pinned.othersMayChange.Failed()) return {{}, held.pinned.othersMayChange};
  struct stat modelStatus {};
  if (fstat(model.id, &modelStatus) != 0) return {{}, LastFailure("looking at the data file")};
  AttributeRoom room = MakeAttributeRoom();
  temporary = entry;

  Failure cleared = ClearTemporaryName(directory, held.path, entry->name, modelStatus, &listings);
  if (cleared.Failed()) return {{}, std::move(cleared)};
  HoldStopSignals();
  const int descriptor =
      listings.CreateExclusiveAt(directory, held.path, entry->name.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0600);
  const int created = errno;
  bool taken = false;
  if (descriptor >= 0) {
    taken = !LockedAndStillNamed(descriptor, directory, entry->name.c_str());
    if (taken) {
      close(descriptor);
    } else {
      ArmTemporary(directory, entry->name, descriptor);
    }
  }
  ReleaseHeldSignals();
  if (descriptor < 0) return {{}, HostFailure(created, "creating it")};
  if (taken) return {{}, {DosError::kSharingViolation, Cause::kTakenMeanwhile}};

  try {
    if (Failure denied = GiveAccessOf(model.id, modelStatus, descriptor, room); denied.Failed()) {
      Discard({descriptor});
      return {{}, std::move(denied)};
    }
  } catch (...) {
    Discard({descriptor});
    throw;
  }
  // In memory (tmpfs, ramfs) there is no disk to set room aside on or to start writing
  // to: a reservation there only zero-fills pages that the writes fill again.
  struct statfs fileSystem {};
  onDisk =
      fstatfs(descriptor, &fileSystem) != 0 || (fileSystem.f_type != TMPFS_MAGIC && fileSystem.f_type != RAMFS_MAGIC);
  return {{descriptor}, {}};
}

// Removed while still locked (see CreateReplacing), and only while the name still leads
// to it, then closed.
void PosixDosServices::Discard(FileHandle temp) {
  const int descriptor = writes.Idle(temp.id);
  if (RemoveArmedTemporary() && temporary != nullptr) listings.RemovedAt(temporary->directory->path, temporary->name);
  close(descriptor);
}

ReadResult PosixDosServices::Read(FileHandle file, std::span<std::byte> into) {
  Transferred read = ReadFull(file.id, into);
  return {read.count, std::move(read.failure)};
}

namespace {

// Start writeback of what was just written while the caller prepares the next block;
// the durable sync comes later. Where that is not possible nothing is lost.
Failure WriteAndStartWriteback(int descriptor, std::span<const std::byte> bytes, bool onDisk) {
  if (Failure failure = WriteAll(descriptor, bytes); failure.Failed()) return failure;
  if (!onDisk) return {};
  const off_t end = lseek(descriptor, 0, SEEK_CUR);
  const auto length = static_cast<off_t>(bytes.size());
  if (end >= length) sync_file_range(descriptor, end - length, length, SYNC_FILE_RANGE_WRITE);
  return {};
}

}  // namespace

// A second thread pays only for a file of more than one write, in memory: for one write,
// starting it costs more than the overlap gains, and on a disk, whose writeback decides,
// it gains nothing and costs a fifth more CPU (bench/thread_pays).
Failure PosixDosServices::Write(FileHandle file, std::span<const std::byte> bytes) {
  if (expected > bytes.size() && !onDisk) writes.Start();
  return writes.Write(file.id, bytes, onDisk);
}

Failure PosixDosServices::FinishWrites() { return writes.Finish(); }

void PosixDosServices::Reserve(FileHandle file, std::uint64_t size) {
  expected = size;
  if (size > 0 && onDisk) (void)fallocate(file.id, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size));
}

StatusResult PosixDosServices::Status(FileHandle file) {
  struct stat status {};
  if (fstat(file.id, &status) != 0) return {{}, LastFailure("looking at the open file")};
  return {StatusFrom(status), {}};
}

StatusResult PosixDosServices::StatusOf(const ShortText& name) {
  Failure why;
  const Entry* entry = EntryOf(name, why);
  if (entry == nullptr) return {{}, std::move(why)};
  const int directory = entry->directory->pinned.descriptor;
  struct stat standing {
  }, status{};
  if (fstatat(directory, entry->name.c_str(), &standing, AT_SYMLINK_NOFOLLOW) != 0 ||
      fstatat(directory, entry->name.c_str(), &status, 0) != 0) {
    return {{}, LastFailure("looking at what the name leads to")};
  }
  return {StatusFrom(status), {}, EntryFrom(standing)};
}

Failure PosixDosServices::Sync(FileHandle file) {
  return fsync(writes.Idle(file.id)) == 0 ? Failure{} : LastFailure("syncing it", Transfer::kWrite);
}

Failure PosixDosServices::Close(FileHandle file) {
  const int descriptor = writes.Idle(file.id);
  // A closed temporary file is no longer one the signal guard can tell by its descriptor.
  if (IsArmedDescriptor(descriptor)) DisarmTemporary();
  linkedAway.erase(descriptor);
  // After EINTR the descriptor is gone all the same on this host.
  return close(descriptor) == 0 || errno == EINTR ? Failure{} : LastFailure("closing it");
}

Failure PosixDosServices::StillNamed(const ShortText& name, FileHandle file) {
  Failure why;
  const Entry* entry = EntryOf(name, why);
  if (entry == nullptr) return why;
  if (NamesTheOpenFile(entry->directory->pinned.descriptor, entry->name.c_str(), file.id)) return {};
  return {DosError::kReadShort, Cause::kReplacedMeanwhile, "looking at what the name leads to"};
}

Failure PosixDosServices::Rename(const ShortText& from, const ShortText& to) {
  Failure why;
  const Entry* source = EntryOf(from, why);
  if (source == nullptr) return why;
  const Entry* target = EntryOf(to, why);
  if (target == nullptr) return why;
  const int sourceDirectory = source->directory->pinned.descriptor;
  // Replacing a file is not to be cut short; held until the process ends. After a
  // failed rename the temporary file is no longer the run's to remove either.
  HoldStopSignals();
  if (IsArmedTemporary(sourceDirectory, source->name)) DisarmTemporary();
  if (listings.RenameAt(sourceDirectory, source->directory->path, source->name.c_str(),
                        target->directory->pinned.descriptor, target->directory->path, target->name.c_str()) != 0) {
    return LastFailure("renaming");
  }
  return {};
}

// The rename is durable only once the directory that holds the name is. A directory
// the process may enter but not read (mode 733), or one that cannot be opened for want
// of a descriptor or memory, is not synced itself; then the whole file system is,
// which covers the directory too. The directory is the one held since the data file
// was judged, named by nothing that could lead elsewhere now.
Failure PosixDosServices::SyncDirectoryOf(const ShortText& name, FileHandle file) {
  const auto syncFileSystem = [&] {
    return syncfs(file.id) == 0 ? Failure{} : LastFailure("syncing the file system", Transfer::kWrite);
  };
  Failure why;
  const Entry* entry = EntryOf(name, why);
  if (why == DosError::kTooManyOpenFiles || why == DosError::kOutOfMemory) return syncFileSystem();
  if (entry == nullptr) return why;
  const int descriptor = openat(entry->directory->pinned.descriptor, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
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

void PosixDosServices::Expect(const ShortText& name) {
  for (std::string& folded : FoldedComponents(name.View())) listings.Expect(std::move(folded));
}

Failure PosixDosServices::MakeDir(const ShortText& name) {
  const HostName& mapped = Map(name.View().substr(0, kDirNameLimit));
  if (mapped.error.Failed()) return mapped.error;
  if (mapped.driveRoot) return DosError::kAccessDenied;
  if (listings.MakeDirectory(mapped.path, 0777) != 0) return LastFailure("making the directory");
  return {};
}

// The look asks the host what the run's creation would meet: what stands at the name
// (and whether the run could remove it), then a file with no name made in the
// directory and given the data file's access, which is exactly what the creation does
// after the name is clear; where the file system cannot make such a file, whether the
// directory may be written.
Failure PosixDosServices::ProbeReplacing(const ShortText& name, FileHandle model) {
  Failure why;
  const Entry* entry = EntryOf(name, why);
  if (entry == nullptr) return why;
  const HeldDirectory& held = *entry->directory;
  if (!FitsTheGuard(entry->name)) return {DosError::kPathNotFound, Cause::kNameTooLong};
  if (linkedAway.count(model.id) != 0) return {DosError::kAccessDenied, Cause::kLinkIntoAnotherDirectory};
  if (held.pinned.othersMayChange.Failed()) return held.pinned.othersMayChange;
  struct stat modelStatus {};
  if (fstat(model.id, &modelStatus) != 0) return LastFailure("looking at the data file");
  if (Failure cleared = ClearTemporaryName(held.pinned.descriptor, held.path, entry->name, modelStatus, nullptr);
      cleared.Failed()) {
    return cleared;
  }
  return ProbeCreating(held.pinned.descriptor, model.id, modelStatus);
}

Failure PosixDosServices::ProbeRename(const ShortText& dataName, FileHandle data) {
  Failure why;
  const Entry* entry = EntryOf(dataName, why);
  if (entry == nullptr) return why;
  struct stat status {};
  if (fstat(data.id, &status) != 0) return LastFailure("looking at the data file");
  return CanReplaceEntry(entry->directory->pinned.descriptor, status, data.id, "replacing the data file");
}

Failure PosixDosServices::ProbeRoom(const ShortText& name, std::uint64_t bytes) {
  Failure why;
  const Entry* entry = EntryOf(name, why);
  return entry == nullptr ? Failure{} : ProbeRoomAt(entry->directory->pinned.descriptor, bytes);
}

Failure PosixDosServices::WriteLine(std::string_view line) {
  const std::size_t length = RenderLine(console, line, *rendered);
  return WriteAll(STDOUT_FILENO, std::as_bytes(std::span(*rendered).first(length)));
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

NameReport PosixDosServices::Describe(const ShortText& name, bool asDirectory) {
  HostName mapped = Map(name.View().substr(0, asDirectory ? kDirNameLimit : kFileNameLimit));
  if (!mapped.error.Failed() && !asDirectory && mapped.namesDirectory) {
    mapped.error = {DosError::kPathNotFound, Cause::kNamesDirectory};
  }
  if (mapped.error.Failed()) {
    NameReport report;
    report.unmapped = std::move(mapped.error);
    return report;
  }
  return DescribeAt(mapped.path);
}

std::vector<std::string> PosixDosServices::EntriesOf(const ShortText& directory) {
  const HostName& mapped = Map(directory.View().substr(0, kDirNameLimit));
  if (mapped.error.Failed()) return {};
  return listings.Of(mapped.path).names;
}

PosixDosServices::PosixDosServices(NameLookup lookup, ConsoleForm form, Use purpose)
    : host(std::move(lookup)),
      names(host),
      listings(host.list),
      console(std::move(form)),
      rendered(std::make_unique<std::array<char, kRenderedLineLimit>>()),
      use(purpose),
      judgeWriters(geteuid() == 0),
      writes(WriteAndStartWriteback) {
  names.list = [this](const std::string& directory, int held, const FoldedNames& wanted) -> Listing& {
    return listings.Of(directory, wanted, held);
  };
  PrepareSignals();
}

PosixDosServices::~PosixDosServices() {
  for (const auto& [dosName, held] : directories) {
    if (held.pinned.descriptor != AT_FDCWD) close(held.pinned.descriptor);
  }
  ReleaseConsoleForm(console);
  ReleaseHeldSignals();
}

}  // namespace zorv::posix
