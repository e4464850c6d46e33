#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "posix/dos_names.h"

namespace zorv::posix {

// The listings of the directories a run looks names up in: each directory listed once a
// run, and kept in step with what the run itself makes, removes and renames there. So
// that no change can miss its listing, the run makes every such change through here. A
// directory is known by one spelling, however it is written (no doubled or trailing
// slash, no "." component), so that "/srv/c/" and "/srv/c" share one listing.
//
// A directory may hold millions of entries, and a run needs a few of them: a listing
// keeps only the entries that fold to a name the run said it would look up (Expect), or
// that it asked for, and what the run makes there itself. A name asked for that the
// listing was not made for lists the directory again; so a run says its names first.
class Listings {
 public:
  // `list` reads a directory from the host; its listing is the caller's to take.
  explicit Listings(std::function<Listing&(const std::string& directory, int held, const FoldedNames& wanted)> list);

  // The entries of `directory` that fold to one of `wanted` (all of them, for none),
  // among those of every name expected; read through `held`, where it is open already.
  Listing& Of(std::string_view directory, const FoldedNames& wanted = {}, int held = -1);

  // A name (its components folded) that the run will look up: every listing keeps the
  // entries that fold to it.
  void Expect(std::string folded);

  // The run's changes, each answered as its system call answers (errno set on failure),
  // and noted in the listing of the directory it changed.
  int MakeDirectory(const std::string& path, mode_t mode);
  // The entry `name` of the open directory `directory`, whose listing is kept as
  // `directoryPath` (in the one spelling of CanonicalPath).
  int CreateExclusiveAt(int directory, std::string_view directoryPath, const char* name, int flags,
                        mode_t mode);  // a descriptor, or -1
  int RemoveAt(int directory, std::string_view directoryPath, const char* name);
  int RenameAt(int fromDirectory, std::string_view fromPath, const char* from, int toDirectory, std::string_view toPath,
               const char* to);
  // An entry that the run removed by other means (the signal guard's removal). Needs no
  // memory: where the listing cannot be brought in step for want of it, it is let go,
  // to be read again where it is needed.
  void RemovedAt(std::string_view directoryPath, std::string_view name) noexcept;

 private:
  void Note(std::string_view path, bool present) noexcept;
  void NoteIn(std::string_view directoryPath, std::string_view name, bool present) noexcept;

  struct KeptListing {
    Listing listing;
    bool everything = false;  // made for no name in particular
    FoldedNames covered;      // else the names it was made for
  };

  std::function<Listing&(const std::string& directory, int held, const FoldedNames& wanted)> list_;
  std::map<std::string, KeptListing, std::less<>> kept_;
  FoldedNames expected_;
};

// `path` in the one spelling a directory is known by: no doubled or trailing slash, no
// "." component ("." itself where nothing else is left). ".." stays: through a link it
// is not the lexical parent.
std::string CanonicalPath(std::string_view path);

// The directory that holds `path`, as the name mapping spells it: "." where `path` has no
// slash, "/" for an entry of the root.
std::string_view ParentOf(std::string_view path);

}  // namespace zorv::posix
