#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "dos/dos_services.h"
#include "posix/listings.h"

// What stands at a host path, and what the run's steps there would meet: the questions
// that the creation of the temporary file asks too (what stands at its name, and
// whether it may go), and those that only a look asks before a run.
namespace zorv::posix {

// What stands at the temporary name `path` may be removed unless it is a directory, the
// data file itself under another name (`model`), or a regular file a live run holds: its
// lock says so. One that cannot be opened to ask is treated as held, never removed.
// With `listings` (a run), it is removed while its lock is ours, so that no run can take
// it up in between; without (a look), whether this process could remove it is asked.
// The name is `name` in the open directory `directory`, whose listing is kept as
// `directoryPath`.
dos::Failure ClearTemporaryName(int directory, std::string_view directoryPath, const std::string& name,
                                const struct stat& model, Listings* listings);

// Whether the entry `entry` (open as `entryDescriptor`, or -1) in the open directory `directory` may be
// replaced or removed by this process: what rename(2) and unlink(2) would meet (chattr
// flags of the entry and the directory, the directory's access for the effective user,
// the sticky rule and its two exceptions: the runner owns the entry or the directory,
// or has CAP_FOWNER).
dos::Failure CanReplaceEntry(int directory, const struct stat& entry, int entryDescriptor, std::string_view doing);

// For a look: what the creation of a file in the open directory `directory` with the access of the open file
// `model` would meet once the name is clear: a file with no name made in the directory
// and given that access, where the file system can make one; else the directory's
// access for the effective user.
dos::Failure ProbeCreating(int directory, int model, const struct stat& modelStatus);

// For a look: whether `bytes` can be written into a new file in the open directory
// `directory`, by what is certain now: the file-size limit, and the space free for this
// process there (what the file system keeps back only where it gives that to this
// process: ext2/3/4's reserved user or group, or CAP_SYS_RESOURCE). The failure is the
// one the writes would meet (EFBIG, ENOSPC).
dos::Failure ProbeRoomAt(int directory, std::uint64_t bytes);

// What stands at `path`, for a person: its kind and size, through a link.
dos::NameReport DescribeAt(const std::string& path);

}  // namespace zorv::posix
