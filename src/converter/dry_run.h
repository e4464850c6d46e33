#pragma once

#include <string>

#include "converter/converter_run.h"
#include "dos/dos_services.h"

namespace zorv {

struct DryRunReport {
  std::string text;  // English, UTF-8
  int status = 3;    // for scripts: see DryRunStatus
};

// A look before a run: the run's own steps, acting off. It reads zorv.cfg and looks at
// the data file exactly as a run would, and renders in English what the run found and
// would do, with hints where a usual mistake shows. It creates, changes and removes
// nothing: the directories a run would make are listed, and where the run would create
// its temporary file it asks the host what that creation would answer, and stops.
// `host` answers the look's own questions: what a name is on the host, the console's form.
// Going back (kBack), it looks at what --revert would do.
DryRunReport DryRun(dos::DosServices& dos, dos::HostLook& host, const Way& way = kForward, RunChoices choices = {});

// 0: nothing to do, the file is in the new layout (going back: in the old one); 1: a
// run would convert it (or revert it); 3: a run would change nothing for another
// reason, or would stop.
int DryRunStatus(const RunOutcome& outcome);

}  // namespace zorv
