/*
 * Turns names as DOS spells them, in code page 866, into UTF-8 host paths, finding entries without
 * regard to case. MapDosName picks the starting directory, splits the rest and extends the path
 * one component at a time, reaching the disk through NameLookup's callbacks. Comparisons fold both
 * sides with UpCaseCyr: the wanted name beforehand, by FoldCase, and the host's name as FoldsTo
 * decodes it. No state is kept between calls, but the views the splitting functions return may
 * point into the caller's name, which must outlive them.
 */
#include "posix/dos_names.h"

#include <algorithm>
#include <cstdlib>

#include "text/up_case_cyr.h"
#include "text/cp866.h"
#include "text/dos_path.h"

namespace zorv::posix {

// This layer implements the DOS services, and speaks their terms throughout.
using namespace zorv::dos;
namespace {

// The cast matters where char is signed: bytes from 0x80 up, Cyrillic letters among them, would be
// negative and pass for control bytes. The separators are not in the set, since MapDosName sends
// whole paths through here.
constexpr bool IsForbidden(char c) {
  return static_cast<unsigned char>(c) < 0x20 || std::string_view("\"*?<>|:").find(c) != std::string_view::npos;
}

}  // namespace

std::string FoldCase(std::string_view cp866Bytes) {
  std::string folded(cp866Bytes);
  for (char& c : folded) c = UpCaseCyr(c);
  return folded;
}

// It stops at the first difference, and allocates nothing: a directory may hold
// millions of names.
bool FoldsTo(std::string_view name, std::string_view wanted) {
  // The two positions move at different speeds: `at` counts UTF-8 bytes of the name, `matched` its
  // characters, one byte each in `wanted`. A Cyrillic letter moves them by 2 and 1.
  std::size_t matched = 0;
  for (std::size_t at = 0; at < name.size(); ++matched) {
    char32_t point = 0;
    const std::size_t length = cp866::DecodeUtf8(name, at, point);
    const int byte = length == 0 ? -1 : cp866::FromUnicode(point);
    // The length test must come before wanted[matched], or a longer host name would read past the
    // end. `wanted` is compared as it stands, so the caller must have folded it.
    if (byte < 0 || matched == wanted.size() || UpCaseCyr(static_cast<char>(byte)) != wanted[matched]) return false;
    at += length;
  }
  // The name may run out first: "AB" against "ABC" ends with 2 of 3 matched, which is no match.
  return matched == wanted.size();
}

bool Kept(std::string_view name, const FoldedNames& wanted) {
  if (wanted.empty()) return true;
  for (const std::string& folded : wanted) {
    if (FoldsTo(name, folded)) return true;
  }
  return false;
}

bool HoldsForbiddenCharacter(std::string_view entry) { return std::any_of(entry.begin(), entry.end(), IsForbidden); }

DosFileName SplitDosFileName(std::string_view dosName) {
  const std::size_t last = dosName.find_last_of(kDirSeparators);
  // In "C:\STAT\X.DAT" the last separator is at 7, so the entry starts at 8; "C:X.DAT" has none
  // and starts at 2, after the drive.
  std::size_t entryAt = last != std::string_view::npos ? last + 1 : HasDrivePrefix(dosName) ? 2 : 0;
  const std::string_view entry = dosName.substr(entryAt);
  // A trailing separator leaves the entry empty. "C:" has an empty entry too, but no separator
  // before it, so it goes on to the next line and gets ".".
  if (entry.empty() && entryAt > 0 && last == entryAt - 1) return {dosName, {}};
  if (entry.empty() || entry == "." || entry == "..") return {dosName, "."};
  if (entryAt == 0) return {".", entry};
  return {dosName.substr(0, entryAt), entry};
}

std::string FindByFoldedCase(const std::vector<std::string>& entries, std::string_view component) {
  const std::string wanted = FoldCase(component);
  const std::string* best = nullptr;
  for (const std::string& name : entries) {
    // Taking the least name makes the choice independent of the order the directory was read in:
    // of "Stat" and "STAT" it is "STAT".
    if (FoldsTo(name, wanted) && (best == nullptr || name < *best)) best = &name;
  }
  return best == nullptr ? std::string() : *best;
}

namespace {

HostName Unmappable(Failure why) {
  HostName mapped;
  mapped.error = std::move(why);
  return mapped;
}

// The components of `rest`; on a drive, with . and .. already applied.
std::vector<std::string_view> SplitComponents(std::string_view rest, bool onDrive) {
  std::vector<std::string_view> components;
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find_first_of(kDirSeparators), rest.size());
    const std::string_view component = rest.substr(0, end);
    rest.remove_prefix(std::min(end + 1, rest.size()));
    // "." changes nothing anywhere, so it is left out (./X, not ././X).
    if (component.empty() || component == ".") continue;
    // On a drive "A\..\..\B" comes out as "B": the second ".." finds nothing left to drop. Without
    // a drive ".." stays in the list for the host to resolve.
    if (onDrive && component == "..") {
      if (!components.empty()) components.pop_back();
      continue;
    }
    components.push_back(component);
  }
  return components;
}

// A drive's directory in one spelling, whatever its variable holds: no doubled or
// trailing slash and no "." component, so that every path built on it names each
// directory one way, the way its listing is kept ("/srv/c/" and "/srv//c/." are
// "/srv/c"). ".." stays: through a link it is not the lexical parent.
std::string CanonicalDirectory(std::string_view directory) {
  std::string canonical(directory.substr(0, directory.empty() || directory.front() != '/' ? 0 : 1));
  while (!directory.empty()) {
    const std::size_t end = std::min(directory.find('/'), directory.size());
    const std::string_view component = directory.substr(0, end);
    directory.remove_prefix(std::min(end + 1, directory.size()));
    if (component.empty() || component == ".") continue;
    if (!canonical.empty() && canonical.back() != '/') canonical += '/';
    canonical += component;
  }
  return canonical.empty() ? "." : canonical;
}

}  // namespace

FoldedNames FoldedComponents(std::string_view dosName) {
  if (HasDrivePrefix(dosName)) dosName.remove_prefix(2);
  FoldedNames folded;
  // Passing false keeps the name before a "..", so "C:\A\..\B" gives "A" and "B", though
  // MapDosName would look up just "B" there.
  for (const std::string_view component : SplitComponents(dosName, false)) {
    if (component != "..") folded.push_back(FoldCase(component));
  }
  return folded;
}

const char* DriveFromEnvironment(char upperCaseLetter) {
  const std::string variable = std::string("ZORV_DRIVE_") + upperCaseLetter;
  const char* directory = std::getenv(variable.c_str());
  return directory != nullptr && *directory != '\0' ? directory : nullptr;
}

HostName MapDosName(std::string_view dosName, const NameLookup& lookup) {
  HostName mapped;
  std::string_view rest = dosName;
  const bool onDrive = HasDrivePrefix(rest);
  if (onDrive) {
    const char drive = UpCaseCyr(rest[0]);
    const char* directory = lookup.driveDirectory(drive);
    if (directory == nullptr) {
      Failure noDrive(DosError::kInvalidDrive, Cause::kNoSuchDrive);
      noDrive.drive = drive;
      return Unmappable(std::move(noDrive));
    }
    mapped.path = CanonicalDirectory(directory);
    mapped.baseLength = mapped.path.size();
    rest.remove_prefix(2);
  } else if (rest.empty()) {
    return Unmappable({DosError::kPathNotFound, Cause::kEmptyName});
  } else if (rest.size() >= 2 && IsDirSeparator(rest[0]) && IsDirSeparator(rest[1])) {
    return Unmappable({DosError::kPathNotFound, Cause::kNetworkName});
  } else {
    mapped.path.assign(1, IsDirSeparator(rest.front()) ? '/' : '.');
    mapped.baseLength = 1;
  }
  // The drive prefix is gone by now, so its colon passes, while a further one, as in "C:A:B", is
  // refused.
  for (char c : rest) {
    if (IsForbidden(c)) return Unmappable({DosError::kPathNotFound, Cause::kCharacterDosCannotHold});
  }
  mapped.namesDirectory = !rest.empty() && IsDirSeparator(rest.back());

  const std::vector<std::string_view> components = SplitComponents(rest, onDrive);
  mapped.driveRoot = onDrive && components.empty();
  // Once a component is missing, nothing below it can exist to be looked up.
  bool parentExists = true;
  for (const std::string_view component : components) {
    std::string spelling = cp866::ToUtf8(component);
    // Copied before the slash is added, so the directory is listed under the spelling it has
    // without one.
    const std::string parent = mapped.path;
    if (mapped.path.back() != '/') mapped.path += '/';
    // An exact spelling wins over a folded match and costs no listing. Once a component is
    // missing, those after it keep their own spelling.
    if (component != "." && component != ".." && parentExists && !lookup.exists(mapped.path + spelling)) {
      const Listing& listing = lookup.list(parent, -1, {FoldCase(component)});
      if (listing.error.Failed()) {
        Failure failed = listing.error;
        failed.cause = Cause::kListingFailed;
        return Unmappable(std::move(failed));
      }
      std::string found = FindByFoldedCase(listing.names, component);
      parentExists = !found.empty();
      if (parentExists) spelling = std::move(found);
    }
    mapped.path += spelling;
  }
  return mapped;
}

}  // namespace zorv::posix
