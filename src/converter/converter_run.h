#pragma once

#include "host/dos_services.h"
#include "support/short_text.h"

namespace zorv {

// The whole program: announce, read the settings, find the data file and, when it is
// still in the old layout, rewrite it in the new one. Answers the exit status: 0 on
// every path it handles, else the number of the strict operation that failed. The
// data file is replaced as converter/replacement.h says.
int ConverterRun(host::DosServices& dos);

// The path up to and including its last separator; the drive of a name on a drive
// without one ("C:" of C:X.DAT); else empty.
ShortText ExtractDir(const ShortText& path);

}  // namespace zorv
