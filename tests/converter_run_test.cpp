#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "converter/converter_run.h"
#include "converter/dry_run.h"
#include "expected.h"
#include "fake_dos.h"

namespace zorv {
namespace {

using testing::CannotOpen;
using testing::Converting;
using testing::Cp;
using testing::FakeDos;
using testing::kTitle;
using Fault = FakeDos::Fault;
using Call = FakeDos::Call;
using dos::DosError;

const std::string kData = ".\\STATECHO.DAT";
const std::string kTemp = ".\\zorv_trf.tmp";

FakeDos Prepared(const std::string& config, const std::string& data) {
  FakeDos dos;
  dos.files["zorv.cfg"] = config;
  dos.files[kData] = data;
  return dos;
}

TEST(ConverterRun, ConvertsAnOldFileInPlace) {
  FakeDos dos = Prepared("", testing::OldFile(10));
  EXPECT_EQ(ConverterRun(dos), 0);
  EXPECT_EQ(dos.console, kTitle + Converting(kData));
  ASSERT_EQ(dos.files.at(kData).size(), 2500u);
  EXPECT_EQ(dos.files.at(kData).substr(250, 3), std::string({'\x01', 'b', '\0'}));
  EXPECT_EQ(dos.files.count(kTemp), 0u);
  EXPECT_TRUE(dos.AllClosed());
  // Synced before it takes the name; the directory after; the old file let go last.
  const auto at = [&](const std::string& call) { return std::find(dos.calls.begin(), dos.calls.end(), call); };
  EXPECT_LT(at("Sync " + kTemp), at("Rename " + kData));
  EXPECT_LT(at("Rename " + kData), at("SyncDirectoryOf " + kData));
  EXPECT_NE(at("SyncDirectoryOf " + kData), dos.calls.end());
  EXPECT_EQ(dos.calls.back(), "Close " + kData);
}

// Larger than one block of the record loop, so that the output record's stale bytes
// must survive the block boundary.
TEST(ConverterRun, StaleBytesCrossBlockBoundaries) {
  std::string data;
  for (std::size_t i = 0; i < 9000; ++i) {
    std::string record(210, '\0');
    const std::size_t length = i % 7;
    record[0] = static_cast<char>(length);
    for (std::size_t c = 0; c < 40; ++c) record[1 + c] = static_cast<char>('A' + (i + c) % 26);
    data += record;
  }
  FakeDos dos = Prepared("", data);
  ASSERT_EQ(ConverterRun(dos), 0);
  const std::string& out = dos.files.at(kData);
  ASSERT_EQ(out.size(), 9000u * 250);
  std::string field(40, '\0');  // what the output's Text1 characters must hold
  for (std::size_t i = 0; i < 9000; ++i) {
    const std::size_t length = i % 7;
    field.replace(0, length, data, i * 210 + 1, length);
    ASSERT_EQ(out.substr(i * 250 + 1, 40), field) << "record " << i;
  }
}

TEST(ConverterRun, HandledEndings) {
  struct Case {
    const char* what;
    std::string config;
    std::optional<std::string> data;  // at .\STATECHO.DAT
    std::string console;
  };
  const std::string notOld = testing::NotOld(kData);
  const Case cases[] = {
      {"absent", "", std::nullopt, testing::Missing(kData)},
      {"211 bytes", "", std::string(211, '\0'), notOld},
      {"one new record", "", std::string(250, '\0'), notOld},
      {"empty counts as old", "", std::string(), Converting(kData)},
  };
  for (const Case& c : cases) {
    FakeDos dos;
    dos.files["zorv.cfg"] = c.config;
    if (c.data) dos.files[kData] = *c.data;
    EXPECT_EQ(ConverterRun(dos), 0) << c.what;
    EXPECT_EQ(dos.console, kTitle + c.console) << c.what;
    if (c.data && c.console == notOld) {
      EXPECT_EQ(dos.files.at(kData), *c.data) << c.what;
    }
    EXPECT_TRUE(dos.AllClosed()) << c.what;
  }
}

TEST(ConverterRun, NamesTheDataFileFromTheSettings) {
  struct Case {
    std::string config, dataName;
    std::vector<std::string> madeDirs;
  };
  const Case cases[] = {
      {"", ".\\STATECHO.DAT", {".", "."}},
      {"STATDIR c:\\stat", "C:\\STATSTATECHO.DAT", {".", "C:", "C:\\STAT"}},
      {"STATDIR c:\\stat\\\r\nESTATNAME x.dat", "C:\\STAT\\X.DAT", {".", "C:", "C:\\STAT"}},
      {"STATDIR c:\\stat\\\r\nESTATNAME d:\\s\\x.dat", "D:\\S\\X.DAT", {".", "D:", "D:\\S", "C:", "C:\\STAT"}},
      {"STATDIR", "STATECHO.DAT", {".", ""}},
      // The line is cut at 255, the joined name at 255, and the message at 255 again.
      {"STATDIR " + std::string(250, 'd'), std::string(247, 'D') + "STATECHO", {".", std::string(247, 'D')}},
  };
  for (const Case& c : cases) {
    FakeDos dos;
    dos.files["zorv.cfg"] = c.config;
    EXPECT_EQ(ConverterRun(dos), 0);
    const ShortText missing = Join({Cp("Файл "), c.dataName, Cp(" отсутствует. Конвертация не нужна.")});
    EXPECT_EQ(dos.console, kTitle + std::string(missing.View()) + "\r\n") << c.config;
    EXPECT_EQ(dos.madeDirs, c.madeDirs) << c.config;
  }
}

TEST(ConverterRun, TemporaryFileBesideTheDataFile) {
  FakeDos dos;
  dos.files["zorv.cfg"] = "ESTATNAME c:\\st\\x.dat";
  dos.files["C:\\ST\\X.DAT"] = testing::OldFile(2);
  ASSERT_EQ(ConverterRun(dos), 0);
  EXPECT_NE(std::find(dos.calls.begin(), dos.calls.end(), "CreateReplacing C:\\ST\\zorv_trf.tmp"), dos.calls.end());
  EXPECT_EQ(dos.files.at("C:\\ST\\X.DAT").size(), 500u);
}

TEST(ConverterRun, ConvertedFileOfCommonSizeIsLeftAlone) {
  const std::string converted = testing::AlreadyConverted();
  FakeDos dos = Prepared("", converted);
  EXPECT_EQ(ConverterRun(dos), 0);
  EXPECT_EQ(dos.files.at(kData), converted);
  EXPECT_NE(dos.console.find(Cp("имеет длину")), std::string::npos);

  FakeDos zeros = Prepared("", std::string(25 * 210, '\0'));
  EXPECT_EQ(ConverterRun(zeros), 0);
  EXPECT_EQ(zeros.files.at(kData), std::string(25 * 250, '\0'));
}

TEST(ConverterRun, ConfigurationThatCannotBeOpened) {
  FakeDos dos;
  dos.files[kData] = testing::OldFile(1);
  EXPECT_EQ(ConverterRun(dos), 0);
  EXPECT_EQ(dos.console, kTitle + testing::Line("Не могу открыть файл zorv.cfg !!!"));
  EXPECT_EQ(dos.files.at(kData), testing::OldFile(1));
}

// Every failure: what the user reads, the status, and what is left under both names.
TEST(ConverterRun, Failures) {
  struct Case {
    const char* what;
    Fault fault;
    std::string lastLines;
    int status;
    bool dataConverted;
    bool tempLeft;
  };
  const std::string openData = CannotOpen(kData);
  const std::string openTemp = CannotOpen(kTemp);
  const std::string conv = Converting(kData);
  // A row a line reads best as a table.
  // clang-format off
  const Case cases[] = {
      {"console gone", {.call = Call::kWriteLine, .error = DosError::kInvalidHandle}, "", 6, false, false},
      // Nothing gets through after the title, the stop report included.
      {"console full at the conversion line", {.call = Call::kWriteLine, .skip = 2, .error = DosError::kWriteShort}, kTitle, 101, false, false},
      {"configuration unreadable", {.call = Call::kRead, .name = "zorv.cfg", .error = DosError::kReadFault}, "Runtime error 161 at ReadLine.\r\n", 161, false,
       false},
      {"configuration close", {.call = Call::kClose, .name = "zorv.cfg", .error = DosError::kInvalidHandle}, "Runtime error 006 at CloseConfig.\r\n", 6, false, false},
      {"data file opens for the existence probe only", {.call = Call::kOpenRead, .name = kData, .skip = 1, .error = DosError::kAccessDenied}, openData, 0, false, false},
      {"data file opens for the probe and the size test only", {.call = Call::kOpenRead, .name = kData, .skip = 2, .error = DosError::kTooManyOpenFiles}, openData, 0, false, false},
      {"another run holds the data file", {.call = Call::kLock, .name = kData, .error = DosError::kSharingViolation}, openTemp, 0, false, false},
      {"another run takes it between the two opens", {.call = Call::kLock, .name = kData, .skip = 1, .error = DosError::kSharingViolation}, openTemp, 0, false, false},
      {"size query", {.call = Call::kStatus, .name = kData, .error = DosError::kGeneralFailure}, "Runtime error 162 at FileSize.\r\n", 162, false, false},
      {"size query at the second open", {.call = Call::kStatus, .name = kData, .skip = 1, .error = DosError::kGeneralFailure}, "Runtime error 162 at FileSize.\r\n", 162, false,
       false},
      {"close after the size test", {.call = Call::kClose, .name = kData, .skip = 1, .error = DosError::kInvalidHandle}, "Runtime error 006 at CloseStatFile.\r\n", 6, false,
       false},
      {"temporary file", {.call = Call::kCreateReplacing, .name = kTemp, .error = DosError::kAccessDenied}, openTemp, 0, false, false},
      {"temporary file held by a live run", {.call = Call::kCreateReplacing, .name = kTemp, .error = DosError::kSharingViolation}, openTemp, 0, false, false},
      // From here on, a stop before the rename takes the temporary file away.
      {"reading a record", {.call = Call::kRead, .name = kData, .error = DosError::kReadFault}, conv + "Runtime error 161 at ReadRecord.\r\n", 161, false, false},
      {"writing a record", {.call = Call::kWrite, .name = kTemp, .error = DosError::kWriteFault}, conv + "Runtime error 160 at WriteRecord.\r\n", 160, false,
       false},
      {"disk full", {.call = Call::kWrite, .name = kTemp, .error = DosError::kWriteShort}, conv + "Runtime error 101 at WriteRecord.\r\n", 101, false, false},
      {"sync", {.call = Call::kSync, .name = kTemp, .error = DosError::kWriteFault}, conv + "Runtime error 160 at SyncFile.\r\n", 160, false, false},
      {"data file gone from its name", {.call = Call::kStatusOf, .name = kData, .error = DosError::kFileNotFound}, conv + "Runtime error 100 at CheckStatFile.\r\n",
       100, false, false},
      {"rename", {.call = Call::kRename, .name = kData, .error = DosError::kAccessDenied},
       conv + Cp("  ├─■ Не могу удалить файл ") + kData + "!\r\nRuntime error 005 at Rename.\r\n", 5, false, true},
      // After the rename, the converted file has the name.
      {"directory sync", {.call = Call::kSyncDirectoryOf, .name = kData, .error = DosError::kWriteFault}, conv + "Runtime error 160 at SyncDir.\r\n", 160, true,
       false},
      {"closing the temporary file", {.call = Call::kClose, .name = kTemp, .error = DosError::kWriteFault}, conv + "Runtime error 160 at CloseTempFile.\r\n", 160,
       true, false},
      // Last of all.
      {"closing the data file", {.call = Call::kClose, .name = kData, .skip = 2, .error = DosError::kInvalidHandle}, conv + "Runtime error 006 at CloseStatFile.\r\n", 6, true,
       false},
  };
  // clang-format on
  const std::string old = testing::OldFile(3);
  for (const Case& c : cases) {
    FakeDos dos = Prepared("", old);
    dos.faults.push_back(c.fault);
    EXPECT_EQ(ConverterRun(dos), c.status) << c.what;
    const std::string& console = dos.console;
    EXPECT_EQ(console.substr(console.size() - std::min(console.size(), c.lastLines.size())), c.lastLines) << c.what;
    if (c.lastLines.empty()) {
      EXPECT_EQ(console, "") << c.what;
    }
    EXPECT_EQ(dos.files.at(kData).size(), c.dataConverted ? 750u : 630u) << c.what;
    EXPECT_EQ(dos.files.count(kTemp), c.tempLeft ? 1u : 0u) << c.what;
    // Whatever way the run ends, it leaves no file open and closes none twice: the
    // run may be called again in the same process.
    EXPECT_TRUE(dos.AllClosed()) << c.what;
    EXPECT_EQ(dos.closedTwice, 0) << c.what;
  }
}

TEST(ConverterRun, ShortLastRecordStopsAfterTheWholeOnes) {
  FakeDos dos = Prepared("", testing::OldFile(2) + std::string(100, 'x'));
  dos.reportedSizes[kData] = 420;
  EXPECT_EQ(ConverterRun(dos), 100);
  EXPECT_EQ(dos.console, kTitle + Converting(kData) + "Runtime error 100 at ReadRecord.\r\n");
  EXPECT_EQ(dos.files.count(kTemp), 0u);
  EXPECT_EQ(dos.files.at(kData).size(), 520u);
}

// Another program writes the data file while it is converted: the run must not put
// the conversion of the older content in place of what that program wrote.
TEST(ConverterRun, DataFileChangedDuringTheRun) {
  struct Case {
    const char* what;
    std::function<void(FakeDos&)> change;
  };
  const Case cases[] = {
      {"appended", [](FakeDos& dos) { dos.files.at(kData) += testing::OldFile(1); }},
      {"cut", [](FakeDos& dos) { dos.files.at(kData).resize(210); }},
      {"rewritten in place", [](FakeDos& dos) { ++dos.modified[kData]; }},
      {"replaced under its name", [](FakeDos& dos) { dos.inodes[kData] += 1000; }},
  };
  for (const Case& c : cases) {
    const char* what = c.what;
    const std::function<void(FakeDos&)>& change = c.change;
    FakeDos dos = Prepared("", testing::OldFile(3));
    const std::string changed = [&] {
      FakeDos copy = dos;
      change(copy);
      return copy.files.at(kData);
    }();
    dos.onCall = [&](FakeDos& now, const std::string& call) {
      if (call == "Sync " + kTemp) change(now);
    };
    EXPECT_EQ(ConverterRun(dos), 100) << what;
    EXPECT_EQ(dos.console, kTitle + Converting(kData) + "Runtime error 100 at CheckStatFile.\r\n") << what;
    EXPECT_EQ(dos.files.at(kData), changed) << what;
    EXPECT_EQ(dos.files.count(kTemp), 0u) << what;
  }
}

// Between the open that judges the layout and the one that converts, another run may
// have converted the file: only the very file judged is converted, else it is busy.
TEST(ConverterRun, ConvertsOnlyTheFileJudged) {
  const std::string converted = testing::AlreadyConverted();
  FakeDos dos = Prepared("", testing::OldFile(25));
  int opens = 0;  // the probe, the layout test, the conversion
  dos.onCall = [&](FakeDos& now, const std::string& call) {
    if (call == "OpenRead " + kData && ++opens == 3) {
      now.files.at(kData) = converted;  // what the other run renamed into place
      now.inodes[kData] += 1000;
    }
  };
  EXPECT_EQ(ConverterRun(dos), 0);
  EXPECT_EQ(dos.console, kTitle + CannotOpen(kTemp));
  EXPECT_EQ(dos.files.at(kData), converted);
  EXPECT_EQ(dos.files.count(kTemp), 0u);
  EXPECT_TRUE(dos.AllClosed());
}

TEST(ConverterRun, FileShrunkDuringTheLayoutTest) {
  FakeDos dos = Prepared("", std::string(21 * 250, '\0'));
  dos.reportedSizes[kData] = 2 * 5250;
  EXPECT_EQ(ConverterRun(dos), 100);
  EXPECT_EQ(dos.console, kTitle + "Runtime error 100 at ReadRecord.\r\n");
}

// What a look answers a script: 0 nothing to do, 1 a run would convert, 3 anything else.
TEST(DryRunStatus, FromTheOutcome) {
  struct Case {
    Ending ending;
    FileLayout layout;
    int status;
  };
  const Case cases[] = {
      {Ending::kWouldConvert, FileLayout::kOld, 1},   {Ending::kWouldConvert, FileLayout::kEither, 1},
      {Ending::kNotOld, FileLayout::kNew, 0},         {Ending::kNotOld, FileLayout::kNeither, 3},
      {Ending::kNoConfig, FileLayout::kNeither, 3},   {Ending::kAbsent, FileLayout::kNeither, 3},
      {Ending::kCannotOpen, FileLayout::kNeither, 3}, {Ending::kBusy, FileLayout::kOld, 3},
      {Ending::kTemporaryHeld, FileLayout::kOld, 3},  {Ending::kTemporaryUnavailable, FileLayout::kOld, 3},
      {Ending::kStopped, FileLayout::kOld, 3},
  };
  for (const Case& c : cases) {
    RunOutcome outcome;
    outcome.ending = c.ending;
    outcome.layout = c.layout;
    EXPECT_EQ(DryRunStatus(outcome), c.status) << static_cast<int>(c.ending);
  }
}

// The run tells what happened, the way it happened, for the look that explains it.
TEST(Run, ReportsItsOutcome) {
  struct Case {
    const char* what;
    std::optional<std::string> data;
    Ending ending;
    FileLayout layout;
  };
  const Case cases[] = {
      {"old", testing::OldFile(3), Ending::kConverted, FileLayout::kOld},
      {"absent", std::nullopt, Ending::kAbsent, FileLayout::kNeither},
      {"converted", testing::AlreadyConverted(), Ending::kNotOld, FileLayout::kNew},
      {"211 bytes", std::string(211, 'x'), Ending::kNotOld, FileLayout::kNeither},
  };
  for (const Case& c : cases) {
    FakeDos dos;
    dos.files["zorv.cfg"] = "";
    if (c.data) dos.files[kData] = *c.data;
    const RunOutcome outcome = zorv::Run(dos, Acting::kRun);
    EXPECT_EQ(outcome.ending, c.ending) << c.what;
    EXPECT_EQ(outcome.layout, c.layout) << c.what;
    EXPECT_EQ(outcome.statFileName.View(), kData) << c.what;
    EXPECT_EQ(outcome.exitStatus, 0) << c.what;
  }
  FakeDos held = Prepared("", testing::OldFile(3));
  held.heldByOthers.insert(kTemp);
  EXPECT_EQ(zorv::Run(held, Acting::kRun).ending, Ending::kTemporaryHeld);
  FakeDos failing = Prepared("", testing::OldFile(3));
  failing.faults.push_back({.call = Call::kWrite, .error = DosError::kWriteShort});
  const RunOutcome stopped = zorv::Run(failing, Acting::kRun);
  EXPECT_EQ(stopped.ending, Ending::kStopped);
  EXPECT_EQ(stopped.stoppedAt, Operation::kWriteRecord);
  EXPECT_EQ(stopped.exitStatus, 101);
}

}  // namespace
}  // namespace zorv
