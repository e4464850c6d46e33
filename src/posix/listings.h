#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "posix/dos_names.h"

namespace zorv::posix {

// The listings of the directories a run looks names up in: each directory listed at
// most once a run, and kept in step with what the run itself makes, removes and
// renames there. So that no change can miss its listing, the run makes every such
// change through here. A directory is known by one spelling, however it is written
// (no doubled or trailing slash, no "." component), so that "/srv/c/" and "/srv/c"
// share one listing.
class Listings {
 public:
  // `list` reads a directory from the host; its listing is the caller's to take.
  explicit Listings(std::function<Listing&(const std::string& directory)> list);

  // The entries of `directory`, listed at its first call.
  Listing& Of(std::string_view directory);

  // The run's changes, each answered as its system call answers (errno set on failure),
  // and noted in the listing of the directory it changed.
  int MakeDirectory(const std::string& path, mode_t mode);
  int CreateExclusive(const std::string& path, int flags, mode_t mode);  // a descriptor, or -1
  int Remove(const std::string& path);
  int Rename(const std::string& from, const std::string& to);
  // An entry that the run removed by other means (the signal guard's removal). Needs no
  // memory: where the listing cannot be brought in step for want of it, it is let go,
  // to be read again where it is needed.
  void Removed(std::string_view path) noexcept;
  // An entry the run made by other means.
  void Made(std::string_view path) noexcept;

 private:
  void Note(std::string_view path, bool present) noexcept;

  std::function<Listing&(const std::string& directory)> list_;
  std::map<std::string, Listing, std::less<>> kept_;
};

// `path` in the one spelling a directory is known by: no doubled or trailing slash, no
// "." component ("." itself where nothing else is left). ".." stays: through a link it
// is not the lexical parent.
std::string CanonicalPath(std::string_view path);

// The directory that holds `path`, as the name mapping spells it: "." where `path` has no
// slash, "/" for an entry of the root.
std::string_view ParentOf(std::string_view path);

}  // namespace zorv::posix
