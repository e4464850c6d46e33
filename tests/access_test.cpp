// The converted file never grants more access than the old one: its owner, group,
// permission bits, access ACL and attributes are the old file's, whatever default ACL
// its directory has. And a host that runs short of descriptors while looking a name up
// never makes the run take one file for another.
#include <gtest/gtest.h>
#include <unistd.h>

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
    const RunResult run = RunProgram("/usr/bin/test", file.parent_path(), AsNobody({.arguments = {test, file.string()}}));
    access += run.status == 0 ? test : "";
  }
  return access;
}

void Shell(const std::string& command, const fs::path& at) {
  ASSERT_EQ(RunProgram("/bin/sh", at, {.arguments = {"-ec", command}}).status, 0) << command;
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

// Under a descriptor limit low enough that listing a directory fails while both files
// are open, the run may stop with its report or convert; it never says the file
// changed, and never leaves its temporary file.
TEST_F(Access, FewDescriptors) {
  fs::create_directories(root / "fido" / "stat");
  const fs::path data = root / "fido" / "stat" / "statecho.dat";
  WriteFile(root / "zorv.cfg", "STATDIR fido\\stat\\\r\n");  // upper-cased: found by listing
  for (int limit = 4; limit <= 8; ++limit) {
    WriteFile(data, OldFile(3));
    const RunResult run = RunProgram(
        kConverter, root, {.prefix = {"/bin/sh", "-c", "ulimit -n " + std::to_string(limit) + " && exec \"$0\""}});
    const std::string context = "ulimit -n " + std::to_string(limit) + ": " + run.out;
    EXPECT_EQ(run.out.find("Runtime error 100"), std::string::npos) << context;
    EXPECT_FALSE(fs::exists(root / "fido" / "stat" / "zorv_trf.tmp")) << context;
    EXPECT_FALSE(fs::exists(root / "FIDO")) << context << ": the name led elsewhere";
    const std::string now = ReadFile(data);
    EXPECT_TRUE(now == OldFile(3) || now == ConvertedAside(OldFile(3))) << context;
    if (run.status == 0 && now != OldFile(3)) {
      EXPECT_EQ(run.out, kTitle + Converting("FIDO\\STAT\\STATECHO.DAT")) << context;
    }
  }
}

}  // namespace
}  // namespace zorv::testing
