// zorv-convert --dry-run on real files: it leaves every name, content and mode as it
// was, what it predicts is what the real run then does, byte for byte, its status
// answers scripts, and it names the usual mistakes where they are made.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "run_support.h"

namespace zorv::testing {
namespace {

using DryRun = ConverterTest;

const std::string kPrintHeading = "the run would print (shown in UTF-8, a control character as its picture):\n";

// The console the dry run predicts, as the run writes it under the C locale: code
// page 866, CR LF, a control character's picture (U+2400 + byte) back to its byte.
std::string PredictedConsole(const std::string& report) {
  const std::size_t at = report.find(kPrintHeading);
  if (at == std::string::npos) return "(no prediction)";
  std::string console;
  std::size_t line = at + kPrintHeading.size();
  while (line < report.size()) {
    const std::size_t end = report.find('\n', line);
    std::string shown = report.substr(line + 2, end - line - 2);
    for (std::size_t picture; (picture = shown.find("\xE2\x90")) != std::string::npos;) {
      shown.replace(picture, 3, 1, static_cast<char>(static_cast<unsigned char>(shown[picture + 2]) - 0x80));
    }
    console += Cp(shown) + "\r\n";
    line = end + 1;
  }
  return console;
}

std::string Decision(const std::string& report) {
  const std::size_t at = report.find("\ndecision: ");
  return at == std::string::npos ? "" : report.substr(at + 11, report.find('\n', at + 1) - at - 11);
}

// The report's hint lines, one after another.
std::string Hints(const std::string& report) {
  std::string hints;
  for (std::size_t at = 0; (at = report.find("\nhint: ", at)) != std::string::npos; ++at) {
    hints += report.substr(at + 1, report.find('\n', at + 1) - at);
  }
  return hints;
}

struct Case {
  const char* what;
  std::string config;  // "-": no zorv.cfg
  std::function<void(const fs::path&)> prepare;
  int status;
  std::string decision;  // what the decision line starts with
  std::string hint;      // what a hint line names; empty: no hint at all
  std::string alsoSays = {};   // another part of the report
  const char* held = nullptr;  // a file another process holds locked meanwhile
  RunOptions options = {};
};

void Check(const Case& c) {
  Scratch each;
  if (c.config != "-") WriteFile(each.root / "zorv.cfg", c.config);
  c.prepare(each.root);
  const int lock = c.held != nullptr ? open((each.root / c.held).c_str(), O_RDONLY) : -1;
  if (lock >= 0) {
    ASSERT_EQ(flock(lock, LOCK_EX), 0);
  }
  const Tree before = Snapshot(each.root);
  RunOptions look = c.options;
  look.arguments = {"--dry-run"};
  const RunResult report = RunProgram(kConverter, each.root, look);
  EXPECT_EQ(report.status, c.status) << c.what << ":\n" << report.out;
  EXPECT_EQ(report.err, "") << c.what;
  EXPECT_EQ(Snapshot(each.root), before) << c.what << ": the dry run changed something";
  EXPECT_EQ(Decision(report.out).rfind(c.decision, 0), 0u) << c.what << ":\n" << report.out;
  const std::string hints = Hints(report.out);
  if (c.hint.empty()) {
    EXPECT_EQ(hints, "") << c.what;
  } else {
    EXPECT_NE(hints.find(c.hint), std::string::npos) << c.what << ":\n" << report.out;
  }
  if (!c.alsoSays.empty()) {
    EXPECT_NE(report.out.find(c.alsoSays), std::string::npos) << c.what << ":\n" << report.out;
  }

  const RunResult run = RunProgram(kConverter, each.root, c.options);
  if (lock >= 0) close(lock);
  EXPECT_EQ(PredictedConsole(report.out), run.out) << c.what << ":\n" << report.out;
}

void WriteOld(const fs::path& r) { WriteFile(r / "STATECHO.DAT", OldRecord("A", 1) + OldRecord("B", 2)); }

TEST_F(DryRun, PredictsTheRunAndChangesNothing) {
  const auto old = WriteOld;
  const Case cases[] = {
      {"an old file", "", old, 1, "would convert 2 records into 500 bytes", "", "old layout, 2 records"},
      {"no data file", "", [](const fs::path&) {}, 3, "the data file is absent", ""},
      {"a FIFO", "", [](const fs::path& r) { mkfifo((r / "STATECHO.DAT").c_str(), 0644); }, 3,
       "the data file is not a regular file", "", "(FIFO)"},
      {"already converted", "", [](const fs::path& r) { WriteFile(r / "STATECHO.DAT", std::string(250, '\0')); }, 0,
       "already in the new layout", "", "new layout, 1 record of 250 bytes"},
      {"already converted, by its content", "", [](const fs::path& r) { WriteFile(r / "STATECHO.DAT", AlreadyConverted()); },
       0, "already in the new layout", ""},
      {"not whole records", "", [](const fs::path& r) { WriteFile(r / "STATECHO.DAT", std::string(211, 'x')); }, 3,
       "not a whole number of records", ""},
      {"no zorv.cfg", "-", old, 3, "zorv.cfg cannot be opened", ""},
      {"directories to create", "STATDIR new\\sub\\\r\n", old, 3, "the data file is absent", "",
       "a run would create the directory NEW\\SUB -> ./NEW/SUB (nothing)"},
      {"a directory at the temporary name", "",
       [&](const fs::path& r) {
         old(r);
         fs::create_directory(r / "zorv_trf.tmp");
       },
       3, "the temporary file cannot be created (a directory stands there)", ""},
      {"a hard link of the data file at the temporary name", "",
       [&](const fs::path& r) {
         old(r);
         fs::create_hard_link(r / "STATECHO.DAT", r / "zorv_trf.tmp");
       },
       3, "the temporary file cannot be created (it is the data file itself, under another name)",
       "the data file has 2 names"},
      {"the data file held by another process", "", old, 3, "busy: another run holds the data file", "", "",
       "STATECHO.DAT"},
      {"the temporary file held by another process", "",
       [&](const fs::path& r) {
         old(r);
         WriteFile(r / "zorv_trf.tmp", "");
       },
       3, "busy: another run holds the temporary file", "", "", "zorv_trf.tmp"},
      {"defaults", "", old, 1, "would convert", "", "STATDIR: .\\ (the default: zorv.cfg does not set it)"},
      {"a setting as read", "STATDIR .\\\r\n", old, 1, "would convert", "", "STATDIR: .\\ (as read)\n"},
      // The usual mistakes, each named by a hint.
      {"Unix line ends in zorv.cfg", "STATDIR stat\\\nESTATNAME x.dat\n", old, 3, "the data file is absent",
       "line feeds without carriage returns"},
      {"STATDIR without a trailing separator", "STATDIR stat\r\n",
       [](const fs::path& r) { WriteFile(r / "STAT" / "STATECHO.DAT", OldRecord("A", 1)); }, 3, "the data file is absent",
       "STATDIR STAT does not end in a separator, so the data file sought is STATSTATECHO.DAT"},
      {"UTF-8 in zorv.cfg", "STATDIR отчёт\\\r\n", old, 3, "the data file is absent", "look like UTF-8"},
      {"a drive without its variable", "ESTATNAME q:\\x.dat\r\n", old, 3, "the data file is absent",
       "drive Q: has no host directory: set ZORV_DRIVE_Q", "ZORV_DRIVE_Q is not set"},
      {"a data file with a second name", "",
       [&](const fs::path& r) {
         old(r);
         fs::create_hard_link(r / "STATECHO.DAT", r / "BACKUP.DAT");
       },
       1, "would convert", "the data file has 2 names (hard links)"},
  };
  for (const Case& c : cases) Check(c);
}

// As an unprivileged user: a file that cannot be opened, and a directory that cannot
// be written.
TEST_F(DryRun, TestsAccessAsTheRunWould) {
  SKIP_UNLESS_NOBODY();
  const Case cases[] = {
      {"a data file nobody may read", "",
       [](const fs::path& r) {
         WriteOld(r);
         chmod((r / "STATECHO.DAT").c_str(), 0600);
       },
       3, "the data file cannot be opened (Permission denied)", "cannot be opened here: Permission denied", "", nullptr,
       AsNobody()},
      {"a directory nobody may write", "", WriteOld, 3, "the temporary file cannot be created (Permission denied)", "",
       "", nullptr, AsNobody()},
  };
  for (const Case& c : cases) Check(c);
}

// A script asks by the status; a report that cannot be written is said on standard
// error, with the reason.
TEST_F(DryRun, AReportThatCannotBeWritten) {
  WriteFile(root / "zorv.cfg", "");
  WriteOld(root);
  const RunResult run = RunProgram(kConverter, root, {.arguments = {"-n"}, .output = Output::kDevFull});
  EXPECT_EQ(run.status, 3);
  EXPECT_EQ(run.err, "zorv-convert: standard output: No space left on device\n");
}

// The same name on the host, and a conversion the look leaves undone.
TEST_F(DryRun, ShowsHostPathsAndLeavesTheFileOld) {
  const fs::path drive = root / "c";
  WriteFile(drive / "fido" / "stat" / "statecho.dat", OldRecord("A", 1));
  WriteFile(root / "zorv.cfg", "STATDIR c:\\fido\\stat\\\r\n");
  const RunResult look =
      RunProgram(kConverter, root, {.arguments = {"--dry-run"}, .environment = {"ZORV_DRIVE_C=" + drive.string()}});
  EXPECT_NE(look.out.find("STATDIR: C:\\FIDO\\STAT\\ (as read)\n"), std::string::npos) << look.out;
  EXPECT_NE(look.out.find("data file: C:\\FIDO\\STAT\\STATECHO.DAT -> " + (drive / "fido/stat/statecho.dat").string() +
                          " (regular file, 210 bytes)"),
            std::string::npos)
      << look.out;
  EXPECT_NE(look.out.find("temporary file: C:\\FIDO\\STAT\\zorv_trf.tmp -> " +
                          (drive / "fido/stat/zorv_trf.tmp").string() + " (nothing)"),
            std::string::npos)
      << look.out;
  EXPECT_NE(look.out.find("console: a run here writes its lines in code page 866 with CR LF"), std::string::npos)
      << look.out;
  EXPECT_EQ(ReadFile(drive / "fido" / "stat" / "statecho.dat"), OldRecord("A", 1));
}

}  // namespace
}  // namespace zorv::testing
