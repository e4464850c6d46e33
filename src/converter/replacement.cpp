#include "converter/replacement.h"

#include "converter/converter_run.h"
#include "support/file_helpers.h"
#include "dos/strict.h"

namespace zorv {

ShortText TemporaryNameFor(const ShortText& dataName) { return Join({ExtractDir(dataName).View(), "zorv_trf.tmp"}); }

host::DosError CreateReplacement(host::DosServices& dos, const ShortText& dataName, host::FileHandle data,
                                 Replacement& replacement) {
  replacement.tempName = TemporaryNameFor(dataName);
  const host::OpenResult created = dos.CreateReplacing(replacement.tempName, data);
  replacement.temp = created.file;
  return created.error;
}

void CommitReplacement(host::DosServices& dos, Replacement& replacement, const ShortText& dataName,
                       host::FileHandle data, const host::FileStatus& judged) {
  Strict(dos.Sync(replacement.temp), "SyncFile");
  const host::StatusResult now = dos.Status(data);
  const host::StatusResult named = dos.StatusOf(dataName);
  const bool unchanged = now.error == host::kNoError && named.error == host::kNoError && now.status == judged &&
                         named.status == judged;
  if (!unchanged) Strict(host::kReadShort, "CheckStatFile");
  replacement.renameTried = true;
  if (const host::DosError error = dos.Rename(replacement.tempName, dataName); error != host::kNoError) {
    ReportError(dos, ErrorKind::kCannotDelete, dataName);
    Strict(error, "Rename");
  }
  Strict(dos.SyncDirectoryOf(dataName, replacement.temp), "SyncDir");
  Strict(dos.Close(replacement.temp), "CloseTempFile");
  Strict(dos.Close(data), "CloseStatFile");
}

void AbandonReplacement(host::DosServices& dos, const Replacement& replacement) {
  if (replacement.renameTried) return;
  dos.Close(replacement.temp);
  dos.Delete(replacement.tempName);
}

}  // namespace zorv
