/*
 * Checks the helpers that build directories, shape paths, print messages and probe files, and
 * compares the README with the operation names in the code. Calls to the system go to a FakeDos,
 * which a test loads with files, directories and planted faults and then reads back through
 * madeDirs, console and AllClosed. Names and paths are built as ShortText, which holds at most 255
 * bytes, so several cases sit right at that limit.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "cp866_text.h"
#include "fake_dos.h"
#include "support/file_helpers.h"
#include "dos/strict.h"

namespace zorv {
namespace {

using testing::Cp;
using Dirs = std::vector<std::string>;

TEST(ForceDirs, AttemptsEveryPrefixBeforeASeparator) {
  struct Case {
    std::string path;
    Dirs attempted;
  };
  const Case cases[] = {
      {"C:\\A\\B\\FILE.DAT", {"C:", "C:\\A", "C:\\A\\B"}},
      {"FILE.DAT", {}},
      {"\\A\\B", {"", "\\A"}},
      {"A\\\\B\\", {"A", "A\\", "A\\\\B"}},
      {"A/B/C", {"A", "A/B"}},
      {"/srv/fido/st\\x.dat", {"", "/srv", "/srv/fido", "/srv/fido/st"}},
  };
  for (const Case& c : cases) {
    testing::FakeDos dos;
    dos.directories.insert("C:");  // existing ones fail silently like any other
    ForceDirs(dos, MakeShortText(c.path));
    // madeDirs records attempts, not successes: "C:" is listed although it already exists.
    EXPECT_EQ(dos.madeDirs, c.attempted) << c.path;
    EXPECT_EQ(dos.console, "") << c.path;
  }
}

TEST(EnsureDir, EndsThePathInABackslashAndCreatesIt) {
  struct Case {
    std::string path, ensured;
    Dirs attempted;
  };
  const Case cases[] = {
      {".", ".\\", {"."}},
      {"", "\\", {""}},
      {"C:\\STAT\\", "C:\\STAT\\", {"C:", "C:\\STAT"}},
      {"C:\\STAT", "C:\\STAT\\", {"C:", "C:\\STAT"}},
      {"st/", "st/", {"st"}},
      {"/srv/st", "/srv/st\\", {"", "/srv", "/srv/st"}},
      {std::string(255, 'x'), std::string(255, 'x'), {}},
  };
  for (const Case& c : cases) {
    testing::FakeDos dos;
    ShortText path = MakeShortText(c.path);
    EnsureDir(dos, path);
    EXPECT_EQ(path.View(), c.ensured) << c.path;
    EXPECT_EQ(dos.madeDirs, c.attempted) << c.path;
  }
}

TEST(QuoteIfBlank, QuotesOnlyANameWithABlank) {
  const std::pair<std::string, std::string> cases[] = {
      {"A B", "\"A B\""}, {"AB", "AB"},     {"", ""},
      {" ", "\" \""},     {"A\tB", "A\tB"}, {std::string(254, 'x') + " ", "\"" + std::string(254, 'x')},
  };
  for (const auto& [in, out] : cases) {
    ShortText text = MakeShortText(in);
    QuoteIfBlank(text);
    EXPECT_EQ(text.View(), out) << in;
  }
}

TEST(ReportError, PrintsTheUniformMessage) {
  testing::FakeDos dos;
  ReportError(dos, ErrorKind::kCannotOpen, MakeShortText("X"));
  ReportError(dos, ErrorKind::kCannotDelete, MakeShortText("C:\\Y.DAT"));
  EXPECT_EQ(dos.console, Cp("  ├─■ Не могу открыть файл X!\r\n  ├─■ Не могу удалить файл C:\\Y.DAT!\r\n"));
  // Pins the raw CP866 bytes, independently of the Cp conversion used above.
  EXPECT_EQ(dos.console.substr(0, 6), "  \xC3\xC4\xFE ");
}

TEST(ReportError, ALongNameLosesTheEndOfTheMessage) {
  testing::FakeDos dos;
  const std::string prefix = Cp("  ├─■ Не могу открыть файл ");
  // Prefix and name fill exactly 255 bytes, so the closing "!" is lost, while the line end is
  // written outside that limit.
  ReportError(dos, ErrorKind::kCannotOpen, MakeShortText(std::string(255 - prefix.size(), 'n')));
  EXPECT_EQ(dos.console, prefix + std::string(255 - prefix.size(), 'n') + "\r\n");
}

TEST(ShowMessage, AFailingConsoleStopsTheRun) {
  testing::FakeDos dos;
  dos.faults.push_back({.call = testing::FakeDos::Call::kWriteLine, .error = dos::DosError::kWriteShort});
  try {
    ShowMessage(dos, "x");
    FAIL() << "no stop";
  } catch (const RunStopped& stop) {
    EXPECT_EQ(stop.failure.error, dos::DosError::kWriteShort);
    EXPECT_EQ(stop.operation, Operation::kWriteLine);
  }
}

TEST(FileExists, TrueOnlyWhenTheFileOpensAndCloses) {
  testing::FakeDos dos;
  dos.files["F"] = "x";
  dos.files["G"] = "y";
  dos.directories.insert("D");
  // G opens but its close fails, which is enough for FileExists to answer false.
  dos.faults.push_back({.call = testing::FakeDos::Call::kClose, .name = "G"});
  EXPECT_TRUE(FileExists(dos, MakeShortText("F")));
  EXPECT_FALSE(FileExists(dos, MakeShortText("G")));
  EXPECT_FALSE(FileExists(dos, MakeShortText("D")));
  EXPECT_FALSE(FileExists(dos, MakeShortText("missing")));
  EXPECT_TRUE(dos.AllClosed());
  EXPECT_EQ(dos.console, "");
}

}  // namespace
}  // namespace zorv

namespace zorv {
namespace {

// The README lists the operations a stop report can name; it must list exactly those
// of the one table the stop report reads.
TEST(OperationNames, TheReadmeListsExactlyTheOnesTheStopReportUses) {
  std::ifstream in(ZORV_README);
  const std::string readme((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string opening = "operation that failed (";
  const std::size_t start = readme.find(opening);
  // An unreadable README gives an empty string and stops here, before npos is used as an offset.
  ASSERT_NE(start, std::string::npos);
  const std::string list = readme.substr(start + opening.size(), readme.find(')', start) - start - opening.size());
  std::vector<std::string> listed;
  // Steps from one opening backtick to the next by skipping the closing one: in "`a`, `b`" at goes
  // from 0, past the close at 2, to 5.
  for (std::size_t at = list.find('`'); at != std::string::npos; at = list.find('`', list.find('`', at + 1) + 1)) {
    listed.push_back(list.substr(at + 1, list.find('`', at + 1) - at - 1));
  }
  std::vector<std::string> names;
  // Relies on kInternal being the last enumerator; one placed after it would not be compared.
  for (int at = 0; at <= static_cast<int>(Operation::kInternal); ++at) {
    names.emplace_back(NameOf(static_cast<Operation>(at)));
  }
  // Comparing vectors makes the order count as well as the names.
  EXPECT_EQ(listed, names);
}

}  // namespace
}  // namespace zorv
