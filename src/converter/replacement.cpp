#include "converter/replacement.h"

#include "text/dos_path.h"
#include "support/file_helpers.h"
#include "dos/strict.h"

namespace zorv {

ShortText TemporaryNameFor(const ShortText& dataName) { return Join({ExtractDir(dataName).View(), "zorv_trf.tmp"}); }

LockedFile OpenLocked(dos::DosServices& dos, const ShortText& name) {
  LockedFile locked;
  const dos::OpenResult opened = dos.OpenRead(name);
  locked.openError = opened.error;
  if (opened.error != dos::DosError::kNoError) return locked;
  locked.file = opened.file;
  locked.opened = true;
  locked.lockError = dos.Lock(opened.file);
  return locked;
}

Replacement::Replacement(dos::DosServices& services, const ShortText& statFileName)
    : dos(services), dataName(statFileName), tempName(TemporaryNameFor(statFileName)) {}

// The run is stopping already (or has ended), so a failure here has nothing left to stop.
Replacement::~Replacement() {
  if (state == State::kWriting) dos.Discard(temp);
  if (state == State::kRenameTried) dos.Close(temp);
  if (state != State::kClosed && data.opened) dos.Close(data.file);
}

BeginResult BeginReplacement(Replacement& replacement, const dos::FileStatus& judged, bool create) {
  dos::DosServices& dos = replacement.dos;
  replacement.data = OpenLocked(dos, replacement.dataName);
  const LockedFile& data = replacement.data;
  if (!data.opened) return {Refusal::kCannotOpen, data.openError};
  if (data.lockError != dos::DosError::kNoError) return {Refusal::kBusy, data.lockError};
  const dos::StatusResult status = dos.Status(data.file);
  StopUnlessDone(status.error, Operation::kFileSize);
  if (status.status != judged) return {Refusal::kBusy, dos::DosError::kNoError};

  // A look asks what the creation would answer; both are judged alike.
  const dos::OpenResult created = create ? dos.CreateReplacing(replacement.tempName, data.file)
                                         : dos::OpenResult{{}, dos.ProbeReplacing(replacement.tempName, data.file)};
  if (created.error == dos::DosError::kSharingViolation) return {Refusal::kTemporaryHeld, created.error};
  if (created.error != dos::DosError::kNoError) return {Refusal::kTemporaryUnavailable, created.error};
  if (create) {
    replacement.temp = created.file;
    replacement.state = Replacement::State::kWriting;
  }
  return {};
}

void CloseUnbegun(Replacement& replacement) {
  replacement.state = Replacement::State::kClosed;
  if (replacement.data.opened) StopUnlessDone(replacement.dos.Close(replacement.data.file), Operation::kCloseStatFile);
}

namespace {

// Whether the data file is still the version judged, through its descriptor and under
// its name. A name that leads nowhere now is a changed file too; any other failure to
// ask stops the run with its own number.
bool StillTheFileJudged(Replacement& replacement, const dos::FileStatus& judged) {
  const dos::StatusResult now = replacement.dos.Status(replacement.data.file);
  StopUnlessDone(now.error, Operation::kCheckStatFile);
  const dos::StatusResult named = replacement.dos.StatusOf(replacement.dataName);
  if (named.error == dos::DosError::kFileNotFound || named.error == dos::DosError::kPathNotFound) return false;
  StopUnlessDone(named.error, Operation::kCheckStatFile);
  return now.status == judged && named.status == judged;
}

}  // namespace

void CommitReplacement(Replacement& replacement, const dos::FileStatus& judged) {
  dos::DosServices& dos = replacement.dos;
  StopUnlessDone(dos.Sync(replacement.temp), Operation::kSyncFile);
  if (!StillTheFileJudged(replacement, judged)) Stop(dos::DosError::kReadShort, Operation::kCheckStatFile);
  // From here the temporary file is not the run's to remove: renamed, it is the data
  // file; refused, it is kept beside the old one.
  replacement.state = Replacement::State::kRenameTried;
  if (const dos::DosError error = dos.Rename(replacement.tempName, replacement.dataName); error != dos::DosError::kNoError) {
    ReportError(dos, ErrorKind::kCannotDelete, replacement.dataName);
    StopUnlessDone(error, Operation::kRename);
  }
  StopUnlessDone(dos.SyncDirectoryOf(replacement.dataName, replacement.temp), Operation::kSyncDir);
  replacement.state = Replacement::State::kClosed;
  const dos::DosError tempClosed = dos.Close(replacement.temp);
  const dos::DosError dataClosed = dos.Close(replacement.data.file);
  StopUnlessDone(tempClosed, Operation::kCloseTempFile);
  StopUnlessDone(dataClosed, Operation::kCloseStatFile);
}

}  // namespace zorv
