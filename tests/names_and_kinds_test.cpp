// Names and kinds of files that DOS never had: devices, FIFOs, sockets, links to them,
// names that end with a separator, climb above a drive or name a network share. Each
// is run for real, and whatever stood there is as it was afterwards.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "run_support.h"

namespace zorv::testing {
namespace {

using NamesAndKinds = ConverterTest;

bool MakeSocket(const fs::path& at) {
  const int listening = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (listening < 0 || at.string().size() >= sizeof address.sun_path) return false;
  std::copy_n(at.c_str(), at.string().size() + 1, address.sun_path);
  const bool bound = bind(listening, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  close(listening);  // the socket file stays
  return bound;
}

// Only a regular file is a file: anything else at the data file's name is absent, at
// zorv.cfg's name it cannot be opened, and it is never opened, read or replaced.
TEST_F(NamesAndKinds, OnlyARegularFileIsAFile) {
  struct Case {
    const char* what;
    std::function<bool(const fs::path&)> make;  // false: the machine cannot make it
    std::string config;
    std::string output;
  };
  const std::string cfgMissing = Line("Не могу открыть файл zorv.cfg !!!");
  const Case cases[] = {
      {"a FIFO as the data file", [](const fs::path& r) { return mkfifo((r / "STATECHO.DAT").c_str(), 0644) == 0; }, "",
       Missing(".\\STATECHO.DAT")},
      {"a FIFO as zorv.cfg", [](const fs::path& r) { return mkfifo((r / "zorv.cfg").c_str(), 0644) == 0; }, "-",
       cfgMissing},
      {"a link to /dev/zero",
       [](const fs::path& r) {
         fs::create_symlink("/dev/zero", r / "STATECHO.DAT");
         return true;
       },
       "", Missing(".\\STATECHO.DAT")},
      {"a link to /dev/null as zorv.cfg",
       [](const fs::path& r) {
         fs::create_symlink("/dev/null", r / "zorv.cfg");
         return true;
       },
       "-", cfgMissing},
      {"a device node like /dev/null",
       [](const fs::path& r) { return mknod((r / "NULL").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0; },
       "ESTATNAME null", Missing(".\\NULL")},
      {"a socket", [](const fs::path& r) { return MakeSocket(r / "STATECHO.DAT"); }, "", Missing(".\\STATECHO.DAT")},
      {"a link to a directory",
       [](const fs::path& r) {
         fs::create_directory(r / "dir");
         fs::create_directory_symlink("dir", r / "STATECHO.DAT");
         return true;
       },
       "", Missing(".\\STATECHO.DAT")},
  };
  for (const Case& c : cases) {
    Scratch each;
    if (c.config != "-") WriteFile(each.root / "zorv.cfg", c.config);
    if (!c.make(each.root)) {
      std::cout << "skipped, this machine cannot make it: " << c.what << "\n";
      continue;
    }
    const Tree before = Snapshot(each.root);
    const RunResult run = RunProgram(kConverter, each.root, {});
    EXPECT_EQ(run.status, 0) << c.what;
    EXPECT_EQ(run.out, kTitle + c.output) << c.what;
    EXPECT_EQ(Snapshot(each.root), before) << c.what;
  }
}

// A name that ends with a separator names a directory, even where a file of that name
// without it exists.
TEST_F(NamesAndKinds, TrailingSeparatorNamesNoFile) {
  struct Case {
    std::string config, existing, output;
  };
  const Case cases[] = {
      {"ESTATNAME " + Cp("c:\\работа\\"), "c/работа", Missing("C:\\PАБОТА\\")},
      {"ESTATNAME " + Cp("stat\\отчёт\\"), "STAT/ОТЧЁТ", Missing("STAT\\ОТЧЁТ\\")},
      {"ESTATNAME stat/x.dat/", "STAT/X.DAT", Missing("STAT/X.DAT/")},
  };
  for (const Case& c : cases) {
    Scratch each;
    WriteFile(each.root / "zorv.cfg", c.config);
    WriteFile(each.root / c.existing, OldRecord("A", 1));
    const Tree before = Snapshot(each.root);
    const RunResult run =
        RunProgram(kConverter, each.root, {.environment = {"ZORV_DRIVE_C=" + (each.root / "c").string()}});
    EXPECT_EQ(run.status, 0) << c.config;
    EXPECT_EQ(run.out, kTitle + c.output) << c.config;
    EXPECT_EQ(Snapshot(each.root), before) << c.config;
  }
}

// On a drive, .. at the top stays there, as on DOS: nothing outside the drive's
// directory is read, written or created.
TEST_F(NamesAndKinds, DotDotStaysOnTheDrive) {
  const fs::path drive = root / "srv" / "fido";
  fs::create_directories(drive);
  const std::vector<std::string> environment = {"ZORV_DRIVE_C=" + drive.string()};
  WriteFile(root / "OUTSIDE.DAT", OldRecord("OUT", 1));
  WriteFile(root / "zorv.cfg", "ESTATNAME C:\\..\\..\\OUTSIDE.DAT\r\n");
  RunResult run = Convert({.environment = environment});
  EXPECT_EQ(run.out, kTitle + Missing("C:\\..\\..\\OUTSIDE.DAT"));
  EXPECT_EQ(ReadFile(root / "OUTSIDE.DAT"), OldRecord("OUT", 1));

  // The same name finds the file at the drive's top, and converts it there.
  WriteFile(drive / "OUTSIDE.DAT", OldRecord("IN", 2));
  run = Convert({.environment = environment});
  EXPECT_EQ(run.out, kTitle + Converting("C:\\..\\..\\OUTSIDE.DAT"));
  EXPECT_EQ(ReadFile(drive / "OUTSIDE.DAT"), NewRecord("IN", 2));
  EXPECT_EQ(ReadFile(root / "OUTSIDE.DAT"), OldRecord("OUT", 1));

  // Directories are made on the drive; C:\NEW\..\X is C:\X whether or not NEW exists.
  WriteFile(root / "zorv.cfg", "ESTATNAME C:\\..\\..\\ESC\\NEW\\..\\S.DAT\r\n");
  WriteFile(drive / "ESC" / "S.DAT", OldRecord("S", 3));
  run = Convert({.environment = environment});
  EXPECT_EQ(run.out, kTitle + Converting("C:\\..\\..\\ESC\\NEW\\..\\S.DAT"));
  EXPECT_EQ(ReadFile(drive / "ESC" / "S.DAT"), NewRecord("S", 3));
  EXPECT_TRUE(fs::is_directory(drive / "ESC" / "NEW"));
  EXPECT_FALSE(fs::exists(root / "ESC"));
  EXPECT_FALSE(fs::exists(root / "srv" / "ESC"));

  // A link inside the drive is the sysop's own, and is followed.
  fs::create_directories(root / "elsewhere");
  fs::create_directory_symlink(root / "elsewhere", drive / "linked");
  WriteFile(root / "elsewhere" / "L.DAT", OldRecord("L", 4));
  WriteFile(root / "zorv.cfg", "ESTATNAME C:\\LINKED\\L.DAT\r\n");
  run = Convert({.environment = environment});
  EXPECT_EQ(run.out, kTitle + Converting("C:\\LINKED\\L.DAT"));
  EXPECT_EQ(ReadFile(root / "elsewhere" / "L.DAT"), NewRecord("L", 4));
}

TEST_F(NamesAndKinds, NetworkNamesNameNothing) {
  const bool serverBefore = fs::exists("/SERVER");
  for (const std::string name : {"\\\\SERVER\\SHARE\\S.DAT", "//SERVER/SHARE/S.DAT"}) {
    Scratch each;
    WriteFile(each.root / "zorv.cfg", "ESTATNAME " + name + "\r\n");
    const Tree before = Snapshot(each.root);
    const RunResult run = RunProgram(kConverter, each.root, {});
    EXPECT_EQ(run.status, 0) << name;
    EXPECT_EQ(run.out, kTitle + Missing(name)) << name;
    EXPECT_EQ(Snapshot(each.root), before) << name;
    EXPECT_EQ(fs::exists("/SERVER"), serverBefore) << name;
  }
}

// The temporary file is made on the data file's drive, in its directory. (With a
// statistics directory, a name without a separator would be put under it.)
TEST_F(NamesAndKinds, TemporaryFileBesideAFileOnADriveWithoutDirectory) {
  const fs::path drive = root / "c";
  WriteFile(drive / "X.DAT", OldRecord("A", 1));
  WriteFile(root / "zorv.cfg", "STATDIR\r\nESTATNAME c:x.dat\r\n");
  WriteFile(root / "zorv_trf.tmp", "not the run's");  // in the current directory
  const RunResult run = Convert({.environment = {"ZORV_DRIVE_C=" + drive.string()}});
  EXPECT_EQ(run.out, kTitle + Converting("C:X.DAT"));
  const Tree expected = {
      {"zorv.cfg", {'f', 0644, ReadFile(root / "zorv.cfg")}},
      {"zorv_trf.tmp", {'f', 0644, "not the run's"}},
      {"c", {'d', 0755, ""}},
      {"c/X.DAT", {'f', 0644, NewRecord("A", 1)}},
  };
  EXPECT_EQ(Snapshot(root), expected);
}

// A data file that is a link is replaced by the converted file; what it pointed to
// keeps the old layout.
TEST_F(NamesAndKinds, LinkAtTheDataFileNameIsReplaced) {
  WriteFile(root / "zorv.cfg", "");
  WriteFile(root / "target.dat", OldRecord("A", 1));
  fs::create_symlink("target.dat", root / "STATECHO.DAT");
  const RunResult run = Convert();
  EXPECT_EQ(run.out, kTitle + Converting(".\\STATECHO.DAT"));
  EXPECT_EQ(Snapshot(root).at("STATECHO.DAT"), (Entry{'f', 0644, NewRecord("A", 1)}));
  EXPECT_EQ(ReadFile(root / "target.dat"), OldRecord("A", 1));
}

// One that leads into another directory is left: the converted file would take the
// link's place in a public directory, readable by whom the private one kept out. Both
// ways, as root and as the file's owner, nothing is changed; naming the file itself
// converts it where it is.
TEST_F(NamesAndKinds, LinkIntoAnotherDirectoryIsLeft) {
  for (const bool asOwner : {false, true}) {
    if (asOwner && !CanRunAsNobody()) continue;
    for (const bool back : {false, true}) {
      Scratch each;
      const std::string record = back ? NewRecord("A", 1) : OldRecord("A", 1);
      WriteFile(each.root / "pub" / "zorv.cfg", "");
      WriteFile(each.root / "secret" / "data.dat", record);
      fs::create_symlink("../secret/data.dat", each.root / "pub" / "STATECHO.DAT");
      if (asOwner) {
        for (const fs::path& path : {each.root / "pub", each.root / "pub" / "zorv.cfg", each.root / "secret",
                                     each.root / "secret" / "data.dat"}) {
          ASSERT_EQ(lchown(path.c_str(), kNobody, kNobody), 0);
        }
      }
      chmod((each.root / "secret").c_str(), 0700);
      const Tree before = Snapshot(each.root);
      RunOptions options = asOwner ? AsNobody() : RunOptions{};
      if (back) options.arguments = {"--revert"};
      const RunResult run = RunProgram(kConverter, each.root / "pub", options);
      const std::string what = std::string(asOwner ? "as its owner" : "as root") + (back ? ", back" : "");
      EXPECT_EQ(run.out, kTitle + (back ? "Cannot have the temporary file .\\zorv_trf.tmp; nothing changed.\r\n"
                                        : CannotOpen(".\\zorv_trf.tmp")))
          << what;
      EXPECT_EQ(run.status, back ? 3 : 0) << what;
      EXPECT_EQ(Snapshot(each.root), before) << what;
    }
  }
  // Named itself, it is converted where it stands, beside nothing new.
  WriteFile(root / "pub" / "zorv.cfg", "ESTATNAME ..\\secret\\data.dat\r\n");
  WriteFile(root / "secret" / "data.dat", OldRecord("A", 1), 0600);
  chmod((root / "secret").c_str(), 0700);
  const RunResult run = RunProgram(kConverter, root / "pub", {});
  EXPECT_EQ(run.out, kTitle + Converting("..\\SECRET\\DATA.DAT"));
  EXPECT_EQ(Snapshot(root).at("secret/data.dat"), (Entry{'f', 0600, NewRecord("A", 1)}));
}

// A drive's directory is one directory however its variable spells it (a trailing
// slash, a doubled one, a "." in it): a directory the run made is found again under
// another case, never made a second time beside the first.
TEST_F(NamesAndKinds, ADriveVariableSpelledAnyWay) {
  for (const std::string tail : {"/c/", "//c", "/./c/.", "/c//"}) {
    Scratch each;
    fs::create_directory(each.root / "c");
    WriteFile(each.root / "zorv.cfg", "ESTATNAME C:\\STAT\\S.DAT\r\nESTATNAME #C:\\Stat\\S.DAT\r\n");
    const RunResult run =
        RunProgram(kConverter, each.root, {.environment = {"ZORV_DRIVE_C=" + each.root.string() + tail}});
    EXPECT_EQ(run.status, 0) << tail;
    std::vector<std::string> made;
    for (const auto& entry : fs::directory_iterator(each.root / "c")) made.push_back(entry.path().filename());
    EXPECT_EQ(made, std::vector<std::string>{"STAT"}) << tail;
  }
}

}  // namespace
}  // namespace zorv::testing
