#pragma once

#include "dos/dos_services.h"
#include "text/short_text.h"

// How the data file is replaced. The data file is the only copy of years of statistics,
// so at every moment its name must hold the whole old file or the whole new one, and
// a second run, or a program that writes the file meanwhile, must not change that.
//
//   Lock     The data file is locked (flock, without waiting) at the open that judges
//            its layout and again at the open that converts it, each time to its close.
//            A run that finds it locked is busy and changes nothing. Between the two
//            opens another run may have converted the file, so the second open must find
//            the very file judged (device, inode, size, modification time), else busy.
//   Create   zorv_trf.tmp, beside the data file, is made anew and exclusively, never
//            through a link, and locked at once. What stood at that name is removed
//            first, unless it is a file that a live run holds locked (busy), a directory
//            or the data file itself under another name: then the run says it cannot
//            open the temporary file and ends, nothing changed. The new file takes the
//            data file's access: permission bits, owner, group, ACL and attributes.
//   Write    Every record is converted into it; the data file is only read.
//   Commit   1. The temporary file is synced to stable storage.
//            2. The data file must still be the one judged, under its name, with its
//               size and modification time: else another program wrote it during the
//               run, and the run stops (100) before replacing what that program wrote.
//            3. The temporary file is renamed over the data file in one step. Before,
//               the name holds the old file; after, the synced new one. From here on,
//               an interrupt waits for the end of the run.
//            4. The directory is synced, so that the rename itself survives a crash (or,
//               where the directory cannot be opened, its whole file system).
//            5. The temporary file is closed: its lock kept other runs off its name
//               until it had the data file's.
//            6. Only then is the data file closed. Its last reference frees the old
//               blocks, and a file system without a journal frees (and may discard)
//               them at once: closed before step 4, a crash could find the directory on
//               disk still naming a file whose content is gone.
//   Abandon  Any stop before the rename (a failed operation, a changed data file, an
//            interrupt) removes the temporary file, so that a full disk is left as it
//            was found; removed before it is closed, while its lock still keeps other
//            runs off the name. A failed rename leaves both files and says the data
//            file could not be replaced.
//
//   opened --Begin--> writing --Commit--> committed
//      |                 |  \--a stop before the rename--> abandoned (no temporary file)
//      |                 \--the rename fails--> both files kept
//      \--busy, changed, or no temporary file--> refused (nothing changed)

namespace zorv {

// The temporary file's name: zorv_trf.tmp in the data file's directory.
ShortText TemporaryNameFor(const ShortText& dataName);

// An open data file, locked; or why it could not be had.
struct LockedFile {
  dos::FileHandle file;
  bool opened = false;
  dos::DosError openError = dos::DosError::kNoError;  // the open's; else the lock's
  dos::DosError lockError = dos::DosError::kNoError;
};

// Opens `name` for reading and locks it. Open without the lock, the file is to be
// closed by the caller all the same.
LockedFile OpenLocked(dos::DosServices& dos, const ShortText& name);

// Why a replacement could not begin; nothing has been changed.
enum class Refusal {
  kNone,
  kCannotOpen,             // the data file no longer opens
  kBusy,                   // another run holds it, or it is no longer the file judged
  kTemporaryHeld,          // a live run holds the temporary file
  kTemporaryUnavailable,   // the temporary file cannot be made
};

// The replacement of one data file, from its second open to the rename. Whatever
// way the run leaves it, the destructor abandons what is unfinished: a temporary file
// not yet renamed is removed, files still open are closed.
struct Replacement {
  dos::DosServices& dos;
  ShortText dataName;
  ShortText tempName;
  LockedFile data;
  dos::FileHandle temp;
  enum class State { kOpened, kWriting, kRenameTried, kClosed } state = State::kOpened;

  Replacement(dos::DosServices& services, const ShortText& statFileName);
  ~Replacement();
  Replacement(const Replacement&) = delete;
  Replacement& operator=(const Replacement&) = delete;
};

struct BeginResult {
  Refusal refusal = Refusal::kNone;
  dos::DosError error = dos::DosError::kNoError;
};

// Opens and locks the data file, checks that it is the file judged, and creates the
// temporary file. For a look, `create` false asks what the creation would answer
// and makes nothing. A refusal leaves the data file open, for CloseUnbegun.
BeginResult BeginReplacement(Replacement& replacement, const dos::FileStatus& judged, bool create);

// Closes the data file of a replacement that was refused or only looked at; a failure
// stops the run.
void CloseUnbegun(Replacement& replacement);

// Steps 1 to 6 of the commit: afterwards the data file's name holds the new file and
// both files are closed. A failed step stops the run.
void CommitReplacement(Replacement& replacement, const dos::FileStatus& judged);

}  // namespace zorv
