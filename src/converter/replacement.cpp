#include "converter/replacement.h"

#include "text/dos_path.h"
#include "support/file_helpers.h"
#include "dos/strict.h"

namespace zorv {

ShortText TemporaryNameFor(const ShortText& dataName) { return Join({ExtractDir(dataName).View(), "zorv_trf.tmp"}); }

dos::DosError CreateReplacement(dos::DosServices& dos, const ShortText& dataName, dos::FileHandle data,
                                 Replacement& replacement) {
  replacement.tempName = TemporaryNameFor(dataName);
  const dos::OpenResult created = dos.CreateReplacing(replacement.tempName, data);
  replacement.temp = created.file;
  return created.error;
}

void CommitReplacement(dos::DosServices& dos, Replacement& replacement, const ShortText& dataName,
                       dos::FileHandle data, const dos::FileStatus& judged) {
  StopUnlessDone(dos.Sync(replacement.temp), Operation::kSyncFile);
  const dos::StatusResult now = dos.Status(data);
  const dos::StatusResult named = dos.StatusOf(dataName);
  const bool unchanged = now.error == dos::DosError::kNoError && named.error == dos::DosError::kNoError && now.status == judged &&
                         named.status == judged;
  if (!unchanged) Stop(dos::DosError::kReadShort, Operation::kCheckStatFile);
  replacement.renameTried = true;
  if (const dos::DosError error = dos.Rename(replacement.tempName, dataName); error != dos::DosError::kNoError) {
    ReportError(dos, ErrorKind::kCannotDelete, dataName);
    StopUnlessDone(error, Operation::kRename);
  }
  StopUnlessDone(dos.SyncDirectoryOf(dataName, replacement.temp), Operation::kSyncDir);
  StopUnlessDone(dos.Close(replacement.temp), Operation::kCloseTempFile);
  StopUnlessDone(dos.Close(data), Operation::kCloseStatFile);
}

void AbandonReplacement(dos::DosServices& dos, const Replacement& replacement) {
  if (replacement.renameTried) return;
  // Removed while still locked: once let go, the name may hold another run's file.
  dos.Delete(replacement.tempName);
  dos.Close(replacement.temp);
}

}  // namespace zorv
