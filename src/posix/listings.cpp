/*
 * Keeps directory listings in memory so that repeated lookups need not read a directory again. Of
 * answers from a kept listing if it covers the names asked for, and otherwise reads the directory
 * through list_ and keeps the result. The calls that create, remove or rename entries correct the
 * kept listings after the host has succeeded, through NoteIn. Listings are keyed by canonical
 * path, so the paths given to the *At methods must already be in that spelling.
 */
#include "posix/listings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <new>

namespace zorv::posix {

std::string CanonicalPath(std::string_view path) {
  std::string canonical(path.empty() || path.front() != '/' ? "" : "/");
  while (!path.empty()) {
    const std::size_t end = std::min(path.find('/'), path.size());
    const std::string_view component = path.substr(0, end);
    path.remove_prefix(std::min(end + 1, path.size()));
    if (component.empty() || component == ".") continue;
    if (!canonical.empty() && canonical.back() != '/') canonical += '/';
    canonical += component;
  }
  return canonical.empty() ? "." : canonical;
}

// "/srv/c" gives "/srv", "/c" gives "/" and "c" gives ".". The path must have no trailing slash,
// or the answer would be the directory itself.
std::string_view ParentOf(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

Listings::Listings(std::function<Listing&(const std::string& directory, int held, const FoldedNames& wanted)> list)
    : list_(std::move(list)) {}

// Names announced here join the next partial reading of a directory, so that asking for them later
// needs no second one. Listings already kept do not change.
void Listings::Expect(std::string folded) {
  if (std::find(expected_.begin(), expected_.end(), folded) == expected_.end()) expected_.push_back(std::move(folded));
}

Listing& Listings::Of(std::string_view directory, const FoldedNames& wanted, int held) {
  std::string key = CanonicalPath(directory);
  const auto known = kept_.find(key);
  const auto covers = [&](const KeptListing& kept) {
    if (kept.everything) return true;
    if (wanted.empty()) return false;
    return std::all_of(wanted.begin(), wanted.end(), [&](const std::string& name) {
      return std::find(kept.covered.begin(), kept.covered.end(), name) != kept.covered.end();
    });
  };
  if (known != kept_.end() && covers(known->second)) return known->second.listing;
  KeptListing made;
  made.everything = wanted.empty();
  if (!made.everything) {
    // The new reading replaces the kept one, so it must also cover what that one did. `wanted` is
    // not empty here, so neither is `covered`, which list_ would take as a request for every
    // entry.
    made.covered = expected_;
    if (known != kept_.end())
      made.covered.insert(made.covered.end(), known->second.covered.begin(), known->second.covered.end());
    made.covered.insert(made.covered.end(), wanted.begin(), wanted.end());
  }
  made.listing = std::move(list_(key, held, made.covered));  // the one copy of it is kept here
  if (known != kept_.end()) {
    known->second = std::move(made);
    return known->second.listing;
  }
  return kept_.emplace(std::move(key), std::move(made)).first->second.listing;
}

// Without the memory to spell the path, the listing of the directory is let go, to be
// read again where it is needed.
void Listings::Note(std::string_view path, bool present) noexcept {
  try {
    const std::string canonical = CanonicalPath(path);
    const std::size_t slash = canonical.rfind('/');
    NoteIn(ParentOf(canonical),
           slash == std::string::npos ? std::string_view(canonical) : std::string_view(canonical).substr(slash + 1),
           present);
  } catch (const std::bad_alloc&) {
    // With no path spelled there is no telling which listing is out of date, so they are all
    // dropped.
    kept_.clear();
  }
}

void Listings::NoteIn(std::string_view directoryPath, std::string_view entry, bool present) noexcept {
  const auto listed = kept_.find(directoryPath);
  if (listed == kept_.end() || listed->second.listing.error.Failed()) return;
  std::vector<std::string>& entries = listed->second.listing.names;
  const auto at = std::find(entries.begin(), entries.end(), entry);
  if (!present && at != entries.end()) entries.erase(at);
  // `present` is tested first because the erase above leaves `at` invalid. An entry already listed
  // is not added twice.
  if (!present || at != entries.end()) return;
  try {
    entries.emplace_back(entry);
  } catch (const std::bad_alloc&) {
    // A listing lacking an entry that exists would answer wrongly; without it, Of reads the
    // directory again.
    kept_.erase(listed);
  }
}

void Listings::RemovedAt(std::string_view directoryPath, std::string_view name) noexcept {
  NoteIn(directoryPath, name, false);
}

int Listings::CreateExclusiveAt(int directory, std::string_view directoryPath, const char* name, int flags,
                                mode_t mode) {
  const int descriptor = openat(directory, name, flags | O_CREAT | O_EXCL, mode);
  if (descriptor >= 0) NoteIn(directoryPath, name, true);
  return descriptor;
}

int Listings::RemoveAt(int directory, std::string_view directoryPath, const char* name) {
  const int removed = unlinkat(directory, name, 0);
  if (removed == 0) NoteIn(directoryPath, name, false);
  return removed;
}

int Listings::RenameAt(int fromDirectory, std::string_view fromPath, const char* from, int toDirectory,
                       std::string_view toPath, const char* to) {
  const int renamed = renameat(fromDirectory, from, toDirectory, to);
  if (renamed == 0) {
    // Removing before adding keeps the entry when both names are the same. A replaced target was
    // listed already and stays listed once.
    NoteIn(fromPath, from, false);
    NoteIn(toPath, to, true);
  }
  return renamed;
}

int Listings::MakeDirectory(const std::string& path, mode_t mode) {
  const int made = mkdir(path.c_str(), mode);
  // The path comes as the caller spells it, so Note brings it to canonical form first.
  if (made == 0) Note(path, true);
  return made;
}

}  // namespace zorv::posix
