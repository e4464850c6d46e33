/*
 * Answers what stands at a host path and what removing, creating or filling a file there would
 * meet. ClearTemporaryName serves both uses: given listings it removes what stands at the name,
 * given none it hands the same question to CanReplaceEntry and changes nothing. ProbeCreating
 * takes for granted that the name is already clear, so it comes after that step. No state is kept
 * between calls, and an empty Failure means that nothing stands in the way. The directory passed
 * in may be AT_FDCWD, so its status is read by fstatat with AT_EMPTY_PATH, which takes that value
 * where fstat would not.
 */
#include "posix/look_probes.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "posix/access_copy.h"
#include "posix/host_failure.h"
#include "posix/regular_files.h"

namespace zorv::posix {

using namespace zorv::dos;
namespace {

// Whether the process has `capability` in its effective set.
bool HasCapability(int capability) {
  // Version 3 of the interface spreads the capabilities over 32-bit words, hence an array for the
  // answer. Where the kernel will not answer, the effective user decides: root is taken to have
  // the capability.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  std::array<__user_cap_data_struct, _LINUX_CAPABILITY_U32S_3> data{};
  if (syscall(SYS_capget, &header, data.data()) != 0) return geteuid() == 0;
  // The word is the number divided by 32, the bit its remainder: CAP_SYS_RESOURCE, 24, is bit 24
  // of word 0.
  return (data[static_cast<std::size_t>(capability / 32)].effective & (1U << (capability % 32))) != 0;
}

// The inode flags of an open file (chattr), or 0 where the file system has none.
unsigned FlagsOf(int descriptor) {
  int flags = 0;
  // A descriptor of -1 answers 0 too, so a caller can pass on an entry or directory that it could
  // not open.
  return descriptor >= 0 && ioctl(descriptor, FS_IOC_GETFLAGS, &flags) == 0 ? static_cast<unsigned>(flags) : 0U;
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

}  // namespace

Failure ClearTemporaryName(int directory, std::string_view directoryPath, const std::string& name,
                           const struct stat& model, Listings* listings) {
  const char* entry = name.c_str();
  struct stat standing {};
  if (fstatat(directory, entry, &standing, AT_SYMLINK_NOFOLLOW) != 0) return {};
  if (S_ISDIR(standing.st_mode)) return {DosError::kAccessDenied, Cause::kDirectoryInTheWay};
  // A hard link to the data file has its device and inode, so it would pass below for a stale
  // regular file and lose the data file one of its names.
  if (SameFile(standing, model)) return {DosError::kAccessDenied, Cause::kTheDataFileItself};
  if (!S_ISREG(standing.st_mode)) {
    // Only a regular file is asked for a lock. Anything else goes at once, or, in a look, is
    // judged without a descriptor and so without its own chattr flags.
    if (listings == nullptr) return CanReplaceEntry(directory, standing, -1, "removing a stale temporary file");
    return listings->RemoveAt(directory, directoryPath, entry) == 0
               ? Failure{}
               : LastFailure("removing what stood at the temporary name");
  }
  // O_NOFOLLOW and O_NONBLOCK matter if the entry was swapped since the status was read: a link is
  // not followed, and a FIFO does not block the open until a writer comes.
  const int descriptor = openat(directory, entry, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (descriptor < 0) {
    // Gone since the status was read: the name is clear, which is all that was asked for.
    if (errno == ENOENT) return {};
    // The failure is taken from errno first, then its error and cause are replaced, so that a file
    // that cannot be asked is answered as one in use.
    Failure unopenable = LastFailure("opening a stale temporary file to see who holds it");
    unopenable.error = DosError::kSharingViolation;
    unopenable.cause = Cause::kUnopenableStaleFile;
    return unopenable;
  }
  // Locked, it must still be the file at the name: another run may have removed it
  // meanwhile and made its own there.
  Failure failure;
  if (!LockedAndStillNamed(descriptor, directory, entry)) {
    failure = {DosError::kSharingViolation, Cause::kLockedElsewhere};
  } else if (listings == nullptr) {
    failure = CanReplaceEntry(directory, standing, descriptor, "removing a stale temporary file");
  } else if (listings->RemoveAt(directory, directoryPath, entry) != 0) {
    failure = LastFailure("removing a stale temporary file");
  }
  // Closing gives up the lock, so it has to come after the removal.
  close(descriptor);
  return failure;
}

// The first obstacle found is the one answered: the entry's flags, then the directory's, then
// access, then the sticky rule.
Failure CanReplaceEntry(int directory, const struct stat& entry, int entryDescriptor, std::string_view doing) {
  const unsigned entryFlags = FlagsOf(entryDescriptor);
  if ((entryFlags & FS_IMMUTABLE_FL) != 0) return {DosError::kAccessDenied, Cause::kImmutable, doing};
  if ((entryFlags & FS_APPEND_FL) != 0) return {DosError::kAccessDenied, Cause::kAppendOnly, doing};
  // The flags need a descriptor that can be read, which a directory that may not be
  // listed does not give; its status, the held one does.
  const int readable = openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const unsigned directoryFlags = FlagsOf(readable);
  if (readable >= 0) close(readable);
  struct stat status {};
  const bool known = fstatat(directory, "", &status, AT_EMPTY_PATH) == 0;
  if ((directoryFlags & FS_IMMUTABLE_FL) != 0) return {DosError::kAccessDenied, Cause::kImmutable, doing};
  if ((directoryFlags & FS_APPEND_FL) != 0) return {DosError::kAccessDenied, Cause::kAppendOnly, doing};
  // AT_EACCESS checks the effective user, as unlink and rename do; without it faccessat would
  // check the real one. Changing an entry takes both write and search permission.
  if (faccessat(directory, ".", W_OK | X_OK, AT_EACCESS) != 0) return LastFailure(doing);
  const uid_t runner = geteuid();
  // In a root-owned directory of mode 1777, a runner with uid 1001 may not replace an entry of uid
  // 1000 unless it has CAP_FOWNER. Where the directory's status could not be read, this rule is
  // passed over.
  if (known && (status.st_mode & S_ISVTX) != 0 && entry.st_uid != runner && status.st_uid != runner &&
      !HasCapability(CAP_FOWNER)) {
    return {DosError::kAccessDenied, Cause::kStickyDirectory, doing};
  }
  return {};
}

Failure ProbeCreating(int directory, int model, const struct stat& modelStatus) {
  const int unnamed = openat(directory, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (unnamed < 0) {
    // These three errors are how a kernel or file system without O_TMPFILE answers, and say
    // nothing about the directory. Any other is one that a real creation may meet as well.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return LastFailure("creating it");
    return faccessat(directory, ".", W_OK | X_OK, AT_EACCESS) == 0 ? Failure{} : LastFailure("creating it");
  }
  AttributeRoom room = MakeAttributeRoom();
  Failure given = GiveAccessOf(model, modelStatus, unnamed, room);
  // The file never had a name, so closing it is also what removes it.
  close(unnamed);
  return given;
}

namespace {

// The user and group an ext2/3/4 file system keeps its reserved blocks for: root's
// unless set otherwise (tune2fs -u/-g, or the resuid/resgid mount options), which the
// kernel then shows among the file system's options in mountinfo.
struct Reserved {
  uid_t user = 0;
  gid_t group = 0;
};

// Where the file cannot be read, or no line has the device's numbers, both ids stay 0, which is
// root.
Reserved ReservedFor(dev_t device) {
  Reserved reserved;
  std::ifstream mounts("/proc/self/mountinfo");
  const std::string wanted = std::to_string(major(device)) + ":" + std::to_string(minor(device));
  for (std::string line; std::getline(mounts, line);) {
    std::istringstream fields(line);
    std::string id, parent, numbers;
    // The third field of a mountinfo line is the device as "major:minor", for example "8:1".
    if (!(fields >> id >> parent >> numbers) || numbers != wanted) continue;
    // A varying number of optional fields comes before the lone dash, so what follows is found by
    // the dash and not by counting: type, source, then the file system's own options.
    const std::size_t separator = line.find(" - ");
    if (separator == std::string::npos) continue;
    std::istringstream after(line.substr(separator + 3));
    std::string type, source, options;
    after >> type >> source >> options;
    std::istringstream each(options);
    for (std::string option; std::getline(each, option, ',');) {
      // From "rw,resuid=1000" the user becomes 1000 and the group stays 0; the prefix is 7
      // characters long in both options.
      if (option.rfind("resuid=", 0) == 0) reserved.user = static_cast<uid_t>(std::stoul(option.substr(7)));
      if (option.rfind("resgid=", 0) == 0) reserved.group = static_cast<gid_t>(std::stoul(option.substr(7)));
    }
    // One matching line is enough: these options belong to the file system, not to a single mount
    // of it.
    break;
  }
  return reserved;
}

bool InGroup(gid_t group) {
  // The effective group is asked apart, as getgroups need not include it.
  if (getegid() == group) return true;
  // The first call, with size 0, only counts the groups. A failure, -1, is raised to 0 so that it
  // cannot become a huge size.
  std::vector<gid_t> groups(static_cast<std::size_t>(std::max(getgroups(0, nullptr), 0)));
  const int count = getgroups(static_cast<int>(groups.size()), groups.data());
  return count > 0 && std::find(groups.begin(), groups.begin() + count, group) != groups.begin() + count;
}

// Whether this process may write into the blocks the file system at `directory` keeps
// back. ext2/3/4 give them to their reserved user and, where it is not root's, their
// reserved group, whatever the capabilities (root without CAP_SYS_RESOURCE, as in a
// container, still has them), and to CAP_SYS_RESOURCE; elsewhere the capability decides.
bool MayUseReserve(int directory) {
  if (HasCapability(CAP_SYS_RESOURCE)) return true;
  struct statfs fileSystem {};
  struct stat status {};
  // ext2 and ext3 share this magic number with ext4, so the one comparison covers all three.
  if (fstatfs(directory, &fileSystem) != 0 || fileSystem.f_type != EXT4_SUPER_MAGIC ||
      fstatat(directory, "", &status, AT_EMPTY_PATH) != 0) {
    return false;
  }
  const Reserved reserved = ReservedFor(status.st_dev);
  // A reserved group of 0 means that none was set, so being in root's group gives no right to the
  // reserve.
  return geteuid() == reserved.user || (reserved.group != 0 && InGroup(reserved.group));
}

}  // namespace

Failure ProbeRoomAt(int directory, std::uint64_t bytes) {
  if (bytes == 0) return {};
  struct rlimit limit {};
  // A size equal to the limit still fits; only a larger one fails.
  if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && bytes > limit.rlim_cur) {
    return HostFailure(EFBIG, "writing", Transfer::kWrite);
  }
  struct statvfs room {};
  // fstatvfs and fstatfs need a real descriptor, which AT_FDCWD is not. O_PATH gets one without
  // the right to list the directory.
  const int held = openat(directory, ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  const bool known = held >= 0 && fstatvfs(held, &room) == 0;
  const bool reserve = known && MayUseReserve(held);
  if (held >= 0) close(held);
  // Where the free space cannot be told, no failure is foretold.
  if (!known || room.f_frsize == 0) return {};
  // f_bfree counts the blocks kept back, f_bavail leaves them out.
  const std::uint64_t blocks = reserve ? room.f_bfree : room.f_bavail;
  // Rounded up to whole blocks: 10000 bytes in blocks of 4096 need 3.
  const std::uint64_t needed = (bytes + room.f_frsize - 1) / room.f_frsize;
  return needed > blocks ? HostFailure(ENOSPC, "writing", Transfer::kWrite) : Failure{};
}

NameReport DescribeAt(const std::string& path) {
  NameReport report;
  report.hostPath = path;
  struct stat status {};
  if (lstat(path.c_str(), &status) != 0) {
    report.what = "nothing";
    return report;
  }
  // For anything but a link the entry is its own target, so the copy stands and no second call is
  // made.
  struct stat target = status;
  report.isLink = S_ISLNK(status.st_mode);
  // False only for a link whose target cannot be reached; the report then says that nothing
  // exists, though the link itself does.
  const bool leads = !report.isLink || stat(path.c_str(), &target) == 0;
  report.what = !leads ? "dangling link" : report.isLink ? "link to a " + KindOf(target) : KindOf(target);
  report.exists = leads;
  report.isRegularFile = leads && S_ISREG(target.st_mode);
  report.links = report.isRegularFile ? static_cast<std::uint64_t>(target.st_nlink) : 0;
  return report;
}

}  // namespace zorv::posix
