#include "converter/converter_run.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <optional>
#include <span>

#include "config/read_config.h"
#include "converter/replacement.h"
#include "records/stat_records.h"
#include "text/cp866.h"
#include "text/dos_path.h"
#include "support/file_helpers.h"
#include "dos/strict.h"

namespace zorv {
namespace {

std::array<OldStatRecord, kRecordsPerBlock> inBlock;
std::array<NewStatRecord, kRecordsPerBlock> outBlock;
// The last output record, which the next one is converted over: output records are
// never cleared between records (see ConvertRecord).
NewStatRecord outRecord;

// Said when the data file is busy, or the temporary file cannot be had: both come to
// the same for the user, and nothing is changed.
void ReportTemporaryUnavailable(dos::DosServices& dos, const ShortText& statFileName) {
  ReportError(dos, ErrorKind::kCannotOpen, TemporaryNameFor(statFileName));
}

// The ending of a failure answered by a message, and the host's reason for it.
void AnsweredBy(RunOutcome& outcome, Ending ending, dos::DosError error, dos::DosServices& dos) {
  outcome.ending = ending;
  outcome.error = error;
  if (const dos::HostReason reason = dos.LastHostReason(); error != dos::DosError::kNoError && reason.error == error) {
    outcome.reason = reason;
  }
}

// Reads a file whose size suits both layouts, for the evidence of which one it is in.
LayoutEvidence ReadEvidence(dos::DosServices& dos, dos::FileHandle file, std::uint64_t size) {
  const std::optional<LayoutEvidence> evidence =
      GatherEvidence(size, std::as_writable_bytes(std::span(inBlock)), [&](std::span<std::byte> into) {
        const dos::ReadResult got = dos.Read(file, into);
        StopUnlessDone(got.error, Operation::kReadRecord);
        return got.count;
      });
  if (!evidence) Stop(dos::DosError::kReadShort, Operation::kReadRecord);
  return *evidence;
}

// The layout is judged on the locked file, so that no other run converts it meanwhile.
// False when the file cannot be had, which has been said.
bool IsOldFormat(dos::DosServices& dos, RunOutcome& outcome) {
  const ShortText& name = outcome.statFileName;
  const LockedFile locked = OpenLocked(dos, name);
  if (!locked.opened) {
    AnsweredBy(outcome, Ending::kCannotOpen, locked.openError, dos);
    ReportError(dos, ErrorKind::kCannotOpen, name);
    return false;
  }
  if (locked.lockError != dos::DosError::kNoError) {
    AnsweredBy(outcome, Ending::kBusy, locked.lockError, dos);
    ReportTemporaryUnavailable(dos, name);
    StopUnlessDone(dos.Close(locked.file), Operation::kCloseStatFile);
    return false;
  }
  const dos::StatusResult status = dos.Status(locked.file);
  StopUnlessDone(status.error, Operation::kFileSize);
  const std::uint64_t size = status.status.size;
  // Judged by size alone, a converted file of 21 * k records would be converted again
  // and scrambled; for such sizes the content decides.
  const LayoutEvidence evidence = SizeSuitsBothLayouts(size) ? ReadEvidence(dos, locked.file, size) : LayoutEvidence{};
  StopUnlessDone(dos.Close(locked.file), Operation::kCloseStatFile);
  outcome.judged = true;
  outcome.status = status.status;
  outcome.layout = ClassifyLayout(size, evidence);
  return outcome.layout == FileLayout::kOld || outcome.layout == FileLayout::kEither;
}

void CopyRecords(dos::DosServices& dos, dos::FileHandle data, dos::FileHandle temp) {
  outRecord = NewStatRecord{};
  for (;;) {
    const dos::ReadResult got = dos.Read(data, std::as_writable_bytes(std::span(inBlock)));
    StopUnlessDone(got.error, Operation::kReadRecord);
    const std::size_t records = got.count / kOldRecordSize;
    // Each record over the one before, straight into the block that is written.
    const NewStatRecord* before = &outRecord;
    for (std::size_t i = 0; i < records; ++i) {
      ConvertRecord(reinterpret_cast<const std::byte*>(&inBlock[i]), *before, outBlock[i]);
      before = &outBlock[i];
    }
    if (records > 0) {
      outRecord = *before;
      StopUnlessDone(dos.Write(temp, std::as_bytes(std::span(outBlock).first(records))), Operation::kWriteRecord);
    }
    if (got.count % kOldRecordSize != 0) Stop(dos::DosError::kReadShort, Operation::kReadRecord);
    if (got.count < sizeof inBlock) return;
  }
}

// Converts the file judged, and only that one, by the protocol of replacement.h; a look
// stops where the temporary file would be created.
void ConvertStatFile(dos::DosServices& dos, RunOutcome& outcome, Acting acting) {
  Replacement replacement(dos, outcome.statFileName);
  const BeginResult begun = BeginReplacement(replacement, outcome.status, acting == Acting::kRun);
  switch (begun.refusal) {
    case Refusal::kNone: break;
    case Refusal::kCannotOpen:
      AnsweredBy(outcome, Ending::kCannotOpen, begun.error, dos);
      ReportError(dos, ErrorKind::kCannotOpen, outcome.statFileName);
      return;
    case Refusal::kBusy:
    case Refusal::kTemporaryHeld:
    case Refusal::kTemporaryUnavailable:
      AnsweredBy(outcome,
                 begun.refusal == Refusal::kBusy            ? Ending::kBusy
                 : begun.refusal == Refusal::kTemporaryHeld ? Ending::kTemporaryHeld
                                                            : Ending::kTemporaryUnavailable,
                 begun.error, dos);
      ReportTemporaryUnavailable(dos, outcome.statFileName);
      CloseUnbegun(replacement);
      return;
  }
  ShowMessage(dos, Join({cp866::Text<"Изменяю формат файла ">(), outcome.statFileName.View()}).View());
  if (acting == Acting::kLook) {
    CloseUnbegun(replacement);
    outcome.ending = Ending::kWouldConvert;
    return;
  }
  dos.Reserve(replacement.temp, outcome.status.size / kOldRecordSize * kNewRecordSize);
  CopyRecords(dos, replacement.data.file, replacement.temp);
  CommitReplacement(replacement, outcome.status);
  outcome.ending = Ending::kConverted;
}

void ShowStopReport(dos::DosServices& dos, const RunStopped& stop) {
  std::array<char, 3> digits{'0', '0', '0'};
  std::array<char, 3> written{};
  const auto end = std::to_chars(written.begin(), written.end(), dos::NumberOf(stop.number)).ptr;
  std::copy_backward(written.begin(), end, digits.end());
  // The number is the exit status whether or not the console takes the report.
  dos.WriteLine(Join({"Runtime error ", {digits.data(), digits.size()}, " at ", NameOf(stop.operation), "."}).View());
}

// The defaults, the title and zorv.cfg: false when zorv.cfg cannot be opened (said so).
bool ReadSettings(dos::DosServices& dos, Settings& settings) {
  settings.StatDir = MakeShortText(".");
  EnsureDir(dos, settings.StatDir);
  settings.StatFileName = MakeShortText("STATECHO.DAT");
  ShowMessage(dos, "");
  ShowMessage(dos, "Zorv ECHOSTAT.DAT converter v1.0");
  return ReadConfig(dos, settings);
}

// The data file's name from the settings; its directories are made.
ShortText LocateStatFile(dos::DosServices& dos, Settings& settings) {
  ShortText name = settings.StatFileName;
  if (name.View().find_first_of(kDirSeparators) == std::string_view::npos) {
    name = Join({settings.StatDir.View(), name.View()});
  }
  EnsureDir(dos, settings.StatDir);
  return name;
}

// Probes the data file, judges its layout and converts it when it is old.
void ConvertIfOld(dos::DosServices& dos, RunOutcome& outcome, Acting acting) {
  const ShortText& name = outcome.statFileName;
  if (!FileExists(dos, name)) {
    outcome.ending = Ending::kAbsent;
    outcome.reason = dos.LastHostReason();
    ShowMessage(dos, Join({cp866::Text<"Файл ">(), name.View(), cp866::Text<" отсутствует. Конвертация не нужна.">()})
                         .View());
    return;
  }
  if (!IsOldFormat(dos, outcome)) {
    if (!outcome.judged) return;
    outcome.ending = Ending::kNotOld;
    ShowMessage(dos, Join({cp866::Text<"Конвертация, похоже уже проводилась, т.к. файл ">(), name.View()}).View());
    ShowMessage(dos, cp866::Text<"имеет длину, которую не должен иметь файл старого формата!">());
    return;
  }
  ConvertStatFile(dos, outcome, acting);
}

}  // namespace

RunOutcome Run(dos::DosServices& dos, Acting acting) {
  RunOutcome outcome;
  try {
    if (!ReadSettings(dos, outcome.settings)) {
      outcome.ending = Ending::kNoConfig;
      outcome.reason = dos.LastHostReason();
      return outcome;
    }
    Settings located = outcome.settings;  // the outcome keeps them as zorv.cfg gave them
    outcome.statFileName = LocateStatFile(dos, located);
    ConvertIfOld(dos, outcome, acting);
  } catch (const RunStopped& stop) {
    outcome.ending = Ending::kStopped;
    outcome.error = stop.number;
    if (const dos::HostReason reason = dos.LastHostReason(); reason.error == stop.number) outcome.reason = reason;
    outcome.stoppedAt = stop.operation;
    outcome.exitStatus = dos::NumberOf(stop.number);
    ShowStopReport(dos, stop);
  }
  return outcome;
}

int ConverterRun(dos::DosServices& dos) { return Run(dos, Acting::kRun).exitStatus; }

std::uint64_t RecordCount(const RunOutcome& outcome) {
  return outcome.status.size / (outcome.layout == FileLayout::kNew ? kNewRecordSize : kOldRecordSize);
}

}  // namespace zorv
