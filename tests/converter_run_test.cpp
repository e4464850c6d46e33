#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <random>
#include <string>

#include "converter/converter_run.h"
#include "converter/dry_run.h"
#include "records/stat_records.h"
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
using dos::Cause;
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

// Another file at the temporary name before the rename: the run stops before replacing
// anything, and removes nothing, since what stands there is not its own.
TEST(ConverterRun, TemporaryNameTakenBeforeTheRename) {
  FakeDos dos = Prepared("", testing::OldFile(3));
  dos.onCall = [&](FakeDos& now, const std::string& call) {
    if (call == "Sync " + kTemp) {
      now.files.at(kTemp) = "planted";
      now.inodes[kTemp] += 1000;
    }
  };
  EXPECT_EQ(ConverterRun(dos), 100);
  EXPECT_EQ(dos.console, kTitle + Converting(kData) + "Runtime error 100 at CheckTempFile.\r\n");
  EXPECT_EQ(dos.files.at(kData), testing::OldFile(3));
  EXPECT_EQ(dos.files.at(kTemp), "planted");
  EXPECT_TRUE(dos.AllClosed());
  EXPECT_EQ(dos.closedTwice, 0);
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

// What a look answers a script: 0 nothing to do (the file is in the layout the way
// makes), 1 a run would convert (or revert), 3 anything else.
TEST(DryRunStatus, FromTheOutcome) {
  struct Case {
    const Way* way;
    Ending ending;
    FileLayout layout;
    int status;
  };
  const Way* forward = &kForward;
  const Way* back = &kBack;
  // clang-format off
  const Case cases[] = {
      {forward, Ending::kWouldReplace, FileLayout::kOld, 1},    {forward, Ending::kWouldReplace, FileLayout::kEither, 1},
      {forward, Ending::kLeftAlone, FileLayout::kNew, 0},       {forward, Ending::kLeftAlone, FileLayout::kNeither, 3},
      {forward, Ending::kNoConfig, FileLayout::kNeither, 3},    {forward, Ending::kAbsent, FileLayout::kNeither, 3},
      {forward, Ending::kCannotOpen, FileLayout::kNeither, 3},  {forward, Ending::kBusy, FileLayout::kOld, 3},
      {forward, Ending::kTemporaryHeld, FileLayout::kOld, 3},   {forward, Ending::kTemporaryUnavailable, FileLayout::kOld, 3},
      {forward, Ending::kStopped, FileLayout::kOld, 3},
      {back, Ending::kWouldReplace, FileLayout::kNew, 1},       {back, Ending::kLeftAlone, FileLayout::kOld, 0},
      {back, Ending::kLeftAlone, FileLayout::kEither, 0},       {back, Ending::kLeftAlone, FileLayout::kNeither, 3},
      {back, Ending::kNewFieldsInUse, FileLayout::kNew, 3},     {back, Ending::kBusy, FileLayout::kNew, 3},
  };
  // clang-format on
  for (const Case& c : cases) {
    RunOutcome outcome;
    outcome.way = c.way;
    outcome.ending = c.ending;
    outcome.layout = c.layout;
    EXPECT_EQ(DryRunStatus(outcome), c.status) << static_cast<int>(c.ending) << (c.way == back ? " back" : "");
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
      {"old", testing::OldFile(3), Ending::kReplaced, FileLayout::kOld},
      {"absent", std::nullopt, Ending::kAbsent, FileLayout::kNeither},
      {"converted", testing::AlreadyConverted(), Ending::kLeftAlone, FileLayout::kNew},
      {"211 bytes", std::string(211, 'x'), Ending::kLeftAlone, FileLayout::kNeither},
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

namespace zorv {
namespace {

// What a reader takes from each record: each text's length cut to its field and its
// characters up to that, and each number.
std::vector<std::string> Meaning(const std::string& file, std::size_t recordSize) {
  std::vector<std::string> meaning;
  for (std::size_t at = 0; at + recordSize <= file.size(); at += recordSize) {
    std::string record;
    for (std::size_t f = 0; f < kOldFieldCount; ++f) {
      const FieldSpec& field = kNewFields[f];
      if (field.capacity == 0) {
        record += file.substr(at + field.offset, 4);
      } else {
        const std::size_t length =
            std::min<std::size_t>(static_cast<unsigned char>(file[at + field.offset]), field.capacity);
        record += std::to_string(length) + ":" + file.substr(at + field.offset + 1, length) + "|";
      }
    }
    meaning.push_back(record);
  }
  return meaning;
}

int Revert(FakeDos& dos, bool discardNewFields = false) {
  return Run(dos, Acting::kRun, kBack, {.discardNewFields = discardNewFields}).exitStatus;
}

// Forward and back: the reverted file means what the old one meant, and converting it
// again gives the converted file back byte for byte (the stale bytes after a text
// follow from the same sequence of texts).
TEST(Revert, RoundTripKeepsEveryFieldsMeaning) {
  std::mt19937 random(20261225);
  std::uniform_int_distribution<int> byte(0, 255);
  constexpr std::size_t kSizes[] = {0, 1, 2, 7, 24, 26, 100, 4101, 8300};
  for (const std::size_t records : kSizes) {
    std::string old(records * 210, '\0');
    for (char& c : old) c = static_cast<char>(byte(random));  // length bytes above their fields too
    FakeDos dos = Prepared("", old);
    ASSERT_EQ(ConverterRun(dos), 0) << records;
    const std::string converted = dos.files.at(kData);
    ASSERT_EQ(Revert(dos), 0) << records << ": " << dos.console;
    const std::string reverted = dos.files.at(kData);
    EXPECT_EQ(reverted.size(), old.size()) << records;
    EXPECT_EQ(Meaning(reverted, 210), Meaning(old, 210)) << records;
    EXPECT_EQ(dos.files.count(kTemp), 0u);
    EXPECT_TRUE(dos.AllClosed());
    if (records == 0) continue;  // an empty file is old and new alike: the forward run converts it
    ASSERT_EQ(ConverterRun(dos), 0) << records;
    EXPECT_EQ(dos.files.at(kData), converted) << records;
  }
}

// Where records hold data in the new fields, nothing changes unless the user has said
// that data may go; the count is said either way.
TEST(Revert, DataInTheNewFieldsIsDroppedOnlyWhenAsked) {
  std::string converted = testing::NewRecord("A", 1) + testing::NewRecord("B", 2) + testing::NewRecord("C", 3);
  converted[250 + 240] = '\x05';  // the second record's Number5
  converted[500 + 211] = 'x';     // the third record's Text8
  FakeDos dos = Prepared("", converted);
  EXPECT_EQ(Revert(dos), 3);
  // No line that says it reverts: the count that refuses comes first.
  EXPECT_EQ(dos.console, kTitle +
                             "The data file .\\STATECHO.DAT: 2 records hold data in the new fields (Text8, Number3 to "
                             "Number7); nothing changed (zorv-convert --revert --discard-new-fields drops it).\r\n");
  EXPECT_EQ(dos.files.at(kData), converted);
  EXPECT_EQ(dos.files.count(kTemp), 0u);
  EXPECT_TRUE(dos.AllClosed());

  // Whole on one console line, with a data file name as long as DOS hands on.
  const std::string longName = "C:\\" + std::string(72, 'S') + ".DAT";
  FakeDos named;
  named.files["zorv.cfg"] = "ESTATNAME " + longName + "\r\n";
  named.files[longName] = converted;
  EXPECT_EQ(Revert(named), 3);
  EXPECT_NE(named.console.find("--discard-new-fields drops it).\r\n"), std::string::npos) << named.console;

  dos.console.clear();
  EXPECT_EQ(Revert(dos, true), 0);
  EXPECT_EQ(dos.console, kTitle + "Reverting .\\STATECHO.DAT to the old layout\r\n");
  EXPECT_EQ(dos.files.at(kData), converted.substr(0, 210) + converted.substr(250, 210) + converted.substr(500, 210));
}

// Every byte of the new fields counts, the last one too (the top byte of Number7): the
// records are counted as they are copied, so that what is dropped is exactly what was
// counted, and a refusal removes the temporary file before it is said.
TEST(Revert, NewFieldDataIsSeenInEveryByte) {
  const std::string converted = testing::NewRecord("A", 1) + testing::NewRecord("B", 2);
  for (std::size_t at = 210; at < 250; ++at) {
    std::string held = converted;
    held[250 + at] = '\x01';
    FakeDos dos = Prepared("", held);
    EXPECT_EQ(Revert(dos), 3) << at;
    EXPECT_EQ(dos.console,
              kTitle +
                  "The data file .\\STATECHO.DAT: 1 record holds data in the new fields (Text8, Number3 "
                  "to Number7); nothing changed (zorv-convert --revert --discard-new-fields drops it).\r\n")
        << at;
    EXPECT_EQ(dos.files.at(kData), held) << at;
    EXPECT_EQ(dos.files.count(kTemp), 0u) << at;
    EXPECT_TRUE(dos.AllClosed()) << at;
    EXPECT_EQ(dos.closedTwice, 0) << at;
    // Removed before the refusal is said: the last line written comes after it.
    const auto removed = std::find(dos.calls.begin(), dos.calls.end(), "Discard " + kTemp);
    const auto lastLine = std::find(dos.calls.rbegin(), dos.calls.rend(), "WriteLine");
    ASSERT_NE(removed, dos.calls.end()) << at;
    EXPECT_LT(removed - dos.calls.begin(), dos.calls.rend() - lastLine - 1) << at;
  }
}

// What the way back says and answers on each path, and what it leaves.
TEST(Revert, EveryEnding) {
  const std::string converted = testing::NewRecord("A", 1) + testing::NewRecord("B", 2);
  const std::string old = testing::OldFile(3);
  struct Case {
    const char* what;
    std::string data;  // empty: no data file
    std::optional<Fault> fault;
    int status;
    std::string said;  // after the title
    bool reverted;
  };
  const std::string cannotHave = "Cannot have the temporary file .\\zorv_trf.tmp; nothing changed.\r\n";
  const std::string either = testing::AlreadyConverted();  // 21 new records: read for its layout
  const std::string reverting = "Reverting .\\STATECHO.DAT to the old layout\r\n";
  // clang-format off
  const Case cases[] = {
      {"reverted", converted, std::nullopt, 0, reverting, true},
      {"absent", "", std::nullopt, 0, "The data file .\\STATECHO.DAT is absent; nothing to revert.\r\n", false},
      {"old already", old, std::nullopt, 0, "The data file .\\STATECHO.DAT is in the old layout already; nothing to revert.\r\n", false},
      {"neither", std::string(211, 'x'), std::nullopt, 0, "The data file .\\STATECHO.DAT is no whole number of records of either layout; left alone.\r\n", false},
      // 21 new records of zeros are 25 old ones as well: taken as old, as a forward run takes them.
      {"either by size and content", std::string(5250, '\0'), std::nullopt, 0, "The data file .\\STATECHO.DAT fits both layouts by its size and content; taken as the old one, as a forward run takes it: nothing to revert.\r\n", false},
      {"busy", converted, Fault{.call = Call::kLock, .name = kData, .error = DosError::kSharingViolation}, 3, "The data file .\\STATECHO.DAT is busy (another process holds it); nothing changed.\r\n", false},
      {"cannot be opened", converted, Fault{.call = Call::kOpenRead, .name = kData, .skip = 1, .error = DosError::kAccessDenied}, 3, "The data file .\\STATECHO.DAT cannot be opened; nothing changed.\r\n", false},
      // A file that stands there and may not be read is refused with its reason, never absent.
      {"no right to read it", converted, Fault{.call = Call::kOpenRead, .name = kData, .error = DosError::kAccessDenied, .cause = Cause::kOpenRefused}, 3, "The data file .\\STATECHO.DAT cannot be opened; nothing changed.\r\n", false},
      // A name that another program keeps replacing is busy, never absent.
      {"a name that keeps changing", converted, Fault{.call = Call::kOpenRead, .name = kData, .error = DosError::kAccessDenied, .cause = Cause::kReplacedWhileOpened}, 3, "The data file .\\STATECHO.DAT is busy (another process holds it); nothing changed.\r\n", false},
      {"the temporary file held", converted, Fault{.call = Call::kCreateReplacing, .name = kTemp, .error = DosError::kSharingViolation}, 3, cannotHave, false},
      {"a failed write", converted, Fault{.call = Call::kWrite, .name = kTemp, .error = DosError::kWriteFault}, 160, "Runtime error 160 at WriteRecord.\r\n", false},
      // Read with the read's own report, in the judging of a size that suits both layouts
      // and in the record loop; a record read short is 100.
      {"a failed judging read", either, Fault{.call = Call::kRead, .name = kData, .error = DosError::kReadFault}, 161, "Runtime error 161 at ReadRecord.\r\n", false},
      {"a failed read in the record loop", either, Fault{.call = Call::kRead, .name = kData, .skip = 1, .error = DosError::kReadFault}, 161, "Runtime error 161 at ReadRecord.\r\n", false},
      {"a failed sync", converted, Fault{.call = Call::kSync, .name = kTemp, .error = DosError::kWriteFault}, 160, reverting + "Runtime error 160 at SyncFile.\r\n", false},
      {"the rename refused", converted, Fault{.call = Call::kRename, .name = kData, .error = DosError::kAccessDenied}, 5, reverting + "Cannot replace the data file .\\STATECHO.DAT; both files are kept.\r\nRuntime error 005 at Rename.\r\n", false},
      {"the directory sync, after the rename", converted, Fault{.call = Call::kSyncDirectoryOf, .name = kData, .error = DosError::kWriteFault}, 160, reverting + "Runtime error 160 at SyncDir.\r\n", true},
  };
  // clang-format on
  for (const Case& c : cases) {
    FakeDos dos = Prepared("", c.data);
    if (c.data.empty()) dos.files.erase(kData);
    if (c.fault) dos.faults.push_back(*c.fault);
    EXPECT_EQ(Revert(dos), c.status) << c.what;
    EXPECT_EQ(dos.console, kTitle + c.said) << c.what;
    if (!c.data.empty()) {
      const std::string expected = !c.reverted ? c.data : converted.substr(0, 210) + converted.substr(250, 210);
      EXPECT_EQ(dos.files.at(kData), expected) << c.what;
    }
    EXPECT_EQ(dos.files.count(kTemp), std::string(c.what) == "the rename refused" ? 1u : 0u) << c.what;
    EXPECT_TRUE(dos.AllClosed()) << c.what;
    EXPECT_EQ(dos.closedTwice, 0) << c.what;
  }
  // A file that ends before its size says, in the middle of a record: read short.
  FakeDos cut = Prepared("", converted + std::string(125, 'x'));
  cut.reportedSizes[kData] = 3 * 250;
  EXPECT_EQ(Revert(cut), 100);
  EXPECT_EQ(cut.console, kTitle + "Runtime error 100 at ReadRecord.\r\n");
  EXPECT_EQ(cut.files.count(kTemp), 0u);
  EXPECT_TRUE(cut.AllClosed());
  // A converted file of 21 * k records that its content shows new is reverted.
  FakeDos both = Prepared("", testing::AlreadyConverted());
  EXPECT_EQ(Revert(both, true), 0) << both.console;
  EXPECT_EQ(both.files.at(kData).size(), 21u * 210);
}

}  // namespace
}  // namespace zorv
