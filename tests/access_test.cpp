// The converted file never grants more access than the old one: its owner, group,
// permission bits, access ACL and attributes are the old file's, whatever default ACL
// its directory has. And a host that runs short of descriptors while looking a name up
// never makes the run take one file for another.
#include <gtest/gtest.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <functional>
#include <string>

#include "run_support.h"

namespace zorv::testing {
namespace {

using Access = ConverterTest;

// What a command says about `file`, without the line that names it.
std::string Described(const std::string& program, std::vector<std::string> arguments, const fs::path& file) {
  arguments.push_back(file.string());
  const RunResult run = RunProgram(program, file.parent_path(), {.arguments = arguments});
  std::string said;
  for (std::size_t at = 0; at < run.out.size();) {
    const std::size_t end = std::min(run.out.find('\n', at), run.out.size());
    const std::string line = run.out.substr(at, end - at);
    if (line.rfind("# file:", 0) != 0) said += line + "\n";
    at = end + 1;
  }
  return said + run.err;
}

std::string AclOf(const fs::path& file) { return Described("/usr/bin/getfacl", {"-p", "-n"}, file); }
std::string AttributesOf(const fs::path& file) { return Described("/usr/bin/getfattr", {"-d", "-m", "-", "-h"}, file); }

// Whether the user nobody may open the file to read, and to write.
std::string NobodysAccess(const fs::path& file) {
  std::string access;
  for (const char* test : {"-r", "-w"}) {
    const RunResult run =
        RunProgram("/usr/bin/test", file.parent_path(), AsNobody({.arguments = {test, file.string()}}));
    access += run.status == 0 ? test : "";
  }
  return access;
}

TEST_F(Access, TheConvertedFileHasTheOldFilesAccess) {
  if (geteuid() != 0 || access("/usr/bin/setfacl", X_OK) != 0 || access("/usr/bin/setfattr", X_OK) != 0) {
    GTEST_SKIP() << "needs root, and acl and attr (Debian: apt-get install acl attr)";
  }
  SKIP_UNLESS_NOBODY();
  struct Case {
    const char* what;
    std::string onFile;       // shell commands in the directory, on STATECHO.DAT
    std::string onDirectory;  // on the directory itself
  };
  const Case cases[] = {
      {"a plain file", "chmod 640 STATECHO.DAT", ""},
      {"another owner and group", "chown 1234:5678 STATECHO.DAT; chmod 604 STATECHO.DAT", ""},
      {"an access ACL with a mask",
       "chmod 600 STATECHO.DAT; chgrp daemon STATECHO.DAT; setfacl -m u:nobody:r,g::- STATECHO.DAT", ""},
      {"a default ACL on the directory, none on the file", "chmod 640 STATECHO.DAT", "setfacl -d -m u:nobody:rw ."},
      {"a default ACL on the directory and an ACL on the file", "setfacl -m u:daemon:rw,m::r STATECHO.DAT",
       "setfacl -d -m u:nobody:rw ."},
      {"a user attribute", "setfattr -n user.origin -v analyzer STATECHO.DAT", ""},
  };
  for (const Case& c : cases) {
    Scratch each;
    const fs::path stat = each.root / "stat";
    WriteFile(each.root / "zorv.cfg", "STATDIR stat\\\r\n");
    WriteFile(stat / "STATECHO.DAT", OldFile(3));
    if (!c.onDirectory.empty()) Shell(c.onDirectory, stat);
    Shell(c.onFile, stat);
    const fs::path data = stat / "STATECHO.DAT";
    const std::string acl = AclOf(data);
    const std::string attributes = AttributesOf(data);
    const std::string nobody = NobodysAccess(data);
    const RunResult run = RunProgram(kConverter, each.root);
    ASSERT_EQ(run.out, kTitle + Converting("STAT\\STATECHO.DAT")) << c.what;
    ASSERT_EQ(ReadFile(data).size(), 750u) << c.what;
    EXPECT_EQ(AclOf(data), acl) << c.what;
    EXPECT_EQ(AttributesOf(data), attributes) << c.what;
    EXPECT_EQ(NobodysAccess(data), nobody) << c.what;
  }
}

// A user who is not root, with the groups it is in (the first its own).
struct User {
  uid_t uid;
  std::vector<gid_t> groups;
};

RunOptions As(const User& user, RunOptions options = {}) {
  std::string groups;
  for (const gid_t group : user.groups) {
    if (!groups.empty()) groups += ',';
    groups += std::to_string(group);
  }
  options.prefix = {"/usr/bin/setpriv", "--reuid=" + std::to_string(user.uid),
                    "--regid=" + std::to_string(user.groups.front()), "--groups=" + groups, "--"};
  return options;
}

// What each user may do with `file`: "r", "w", both or neither, a user a line.
std::string AccessOf(const fs::path& file, const std::vector<User>& users) {
  std::string access;
  for (const User& user : users) {
    access += std::to_string(user.uid) + ":";
    for (const char test : {'r', 'w'}) {
      const RunOptions asked = As(user, {.arguments = {std::string{'-', test}, file.string()}});
      if (RunProgram("/usr/bin/test", file.parent_path(), asked).status == 0) access += test;
    }
    access += "\n";
  }
  return access;
}

// A run by a user who is not root converts a file only where it can give the new file
// the old one's owner and group; else it says it cannot have the temporary file and
// changes nothing. Never does a group gain, or the old owner lose, access.
TEST_F(Access, AnotherUsersRunGivesNoOneMoreAccess) {
  SKIP_UNLESS_NOBODY();  // root, to set the case up, and setpriv, to run as its user
  const User runner{2001, {4001}};
  const User runnerInTheFilesGroup{2001, {4001, 3002}};
  struct Case {
    const char* what;
    User runner;
    std::string directory;  // shell commands on the statistics directory, as root
    std::string file;       // and on STATECHO.DAT in it
    bool converts;
  };
  const Case cases[] = {
      {"the runner's file, of a group the runner is not in", runner, "chown 2001:4001 .",
       "chown 2001:3002 STATECHO.DAT; chmod 640 STATECHO.DAT", false},
      {"the runner's file, of a group the runner is in", runnerInTheFilesGroup, "chown 2001:4001 .",
       "chown 2001:3002 STATECHO.DAT; chmod 640 STATECHO.DAT", true},
      {"another owner's file in a shared directory", runner, "chmod 777 .",
       "chown 2002:3002 STATECHO.DAT; chmod 666 STATECHO.DAT", false},
      {"another owner's file, its group the runner's", runnerInTheFilesGroup, "chmod 777 .",
       "chown 2002:3002 STATECHO.DAT; chmod 660 STATECHO.DAT", false},
      {"another owner's file in a setgid directory of a third group", User{2001, {4001, 5000}},
       "chown 0:5000 .; chmod 2775 .", "chown 2002:3002 STATECHO.DAT; chmod 664 STATECHO.DAT", false},
      {"the runner's file in a setgid directory of a third group", User{2001, {3002, 5000}},
       "chown 0:5000 .; chmod 2777 .", "chown 2001:3002 STATECHO.DAT; chmod 640 STATECHO.DAT", true},
  };
  for (const Case& c : cases) {
    Scratch each;
    const fs::path stat = each.root / "stat";
    WriteFile(each.root / "zorv.cfg", "STATDIR stat\\\r\n");
    WriteFile(stat / "STATECHO.DAT", OldFile(3));
    Shell(c.directory, stat);
    Shell(c.file, stat);
    const fs::path data = stat / "STATECHO.DAT";
    // Everyone the case concerns: the runner, the old owner, a member of each group, anyone.
    const std::vector<User> users = {c.runner,       {2002, {3002}}, {2003, {3002}},
                                     {2004, {4001}}, {2005, {5000}}, {2006, {2006}}};
    const std::string accessBefore = AccessOf(data, users);
    const Tree before = Snapshot(stat);
    const RunResult run = RunProgram(kConverter, each.root, As(c.runner));
    EXPECT_EQ(run.status, 0) << c.what;
    EXPECT_EQ(run.err, "") << c.what;
    if (c.converts) {
      EXPECT_EQ(run.out, kTitle + Converting("STAT\\STATECHO.DAT")) << c.what;
      Tree expected = before;
      expected["STATECHO.DAT"].content = ConvertedAside(OldFile(3));
      EXPECT_EQ(Snapshot(stat), expected) << c.what << ": owner, group and mode as the old file's";
    } else {
      EXPECT_EQ(run.out, kTitle + CannotOpen("STAT\\zorv_trf.tmp")) << c.what;
      EXPECT_EQ(Snapshot(stat), before) << c.what << ": nothing changed";
    }
    EXPECT_EQ(AccessOf(data, users), accessBefore) << c.what;
  }
}

// The data file's attributes, which the run cannot list or read, or an attribute of the
// security namespace that it cannot set: never taken for "none", so nothing changes.
TEST_F(Access, AttributesThatCannotBeCopiedStopTheConversion) {
  SKIP_UNLESS_STRACE_WORKS();
  struct Case {
    const char* what;
    std::vector<std::string> inject;
    bool acl = false;  // the data file has an access ACL, its only attribute
  };
  const Case cases[] = {
      {"the listing fails", {"-e", "trace=flistxattr", "-e", "inject=flistxattr:error=EIO"}},
      {"the listing runs out of memory", {"-e", "trace=flistxattr", "-e", "inject=flistxattr:error=ENOMEM"}},
      {"a read fails", {"-e", "trace=fgetxattr", "-e", "inject=fgetxattr:error=EIO"}},
      // Its group had ---: without the ACL, the bits alone would give the group rw-.
      {"the ACL cannot be given", {"-e", "trace=fsetxattr", "-e", "inject=fsetxattr:error=EOPNOTSUPP"}, true},
  };
  for (const Case& c : cases) {
    Scratch each;
    WriteFile(each.root / "zorv.cfg", "");
    WriteFile(each.root / "STATECHO.DAT", OldFile(3));
    if (c.acl) {
      if (access("/usr/bin/setfacl", X_OK) != 0) continue;
      Shell("setfacl -m g::---,u:65534:rw- STATECHO.DAT", each.root);
    } else {
      // An attribute to read, where the file system holds them; the listing fails either way.
      (void)setxattr((each.root / "STATECHO.DAT").c_str(), "user.origin", "analyzer", 8, 0);
    }
    const Tree before = Snapshot(each.root);
    const RunResult run = RunProgram(kConverter, each.root, Traced(c.inject));
    EXPECT_EQ(run.status, 0) << c.what;
    EXPECT_EQ(run.out, kTitle + CannotOpen(".\\zorv_trf.tmp")) << c.what;
    EXPECT_EQ(Snapshot(each.root), before) << c.what;
  }
  // A label the run may read but not set, as a user who is not root.
  SKIP_UNLESS_NOBODY();
  Scratch labelled;
  WriteFile(labelled.root / "zorv.cfg", "");
  WriteFile(labelled.root / "STATECHO.DAT", OldFile(3));
  Shell("chown 65534:65534 . STATECHO.DAT", labelled.root);
  if (setxattr((labelled.root / "STATECHO.DAT").c_str(), "security.zorv", "keep-out", 8, 0) != 0) {
    GTEST_SKIP() << "this file system holds no security attribute set by hand: " << std::strerror(errno);
  }
  const Tree before = Snapshot(labelled.root);
  const RunResult run = RunProgram(kConverter, labelled.root, AsNobody());
  EXPECT_EQ(run.out, kTitle + CannotOpen(".\\zorv_trf.tmp"));
  EXPECT_EQ(Snapshot(labelled.root), before);
}

// The directory sync needs a descriptor of its own; where none is left, the file
// system is synced instead, from the new file, and the conversion stands.
TEST_F(Access, DirectorySyncWithoutADescriptor) {
  WriteFile(root / "zorv.cfg", "");
  WriteFile(root / "STATECHO.DAT", OldFile(3));
  // Standard input, output and error, zorv.cfg and then the two files: five.
  const RunResult run = Convert({.prefix = {"/bin/sh", "-c", "ulimit -n 5 && exec \"$0\""}});
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(run.out, kTitle + Converting(".\\STATECHO.DAT"));
  EXPECT_EQ(ReadFile(root / "STATECHO.DAT"), ConvertedAside(OldFile(3)));
  EXPECT_FALSE(fs::exists(root / "zorv_trf.tmp"));
}

// Under a descriptor limit: each directory is listed once, at the first lookup, while
// descriptors are free, and its descriptor closed again (a leaking one would leave none
// for the files); the data file's directory is held open from its first use on. So
// from six descriptors on (three standard ones, the directory, the two files) the run
// converts; with five, the temporary file cannot be had; with four, not even the way to
// the data file (two descriptors at a time), which then counts as absent; and nothing
// changes. It never says the file changed, never leaves its temporary file, and never
// takes the name for another.
TEST_F(Access, FewDescriptors) {
  fs::create_directories(root / "fido" / "stat");
  const fs::path data = root / "fido" / "stat" / "statecho.dat";
  WriteFile(root / "zorv.cfg", "STATDIR fido\\stat\\\r\n");  // upper-cased: found by listing
  for (int limit = 4; limit <= 8; ++limit) {
    WriteFile(data, OldFile(3));
    const RunResult run = RunProgram(
        kConverter, root, {.prefix = {"/bin/sh", "-c", "ulimit -n " + std::to_string(limit) + " && exec \"$0\""}});
    const std::string context = "ulimit -n " + std::to_string(limit) + ": " + run.out;
    EXPECT_EQ(run.status, 0) << context;
    const std::string said = limit == 4   ? Missing("FIDO\\STAT\\STATECHO.DAT")
                             : limit == 5 ? CannotOpen("FIDO\\STAT\\zorv_trf.tmp")
                                          : Converting("FIDO\\STAT\\STATECHO.DAT");
    EXPECT_EQ(run.out, kTitle + said) << context;
    EXPECT_EQ(ReadFile(data), limit <= 5 ? OldFile(3) : ConvertedAside(OldFile(3))) << context;
    EXPECT_FALSE(fs::exists(root / "fido" / "stat" / "zorv_trf.tmp")) << context;
    EXPECT_FALSE(fs::exists(root / "FIDO")) << context << ": the name led elsewhere";
  }
}

// A directory whose reading fails (EIO from getdents) is never taken for one without
// the name: no directory of the upper-cased spelling is made, and the file is not
// looked for elsewhere.
TEST_F(Access, AFailedReadOfADirectory) {
  SKIP_UNLESS_STRACE_WORKS();
  WriteFile(root / "zorv.cfg", "STATDIR fido\\stat\\\r\n");
  WriteFile(root / "fido" / "stat" / "statecho.dat", OldFile(3));
  const Tree before = Snapshot(root);
  const RunResult run =
      RunProgram(kConverter, root, Traced({"-e", "trace=getdents64", "-e", "inject=getdents64:error=EIO"}));
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, kTitle + Missing("FIDO\\STAT\\STATECHO.DAT"));
  EXPECT_EQ(Snapshot(root), before) << "a directory was made, or a file changed";
}

// A file system without extended attributes (ramfs answers ENOTSUP) has none to copy:
// the conversion goes through.
TEST_F(Access, AFileSystemWithoutAttributes) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a ramfs";
  Scratch mount;
  if (RunProgram("/bin/mount", mount.root, {.arguments = {"-t", "ramfs", "ramfs", mount.root.string()}}).status != 0) {
    GTEST_SKIP() << "cannot mount a ramfs here";
  }
  struct Unmount {
    fs::path at;
    ~Unmount() { RunProgram("/bin/umount", "/", {.arguments = {at.string()}}); }
  } unmount{mount.root};
  WriteFile(mount.root / "zorv.cfg", "");
  WriteFile(mount.root / "STATECHO.DAT", OldFile(3));
  const RunResult run = RunProgram(kConverter, mount.root);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, kTitle + Converting(".\\STATECHO.DAT"));
  EXPECT_EQ(ReadFile(mount.root / "STATECHO.DAT"), ConvertedAside(OldFile(3)));
}

}  // namespace
}  // namespace zorv::testing
