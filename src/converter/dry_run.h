#pragma once

#include <string>

#include "dos/dos_services.h"

namespace zorv {

// A look before a run: reads zorv.cfg and looks at the data file exactly as a run
// would, through the run's own steps, and answers in English (UTF-8) what it found
// and what the run would do. It creates, changes and removes nothing: the directories
// a run would make are listed, and where the run would create its temporary file the
// look asks the host what that creation would answer, and stops.
std::string DryRun(dos::DosServices& dos);

}  // namespace zorv
