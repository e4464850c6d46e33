#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "dos/failure.h"

// A directory opened once and then held: every entry the run names in it afterwards is
// named relative to it (openat, fstatat, unlinkat, renameat), so that whoever may rename
// a directory on the way cannot swap it for another between two steps. What it took to
// reach it is judged as it is reached: for a run by root, each directory on the way must
// be root's alone to change, or whoever may change it chooses which file root rewrites.
namespace zorv::posix {

struct PinnedDirectory {
  // O_PATH: enough to name entries by, and needs no right to list it; AT_FDCWD for the
  // working directory, which the process holds already.
  int descriptor = -1;
  dos::Failure failure;  // why it could not be reached
  // For a run by root: the first directory or link on the way that someone else may
  // change; none where root alone may.
  dos::Failure othersMayChange;
};

// Reaches the directory at the host path `path` one component at a time, each opened
// relative to the one before, from its base (the first `baseLength` bytes: ".", "/" or
// a drive's directory); a symbolic link is read and followed by the same walk, at most
// 40 of them (ELOOP). With `judgeWriters`, the base and every directory reached are
// judged, and so is every link followed in a sticky directory, as the kernel's
// protected_symlinks judges them.
PinnedDirectory PinDirectory(const std::string& path, std::size_t baseLength, bool judgeWriters);

// Who besides root may change what `status` describes (found at `shown`): its owner when
// that is not root, a group other than root's that may write it, or everyone; none
// where root alone may. A directory that is root's and sticky lets others add entries,
// but not rename or remove root's: root alone chooses what its names lead to. `doing`
// is what the failure says was being done.
dos::Failure OthersMayChange(const struct stat& status, std::string_view shown, std::string_view doing);

}  // namespace zorv::posix
