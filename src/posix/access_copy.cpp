/*
 * Carries owner, group, extended attributes, access ACL and mode from one open file to another,
 * through descriptors alone. The caller makes the AttributeRoom beforehand and lends it to the
 * copy, which overwrites it. The first step that fails ends the copy, and what was given before it
 * stays.
 */
#include "posix/access_copy.h"

#include <linux/limits.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "posix/host_failure.h"

namespace zorv::posix {
namespace {

constexpr const char* kAccessAcl = "system.posix_acl_access";

}  // namespace

// Sized to the kernel's own limits, so one call fetches a whole list or value without asking its
// size first.
AttributeRoom MakeAttributeRoom() { return {std::vector<char>(XATTR_LIST_MAX), std::vector<char>(XATTR_SIZE_MAX)}; }

dos::Failure GiveAccessOf(int from, const struct stat& fromStatus, int to, AttributeRoom& room) {
  struct stat created {};
  if (fstat(to, &created) != 0) return LastFailure("looking at the new file");
  // Skipped when both already match, so a user converting their own file needs no right to change
  // owners.
  if ((created.st_uid != fromStatus.st_uid || created.st_gid != fromStatus.st_gid) &&
      fchown(to, fromStatus.st_uid, fromStatus.st_gid) != 0) {
    return LastFailure("giving it the data file's owner and group");
  }
  std::vector<char>& names = room.names;
  std::vector<char>& value = room.value;
  const ssize_t listed = flistxattr(from, names.data(), names.size());
  if (listed < 0 && errno != ENOTSUP) return LastFailure("listing the data file's attributes", Transfer::kRead);
  bool hasAcl = false;
  // Names lie end to end, each closed by a NUL: "user.a" and "user.bc" make 15 bytes, visited at 0
  // and 7. After ENOTSUP, `listed` is -1 and the loop does not run.
  for (ssize_t at = 0; at < listed; at += static_cast<ssize_t>(std::strlen(names.data() + at)) + 1) {
    const char* name = names.data() + at;
    const ssize_t length = fgetxattr(from, name, value.data(), value.size());
    if (length < 0) {
      if (errno == ENODATA) continue;  // removed since the listing
      return LastFailure("reading the data file's attributes", Transfer::kRead);
    }
    const bool acl = std::strcmp(name, kAccessAcl) == 0;
    hasAcl |= acl;
    if (fsetxattr(to, name, value.data(), static_cast<std::size_t>(length), 0) == 0) continue;
    if (acl) return LastFailure("giving it the data file's ACL");
    if (std::strncmp(name, "security.", 9) == 0) return LastFailure("giving it the data file's security label");
  }
  // ENODATA means nothing was inherited, ENOTSUP that there are no ACLs here; either way none is
  // left to remove.
  if (!hasAcl && fremovexattr(to, kAccessAcl) != 0 && errno != ENODATA && errno != ENOTSUP) {
    return LastFailure("removing the ACL it inherited");
  }
  // With an ACL, the group bits are its mask, which this sets as it was.
  if (fchmod(to, fromStatus.st_mode & 0777) != 0) return LastFailure("giving it the data file's permissions");
  return {};
}

}  // namespace zorv::posix
