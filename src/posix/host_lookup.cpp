/*
 * Supplies the disk access that name mapping asks for: a drive's directory, an exact-name test and
 * a filtered listing. The listing lives in one Listing that copies of the returned NameLookup
 * share, so a call on one copy replaces what another was given.
 */
#include "posix/host_lookup.h"

#include <dirent.h>
#include <unistd.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>

#include "posix/host_failure.h"
#include "posix/regular_files.h"

namespace zorv::posix {

NameLookup HostNameLookup(std::function<const char*(char)> driveDirectory, bool quietly) {
  NameLookup lookup;
  lookup.driveDirectory = std::move(driveDirectory);
  // lstat does not follow a link. Every failure answers false, a refused search included, and
  // MapDosName then turns to the listing.
  lookup.exists = [](const std::string& path) {
    struct stat entry {};
    return lstat(path.c_str(), &entry) == 0;
  };
  lookup.list = [latest = std::make_shared<Listing>(), quietly](const std::string& directory,
                                                                const FoldedNames& wanted) -> Listing& {
    Listing& listing = *latest;
    listing = {};
    const int descriptor = OpenDirectory(directory, quietly);
    // On success the stream owns the descriptor and closedir closes it; on failure it is still
    // ours to close, after errno has been taken.
    DIR* open = descriptor >= 0 ? fdopendir(descriptor) : nullptr;
    if (open == nullptr && descriptor >= 0) {
      listing.error = LastFailure("opening it to list it");
      close(descriptor);
      return listing;
    }
    if (open == nullptr) {
      // A directory that may not be read is searched by exact spelling alone; one that
      // is missing has no entries. Anything else is a failure of the lookup.
      if (errno != EACCES && errno != ENOENT && errno != ENOTDIR) listing.error = LastFailure("opening it to list it");
      return listing;
    }
    for (;;) {
      // readdir answers null both at the end and on an error, and only errno tells them apart. It
      // is cleared each round because storing a name may set it.
      errno = 0;
      const dirent* entry = readdir(open);
      if (entry == nullptr) break;
      const std::string_view name = entry->d_name;
      if (name != "." && name != ".." && Kept(name, wanted)) listing.names.emplace_back(name);
    }
    // Checked before closedir, which may change errno. Names already gathered stay beside the
    // error, so a caller must look at the error first.
    if (errno != 0) listing.error = LastFailure("listing it", Transfer::kRead);
    closedir(open);
    return listing;
  };
  return lookup;
}

}  // namespace zorv::posix
