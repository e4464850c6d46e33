#include "converter/converter_run.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <memory>
#include <new>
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

// The blocks of one run, made once for it: the record loop allocates nothing.
struct Blocks {
  std::array<OldStatRecord, kRecordsPerBlock> in;
  std::array<NewStatRecord, kRecordsPerBlock> out;
  // The last output record, which the next one is converted over: output records are
  // never cleared between records (see ConvertRecord).
  NewStatRecord last;
};

// Every refusal is an ending of its own; a switch, so that a new one must be handled.
Ending EndingOf(Refusal refusal) {
  switch (refusal) {
    case Refusal::kCannotOpen: return Ending::kCannotOpen;
    case Refusal::kBusy: return Ending::kBusy;
    case Refusal::kTemporaryHeld: return Ending::kTemporaryHeld;
    case Refusal::kTemporaryUnavailable: return Ending::kTemporaryUnavailable;
  }
  return Ending::kStopped;
}

// Going back, the messages are the revert's own, in English: ASCII, with the DOS name
// as the program built it.
void Say(dos::DosServices& dos, std::string_view before, const ShortText& name, std::string_view after) {
  ShowMessage(dos, Join({before, name.View(), after}).View());
}

void SayCannotReplace(dos::DosServices& dos, const ShortText& dataName) {
  Say(dos, "Cannot replace the data file ", dataName, "; both files are kept.");
}

// A refusal said as the run says it (forward: the data file that cannot be opened, or
// the temporary file that cannot be had, which is what a busy data file comes to for
// the user), the data file let go after. Going back, a refusal answers 3.
void Refuse(dos::DosServices& dos, RunOutcome& outcome, Replacement& replacement, Refused refused, bool back) {
  outcome.ending = EndingOf(refused.refusal);
  outcome.failure = std::move(refused.failure);
  const ShortText& name = outcome.statFileName;
  if (back) {
    outcome.exitStatus = 3;
    switch (refused.refusal) {
      case Refusal::kCannotOpen: Say(dos, "The data file ", name, " cannot be opened; nothing changed."); break;
      case Refusal::kBusy:
        Say(dos, "The data file ", name, " is busy (another process holds it); nothing changed.");
        break;
      case Refusal::kTemporaryHeld:
      case Refusal::kTemporaryUnavailable:
        Say(dos, "Cannot have the temporary file ", TemporaryNameFor(name), "; nothing changed.");
        break;
    }
  } else {
    ReportError(dos, ErrorKind::kCannotOpen, refused.refusal == Refusal::kCannotOpen ? name : TemporaryNameFor(name));
  }
  replacement.CloseUnbegun();
}

// Reads a file whose size suits both layouts, for the evidence of which one it is in.
LayoutEvidence ReadEvidence(dos::DosServices& dos, dos::FileHandle file, std::uint64_t size, Blocks& blocks) {
  const std::optional<LayoutEvidence> evidence =
      GatherEvidence(size, std::as_writable_bytes(std::span(blocks.in)), [&](std::span<std::byte> into) {
        const dos::ReadResult got = dos.Read(file, into);
        StopUnlessDone(got.error, Operation::kReadRecord);
        return got.count;
      });
  if (!evidence) Stop(dos::DosError::kReadShort, Operation::kReadRecord);
  return *evidence;
}

// Going back, the whole file is read as 250-byte records, in whole common blocks: the
// evidence of its layout where its size suits both, and the records that hold data in
// the new fields, which the old layout has no room for.
void ReadAsNew(dos::DosServices& dos, dos::FileHandle file, std::uint64_t size, Blocks& blocks,
               LayoutEvidence& evidence, std::uint64_t& recordsWithNewData) {
  const std::span<std::byte> buffer = std::as_writable_bytes(std::span(blocks.in));
  const bool contentDecides = SizeSuitsBothLayouts(size);
  for (std::uint64_t done = 0; done < size;) {
    const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(size - done, buffer.size()));
    const dos::ReadResult got = dos.Read(file, buffer.first(wanted));
    StopUnlessDone(got.error, Operation::kReadRecord);
    if (got.count != wanted) Stop(dos::DosError::kReadShort, Operation::kReadRecord);
    for (std::size_t at = 0; contentDecides && at < wanted; at += kCommonBlockSize) {
      AddEvidence(evidence, buffer.subspan(at).first<kCommonBlockSize>());
    }
    for (std::size_t at = 0; at < wanted; at += kNewRecordSize) recordsWithNewData += HoldsNewData(buffer.data() + at);
    done += wanted;
  }
}

// The layout is judged on the locked file, so that no other run converts it meanwhile;
// whether it is to be replaced: forward, a file in the old layout (or in either, as the
// Parts take it); back, the mirror, a file in the new layout alone, by the same rule.
// False when the file cannot be had, which has been said.
bool IsToBeReplaced(dos::DosServices& dos, RunOutcome& outcome, Replacement& replacement, Blocks& blocks, bool back) {
  if (std::optional<Refused> refused = replacement.OpenToJudge()) {
    Refuse(dos, outcome, replacement, std::move(*refused), back);
    return false;
  }
  const dos::StatusResult status = dos.Status(replacement.Data());
  StopUnlessDone(status.error, Operation::kFileSize);
  const std::uint64_t size = status.status.size;
  // Judged by size alone, a converted file of 21 * k records would be converted again
  // and scrambled; for such sizes the content decides.
  LayoutEvidence evidence;
  if (back && size % kNewRecordSize == 0) {
    ReadAsNew(dos, replacement.Data(), size, blocks, evidence, outcome.recordsWithNewData);
  } else if (!back && SizeSuitsBothLayouts(size)) {
    evidence = ReadEvidence(dos, replacement.Data(), size, blocks);
  }
  replacement.Judged(status.status);
  outcome.judged = true;
  outcome.status = status.status;
  outcome.layout = ClassifyLayout(size, evidence);
  if (back) return outcome.layout == FileLayout::kNew;
  return outcome.layout == FileLayout::kOld || outcome.layout == FileLayout::kEither;
}

void CopyRecords(dos::DosServices& dos, dos::FileHandle data, dos::FileHandle temp, Blocks& blocks) {
  blocks.last = NewStatRecord{};
  for (;;) {
    const dos::ReadResult got = dos.Read(data, std::as_writable_bytes(std::span(blocks.in)));
    StopUnlessDone(got.error, Operation::kReadRecord);
    const std::size_t records = got.count / kOldRecordSize;
    // Each record over the one before, straight into the block that is written.
    const NewStatRecord* before = &blocks.last;
    for (std::size_t i = 0; i < records; ++i) {
      ConvertRecord(reinterpret_cast<const std::byte*>(&blocks.in[i]), *before, blocks.out[i]);
      before = &blocks.out[i];
    }
    if (records > 0) {
      blocks.last = *before;
      StopUnlessDone(dos.Write(temp, std::as_bytes(std::span(blocks.out).first(records))), Operation::kWriteRecord);
    }
    if (got.count % kOldRecordSize != 0) Stop(dos::DosError::kReadShort, Operation::kReadRecord);
    if (got.count < sizeof blocks.in) return;
  }
}

// The way back's record loop: the same blocks, the other way round. Where the judging
// found no data in the new fields, none may turn up now: a program that wrote some
// meanwhile (and set the file's times back) would have it dropped unasked.
void RevertRecords(dos::DosServices& dos, dos::FileHandle data, dos::FileHandle temp, Blocks& blocks,
                   bool newDataDropped) {
  for (;;) {
    const dos::ReadResult got = dos.Read(data, std::as_writable_bytes(std::span(blocks.out)));
    StopUnlessDone(got.error, Operation::kReadRecord);
    const std::size_t records = got.count / kNewRecordSize;
    for (std::size_t i = 0; i < records; ++i) {
      const auto* record = reinterpret_cast<const std::byte*>(&blocks.out[i]);
      if (!newDataDropped && HoldsNewData(record)) Stop(dos::DosError::kReadShort, Operation::kCheckStatFile);
      RevertRecord(record, blocks.in[i]);
    }
    if (records > 0) {
      StopUnlessDone(dos.Write(temp, std::as_bytes(std::span(blocks.in).first(records))), Operation::kWriteRecord);
    }
    if (got.count % kNewRecordSize != 0) Stop(dos::DosError::kReadShort, Operation::kReadRecord);
    if (got.count < sizeof blocks.out) return;
  }
}

// Replaces the file judged, and only that one, by the protocol of replacement.h; a look
// stops where the temporary file would be created, having asked what the creation and
// the rename would meet.
void ReplaceStatFile(dos::DosServices& dos, RunOutcome& outcome, Acting acting, Replacement& replacement,
                     Blocks& blocks, Direction direction) {
  const bool back = direction.back;
  std::optional<Refused> refused = acting == Acting::kRun ? replacement.Begin() : replacement.Probe();
  if (refused) {
    Refuse(dos, outcome, replacement, std::move(*refused), back);
    return;
  }
  if (back) {
    Say(dos, "Reverting ", outcome.statFileName, " to the old layout");
  } else {
    ShowMessage(dos, Join({cp866::Text<"Изменяю формат файла ">(), outcome.statFileName.View()}).View());
  }
  const std::uint64_t records = outcome.status.size / (back ? kNewRecordSize : kOldRecordSize);
  const std::uint64_t bytes = records * (back ? kOldRecordSize : kNewRecordSize);
  if (acting == Acting::kLook) {
    replacement.ProbeWriting(bytes);
    replacement.ProbeCommit();
    replacement.CloseUnbegun();
    outcome.ending = back ? Ending::kWouldRevert : Ending::kWouldConvert;
    return;
  }
  dos.Reserve(replacement.Temp(), bytes);
  if (back) {
    RevertRecords(dos, replacement.Data(), replacement.Temp(), blocks, direction.discardNewFields);
  } else {
    CopyRecords(dos, replacement.Data(), replacement.Temp(), blocks);
  }
  replacement.Commit();
  outcome.ending = back ? Ending::kReverted : Ending::kConverted;
}

// What a file that is not to be replaced is told.
void SayLeftAlone(dos::DosServices& dos, const RunOutcome& outcome, bool back) {
  const ShortText& name = outcome.statFileName;
  if (!back) {
    ShowMessage(dos, Join({cp866::Text<"Конвертация, похоже уже проводилась, т.к. файл ">(), name.View()}).View());
    ShowMessage(dos, cp866::Text<"имеет длину, которую не должен иметь файл старого формата!">());
    return;
  }
  switch (outcome.layout) {
    case FileLayout::kOld: Say(dos, "The data file ", name, " is in the old layout already; nothing to revert."); break;
    case FileLayout::kEither:
      Say(dos, "The data file ", name,
          " fits both layouts by its size and content; taken as the old one, as a forward run takes it: nothing "
          "to revert.");
      break;
    case FileLayout::kNeither:
    case FileLayout::kNew:
      Say(dos, "The data file ", name, " is no whole number of records of either layout; left alone.");
      break;
  }
}

void ShowStopReport(dos::DosServices& dos, const RunStopped& stop) {
  std::array<char, 3> digits{'0', '0', '0'};
  std::array<char, 3> written{};
  const auto end = std::to_chars(written.begin(), written.end(), dos::NumberOf(stop.failure.error)).ptr;
  std::copy_backward(written.begin(), end, digits.end());
  // The number is the exit status whether or not the console takes the report (a
  // failure to write it may even lack the memory for its own words).
  try {
    dos.WriteLine(Join({"Runtime error ", {digits.data(), digits.size()}, " at ", NameOf(stop.operation), "."}).View());
  } catch (const std::bad_alloc&) {
  }
}

void Stopped(dos::DosServices& dos, RunOutcome& outcome, const RunStopped& stop) {
  outcome.ending = Ending::kStopped;
  outcome.stoppedAt = stop.operation;
  outcome.exitStatus = dos::NumberOf(stop.failure.error);
  ShowStopReport(dos, stop);
  try {
    outcome.failure = stop.failure;  // for a look to explain; words need memory
  } catch (const std::bad_alloc&) {
    outcome.failure = dos::Failure(stop.failure.error, stop.failure.cause, stop.failure.doing);
  }
}

// The defaults, the title and zorv.cfg: false when zorv.cfg cannot be opened (said so).
bool ReadSettings(dos::DosServices& dos, Settings& settings, dos::Failure& why) {
  settings.StatDir = MakeShortText(".");
  EnsureDir(dos, settings.StatDir);
  settings.StatFileName = MakeShortText("STATECHO.DAT");
  ShowMessage(dos, "");
  ShowMessage(dos, "Zorv ECHOSTAT.DAT converter v1.0");
  return ReadConfig(dos, settings, &why);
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

// Probes the data file, judges its layout and replaces it when it is due: forward, an
// old file; back, a new one whose new fields hold nothing, or that the user allows to
// lose what they hold.
void ReplaceIfDue(dos::DosServices& dos, RunOutcome& outcome, Acting acting, Direction direction) {
  const ShortText& name = outcome.statFileName;
  const bool back = direction.back;
  if (!FileExists(dos, name, &outcome.failure)) {
    outcome.ending = Ending::kAbsent;
    if (back) {
      Say(dos, "The data file ", name, " is absent; nothing to revert.");
    } else {
      ShowMessage(
          dos,
          Join({cp866::Text<"Файл ">(), name.View(), cp866::Text<" отсутствует. Конвертация не нужна.">()}).View());
    }
    return;
  }
  const auto blocks = std::make_unique<Blocks>();
  Replacement replacement(dos, name, back ? SayCannotReplace : ReportCannotReplace);
  if (!IsToBeReplaced(dos, outcome, replacement, *blocks, back)) {
    if (!outcome.judged) return;
    outcome.ending = back ? Ending::kNotNew : Ending::kNotOld;
    SayLeftAlone(dos, outcome, back);
    return;
  }
  if (back && outcome.recordsWithNewData > 0 && !direction.discardNewFields) {
    outcome.ending = Ending::kNewFieldsInUse;
    outcome.exitStatus = 3;
    // Short enough that a long name leaves it whole on one console line (255 characters).
    const std::string count = std::to_string(outcome.recordsWithNewData);
    Say(dos, "The data file ", name,
        Join({": ", count, outcome.recordsWithNewData == 1 ? " record holds" : " records hold",
              " data in the new fields (Text8, Number3 to Number7); nothing changed (zorv-convert --revert "
              "--discard-new-fields drops it)."})
            .View());
    return;
  }
  ReplaceStatFile(dos, outcome, acting, replacement, *blocks, direction);
}

}  // namespace

RunOutcome Run(dos::DosServices& dos, Acting acting, Direction direction) {
  RunOutcome outcome;
  try {
    if (!ReadSettings(dos, outcome.settings, outcome.failure)) {
      outcome.ending = Ending::kNoConfig;
      return outcome;
    }
    Settings located = outcome.settings;  // the outcome keeps them as zorv.cfg gave them
    outcome.statFileName = LocateStatFile(dos, located);
    ReplaceIfDue(dos, outcome, acting, direction);
  } catch (const RunStopped& stop) {
    Stopped(dos, outcome, stop);
  } catch (const std::bad_alloc&) {
    // What the run has made is undone on the way here (the temporary file removed); the
    // report needs no memory of its own.
    Stopped(dos, outcome, RunStopped{{dos::DosError::kOutOfMemory, dos::Cause::kOutOfMemory}, Operation::kAllocate});
  }
  return outcome;
}

int ConverterRun(dos::DosServices& dos) { return Run(dos, Acting::kRun).exitStatus; }

}  // namespace zorv
