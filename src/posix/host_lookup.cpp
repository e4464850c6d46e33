#include "posix/host_lookup.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>

#include "posix/host_failure.h"
#include "posix/regular_files.h"

namespace zorv::posix {

namespace {

// The entries of the directory `name` in the open directory `directory` (AT_FDCWD: a
// path) that fold to one of `wanted`, into `listing`, as NameLookup's `list` answers.
void ListDirectoryAt(int directory, const std::string& name, const FoldedNames& wanted, bool quietly,
                     Listing& listing) {
  listing = {};
  const int descriptor = OpenDirectoryAt(directory, name, quietly);
  DIR* open = descriptor >= 0 ? fdopendir(descriptor) : nullptr;
  if (open == nullptr && descriptor >= 0) {
    listing.error = LastFailure("opening it to list it");
    close(descriptor);
    return;
  }
  if (open == nullptr) {
    // A directory that may not be read is searched by exact spelling alone; one that
    // is missing has no entries. Anything else is a failure of the lookup.
    if (errno != EACCES && errno != ENOENT && errno != ENOTDIR) listing.error = LastFailure("opening it to list it");
    return;
  }
  for (;;) {
    errno = 0;
    const dirent* entry = readdir(open);
    if (entry == nullptr) break;
    const std::string_view entryName = entry->d_name;
    if (entryName != "." && entryName != ".." && Kept(entryName, wanted)) listing.names.emplace_back(entryName);
  }
  if (errno != 0) listing.error = LastFailure("listing it", Transfer::kRead);
  closedir(open);
}

}  // namespace

NameLookup HostNameLookup(std::function<const char*(char)> driveDirectory, bool quietly) {
  NameLookup lookup;
  lookup.driveDirectory = std::move(driveDirectory);
  lookup.exists = [](const std::string& path) {
    struct stat entry {};
    return lstat(path.c_str(), &entry) == 0;
  };
  lookup.list = [latest = std::make_shared<Listing>(), quietly](const std::string& directory, int held,
                                                                const FoldedNames& wanted) -> Listing& {
    if (held >= 0) {
      ListDirectoryAt(held, ".", wanted, quietly, *latest);
    } else {
      ListDirectoryAt(AT_FDCWD, directory, wanted, quietly, *latest);
    }
    return *latest;
  };
  return lookup;
}

}  // namespace zorv::posix
