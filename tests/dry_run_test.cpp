// zorv-convert --dry-run on real files: it leaves every name, content and mode as it
// was, and what it predicts is what the real run then does, byte for byte.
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

const std::string kPrintHeading = "the run would print (shown in UTF-8):\n";

// The console the dry run predicts, as the run would write it.
std::string PredictedConsole(const std::string& report) {
  const std::size_t at = report.find(kPrintHeading);
  if (at == std::string::npos) return "(no prediction)";
  std::string console;
  std::size_t line = at + kPrintHeading.size();
  while (line < report.size()) {
    const std::size_t end = report.find('\n', line);
    console += Cp(report.substr(line + 2, end - line - 2)) + "\r\n";
    line = end + 1;
  }
  return console;
}

std::string Decision(const std::string& report) {
  const std::size_t at = report.find("\ndecision: ");
  return at == std::string::npos ? "" : report.substr(at + 11, report.find('\n', at + 1) - at - 11);
}

TEST_F(DryRun, PredictsTheRunAndChangesNothing) {
  struct Case {
    const char* what;
    std::string config;  // "-": no zorv.cfg
    std::function<void(const fs::path&)> prepare;
    std::string decision;  // what the decision line starts with
    std::string alsoSays;  // another line of the report, or empty
    const char* held = nullptr;  // a file another process holds locked meanwhile
  };
  const auto old = [](const fs::path& r) { WriteFile(r / "STATECHO.DAT", OldRecord("A", 1) + OldRecord("B", 2)); };
  const Case cases[] = {
      {"an old file", "", old, "would convert 2 records into 500 bytes", "old layout, 2 records"},
      {"no data file", "", [](const fs::path&) {}, "the data file is absent", ""},
      {"a FIFO", "", [](const fs::path& r) { mkfifo((r / "STATECHO.DAT").c_str(), 0644); },
       "the data file is not a regular file", "(FIFO)"},
      {"already converted", "", [](const fs::path& r) { WriteFile(r / "STATECHO.DAT", std::string(250, '\0')); },
       "not in the old layout", "new layout, 1 records"},
      {"no zorv.cfg", "-", old, "zorv.cfg cannot be opened", ""},
      {"a drive without its variable", "ESTATNAME q:\\x.dat", old, "the data file is absent",
       "ZORV_DRIVE_Q is not set"},
      {"directories to create", "STATDIR new\\sub\\", old, "the data file is absent",
       "a run would create the directory NEW\\SUB -> ./NEW/SUB (nothing)"},
      {"a directory at the temporary name", "",
       [&](const fs::path& r) {
         old(r);
         fs::create_directory(r / "zorv_trf.tmp");
       },
       "the temporary file cannot be created (DOS error 5)", ""},
      {"the data file held by another run", "", old, "busy", "", "STATECHO.DAT"},
      {"the temporary file held by another run", "",
       [&](const fs::path& r) {
         old(r);
         WriteFile(r / "zorv_trf.tmp", "");
       },
       "busy", "", "zorv_trf.tmp"},
  };
  for (const Case& c : cases) {
    Scratch each;
    if (c.config != "-") WriteFile(each.root / "zorv.cfg", c.config);
    c.prepare(each.root);
    const int lock = c.held != nullptr ? open((each.root / c.held).c_str(), O_RDONLY) : -1;
    if (lock >= 0) {
      ASSERT_EQ(flock(lock, LOCK_EX), 0);
    }
    const Tree before = Snapshot(each.root);
    const RunResult look = RunProgram(kConverter, each.root, {.arguments = {"--dry-run"}});
    EXPECT_EQ(look.status, 0) << c.what;
    EXPECT_EQ(look.err, "") << c.what;
    EXPECT_EQ(Snapshot(each.root), before) << c.what << ": the dry run changed something";
    EXPECT_EQ(Decision(look.out).rfind(c.decision, 0), 0u) << c.what << ":\n" << look.out;
    EXPECT_NE(look.out.find(c.alsoSays), std::string::npos) << c.what << ":\n" << look.out;

    const RunResult run = RunProgram(kConverter, each.root, {});
    if (lock >= 0) close(lock);
    EXPECT_EQ(PredictedConsole(look.out), run.out) << c.what << ":\n" << look.out;
  }
}

// What the run would do as an unprivileged user in a directory it cannot write.
TEST_F(DryRun, TestsAccessAsTheRunWould) {
  SKIP_UNLESS_NOBODY();
  WriteFile(root / "zorv.cfg", "");
  WriteFile(root / "STATECHO.DAT", OldRecord("A", 1));
  const Tree before = Snapshot(root);
  const RunResult look = RunProgram(kConverter, root, AsNobody({.arguments = {"-n"}}));
  EXPECT_EQ(Decision(look.out), "the temporary file cannot be created (DOS error 5); nothing changed") << look.out;
  EXPECT_EQ(Snapshot(root), before);
  EXPECT_EQ(PredictedConsole(look.out), RunProgram(kConverter, root, AsNobody()).out);
}

// The same name on the host, and a conversion the look leaves undone.
TEST_F(DryRun, ShowsHostPathsAndLeavesTheFileOld) {
  const fs::path drive = root / "c";
  WriteFile(drive / "fido" / "stat" / "statecho.dat", OldRecord("A", 1));
  WriteFile(root / "zorv.cfg", "STATDIR c:\\fido\\stat\\\r\n");
  const RunResult look =
      RunProgram(kConverter, root, {.arguments = {"--dry-run"}, .environment = {"ZORV_DRIVE_C=" + drive.string()}});
  EXPECT_NE(look.out.find("STATDIR as read: C:\\FIDO\\STAT\\\n"), std::string::npos) << look.out;
  EXPECT_NE(look.out.find("data file: C:\\FIDO\\STAT\\STATECHO.DAT -> " + (drive / "fido/stat/statecho.dat").string() +
                          " (regular file, 210 bytes)"),
            std::string::npos)
      << look.out;
  EXPECT_NE(look.out.find("temporary file: C:\\FIDO\\STAT\\zorv_trf.tmp -> " +
                          (drive / "fido/stat/zorv_trf.tmp").string() + " (nothing)"),
            std::string::npos)
      << look.out;
  EXPECT_EQ(ReadFile(drive / "fido" / "stat" / "statecho.dat"), OldRecord("A", 1));
}

}  // namespace
}  // namespace zorv::testing
