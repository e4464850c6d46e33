// The built converter run on real files in scratch directories: standard output byte
// for byte, the exit status, and every file and directory left behind.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "run_support.h"

namespace zorv::testing {
namespace {

using E2e = ConverterTest;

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
  const std::string converted = AlreadyConverted();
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
  const RunResult run = Convert({.environment = {"ZORV_DRIVE_C=" + (root / "c").string()}});
  EXPECT_EQ(run.out, kTitle + Converting("C:\\STATSTATECHO.DAT"));
  EXPECT_TRUE(fs::is_directory(root / "c" / "STAT"));
  EXPECT_EQ(ReadFile(root / "c" / "STATSTATECHO.DAT"), NewRecord("A", 1));
}

TEST_F(E2e, CaseAndCodePageOfHostNames) {
  WriteFile(root / "zorv.cfg", "STATDIR c:\\fido\\stat\\\r\nESTATNAME " + Cp("c:\\отчёт\\работа\\x.dat") + "\r\n");
  fs::create_directories(root / "c" / "fido" / "stat");
  WriteFile(root / "c" / "fido" / "stat" / "statecho.dat", OldRecord("A", 1));
  const RunResult run = Convert({.environment = {"ZORV_DRIVE_C=" + (root / "c").string()}});
  EXPECT_EQ(run.out, kTitle + Missing("C:\\ОТЧЁТ\\PАБОТА\\X.DAT"));
  // The directories are made as the configuration names them, upper-cased, in UTF-8.
  EXPECT_TRUE(fs::is_directory(root / "c" / "ОТЧЁТ" / "PАБОТА"));

  WriteFile(root / "zorv.cfg", "STATDIR c:\\fido\\stat\\\r\n");
  const RunResult second = Convert({.environment = {"ZORV_DRIVE_C=" + (root / "c").string()}});
  EXPECT_EQ(second.out, kTitle + Converting("C:\\FIDO\\STAT\\STATECHO.DAT"));
  // The converted file keeps the host's spelling of its name.
  EXPECT_EQ(ReadFile(root / "c" / "fido" / "stat" / "statecho.dat"), NewRecord("A", 1));
  EXPECT_FALSE(fs::exists(root / "c" / "fido" / "stat" / "zorv_trf.tmp"));
  EXPECT_FALSE(fs::exists(root / "c" / "FIDO"));
}

// Each directory the run looks a name up in is listed at most once a run, however
// many times its names are used and however they are spelt: a statistics directory
// may sit beside an inbound one of 200,000 entries.
TEST_F(E2e, ListsEachDirectoryOnce) {
  SKIP_UNLESS_STRACE_WORKS();
  for (const std::string& statDir : {std::string("fido\\stat\\"), std::string("#fido\\stat\\")}) {
    Scratch each;
    WriteFile(each.root / "zorv.cfg", "STATDIR " + statDir + "\r\n");
    WriteFile(each.root / "fido" / "stat" / "statecho.dat", OldFile(3));
    const fs::path log = each.root / "strace.log";
    for (const char* look : {"--dry-run", ""}) {
      // -y: each descriptor with the path it leads to, so that a directory listed by a
      // descriptor it holds is known by its path too.
      RunOptions options = Traced({"-y", "-e", "trace=openat"}, {}, log.string());
      if (*look != '\0') options.arguments = {look};
      const RunResult run = RunProgram(kConverter, each.root, options);
      ASSERT_EQ(run.status, *look != '\0' ? 1 : 0) << statDir << look << run.out;
      std::ifstream calls(log);
      const std::string top = fs::canonical(each.root).string();
      std::map<std::string, int> listings;  // opendir's open: O_DIRECTORY with O_NONBLOCK
      for (std::string line; std::getline(calls, line);) {
        if (line.find("O_DIRECTORY") == std::string::npos || line.find("O_NONBLOCK") == std::string::npos ||
            line.find(" = -1 ") != std::string::npos) {
          continue;
        }
        const std::size_t opened = line.rfind('<');  // the descriptor it answered
        std::string directory = line.substr(opened + 1, line.rfind('>') - opened - 1);
        directory = directory == top ? "." : directory.substr(std::min(directory.size(), top.size() + 1));
        ++listings[directory];
      }
      for (const auto& [directory, count] : listings) {
        EXPECT_LE(count, 1) << statDir << look << ": " << directory;
      }
      EXPECT_EQ(listings.count("fido/stat"), 1u) << statDir << look << ": the temporary name needs one listing";
    }
  }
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

// A zorv.cfg kept elsewhere and linked in, as sysops share one: it is a link into
// another directory, which only a data file may not be; the data file beside it converts.
TEST_F(E2e, AConfigurationLinkedInFromElsewhere) {
  WriteFile(root / "shared" / "zorv.cfg", "");
  fs::create_symlink("shared/zorv.cfg", root / "zorv.cfg");
  WriteFile(root / "STATECHO.DAT", OldRecord("A", 1));
  EXPECT_EQ(Convert().out, kTitle + Converting(".\\STATECHO.DAT"));
  EXPECT_EQ(ReadFile(root / "STATECHO.DAT"), NewRecord("A", 1));
}

TEST_F(E2e, StaleTemporaryFileIsReplaced) {
  WriteFile(root / "zorv.cfg", "");
  WriteFile(root / "STATECHO.DAT", OldRecord("A", 1));
  WriteFile(root / "zorv_trf.tmp", std::string(10000, 'j'), 0666);
  EXPECT_EQ(Convert().out, kTitle + Converting(".\\STATECHO.DAT"));
  EXPECT_EQ(Snapshot(root).at("STATECHO.DAT"), (Entry{'f', 0644, NewRecord("A", 1)}));
  EXPECT_FALSE(fs::exists(root / "zorv_trf.tmp"));
}

// Only 79 characters of a name reach the file system, as under DOS, for the data file
// and the temporary file alike; the messages still show the whole name.
TEST_F(E2e, LongNamesAreCutWhereDosCutThem) {
  const std::string dir(66, 'D');  // the longest directory whose temporary name is whole
  const std::string name = dir + "\\" + std::string(20, 'N');
  WriteFile(root / "zorv.cfg", "ESTATNAME " + name + "\r\n");
  WriteFile(root / dir / std::string(12, 'N'), OldRecord("A", 1));
  const RunResult run = Convert();
  EXPECT_EQ(run.out, kTitle + Converting(name));
  const Tree expected = {
      {"zorv.cfg", {'f', 0644, ReadFile(root / "zorv.cfg")}},
      {dir, {'d', 0755, ""}},
      {dir + "/" + std::string(12, 'N'), {'f', 0644, NewRecord("A", 1)}},
  };
  EXPECT_EQ(Snapshot(root), expected);
}

// A directory of 68 characters or more, its separator included, cuts zorv_trf.tmp itself
// at 79: what stands at the cut name ("zorv_trf", "zorv") is some other file, the sysop's own, never a stale
// temporary one. The run refuses as when the temporary file cannot be made, both ways,
// and touches nothing; its dry run says so.
TEST_F(E2e, ACutTemporaryNameIsNeverRemoved) {
  for (const std::size_t length : {67u, 71u, 75u, 77u}) {
    for (const bool back : {false, true}) {
      Scratch each;
      const std::string dir(length, 'D');
      const std::string cut = std::string("zorv_trf.tmp").substr(0, 79 - length - 1);
      WriteFile(each.root / "zorv.cfg", "ESTATNAME " + dir + "\\S\r\n");  // a name that is whole
      WriteFile(each.root / dir / "S", back ? NewRecord("A", 1) : OldRecord("A", 1));
      WriteFile(each.root / dir / cut, "#!/bin/sh\necho sysop\n", 0755);
      const Tree before = Snapshot(each.root);
      const std::vector<std::string> arguments =
          back ? std::vector<std::string>{"--revert"} : std::vector<std::string>{};
      const RunResult run = RunProgram(kConverter, each.root, {.arguments = arguments});
      const std::string temporary = dir + "\\zorv_trf.tmp";
      const std::string what = std::to_string(length) + (back ? " back" : "");
      EXPECT_EQ(run.out, kTitle + (back ? "Cannot have the temporary file " + temporary + "; nothing changed.\r\n"
                                        : CannotOpen(temporary)))
          << what;
      EXPECT_EQ(run.status, back ? 3 : 0) << what;
      EXPECT_EQ(Snapshot(each.root), before) << what;
      std::vector<std::string> look = {"--dry-run"};
      look.insert(look.end(), arguments.begin(), arguments.end());
      const RunResult report = RunProgram(kConverter, each.root, {.arguments = look});
      EXPECT_EQ(report.status, 3) << what;
      EXPECT_NE(report.out.find("decision: the temporary file cannot be created (its name is longer than the 79 "
                                "characters a file name may have, and the cut name is some other file's); nothing "
                                "changed\n"),
                std::string::npos)
          << what << report.out;
      EXPECT_EQ(Snapshot(each.root), before) << what;
    }
  }
}

// Arguments never convert anything: help and version answer in English, anything
// else is a usage error on standard error, and nothing is read or written either way.
TEST_F(E2e, ArgumentsNeverConvert) {
  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string outStart;  // what standard output starts with
    bool usageError;
  };
  const Case cases[] = {
      {{"--help"}, 0, "Usage: zorv-convert\n", false},
      {{"-h"}, 0, "Usage: zorv-convert\n", false},
      {{"--he"}, 0, "Usage: zorv-convert\n", false},  // an unambiguous abbreviation
      {{"--version"}, 0, "zorv-convert " ZORV_VERSION "\n", false},
      {{"--v"}, 0, "zorv-convert " ZORV_VERSION "\n", false},
      {{"--bogus"}, 2, "", true},
      {{"-x"}, 2, "", true},
      {{"STATECHO.DAT"}, 2, "", true},
      {{"--"}, 2, "", true},
      {{"-h", "--version"}, 2, "", true},
      {{"-hh"}, 2, "", true},
      {{"--help", "extra"}, 2, "", true},
      // The options that change or drop data are taken only when spelled whole.
      {{"--r"}, 2, "", true},
      {{"--rev"}, 2, "", true},
      {{"--revert", "--di"}, 2, "", true},
      {{"--revert", "--discard"}, 2, "", true},
      {{"--dr", "--revert"}, 0, "Dry run of the way back", false},  // --dry-run may still be shortened
      {{"--discard-new-fields"}, 2, "", true},                      // without --revert
  };
  WriteFile(root / "zorv.cfg", "");
  WriteFile(root / "STATECHO.DAT", OldRecord("A", 1));
  const Tree before = Snapshot(root);
  for (const Case& c : cases) {
    const std::string what = ::testing::PrintToString(c.arguments);
    const RunResult run = RunProgram(kConverter, root, {.arguments = c.arguments});
    EXPECT_EQ(run.status, c.status) << what;
    EXPECT_EQ(run.out.substr(0, c.outStart.size()), c.outStart) << what;
    if (c.usageError) {
      EXPECT_EQ(run.out, "") << what;
      EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << what << ": " << run.err;
      EXPECT_EQ(run.err.rfind("zorv-convert: ", 0), 0u) << what;
    } else {
      EXPECT_EQ(run.err, "") << what;
    }
    EXPECT_EQ(Snapshot(root), before) << what;
  }
  // An argument reaches the terminal with its control bytes as pictures.
  const RunResult hostile = RunProgram(kConverter, root, {.arguments = {"--\x1b[2Jx\a"}});
  EXPECT_EQ(hostile.err, "zorv-convert: unexpected argument '--␛[2Jx␇' (try --help)\n");
  const RunResult help = RunProgram(kConverter, root, {.arguments = {"--help"}});
  // The recipe works in any sh: no pipe to recode the console, no pipefail.
  EXPECT_NE(help.out.find("  LC_ALL=C zorv-convert\n"), std::string::npos);
  EXPECT_EQ(help.out.find("pipefail"), std::string::npos);
  // Every line fits an 80-column terminal without wrapping, in both programs.
  for (const std::string& program : {kConverter, std::string(ZORV_STATDUMP_PATH)}) {
    std::istringstream lines(RunProgram(program, root, {.arguments = {"--help"}}).out);
    for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 79u) << program << ": " << line;
  }
}

}  // namespace
}  // namespace zorv::testing
