// zorv-statdump run on real files: the layout it names, the table it prints, its status.
#include <gtest/gtest.h>

#include <string>

#include "run_support.h"

namespace zorv::testing {
namespace {

const std::string kStatdump = ZORV_STATDUMP_PATH;

RunResult Dump(const fs::path& directory, std::vector<std::string> files) {
  return RunProgram(kStatdump, directory, {}, Output::kPipe, {}, {}, std::move(files));
}

std::string Numbers(std::string record, std::int32_t number2) {
  for (std::size_t i = 0; i < 4; ++i) record[206 + i] = static_cast<char>(static_cast<std::uint32_t>(number2) >> (8 * i));
  return record;
}

TEST(Statdump, PrintsOldRecordsAsAnAlignedTable) {
  Scratch scratch;
  std::string third = OldRecord(std::string(40, 'Q'), 3);
  third[0] = static_cast<char>(200);  // above its capacity: shown cut to the field
  WriteFile(scratch.root / "old.dat",
            Numbers(OldRecord("ABCDEF", 1), 7) + Numbers(OldRecord("XY\x01\\", static_cast<std::uint32_t>(-5)), 2147483647) +
                Numbers(third, 0));
  const RunResult run = Dump(scratch.root, {"old.dat"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  const std::string q40(40, 'Q');
  EXPECT_EQ(run.out,
            "old.dat: old layout, 3 records of 210 bytes\n"
            "#  Text1                                     Text2  Text3  Text4  Text5  Text6  Text7  Number1     Number2\n"
            "1  ABCDEF                                    EU                                 Связь        1           7\n"
            "2  XY\\x01\\\\                                  EU                                 Связь       -5  2147483647\n"
            "3  " + q40 + "  EU                                 Связь        3           0\n");
}

TEST(Statdump, NamesTheLayoutByTheConvertersRules) {
  std::string converted(21 * 250, '\0');
  converted[461] = 11;  // read as old records, a length would exceed its field
  struct Case {
    const char* what;
    std::string content;
    int status;
    std::string firstLine;  // of standard output, or of standard error when it fails
  };
  const Case cases[] = {
      {"old", OldRecord("A", 1) + OldRecord("B", 2), 0, "f.dat: old layout, 2 records of 210 bytes"},
      {"new", NewRecord("A", 1), 0, "f.dat: new layout, 1 records of 250 bytes"},
      {"converted, of a size that suits both", converted, 0, "f.dat: new layout, 21 records of 250 bytes"},
      {"zeros of a size that suits both", std::string(5250, '\0'), 0,
       "f.dat: either layout (25 old or 21 new records); shown as old records, as the converter would read it"},
      {"empty", "", 0,
       "f.dat: either layout (0 old or 0 new records); shown as old records, as the converter would read it"},
      {"neither", std::string(211, 'x'), 1,
       "zorv-statdump: f.dat: 211 bytes is no whole number of 210- or 250-byte records"},
  };
  for (const Case& c : cases) {
    Scratch scratch;
    WriteFile(scratch.root / "f.dat", c.content);
    const RunResult run = Dump(scratch.root, {"f.dat"});
    EXPECT_EQ(run.status, c.status) << c.what;
    const std::string& shown = c.status == 0 ? run.out : run.err;
    EXPECT_EQ(shown.substr(0, shown.find('\n')), c.firstLine) << c.what;
    EXPECT_EQ(c.status == 0 ? run.err : run.out, "") << c.what;
  }
}

TEST(Statdump, ShowsWhatItCanAndFailsForTheRest) {
  Scratch scratch;
  WriteFile(scratch.root / "a.dat", NewRecord("A", 1));
  WriteFile(scratch.root / "bad.dat", "xyz");
  fs::create_directory(scratch.root / "dir");
  const RunResult run = Dump(scratch.root, {"a.dat", "missing.dat", "dir", "bad.dat", "a.dat"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err,
            "zorv-statdump: missing.dat: cannot be read\n"
            "zorv-statdump: dir: cannot be read\n"
            "zorv-statdump: bad.dat: 3 bytes is no whole number of 210- or 250-byte records\n");
  // The two tables, set apart by one empty line.
  const std::string table = Dump(scratch.root, {"a.dat"}).out;
  EXPECT_EQ(run.out, table + "\n" + table);

  EXPECT_EQ(Dump(scratch.root, {}).status, 2);
}

}  // namespace
}  // namespace zorv::testing
