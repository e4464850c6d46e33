#pragma once

#include "dos/dos_services.h"
#include "text/short_text.h"

namespace zorv {

// The two values the converter takes from the analyzer's configuration.
struct Settings {
  ShortText StatDir;
  ShortText StatFileName;
  // What zorv.cfg did, for a look that explains a run: whether each key was given
  // outside the blocks, and whether a STATDIR or ESTATNAME stood after an LF without a
  // CR before it, and so was read as part of the line before (a file saved with Unix
  // line ends reads as one long line).
  bool statDirGiven = false;
  bool statFileNameGiven = false;
  bool settingAfterBareLineFeed = false;
};

// Reads zorv.cfg from the current directory, replacing a setting wherever its key
// occurs outside the analyzer's BOX and CARBONMASK blocks. Answers false, having said
// so on the console, when the file cannot be opened; `why` (if given) then says why.
bool ReadConfig(dos::DosServices& dos, Settings& settings, dos::Failure* why = nullptr);

}  // namespace zorv
