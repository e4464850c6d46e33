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
#include "text/dos_path.h"
#include "support/file_helpers.h"
#include "dos/strict.h"

namespace zorv {
namespace {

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

// A refusal said as the way says it.
void SayRefused(dos::DosServices& dos, RunOutcome& outcome, Obstacle obstacle) {
  outcome.ending = EndingOf(obstacle.refusal);
  outcome.failure = std::move(obstacle.failure);
  outcome.exitStatus = outcome.way->refusedStatus;
  outcome.way->sayRefused(dos, outcome.statFileName, obstacle.refusal);
}

// The same, the data file let go after.
void EndRefused(dos::DosServices& dos, RunOutcome& outcome, Replacement& replacement, Obstacle obstacle) {
  SayRefused(dos, outcome, std::move(obstacle));
  replacement.CloseUnbegun();
}

// What the probe of the data file's name found, where it did not open: a name that
// keeps changing as it is opened is busy, never absent; a file that stands there and
// may not be read is one that cannot be opened, where the way refuses such a file.
// Anything else (nothing there, a directory, a device) is absent.
std::optional<Obstacle> ObstacleOfProbe(const Way& way, const dos::Failure& failure) {
  if (failure.cause == dos::Cause::kReplacedWhileOpened) return Obstacle{Refusal::kBusy, failure};
  if (way.refusesUnopenable && failure.cause == dos::Cause::kOpenRefused)
    return Obstacle{Refusal::kCannotOpen, failure};
  return std::nullopt;
}

// Reads a file whose size suits both layouts, for the evidence of which one it is in.
LayoutEvidence ReadEvidence(dos::DosServices& dos, dos::FileHandle file, std::uint64_t size, RecordBlocks& blocks) {
  const std::optional<LayoutEvidence> evidence = GatherEvidence(
      size, std::span(blocks.bytes[0]).first(kRecordsPerBlock * kOldRecordSize), [&](std::span<std::byte> into) {
        const dos::ReadResult got = dos.Read(file, into);
        StopUnlessDone(got.error, Operation::kReadRecord);
        return got.count;
      });
  if (!evidence) Stop(dos::DosError::kReadShort, Operation::kReadRecord);
  return *evidence;
}

// The layout is judged on the locked file, so that no other run converts it meanwhile,
// by its size, and by its content where the size suits both layouts: judged by size
// alone, a converted file of 21 * k records would be converted again and scrambled.
// False when the file cannot be had to judge (said so).
bool JudgeLayout(dos::DosServices& dos, RunOutcome& outcome, Replacement& replacement, RecordBlocks& blocks) {
  if (std::optional<Obstacle> obstacle = replacement.OpenToJudge()) {
    EndRefused(dos, outcome, replacement, std::move(*obstacle));
    return false;
  }
  const dos::StatusResult status = dos.Status(replacement.Data());
  StopUnlessDone(status.error, Operation::kFileSize);
  const std::uint64_t size = status.status.size;
  const LayoutEvidence evidence =
      SizeSuitsBothLayouts(size) ? ReadEvidence(dos, replacement.Data(), size, blocks) : LayoutEvidence{};
  replacement.Judged(status.status);
  outcome.judged = true;
  outcome.status = status.status;
  outcome.layout = ClassifyLayout(size, evidence);
  return true;
}

// Going back, records that hold data in the new fields are not cut unless the user said
// that data may go: the run refuses, with nothing made (said once the temporary file,
// where there is one, is gone).
bool RefusesNewData(RunOutcome& outcome, RunChoices choices) {
  if (outcome.recordsWithNewData == 0 || choices.discardNewFields) return false;
  outcome.ending = Ending::kNewFieldsInUse;
  outcome.exitStatus = outcome.way->refusedStatus;
  return true;
}

void SayNewFieldsInUse(dos::DosServices& dos, const RunOutcome& outcome) {
  outcome.way->sayNewFieldsInUse(dos, outcome.statFileName, outcome.recordsWithNewData);
}

// Replaces the file judged, and only that one, by the protocol of replacement.h: the
// records are copied and counted in one pass; a refusal for what they hold removes the
// temporary file before it is said. A look stops where the temporary file would be
// created, having asked what the creation, the writing and the rename would meet, and
// counts by reading alone.
void ReplaceStatFile(dos::DosServices& dos, RunOutcome& outcome, Acting acting, Replacement& replacement,
                     RecordBlocks& blocks, RunChoices choices) {
  const Way& way = *outcome.way;
  std::optional<Obstacle> obstacle = acting == Acting::kRun ? replacement.Begin() : replacement.Probe();
  if (obstacle) {
    EndRefused(dos, outcome, replacement, std::move(*obstacle));
    return;
  }
  if (!way.announcesOnceCounted) way.sayReplacing(dos, outcome.statFileName);
  const std::uint64_t bytes = outcome.status.size / way.fromRecordSize * way.toRecordSize;
  if (acting == Acting::kLook) {
    replacement.ProbeWriting(bytes);
    outcome.recordsWithNewData = way.countNewData(dos, replacement.Data(), blocks);
    if (RefusesNewData(outcome, choices)) {
      SayNewFieldsInUse(dos, outcome);
    } else {
      if (way.announcesOnceCounted) way.sayReplacing(dos, outcome.statFileName);
      replacement.ProbeCommit();
      outcome.ending = Ending::kWouldReplace;
    }
    replacement.CloseUnbegun();
    return;
  }
  dos.Reserve(replacement.Temp(), bytes);
  outcome.recordsWithNewData = way.copyRecords(dos, replacement.Data(), replacement.Temp(), blocks);
  if (RefusesNewData(outcome, choices)) {
    replacement.Abandon();
    SayNewFieldsInUse(dos, outcome);
    return;
  }
  if (way.announcesOnceCounted) way.sayReplacing(dos, outcome.statFileName);
  replacement.Commit();
  outcome.ending = Ending::kReplaced;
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
  // The names every run looks up; those of zorv.cfg are said as they are read.
  for (const char* name : {"zorv.cfg", "STATECHO.DAT", "zorv_trf.tmp"}) dos.Expect(MakeShortText(name));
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

// A write may still be under way from the blocks when the run lets them go (it is
// stopping): they are freed once it is done. Its outcome has no one left to answer.
struct BlocksFreedAfterTheWrites {
  dos::DosServices* dos;
  void operator()(RecordBlocks* blocks) const noexcept {
    try {
      (void)dos->FinishWrites();
    } catch (...) {
    }
    delete blocks;
  }
};

// Probes the data file, judges its layout and replaces it when the way says it is due.
void ReplaceIfDue(dos::DosServices& dos, RunOutcome& outcome, Acting acting, RunChoices choices) {
  const Way& way = *outcome.way;
  const ShortText& name = outcome.statFileName;
  if (!FileExists(dos, name, &outcome.failure)) {
    if (std::optional<Obstacle> obstacle = ObstacleOfProbe(way, outcome.failure)) {
      SayRefused(dos, outcome, std::move(*obstacle));
      return;
    }
    outcome.ending = Ending::kAbsent;
    way.sayAbsent(dos, name);
    return;
  }
  // Had before anything is made, as everything the run needs; left as it comes, since
  // every byte is read or converted into before it is used: a small file touches few
  // of its pages. Let go only once no write reads from them, whatever is let go first.
  const std::unique_ptr<RecordBlocks, BlocksFreedAfterTheWrites> blocks(new RecordBlocks, {&dos});
  Replacement replacement(dos, name, way.sayRenameFailed);
  if (!JudgeLayout(dos, outcome, replacement, *blocks)) return;
  if (!way.isDue(outcome.layout)) {
    outcome.ending = Ending::kLeftAlone;
    way.sayLeftAlone(dos, name, outcome.layout);
    return;
  }
  ReplaceStatFile(dos, outcome, acting, replacement, *blocks, choices);
}

}  // namespace

RunOutcome Run(dos::DosServices& dos, Acting acting, const Way& way, RunChoices choices) {
  RunOutcome outcome;
  outcome.way = &way;
  try {
    if (!ReadSettings(dos, outcome.settings, outcome.failure)) {
      outcome.ending = Ending::kNoConfig;
      return outcome;
    }
    Settings located = outcome.settings;  // the outcome keeps them as zorv.cfg gave them
    outcome.statFileName = LocateStatFile(dos, located);
    ReplaceIfDue(dos, outcome, acting, choices);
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
