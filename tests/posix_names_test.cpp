#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "cp866_text.h"
#include "scratch.h"
#include "posix/dos_names.h"
#include "posix/host_failure.h"
#include "posix/host_lookup.h"
#include "posix/listings.h"
#include "posix/posix_dos_services.h"

namespace zorv::posix {
using namespace zorv::dos;
namespace {

using zorv::testing::Cp;

// A host of a few entries, by full path; drive C is /c, every other drive missing.
struct MemoryHost {
  std::set<std::string> entries;
  mutable Listing latest;  // what the lookup lists, until it lists again

  NameLookup Lookup() const {
    NameLookup lookup;
    lookup.driveDirectory = [](char letter) { return letter == 'C' ? "/c" : nullptr; };
    lookup.exists = [this](const std::string& path) { return entries.count(path) != 0; };
    lookup.list = [this](const std::string& directory, int, const FoldedNames& wanted) -> Listing& {
      Listing& listing = latest;
      listing = {};
      const std::string prefix = directory + "/";
      for (const std::string& entry : entries) {
        if (entry.rfind(prefix, 0) == 0 && entry.find('/', prefix.size()) == std::string::npos &&
            Kept(std::string_view(entry).substr(prefix.size()), wanted)) {
          listing.names.push_back(entry.substr(prefix.size()));
        }
      }
      return listing;
    };
    return lookup;
  }
};

TEST(MapDosName, DrivesSeparatorsDotsAndNamesDosCannotHold) {
  const MemoryHost host;
  struct Case {
    std::string name;
    DosError error;
    std::string path;
    bool driveRoot = false;
    bool namesDirectory = false;
  };
  const Case cases[] = {
      {"C:\\STAT\\X.DAT", DosError::kNoError, "/c/STAT/X.DAT"},
      {"c:x.dat", DosError::kNoError, "/c/x.dat"},
      {"C:/A//B\\\\", DosError::kNoError, "/c/A/B", false, true},
      {"C:", DosError::kNoError, "/c", true},
      {"C:\\", DosError::kNoError, "/c", true, true},
      // On a drive, . and .. are taken by name, and the drive's root has no parent.
      {"C:\\..\\..\\OUTSIDE.DAT", DosError::kNoError, "/c/OUTSIDE.DAT"},
      {"C:..\\X", DosError::kNoError, "/c/X"},
      {"C:\\NEW\\..\\X", DosError::kNoError, "/c/X"},
      {"C:\\A\\.\\B\\..\\..\\..\\C", DosError::kNoError, "/c/C"},
      {"C:\\A\\..", DosError::kNoError, "/c", true},
      {"C:\\A\\B\\..\\", DosError::kNoError, "/c/A", false, true},
      // Without a drive they mean what they mean on the host.
      {"..\\X", DosError::kNoError, "./../X"},
      {"\\A\\..\\B", DosError::kNoError, "/A/../B"},
      {"STAT\\", DosError::kNoError, "./STAT", false, true},
      {"STAT/", DosError::kNoError, "./STAT", false, true},
      {"D:\\X", DosError::kInvalidDrive, ""},
      {"d:", DosError::kInvalidDrive, ""},
      {"D:\\A*", DosError::kInvalidDrive, ""},
      {"\\NONEXISTENT-ZORV\\X", DosError::kNoError, "/NONEXISTENT-ZORV/X"},
      {"\\\\SERVER\\SHARE\\S.DAT", DosError::kPathNotFound, ""},
      {"//SERVER/SHARE/S.DAT", DosError::kPathNotFound, ""},
      {"\\/X", DosError::kPathNotFound, ""},
      {"C:\\\\SERVER\\X", DosError::kNoError, "/c/SERVER/X"},
      {"A\\B/C", DosError::kNoError, "./A/B/C"},
      {"A\\\\B", DosError::kNoError, "./A/B"},
      {Cp("ОТЧЁТ\\Ы"), DosError::kNoError, "./ОТЧЁТ/Ы"},
      {"\"C:\\MY STAT\\X.DAT\"", DosError::kPathNotFound, ""},
      {"", DosError::kPathNotFound, ""},
      {"1:X", DosError::kPathNotFound, ""},
      {"C:\\A:B", DosError::kPathNotFound, ""},
      {"A\x01"
       "B",
       DosError::kPathNotFound, ""},
      {"A\x1F", DosError::kPathNotFound, ""},
  };
  for (const Case& c : cases) {
    const HostName mapped = MapDosName(c.name, host.Lookup());
    EXPECT_EQ(mapped.error, c.error) << c.name;
    EXPECT_EQ(mapped.path, c.path) << c.name;
    EXPECT_EQ(mapped.driveRoot, c.driveRoot) << c.name;
    EXPECT_EQ(mapped.namesDirectory, c.namesDirectory) << c.name;
  }
  for (char forbidden : std::string("\"*?<>|:")) {
    EXPECT_EQ(MapDosName(std::string("AB") + forbidden + "C", host.Lookup()).error, DosError::kPathNotFound)
        << forbidden;
  }
}

TEST(MapDosName, ComponentsFindTheirHostSpellingWithoutRegardToCase) {
  MemoryHost host;
  for (const char* entry : {"/c/fido", "/c/fido/stat", "/c/fido/stat/statecho.dat", "/c/ОТЧЁТ", "/c/работа", "/c/ABC",
                            "/c/Abc", "/c/abc", "/c/Mixed", "/c/Mixed/Sub", "/c/x\xFF"}) {
    host.entries.insert(entry);
  }
  struct Case {
    std::string name, path;
  };
  const Case cases[] = {
      {"C:\\FIDO\\STAT\\STATECHO.DAT", "fido/stat/statecho.dat"},
      {"C:\\fido\\stat\\statecho.dat", "fido/stat/statecho.dat"},
      {Cp("C:\\ОТЧЁТ"), "ОТЧЁТ"},
      {Cp("C:\\отчёт"), "ОТЧЁТ"},
      {Cp("C:\\PАБОТА"), "работа"},  // the Latin P the configuration reader makes of Р
      {"C:\\aBC", "ABC"},            // the first of several in byte order
      {"C:\\abc", "abc"},            // an exact spelling wins
      {"C:\\MIXED\\SUB\\NEW\\X", "Mixed/Sub/NEW/X"},
      {"C:\\NEW\\MIXED", "NEW/MIXED"},
      {"C:\\FIDO\\..\\MIXED", "Mixed"},
      {"C:\\X\xFF", "X\u00A0"},  // a host name that is not UTF-8 matches only exactly
  };
  for (const Case& c : cases) {
    const HostName mapped = MapDosName(c.name, host.Lookup());
    EXPECT_EQ(mapped.error, DosError::kNoError) << c.name;
    EXPECT_EQ(mapped.path, "/c/" + c.path) << c.name;
  }
}

// A directory that may be entered but not listed still leads to what it holds, as
// long as the name is spelled exactly.
TEST(MapDosName, ExactSpellingNeedsNoListing) {
  MemoryHost host;
  host.entries = {"/c/locked", "/c/locked/STATECHO.DAT"};
  NameLookup lookup = host.Lookup();
  static Listing none;
  lookup.list = [](const std::string&, int, const FoldedNames&) -> Listing& { return none = {}; };
  EXPECT_EQ(MapDosName("C:\\locked\\STATECHO.DAT", lookup).path, "/c/locked/STATECHO.DAT");
  EXPECT_EQ(MapDosName("C:\\LOCKED\\STATECHO.DAT", lookup).path, "/c/LOCKED/STATECHO.DAT");
}

// A listing that fails (too many open files, an I/O error) is the mapping's failure,
// never "no such entry": taken for one, the name would lead somewhere else.
TEST(MapDosName, AFailedListingFailsTheName) {
  MemoryHost host;
  host.entries = {"/c/fido", "/c/fido/statecho.dat"};
  NameLookup lookup = host.Lookup();
  static Listing failed;
  lookup.list = [](const std::string&, int, const FoldedNames&) -> Listing& {
    return failed = {{}, DosError::kTooManyOpenFiles};
  };
  EXPECT_EQ(MapDosName("C:\\FIDO\\STATECHO.DAT", lookup).error, DosError::kTooManyOpenFiles);
  EXPECT_EQ(MapDosName("C:\\fido\\statecho.dat", lookup).path, "/c/fido/statecho.dat");  // no listing needed
}

// The services list each directory once, however often and however spelt its names
// are used, and keep what they list in step with what they make there.
TEST(PosixDosServices, ListEachDirectoryOnce) {
  testing::Scratch scratch;
  const std::string root = scratch.root.string();
  testing::WriteFile(scratch.root / "fido" / "stat" / "statecho.dat", "");
  std::map<std::string, int> listed;
  std::map<std::string, int> looked;  // each exact spelling asked after
  NameLookup counting = HostNameLookup([&](char drive) { return drive == 'C' ? root.c_str() : nullptr; });
  const auto list = counting.list;
  counting.list = [&, list](const std::string& directory, int held, const FoldedNames& wanted) -> Listing& {
    ++listed[directory];
    return list(directory, held, wanted);
  };
  const auto exists = counting.exists;
  counting.exists = [&, exists](const std::string& path) {
    ++looked[path];
    return exists(path);
  };
  PosixDosServices dos(counting, ConsoleForm{});
  const ShortText data = MakeShortText("C:\\FIDO\\STAT\\STATECHO.DAT");
  // The names a run will use, said first, as a run says them.
  for (const char* name : {"C:\\FIDO\\STAT\\STATECHO.DAT", "zorv_trf.tmp", "C:\\FIDO\\NEW"}) {
    dos.Expect(MakeShortText(name));
  }
  std::map<std::string, int> lookedOnce;
  for (int round = 0; round < 3; ++round) {
    if (round == 1) lookedOnce = looked;
    const OpenResult opened = dos.OpenRead(data);
    ASSERT_FALSE(opened.error.Failed()) << Describe(opened.error);
    EXPECT_FALSE(dos.Close(opened.file).Failed());
    EXPECT_FALSE(dos.StatusOf(MakeShortText("c:\\fido\\stat\\statecho.dat")).error.Failed());
    EXPECT_EQ(dos.Describe(MakeShortText("C:\\FIDO\\STAT\\zorv_trf.tmp"), false).what, "nothing");
  }
  // Each name is mapped once a run, and then used as that host path: no later use of the
  // same names asks the host again.
  EXPECT_EQ(looked, lookedOnce);
  // A directory the services make is then in the listing they keep.
  EXPECT_FALSE(dos.MakeDir(MakeShortText("C:\\FIDO\\NEW")).Failed());
  EXPECT_EQ(dos.Describe(MakeShortText("C:\\FIDO\\new"), true).hostPath, root + "/fido/NEW");
  for (const auto& [directory, count] : listed) EXPECT_EQ(count, 1) << directory;
  EXPECT_EQ(listed.size(), 3u);  // the drive, fido, fido/stat
  // A name the run did not say it would use is found all the same, by a second listing.
  testing::WriteFile(scratch.root / "fido" / "other", "");
  EXPECT_EQ(dos.Describe(MakeShortText("C:\\FIDO\\OTHER"), false).hostPath, root + "/fido/other");
  EXPECT_EQ(listed[root + "/fido"], 2);
  // A listing made again still covers the names of the one before: after a third name,
  // another spelling of the second lists nothing again.
  EXPECT_EQ(dos.Describe(MakeShortText("C:\\FIDO\\YET"), false).what, "nothing");
  EXPECT_EQ(listed[root + "/fido"], 3);
  EXPECT_EQ(dos.Describe(MakeShortText("C:\\FIDO\\oThEr"), false).hostPath, root + "/fido/other");
  EXPECT_EQ(listed[root + "/fido"], 3);
}

// A listing that fails is that directory's alone: a name in another directory is still
// found by its listing, and the failed one is not tried again within the run.
TEST(PosixDosServices, OneFailedListingLeavesTheOthers) {
  testing::Scratch scratch;
  const std::string root = scratch.root.string();
  testing::WriteFile(scratch.root / "broken" / "x.dat", "");
  testing::WriteFile(scratch.root / "data" / "statecho.dat", "");
  NameLookup failing = HostNameLookup([&](char drive) { return drive == 'C' ? root.c_str() : nullptr; });
  const auto list = failing.list;
  static Listing failed;
  int brokenListings = 0;
  failing.list = [&, list](const std::string& directory, int held, const FoldedNames& wanted) -> Listing& {
    if (directory != root + "/broken") return list(directory, held, wanted);
    ++brokenListings;
    return failed = {{}, HostFailure(EIO, "listing it", Transfer::kRead)};
  };
  PosixDosServices dos(failing, ConsoleForm{});
  for (int round = 0; round < 2; ++round) {
    const OpenResult broken = dos.OpenRead(MakeShortText("C:\\BROKEN\\X.DAT"));
    EXPECT_EQ(broken.error, DosError::kReadFault) << round;
    EXPECT_EQ(broken.error.cause, Cause::kListingFailed) << round;
    const OpenResult found = dos.OpenRead(MakeShortText("C:\\DATA\\STATECHO.DAT"));
    ASSERT_FALSE(found.error.Failed()) << round << ": " << Describe(found.error);
    EXPECT_FALSE(dos.Close(found.file).Failed());
  }
  EXPECT_EQ(brokenListings, 1);
}

// Every writer of the run goes through the listings: after each step, the kept listing
// of a directory is what a fresh listing of it says, however the directory is spelled.
TEST(Listings, KeptInStepWithEveryWriter) {
  testing::Scratch tree;
  const std::string root = tree.root.string();
  const NameLookup host = HostNameLookup([](char) { return nullptr; });
  Listings listings(host.list);
  const std::vector<std::string> spellings = {root, root + "/", root + "//", root + "/.", root + "/./"};
  const auto sorted = [](std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    return names;
  };
  const auto check = [&](const std::string& step) {
    for (const std::string& directory : {root, root + "/SUB"}) {
      const std::vector<std::string> fresh = sorted(host.list(directory, -1, {}).names);
      for (const std::string& spelling : spellings) {
        const std::string spelled =
            directory == root ? spelling : spelling + (spelling.back() == '/' ? "" : "/") + "SUB";
        EXPECT_EQ(sorted(listings.Of(spelled).names), fresh) << step << ": " << spelled;
      }
    }
  };
  testing::WriteFile(tree.root / "old", "x");
  check("listed first");
  ASSERT_EQ(listings.MakeDirectory(root + "//SUB", 0755), 0);
  check("a directory made");
  // The entries of a directory held open, named by its descriptor.
  const std::string top = CanonicalPath(root), sub = top + "/SUB";
  const int held = open(root.c_str(), O_PATH | O_DIRECTORY), heldSub = open(sub.c_str(), O_PATH | O_DIRECTORY);
  ASSERT_GE(held, 0);
  ASSERT_GE(heldSub, 0);
  const int made = listings.CreateExclusiveAt(held, top, "new", O_WRONLY, 0600);
  ASSERT_GE(made, 0);
  close(made);
  check("a file made");
  ASSERT_EQ(listings.RenameAt(held, top, "new", heldSub, sub, "moved"), 0);
  check("renamed into another directory");
  ASSERT_EQ(listings.RenameAt(heldSub, sub, "moved", held, top, "old"), 0);
  check("renamed over another file");
  ASSERT_EQ(listings.RemoveAt(held, top, "old"), 0);
  check("removed");
  const int guarded = listings.CreateExclusiveAt(heldSub, sub, "guarded", O_WRONLY, 0600);
  ASSERT_GE(guarded, 0);
  close(guarded);
  check("a file made in the other directory");
  ASSERT_EQ(unlinkat(heldSub, "guarded", 0), 0);
  listings.RemovedAt(sub, "guarded");
  check("removed by other means");
  // A failed change changes no listing.
  EXPECT_NE(listings.MakeDirectory(root + "/SUB", 0755), 0);
  EXPECT_NE(listings.RemoveAt(held, top, "nothing"), 0);
  EXPECT_NE(listings.RenameAt(held, top, "nothing", heldSub, sub, "x"), 0);
  check("failed changes");
  close(held);
  close(heldSub);
}

// The host's listing is the caller's until the next: a listing that failed leaves its
// error to none after it.
TEST(HostNameLookup, AFailedListingLeavesNothingToTheNext) {
  testing::Scratch scratch;
  testing::WriteFile(scratch.root / "x", "");
  const NameLookup host = HostNameLookup([](char) { return nullptr; });
  EXPECT_TRUE(host.list(scratch.root.string(), 999, {}).error.Failed());  // a descriptor not open
  const Listing& next = host.list(scratch.root.string(), -1, {});
  EXPECT_FALSE(next.error.Failed()) << Describe(next.error);
  EXPECT_EQ(next.names, std::vector<std::string>{"x"});
}

// The root directory is one too: spelled "/" however it is written, the parent of its
// entries, and its listing kept in step like any other (a drive mapped to /).
TEST(Listings, TheRootDirectory) {
  EXPECT_EQ(CanonicalPath("/"), "/");
  EXPECT_EQ(CanonicalPath("//./"), "/");
  EXPECT_EQ(CanonicalPath("//srv/./c/"), "/srv/c");
  EXPECT_EQ(CanonicalPath("./"), ".");
  EXPECT_EQ(ParentOf("/statecho.dat"), "/");
  EXPECT_EQ(ParentOf("statecho.dat"), ".");
  EXPECT_EQ(ParentOf("/srv/statecho.dat"), "/srv");
  static Listing root;
  int listed = 0;
  Listings listings([&](const std::string& directory, int, const FoldedNames&) -> Listing& {
    ++listed;
    EXPECT_EQ(directory, "/");
    return root = {{"statecho.dat", "zorv_trf.tmp"}, {}};
  });
  EXPECT_EQ(listings.Of("//").names.size(), 2u);
  listings.RemovedAt("/", "zorv_trf.tmp");
  EXPECT_EQ(listings.Of("/.").names, std::vector<std::string>{"statecho.dat"});
  EXPECT_EQ(listed, 1);
}

TEST(FromErrno, NumbersHostFailuresTheDosWay) {
  struct Case {
    int error;
    Transfer transfer;
    int number;  // as DOS numbers it
  };
  const Case cases[] = {
      {ENOENT, Transfer::kOther, 2},   {ENOTDIR, Transfer::kOther, 3},   {ENAMETOOLONG, Transfer::kOther, 3},
      {ELOOP, Transfer::kOther, 3},    {EMFILE, Transfer::kOther, 4},    {ENFILE, Transfer::kOther, 4},
      {EACCES, Transfer::kOther, 5},   {EPERM, Transfer::kOther, 5},     {EISDIR, Transfer::kOther, 5},
      {EEXIST, Transfer::kOther, 5},   {ENOTEMPTY, Transfer::kOther, 5}, {EBUSY, Transfer::kOther, 5},
      {ETXTBSY, Transfer::kOther, 5},  {EBADF, Transfer::kWrite, 6},     {ENOMEM, Transfer::kOther, 8},
      {EXDEV, Transfer::kOther, 17},   {ENOSPC, Transfer::kWrite, 101},  {EDQUOT, Transfer::kWrite, 101},
      {EFBIG, Transfer::kWrite, 101},  {EPIPE, Transfer::kWrite, 101},   {EROFS, Transfer::kOther, 150},
      {EIO, Transfer::kWrite, 160},    {EIO, Transfer::kRead, 161},      {EIO, Transfer::kOther, 162},
      {EINVAL, Transfer::kOther, 162}, {ESPIPE, Transfer::kRead, 162},
  };
  for (const Case& c : cases) EXPECT_EQ(NumberOf(FromErrno(c.error, c.transfer)), c.number) << c.error;
}

// A host failure keeps its errno and its words, in English whatever the locale asks
// for, and says what was being done.
TEST(HostFailure, CarriesTheHostsOwnEnglishWords) {
  setenv("LANGUAGE", "ru", 1);
  const Failure failure = HostFailure(EACCES, "opening it");
  unsetenv("LANGUAGE");
  EXPECT_EQ(failure.error, DosError::kAccessDenied);
  EXPECT_EQ(failure.cause, Cause::kHost);
  EXPECT_EQ(failure.hostErrno, EACCES);
  EXPECT_EQ(Describe(failure), "Permission denied (opening it)");
  EXPECT_EQ(Describe(HostFailure(EIO, "reading", Transfer::kRead)), "Input/output error (reading)");
  EXPECT_EQ(NumberOf(HostFailure(EIO, "reading", Transfer::kRead).error), 161);
  EXPECT_EQ(Describe(DosError::kAccessDenied), "DOS error 5");  // where nothing more is known
}

// Each way a name can fail to map carries its own cause; a failed listing keeps the
// host's errno and words.
TEST(MapDosName, EachFailureCarriesItsCause) {
  MemoryHost host;
  host.entries = {"/c/fido"};
  NameLookup failing = host.Lookup();
  static Listing failed;
  failed.error = HostFailure(EMFILE, "listing it");
  failing.list = [](const std::string&, int, const FoldedNames&) -> Listing& { return failed; };
  struct Case {
    std::string name;
    DosError error;
    Cause cause;
    std::string words;
  };
  const Case cases[] = {
      {"", DosError::kPathNotFound, Cause::kEmptyName, "an empty name"},
      {"q:\\x.dat", DosError::kInvalidDrive, Cause::kNoSuchDrive, "no such drive: ZORV_DRIVE_Q is not set (or empty)"},
      {"\\\\SERVER\\SHARE\\X.DAT", DosError::kPathNotFound, Cause::kNetworkName,
       "a network name, which this host has not"},
      {"C:\\A*B", DosError::kPathNotFound, Cause::kCharacterDosCannotHold,
       "a name DOS cannot hold (a control character, one of \" * ? < > |, or a stray colon)"},
      {"C:\\FIDO\\X.DAT", DosError::kTooManyOpenFiles, Cause::kListingFailed,
       "a directory on the way cannot be listed: Too many open files"},
  };
  for (const Case& c : cases) {
    const HostName mapped = MapDosName(c.name, failing);
    EXPECT_EQ(mapped.error, c.error) << c.name;
    EXPECT_EQ(mapped.error.cause, c.cause) << c.name;
    EXPECT_EQ(Words(mapped.error), c.words) << c.name;
  }
}

}  // namespace
}  // namespace zorv::posix
