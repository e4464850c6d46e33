#include "converter/replacement.h"

#include "text/dos_path.h"
#include "support/file_helpers.h"
#include "dos/strict.h"

namespace zorv {

ShortText TemporaryNameFor(const ShortText& dataName) { return Join({ExtractDir(dataName).View(), "zorv_trf.tmp"}); }

void ReportCannotReplace(dos::DosServices& dos, const ShortText& dataName) {
  ReportError(dos, ErrorKind::kCannotDelete, dataName);
}

Replacement::Replacement(dos::DosServices& services, const ShortText& dataName, SayRenameFailed sayRenameFailed)
    : dos_(services), sayRenameFailed_(sayRenameFailed), dataName_(dataName), tempName_(TemporaryNameFor(dataName)) {}

// The run is stopping already (or has ended), so a failure here has nothing left to stop;
// not even one to say (a failure's words need memory, which may be what ran out).
Replacement::~Replacement() {
  try {
    switch (state_) {
      case State::kIdle:
      case State::kCommitted: return;
      case State::kWriting: dos_.Discard(temp_); break;
      case State::kTemporaryLost:
      case State::kRenameTried: dos_.Close(temp_); break;
      case State::kJudging:
      case State::kOpened:
      case State::kProbed: break;
    }
    dos_.Close(data_);
  } catch (...) {
  }
}

// "Open locked, refuse if busy", for both opens. A refused file that opened stays open
// until CloseUnbegun, after the run has said why.
namespace {

// The same entry: the same file, or the same link.
bool SameEntry(const dos::FileStatus& a, const dos::FileStatus& b) {
  return a.device == b.device && a.inode == b.inode;
}

}  // namespace

std::optional<Obstacle> Replacement::OpenLocked(State opened) {
  const dos::OpenResult open = dos_.OpenRead(dataName_);
  StopIfOutOfMemory(open.error);
  // A name that keeps changing as it is opened is busy, not a file that cannot be opened.
  if (open.error.cause == dos::Cause::kReplacedWhileOpened) return Obstacle{Refusal::kBusy, open.error};
  if (open.error.Failed()) return Obstacle{Refusal::kCannotOpen, open.error};
  data_ = open.file;
  state_ = opened;
  if (dos::Failure locked = dos_.Lock(data_); locked.Failed()) return Obstacle{Refusal::kBusy, std::move(locked)};
  if (opened == State::kJudging) {
    judgedEntry_ = open.entry;
  } else if (!SameEntry(open.entry, judgedEntry_)) {
    return Obstacle{Refusal::kBusy, {}};
  }
  return std::nullopt;
}

std::optional<Obstacle> Replacement::OpenToJudge() { return OpenLocked(State::kJudging); }

void Replacement::Judged(const dos::FileStatus& status) {
  judged_ = status;
  CloseUnbegun();
}

// Between the two opens another run may have converted the file: the second must find
// the very file judged.
std::optional<Obstacle> Replacement::Reopen() {
  if (std::optional<Obstacle> obstacle = OpenLocked(State::kOpened)) return obstacle;
  const dos::StatusResult status = dos_.Status(data_);
  StopUnlessDone(status.error, Operation::kFileSize);
  if (status.status != judged_) return Obstacle{Refusal::kBusy, {}};
  return std::nullopt;
}

namespace {

// A refusal to make the temporary file: held by a live run, or unavailable.
Obstacle TemporaryObstacle(dos::Failure failure) {
  const Refusal refusal =
      failure == dos::DosError::kSharingViolation ? Refusal::kTemporaryHeld : Refusal::kTemporaryUnavailable;
  return {refusal, std::move(failure)};
}

// A temporary name longer than a file name may be is cut, as every name is: what stands
// at the cut name ("...\zorv_trf", "...\zorv") is some other file, never a stale
// temporary one to remove.
std::optional<Obstacle> ObstacleWhenCut(const ShortText& tempName) {
  if (tempName.View().size() <= dos::kFileNameLimit) return std::nullopt;
  return Obstacle{Refusal::kTemporaryUnavailable, {dos::DosError::kPathNotFound, dos::Cause::kTemporaryNameCut}};
}

}  // namespace

std::optional<Obstacle> Replacement::Begin() {
  if (std::optional<Obstacle> obstacle = Reopen()) return obstacle;
  if (std::optional<Obstacle> cut = ObstacleWhenCut(tempName_)) return cut;
  dos::OpenResult created = dos_.CreateReplacing(tempName_, data_);
  if (created.error.Failed()) return TemporaryObstacle(std::move(created.error));
  temp_ = created.file;
  state_ = State::kWriting;
  return std::nullopt;
}

std::optional<Obstacle> Replacement::Probe() {
  if (std::optional<Obstacle> obstacle = Reopen()) return obstacle;
  state_ = State::kProbed;
  if (std::optional<Obstacle> cut = ObstacleWhenCut(tempName_)) return cut;
  if (dos::Failure probed = dos_.ProbeReplacing(tempName_, data_); probed.Failed()) {
    return TemporaryObstacle(std::move(probed));
  }
  return std::nullopt;
}

void Replacement::ProbeWriting(std::uint64_t bytes) {
  StopUnlessDone(dos_.ProbeRoom(tempName_, bytes), Operation::kWriteRecord);
}

void Replacement::ProbeCommit() {
  if (const dos::Failure renamed = dos_.ProbeRename(dataName_, data_); renamed.Failed()) {
    sayRenameFailed_(dos_, dataName_);
    Stop(renamed, Operation::kRename);
  }
}

void Replacement::CloseUnbegun() {
  const bool open = state_ == State::kJudging || state_ == State::kOpened || state_ == State::kProbed;
  state_ = State::kIdle;
  if (open) StopUnlessDone(dos_.Close(data_), Operation::kCloseStatFile);
}

// Whether the data file is still the version judged, through its descriptor and under
// its name. A name that leads nowhere now is a changed file too; any other failure to
// ask stops the run with its own number.
bool Replacement::StillTheFileJudged() {
  const dos::StatusResult now = dos_.Status(data_);
  StopUnlessDone(now.error, Operation::kCheckStatFile);
  const dos::StatusResult named = dos_.StatusOf(dataName_);
  if (named.error == dos::DosError::kFileNotFound || named.error == dos::DosError::kPathNotFound) return false;
  StopUnlessDone(named.error, Operation::kCheckStatFile);
  return now.status == judged_ && named.status == judged_ && SameEntry(named.entry, judgedEntry_);
}

void Replacement::Abandon() {
  dos_.Discard(temp_);
  state_ = State::kIdle;
  StopUnlessDone(dos_.Close(data_), Operation::kCloseStatFile);
}

void Replacement::Commit() {
  StopUnlessDone(dos_.Sync(temp_), Operation::kSyncFile);
  if (!StillTheFileJudged()) Stop(dos::DosError::kReadShort, Operation::kCheckStatFile);
  // Another process that may write the directory can have put its own file at the
  // temporary name: renamed, it would become the data file. Our own file is then no
  // longer at that name to remove, and what is there is not ours: both are left.
  if (dos::Failure named = dos_.StillNamed(tempName_, temp_); named.Failed()) {
    state_ = State::kTemporaryLost;
    Stop(std::move(named), Operation::kCheckTempFile);
  }
  // From here the temporary file is not the run's to remove: renamed, it is the data
  // file; refused, it is kept beside the old one.
  state_ = State::kRenameTried;
  if (const dos::Failure renamed = dos_.Rename(tempName_, dataName_); renamed.Failed()) {
    sayRenameFailed_(dos_, dataName_);
    Stop(renamed, Operation::kRename);
  }
  // Renamed: a stop from here leaves what stands in place, and closes both. What the
  // name holds must be the file this run wrote, else it did not convert the data file.
  if (dos::Failure named = dos_.StillNamed(dataName_, temp_); named.Failed()) {
    Stop(std::move(named), Operation::kCheckTempFile);
  }
  StopUnlessDone(dos_.SyncDirectoryOf(dataName_, temp_), Operation::kSyncDir);
  state_ = State::kCommitted;
  const dos::Failure tempClosed = dos_.Close(temp_);
  const dos::Failure dataClosed = dos_.Close(data_);
  StopUnlessDone(tempClosed, Operation::kCloseTempFile);
  StopUnlessDone(dataClosed, Operation::kCloseStatFile);
}

}  // namespace zorv
