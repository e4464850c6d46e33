#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "dos/failure.h"

namespace zorv::posix {

struct Listing {
  std::vector<std::string> names;
  dos::Failure error;
};

// Names in code page 866, upper-cased by UpCaseCyr: what a listing is asked for. A
// listing keeps the entries that fold to one of them; asked for none, every entry.
using FoldedNames = std::vector<std::string>;

// A component of a DOS name as its listing is asked for it: upper-cased by UpCaseCyr.
std::string FoldCase(std::string_view cp866Bytes);

// Whether the host name `name` (UTF-8), read as code page 866 and upper-cased, is
// `folded`; a name that is not UTF-8, or has a character the code page lacks, is not.
bool FoldsTo(std::string_view name, std::string_view folded);

// The components of a DOS name (after its drive), folded as their listings are asked
// for them; "." and ".." are no names to find.
FoldedNames FoldedComponents(std::string_view dosName);

// Whether a listing asked for `wanted` keeps the host name `name`.
bool Kept(std::string_view name, const FoldedNames& wanted);

// What the name mapping may ask of the host. The mapping itself touches no disk.
struct NameLookup {
  // The host directory of a drive (its letter upper-cased), or null: no such drive.
  std::function<const char*(char)> driveDirectory;
  // Whether an entry of exactly this name exists (a dangling link counts).
  std::function<bool(const std::string& path)> exists;
  // The names of a directory's entries that fold to one of `wanted` (every entry, for
  // none), without . and ..: none when it may not be read (the exact spelling is all
  // there is to go by then); an error when the listing failed otherwise (too many open
  // files, no memory, an I/O error), which is never to be taken for "no such entry".
  // A directory may hold millions of names, so only those asked for are kept, and the
  // listing is not copied: it is the caller's to read, or to take, until the next call.
  // `held`: the directory's own descriptor where the caller holds it open (else -1), to
  // list it through, so that what is listed is that directory, whatever its path leads
  // to now.
  std::function<Listing&(const std::string& directory, int held, const FoldedNames& wanted)> list;
};

// The ZORV_DRIVE_<letter> environment variables; an empty one is no drive.
const char* DriveFromEnvironment(char upperCaseLetter);

struct HostName {
  dos::Failure error;           // why the name has no host path
  std::string path;             // what the host calls the name, in UTF-8
  std::size_t baseLength = 0;   // how much of `path` is where it starts: ".", "/" or a drive's directory
  bool driveRoot = false;       // the name is a drive's own root, such as C: or C:\X\..
  bool namesDirectory = false;  // it ends with a separator, so it is no file's name
};

// Maps a DOS name onto the host:
// - C:\X is X in the drive's directory; on a drive, . and .. are resolved by name,
//   and .. at the drive's root stays there, so no name leaves the drive's directory.
// - Without a drive the name is relative to the current directory, or to / after one
//   separator; . and .. keep the host's meaning. Two leading separators make a
//   network name, which this host has not (3).
// - Backslash and slash separate; empty components are skipped; code page 866 becomes
//   UTF-8.
// - A component that does not exist with exactly that spelling takes the spelling of
//   an existing entry that folds to the same upper case (the first in byte order);
//   one that matches nothing keeps its own. A directory that cannot be listed fails
//   the mapping with the listing's error (cause kListingFailed).
// - Names DOS could not hold (control bytes, " * ? < > | or a stray colon) are 3.
// Each failure carries its cause: an empty name, no such drive, a network name, a
// character DOS cannot hold, a listing that failed.
HostName MapDosName(std::string_view dosName, const NameLookup& lookup);

// A DOS file name taken apart where its directory ends, so that the directory is mapped
// (and opened) once for every entry in it: "C:\STAT\X.DAT" is "C:\STAT\" and "X.DAT",
// "C:X.DAT" is "C:" and "X.DAT", "X.DAT" is "." and "X.DAT". A name whose last component
// is no entry's ("C:", "X\..", "X\.") is a directory, and its entry ".": opened as a file,
// it is the directory itself. A name that ends with a separator has no entry at all.
struct DosFileName {
  std::string_view directory;
  std::string_view entry;
};
DosFileName SplitDosFileName(std::string_view dosName);

// Whether a DOS entry's name holds a character DOS could not hold (a control character,
// " * ? < > | or a colon).
bool HoldsForbiddenCharacter(std::string_view entry);

// The entry of `entries` that `component` names without regard to case (the first in
// byte order), or empty.
std::string FindByFoldedCase(const std::vector<std::string>& entries, std::string_view component);

}  // namespace zorv::posix
