#pragma once

#include "config/read_config.h"
#include "dos/dos_services.h"
#include "text/short_text.h"
#include "dos/strict.h"

namespace zorv {

// The whole program: announce, read the settings, find the data file and, when it is
// still in the old layout, rewrite it in the new one. Answers the exit status: 0 on
// every path it handles, else the number of the strict operation that failed. The
// data file is replaced as converter/replacement.h says.
int ConverterRun(dos::DosServices& dos);

// The run in its three steps, for a caller that looks between them.
//
// The defaults, the title and zorv.cfg: `settings` as the configuration gives them.
// False when zorv.cfg cannot be opened (said so).
bool ReadSettings(dos::DosServices& dos, Settings& settings);

// The data file's name from the settings; its directories are made.
ShortText LocateStatFile(dos::DosServices& dos, Settings& settings);

enum class Outcome {
  kAbsent,     // said so
  kNotOld,     // said so: already converted, or no old file
  kAnswered,   // a failure answered by a message (a file that cannot be opened, or is busy)
  kConverted,
};

// Probes the data file, judges its layout and converts it when it is old.
Outcome ConvertIfOld(dos::DosServices& dos, const ShortText& statFileName);

// The line that announces a conversion.
ShortText ConversionLine(const ShortText& statFileName);

// The report of a failed strict operation.
void ShowStopReport(dos::DosServices& dos, const RunStopped& stop);

}  // namespace zorv
