#include "converter/replacement.h"

#include "converter/converter_run.h"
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
  Strict(dos.Sync(replacement.temp), "SyncFile");
  const dos::StatusResult now = dos.Status(data);
  const dos::StatusResult named = dos.StatusOf(dataName);
  const bool unchanged = now.error == dos::kNoError && named.error == dos::kNoError && now.status == judged &&
                         named.status == judged;
  if (!unchanged) Strict(dos::kReadShort, "CheckStatFile");
  replacement.renameTried = true;
  if (const dos::DosError error = dos.Rename(replacement.tempName, dataName); error != dos::kNoError) {
    ReportError(dos, ErrorKind::kCannotDelete, dataName);
    Strict(error, "Rename");
  }
  Strict(dos.SyncDirectoryOf(dataName, replacement.temp), "SyncDir");
  Strict(dos.Close(replacement.temp), "CloseTempFile");
  Strict(dos.Close(data), "CloseStatFile");
}

void AbandonReplacement(dos::DosServices& dos, const Replacement& replacement) {
  if (replacement.renameTried) return;
  dos.Close(replacement.temp);
  dos.Delete(replacement.tempName);
}

}  // namespace zorv
