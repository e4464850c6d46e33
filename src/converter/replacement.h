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
//            data file's permission bits, owner and group.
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
//            runs off the name. A failed rename leaves both files and says the data file could
//            not be replaced.

namespace zorv {

struct Replacement {
  ShortText tempName;
  dos::FileHandle temp;
  bool renameTried = false;  // from then on, the temporary file is not the run's to remove
};

// The temporary file's name: zorv_trf.tmp in the data file's directory.
ShortText TemporaryNameFor(const ShortText& dataName);

// Creates the temporary file for `data`; the error when it cannot be had.
dos::DosError CreateReplacement(dos::DosServices& dos, const ShortText& dataName, dos::FileHandle data,
                                 Replacement& replacement);

// Steps 1 to 6 of the commit: afterwards `dataName` holds the new file and both files
// are closed. A failed step stops the run.
void CommitReplacement(dos::DosServices& dos, Replacement& replacement, const ShortText& dataName,
                       dos::FileHandle data, const dos::FileStatus& judged);

// Removes and closes the temporary file, unless its rename was tried. The run is
// stopping already, so a failure here has nothing left to stop.
void AbandonReplacement(dos::DosServices& dos, const Replacement& replacement);

}  // namespace zorv
