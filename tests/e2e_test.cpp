// The built converter run on real files in scratch directories: standard output byte
// for byte, the exit status, and every file and directory left behind.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>

#include "cp866_text.h"
#include "scratch.h"

namespace zorv::testing {
namespace {

const std::string kConverter = ZORV_CONVERT_PATH;
const std::string kTitle = "\r\nZorv ECHOSTAT.DAT converter v1.0\r\n";

std::string Line(std::string_view utf8) { return Cp(utf8) + "\r\n"; }
std::string Converting(std::string_view name) { return Line(std::string("Изменяю формат файла ") + std::string(name)); }
std::string Missing(std::string_view name) {
  return Line("Файл " + std::string(name) + " отсутствует. Конвертация не нужна.");
}
std::string NotOld(std::string_view name) {
  return Line("Конвертация, похоже уже проводилась, т.к. файл " + std::string(name)) +
         Line("имеет длину, которую не должен иметь файл старого формата!");
}
std::string CannotOpen(std::string_view name) { return Line("  ├─■ Не могу открыть файл " + std::string(name) + "!"); }

// An old record with the given Text1 and a number; the other texts carry fixed values.
std::string OldRecord(std::string_view text1, std::uint32_t number1, std::uint8_t length1 = 0) {
  std::string record(210, '\0');
  record[0] = static_cast<char>(length1 != 0 ? length1 : text1.size());
  record.replace(1, text1.size(), text1);
  record.replace(41, 3, "\x02" "EU");
  record.replace(133, 6, Cp("\x05Связь"));
  for (std::size_t i = 0; i < 4; ++i) record[202 + i] = static_cast<char>(number1 >> (8 * i));
  record.replace(206, 4, "\x01\x02\x03\x04");
  return record;
}

// The same record in the new layout, with `stale` behind Text1's characters.
std::string NewRecord(std::string_view text1, std::uint32_t number1, std::string_view stale = {}) {
  std::string record = OldRecord(text1, number1);
  record.replace(1 + text1.size(), stale.size(), stale);
  return record + std::string(40, '\0');
}

struct E2e : ::testing::Test {
  Scratch scratch;
  fs::path& root = scratch.root;

  RunResult Convert(std::vector<std::string> environment = {}, Output output = Output::kPipe) {
    RunResult result = RunProgram(kConverter, root, std::move(environment), output);
    EXPECT_EQ(result.err, "") << "nothing may reach standard error";
    return result;
  }
};

TEST_F(E2e, ConvertsAnOldFileByteForByte) {
  WriteFile(root / "zorv.cfg", "; the analyzer's settings\r\nBOX\r\nSTATDIR elsewhere\r\nENDOFBOX\r\n");
  const std::string longText(40, 'L');
  WriteFile(root / "STATECHO.DAT",
            OldRecord("ABCDEF", 1) + OldRecord("XY", 0x12345678) + OldRecord(longText, 7, 200) + OldRecord("", 0),
            0640);
  const RunResult run = Convert();
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, kTitle + Converting(".\\STATECHO.DAT"));
  const Tree expected = {
      {"zorv.cfg", {'f', 0644, ReadFile(root / "zorv.cfg")}},
      {"STATECHO.DAT",
       {'f', 0640,
        NewRecord("ABCDEF", 1) + NewRecord("XY", 0x12345678, "CDEF") + NewRecord(longText, 7) +
            NewRecord("", 0, longText)}},
  };
  EXPECT_EQ(Snapshot(root), expected);
}

TEST_F(E2e, RunsThatLeaveTheFileAlone) {
  struct Case {
    const char* what;
    std::string config;  // nullopt-like: "-" for no zorv.cfg, "/" for a directory of that name
    std::optional<std::string> data;
    std::string output;
  };
  std::string converted(21 * 250, '\0');
  converted[461] = 11;  // read as old records, one length would exceed its field
  const Case cases[] = {
      {"no configuration", "-", OldRecord("A", 1), Line("Не могу открыть файл zorv.cfg !!!")},
      {"configuration is a directory", "/", OldRecord("A", 1), Line("Не могу открыть файл zorv.cfg !!!")},
      {"no data file", "", std::nullopt, Missing(".\\STATECHO.DAT")},
      {"211 bytes", "", std::string(211, 'x'), NotOld(".\\STATECHO.DAT")},
      {"one new record", "", std::string(250, '\0'), NotOld(".\\STATECHO.DAT")},
      {"already converted, 21 new records", "", converted, NotOld(".\\STATECHO.DAT")},
      {"drive without a variable", "ESTATNAME q:\\statecho.dat", OldRecord("A", 1), Missing("Q:\\STATECHO.DAT")},
      {"quoted name with a blank", "ESTATNAME \"my stat\\x.dat\"", std::nullopt, Missing("\"MY STAT\\X.DAT\"")},
  };
  for (const Case& c : cases) {
    Scratch each;
    if (c.config == "/") {
      fs::create_directory(each.root / "zorv.cfg");
    } else if (c.config != "-") {
      WriteFile(each.root / "zorv.cfg", c.config);
    }
    if (c.data) WriteFile(each.root / "STATECHO.DAT", *c.data);
    const Tree before = Snapshot(each.root);
    const RunResult run = RunProgram(kConverter, each.root, {});
    EXPECT_EQ(run.status, 0) << c.what;
    EXPECT_EQ(run.out, kTitle + c.output) << c.what;
    EXPECT_EQ(run.err, "") << c.what;
    EXPECT_EQ(Snapshot(each.root), before) << c.what;
  }
}

TEST_F(E2e, DataFileThatIsADirectoryIsAbsent) {
  WriteFile(root / "zorv.cfg", "");
  fs::create_directory(root / "STATECHO.DAT");
  const RunResult run = Convert();
  EXPECT_EQ(run.out, kTitle + Missing(".\\STATECHO.DAT"));
}

TEST_F(E2e, EdgeSizes) {
  WriteFile(root / "zorv.cfg", "");
  WriteFile(root / "STATECHO.DAT", "");
  RunResult run = Convert();
  EXPECT_EQ(run.out, kTitle + Converting(".\\STATECHO.DAT"));
  EXPECT_EQ(ReadFile(root / "STATECHO.DAT"), "");

  // 25 old records of zeros have the size of 21 new ones, but are not well formed as those.
  WriteFile(root / "STATECHO.DAT", std::string(25 * 210, '\0'));
  run = Convert();
  EXPECT_EQ(run.out, kTitle + Converting(".\\STATECHO.DAT"));
  EXPECT_EQ(ReadFile(root / "STATECHO.DAT"), std::string(25 * 250, '\0'));
}

// A second run must not scramble what the first produced, whatever the record count.
TEST_F(E2e, SecondRunFindsTheFileConverted) {
  WriteFile(root / "zorv.cfg", "");
  for (int records : {1, 21, 42, 63}) {
    std::string data;
    for (int i = 0; i < records; ++i) data += OldRecord(std::string(static_cast<std::size_t>(i % 40), 'w'), 9);
    WriteFile(root / "STATECHO.DAT", data);
    ASSERT_EQ(Convert().out, kTitle + Converting(".\\STATECHO.DAT"));
    const std::string once = ReadFile(root / "STATECHO.DAT");
    EXPECT_EQ(Convert().out, kTitle + NotOld(".\\STATECHO.DAT")) << records;
    EXPECT_EQ(ReadFile(root / "STATECHO.DAT"), once) << records;
  }
}

TEST_F(E2e, DirectoryWithoutTrailingBackslash) {
  WriteFile(root / "zorv.cfg", "STATDIR c:\\stat\r\n");
  fs::create_directory(root / "c");
  WriteFile(root / "c" / "STATSTATECHO.DAT", OldRecord("A", 1));
  const RunResult run = Convert({"ZORV_DRIVE_C=" + (root / "c").string()});
  EXPECT_EQ(run.out, kTitle + Converting("C:\\STATSTATECHO.DAT"));
  EXPECT_TRUE(fs::is_directory(root / "c" / "STAT"));
  EXPECT_EQ(ReadFile(root / "c" / "STATSTATECHO.DAT"), NewRecord("A", 1));
}

TEST_F(E2e, CaseAndCodePageOfHostNames) {
  WriteFile(root / "zorv.cfg", "STATDIR c:\\fido\\stat\\\r\nESTATNAME " + Cp("c:\\отчёт\\работа\\x.dat") + "\r\n");
  fs::create_directories(root / "c" / "fido" / "stat");
  WriteFile(root / "c" / "fido" / "stat" / "statecho.dat", OldRecord("A", 1));
  const RunResult run = Convert({"ZORV_DRIVE_C=" + (root / "c").string()});
  EXPECT_EQ(run.out, kTitle + Missing("C:\\ОТЧЁТ\\PАБОТА\\X.DAT"));
  // The directories are made as the configuration names them, upper-cased, in UTF-8.
  EXPECT_TRUE(fs::is_directory(root / "c" / "ОТЧЁТ" / "PАБОТА"));

  WriteFile(root / "zorv.cfg", "STATDIR c:\\fido\\stat\\\r\n");
  const RunResult second = Convert({"ZORV_DRIVE_C=" + (root / "c").string()});
  EXPECT_EQ(second.out, kTitle + Converting("C:\\FIDO\\STAT\\STATECHO.DAT"));
  // The converted file keeps the host's spelling of its name.
  EXPECT_EQ(ReadFile(root / "c" / "fido" / "stat" / "statecho.dat"), NewRecord("A", 1));
  EXPECT_FALSE(fs::exists(root / "c" / "fido" / "stat" / "zorv_trf.tmp"));
  EXPECT_FALSE(fs::exists(root / "c" / "FIDO"));
}

TEST_F(E2e, ConfiguredNameWithBackslashIsUsedUnchanged) {
  WriteFile(root / "zorv.cfg", "STATDIR other\\\r\nESTATNAME data\\sub\\stats.dat\r\n");
  WriteFile(root / "DATA" / "SUB" / "STATS.DAT", OldRecord("Z", 3));
  const RunResult run = Convert();
  EXPECT_EQ(run.out, kTitle + Converting("DATA\\SUB\\STATS.DAT"));
  EXPECT_EQ(ReadFile(root / "DATA" / "SUB" / "STATS.DAT"), NewRecord("Z", 3));
  EXPECT_TRUE(fs::is_directory(root / "OTHER"));
}

TEST_F(E2e, EmptyStatDirMeansTheCurrentDirectory) {
  WriteFile(root / "zorv.cfg", "STATDIR\r\n");
  WriteFile(root / "STATECHO.DAT", OldRecord("A", 1));
  const RunResult run = Convert();
  EXPECT_EQ(run.out, kTitle + Converting("STATECHO.DAT"));
  EXPECT_EQ(ReadFile(root / "STATECHO.DAT"), NewRecord("A", 1));
}

// Whatever stands at the temporary name: a link is removed, never written through;
// the data file itself, under another name, is never touched.
TEST_F(E2e, TemporaryNameThatIsALink) {
  WriteFile(root / "zorv.cfg", "");
  WriteFile(root / "STATECHO.DAT", OldRecord("A", 1));
  WriteFile(root / "precious", "do not touch");
  fs::create_symlink(root / "precious", root / "zorv_trf.tmp");
  EXPECT_EQ(Convert().out, kTitle + Converting(".\\STATECHO.DAT"));
  EXPECT_EQ(ReadFile(root / "precious"), "do not touch");
  EXPECT_EQ(ReadFile(root / "STATECHO.DAT"), NewRecord("A", 1));
  EXPECT_FALSE(fs::exists(fs::symlink_status(root / "zorv_trf.tmp")));
}

TEST_F(E2e, TemporaryNameThatIsAHardLinkOfAnotherFile) {
  WriteFile(root / "zorv.cfg", "");
  WriteFile(root / "STATECHO.DAT", OldRecord("A", 1));
  WriteFile(root / "precious", "do not touch");
  fs::create_hard_link(root / "precious", root / "zorv_trf.tmp");
  EXPECT_EQ(Convert().out, kTitle + Converting(".\\STATECHO.DAT"));
  EXPECT_EQ(ReadFile(root / "precious"), "do not touch");
  EXPECT_EQ(ReadFile(root / "STATECHO.DAT"), NewRecord("A", 1));
}

TEST_F(E2e, TemporaryNameThatIsTheDataFileOrADirectory) {
  struct Case {
    const char* what;
    std::string config;
    std::function<void(const fs::path&)> prepare;
    std::string tempName;
  };
  const Case cases[] = {
      {"hard link of the data file", "",
       [](const fs::path& r) { fs::create_hard_link(r / "STATECHO.DAT", r / "zorv_trf.tmp"); }, ".\\zorv_trf.tmp"},
      {"the data file named zorv_trf.tmp", "ESTATNAME .\\zorv_trf.tmp",
       [](const fs::path& r) { fs::rename(r / "STATECHO.DAT", r / "zorv_trf.tmp"); }, ".\\zorv_trf.tmp"},
      {"the same without a directory", "STATDIR\r\nESTATNAME zorv_trf.tmp",
       [](const fs::path& r) { fs::rename(r / "STATECHO.DAT", r / "zorv_trf.tmp"); }, "zorv_trf.tmp"},
      {"a directory", "", [](const fs::path& r) { fs::create_directory(r / "zorv_trf.tmp"); }, ".\\zorv_trf.tmp"},
  };
  for (const Case& c : cases) {
    Scratch each;
    WriteFile(each.root / "zorv.cfg", c.config);
    WriteFile(each.root / "STATECHO.DAT", OldRecord("A", 1));
    c.prepare(each.root);
    const Tree before = Snapshot(each.root);
    const RunResult run = RunProgram(kConverter, each.root, {});
    EXPECT_EQ(run.status, 0) << c.what;
    EXPECT_EQ(run.out.substr(kTitle.size()), CannotOpen(c.tempName)) << c.what;
    EXPECT_EQ(Snapshot(each.root), before) << c.what;
  }
}

TEST_F(E2e, StaleTemporaryFileIsReplaced) {
  WriteFile(root / "zorv.cfg", "");
  WriteFile(root / "STATECHO.DAT", OldRecord("A", 1));
  WriteFile(root / "zorv_trf.tmp", std::string(10000, 'j'), 0666);
  EXPECT_EQ(Convert().out, kTitle + Converting(".\\STATECHO.DAT"));
  EXPECT_EQ(Snapshot(root).at("STATECHO.DAT"), (Entry{'f', 0644, NewRecord("A", 1)}));
  EXPECT_FALSE(fs::exists(root / "zorv_trf.tmp"));
}

TEST_F(E2e, ConvertedFileKeepsModeOwnerAndGroup) {
  WriteFile(root / "zorv.cfg", "");
  WriteFile(root / "STATECHO.DAT", OldRecord("A", 1), 0640);
  const bool root_user = geteuid() == 0;
  if (root_user) {
    ASSERT_EQ(chown((root / "STATECHO.DAT").c_str(), 1234, 5678), 0);
  }
  const mode_t old = umask(0);
  RunResult run = Convert();
  umask(old);
  EXPECT_EQ(run.out, kTitle + Converting(".\\STATECHO.DAT"));
  struct stat status {};
  ASSERT_EQ(stat((root / "STATECHO.DAT").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0640u);
  if (root_user) {
    EXPECT_EQ(status.st_uid, 1234u);
    EXPECT_EQ(status.st_gid, 5678u);
  }
}

TEST_F(E2e, ConsoleThatCannotBeWritten) {
  struct Case {
    Output output;
    int status;
  };
  for (const Case& c : {Case{Output::kDevFull, 101}, Case{Output::kBrokenPipe, 101}, Case{Output::kClosed, 6}}) {
    Scratch each;
    WriteFile(each.root / "zorv.cfg", "");
    WriteFile(each.root / "STATECHO.DAT", OldRecord("A", 1));
    const Tree before = Snapshot(each.root);
    const RunResult run = RunProgram(kConverter, each.root, {}, c.output);
    EXPECT_EQ(run.status, c.status) << int(c.output);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(Snapshot(each.root), before) << int(c.output);
  }
}

// Renaming across file systems fails: the kind 2 message, then the stop report; the
// data file keeps the old records and the temporary file holds the new ones. The
// data file's directory is named with a slash, which only the host takes for a
// separator, so the temporary file goes to the drive's root on another file system.
TEST_F(E2e, RenameThatFails) {
  struct stat here {}, shm {};
  if (stat("/dev/shm", &shm) != 0 || stat(root.c_str(), &here) != 0 || here.st_dev == shm.st_dev) {
    GTEST_SKIP() << "needs /dev/shm on a file system of its own";
  }
  const fs::path elsewhere = fs::path("/dev/shm") / root.filename();
  fs::create_directory(elsewhere);
  fs::create_directory_symlink(elsewhere, root / "shm");
  WriteFile(root / "zorv.cfg", "ESTATNAME c:\\shm/x.dat\r\n");
  WriteFile(elsewhere / "X.DAT", OldRecord("A", 1));
  const RunResult run = Convert({"ZORV_DRIVE_C=" + root.string()});
  EXPECT_EQ(run.status, 17);
  EXPECT_EQ(run.out, kTitle + Converting("C:\\SHM/X.DAT") + Line("  ├─■ Не могу удалить файл C:\\SHM/X.DAT!") +
                         "Runtime error 017 at Rename.\r\n");
  EXPECT_EQ(ReadFile(elsewhere / "X.DAT"), OldRecord("A", 1));
  EXPECT_EQ(ReadFile(root / "zorv_trf.tmp"), NewRecord("A", 1));
  fs::remove_all(elsewhere);
}

TEST_F(E2e, UnprivilegedUserInAReadOnlyDirectory) {
  if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs root and setpriv";
  WriteFile(root / "zorv.cfg", "");
  WriteFile(root / "STATECHO.DAT", OldRecord("A", 1));
  const Tree before = Snapshot(root);
  const RunResult run = RunProgram(kConverter, root, {}, Output::kPipe,
                            {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, kTitle + CannotOpen(".\\zorv_trf.tmp"));
  EXPECT_EQ(Snapshot(root), before);
}

// Only 79 characters of a name reach the file system, as under DOS, for the data file
// and the temporary file alike; the messages still show the whole name.
TEST_F(E2e, LongNamesAreCutWhereDosCutThem) {
  const std::string dir(70, 'D');
  const std::string name = dir + "\\" + std::string(20, 'N');
  WriteFile(root / "zorv.cfg", "ESTATNAME " + name + "\r\n");
  WriteFile(root / dir / std::string(8, 'N'), OldRecord("A", 1));
  const RunResult run = Convert();
  EXPECT_EQ(run.out, kTitle + Converting(name));
  const Tree expected = {
      {"zorv.cfg", {'f', 0644, ReadFile(root / "zorv.cfg")}},
      {dir, {'d', 0755, ""}},
      {dir + "/" + std::string(8, 'N'), {'f', 0644, NewRecord("A", 1)}},
  };
  EXPECT_EQ(Snapshot(root), expected);
}

}  // namespace
}  // namespace zorv::testing
