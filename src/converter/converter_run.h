#pragma once

#include "host/dos_services.h"
#include "support/short_text.h"

// How the data file is replaced. The data file is the only copy of years of statistics,
// so at every moment its name must hold the whole old file or the whole new one:
//
//   1. The temporary file zorv_trf.tmp, beside the data file, is created anew and
//      exclusively, never through a link. Whatever stood at that name (a stale file,
//      a planted link) is removed first; if that is the data file itself under another
//      name, or the creation fails, the run says it cannot open the temporary file and
//      ends with nothing changed. The new file takes the data file's permission bits,
//      owner and group, so it is no more readable than the old one.
//   2. Every record is converted into it; the data file is only read.
//   3. The temporary file is synced to stable storage and closed.
//   4. It is renamed over the data file in one step: before, the name holds the old
//      file, after, the synced new one.
//   5. The directory is synced, so that the rename itself survives a crash.
//   6. Only then is the data file closed. Its last reference frees the old blocks, and
//      a file system without a journal frees (and may discard) them at once: closed
//      before step 5, a crash could find the directory on disk still naming a file
//      whose content is gone.
//
// A failure before step 4 stops the run with the data file untouched (the temporary
// file may be left; the next run replaces it). A failed rename leaves both files and
// says the data file could not be replaced.

namespace zorv {

// The whole program: announce, read the settings, find the data file and, when it is
// still in the old layout, rewrite it in the new one. Answers the exit status: 0 on
// every path it handles, else the number of the strict operation that failed.
int ConverterRun(host::DosServices& dos);

// The path up to and including its last backslash; empty when it has none.
ShortText ExtractDir(const ShortText& path);

}  // namespace zorv
