/*
 * Opens a directory by walking to it one component at a time, and records on the way who besides
 * root could have led the walk elsewhere. PinDirectory opens the base and judges it, then
 * Walk::Descend takes over the descriptor and goes down the rest, calling itself for the target of
 * each symbolic link. Two results are gathered in one PinnedDirectory: a failure, which ends the
 * walk, and the first finding about other writers, which does not. At each step one descriptor is
 * held, and it is either passed on or closed.
 */
#include "posix/pinned_directory.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "posix/host_failure.h"

namespace zorv::posix {

using namespace zorv::dos;
namespace {

constexpr int kLinkLimit = 40;  // as the kernel's own walk (MAXSYMLINKS)

std::string UserName(uid_t user) {
  // The entry lies in storage that later calls may overwrite, so the name is returned as a string
  // of its own. An id without an entry is shown as its number, such as "uid 1000".
  const passwd* entry = getpwuid(user);
  return entry != nullptr ? entry->pw_name : "uid " + std::to_string(user);
}

std::string GroupName(gid_t group) {
  const struct group* entry = getgrgid(group);
  return entry != nullptr ? entry->gr_name : "gid " + std::to_string(group);
}

constexpr std::string_view kJudgingTheWay = "judging who may change the way to it";

Failure Refusal(std::string words, std::string owner, std::string_view doing) {
  Failure refused(DosError::kAccessDenied, Cause::kOthersMayChange, doing);
  refused.hostWords = std::move(words);
  refused.owner = std::move(owner);
  return refused;
}

// Gives "/srv" for "/" and "srv", "/srv/c" for "/srv" and "c", and plain "c" below ".".
std::string Below(std::string_view shown, std::string_view component) {
  if (shown.empty() || shown == ".") return std::string(component);
  return std::string(shown) + (shown.back() == '/' ? "" : "/") + std::string(component);
}

// One Walk serves the whole path, nested links included, so the link count and the first finding
// carry through the recursion.
struct Walk {
  bool judgeWriters;
  int links = 0;
  PinnedDirectory& pinned;

  void Judge(int directory, std::string_view shown) {
    // A finding already made is kept, so the one reported is the nearest to the base.
    if (!judgeWriters || pinned.othersMayChange.Failed()) return;
    struct stat status {};
    // A directory that cannot be judged counts against the way: the failure is recorded where a
    // finding would be.
    if (fstatat(directory, "", &status, AT_EMPTY_PATH) != 0) {
      pinned.othersMayChange = LastFailure(kJudgingTheWay);
      return;
    }
    pinned.othersMayChange = OthersMayChange(status, shown, kJudgingTheWay);
  }

  // A link in a sticky directory was put there by its owner, whom the directory lets
  // add entries: it is root's choice only where root owns it.
  void JudgeLink(int directory, const struct stat& link, std::string_view shown) {
    if (!judgeWriters || pinned.othersMayChange.Failed()) return;
    struct stat status {};
    if (fstatat(directory, "", &status, AT_EMPTY_PATH) != 0) {
      pinned.othersMayChange = LastFailure(kJudgingTheWay);
    } else if ((status.st_mode & S_ISVTX) != 0 && link.st_uid != 0) {
      pinned.othersMayChange =
          Refusal(std::string(shown) + " is a symbolic link in a sticky directory, owned by " + UserName(link.st_uid),
                  UserName(link.st_uid), kJudgingTheWay);
    }
  }

  // From the open directory `at` (taken over) down `path`: the directory reached, or
  // -1 with the failure recorded.
  int Descend(int at, std::string_view path, std::string& shown) {
    while (!path.empty()) {
      const std::size_t end = std::min(path.find('/'), path.size());
      const std::string component(path.substr(0, end));
      // From "a//b" this leaves "/b"; the next turn finds an empty component, skips it and leaves
      // "b". The min keeps the last component, which has no slash after it, from cutting past the
      // end.
      path.remove_prefix(std::min(end + 1, path.size()));
      if (component.empty() || component == ".") continue;
      shown = Below(shown, component);
      struct stat entry {};
      // ".." is never a link, so it goes straight to the open below.
      if (component != ".." && fstatat(at, component.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
        return Fail(at, LastFailure("looking at it"));
      }
      if (component != ".." && S_ISLNK(entry.st_mode)) {
        // The count covers the whole walk, so links that lead in a circle end here too: 40 are
        // followed, the next one fails.
        if (++links > kLinkLimit) return Fail(at, HostFailure(ELOOP, "looking at it"));
        JudgeLink(at, entry, shown);
        std::string leadsTo(PATH_MAX, '\0');  // on the heap, as the walk goes deeper by each link
        const ssize_t length = readlinkat(at, component.c_str(), leadsTo.data(), leadsTo.size());
        if (length < 0) return Fail(at, LastFailure("looking at it"));
        leadsTo.resize(static_cast<std::size_t>(length));
        // An absolute target starts again from the root, which is judged like any other directory
        // reached. A relative one starts from the directory that holds the link, which is still
        // open, so only the link's own name is dropped from the path shown.
        if (!leadsTo.empty() && leadsTo.front() == '/') {
          close(at);
          at = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
          if (at < 0) return Fail(-1, LastFailure("looking at it"));
          Judge(at, "/");
          shown.assign(1, '/');  // not = "/": g++ 12 -O3 warns falsely there (-Wrestrict)
        } else {
          shown = std::string(ParentShown(shown));
        }
        // The call takes the descriptor over and has closed it and recorded why if it fails, so
        // there is nothing left to do here but return. Otherwise the rest of the path goes on from
        // where the link led.
        at = Descend(at, leadsTo, shown);
        if (at < 0) return -1;
        continue;
      }
      // With O_NOFOLLOW, a directory swapped for a link since its status was read makes the open
      // fail, instead of being followed without being counted or judged.
      const int next = openat(at, component.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (next < 0) return Fail(at, LastFailure("looking at it"));
      // The old descriptor is closed only now, as the new one was opened relative to it.
      close(at);
      at = next;
      Judge(at, shown);
    }
    return at;
  }

  // Works on the text alone: "/srv/c" gives "/srv", "/srv" gives "/", and "c" gives ".".
  static std::string_view ParentShown(std::string_view shown) {
    const std::size_t slash = shown.rfind('/');
    return slash == std::string_view::npos ? "." : slash == 0 ? "/" : shown.substr(0, slash);
  }

  // The caller builds the failure from errno before this runs, so the close cannot disturb it.
  int Fail(int at, Failure why) {
    if (at >= 0) close(at);
    pinned.failure = std::move(why);
    return -1;
  }
};

}  // namespace

Failure OthersMayChange(const struct stat& status, std::string_view shown, std::string_view doing) {
  const std::string where(shown);
  if (status.st_uid != 0) {
    return Refusal(where + " is owned by " + UserName(status.st_uid), UserName(status.st_uid), doing);
  }
  // The order matters: a root-owned directory of mode 1777 passes here, before its write bits
  // would refuse it. A file gains nothing from the bit.
  if (S_ISDIR(status.st_mode) && (status.st_mode & S_ISVTX) != 0) return {};
  if ((status.st_mode & S_IWOTH) != 0) return Refusal(where + " may be written by everyone", {}, doing);
  // Mode 0775 is refused with a group of 50 and passes with group 0.
  if ((status.st_mode & S_IWGRP) != 0 && status.st_gid != 0) {
    return Refusal(where + " may be written by the group " + GroupName(status.st_gid), {}, doing);
  }
  return {};
}

PinnedDirectory PinDirectory(const std::string& path, std::size_t baseLength, bool judgeWriters) {
  PinnedDirectory pinned;
  Walk walk{judgeWriters, 0, pinned};
  // The working directory is held by the process already, whatever its path leads to
  // now: it costs no descriptor of its own.
  if (path == ".") {
    pinned.descriptor = AT_FDCWD;
    walk.Judge(AT_FDCWD, ".");
    return pinned;
  }
  // At least one byte is taken, even for a base length of 0. For "./x" the base is "." and the
  // walk gets "/x", whose leading slash it skips.
  const std::string base = path.substr(0, std::max<std::size_t>(baseLength, 1));
  const int at = open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (at < 0) {
    pinned.failure = LastFailure("looking at it");
    return pinned;
  }
  walk.Judge(at, base);
  std::string shown = base;
  pinned.descriptor = walk.Descend(at, std::string_view(path).substr(base.size()), shown);
  return pinned;
}

}  // namespace zorv::posix
