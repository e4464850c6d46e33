#pragma once

#include "config/read_config.h"
#include "converter/way.h"
#include "dos/dos_services.h"
#include "records/stat_records.h"
#include "text/short_text.h"
#include "dos/strict.h"

namespace zorv {

// What a run may be told besides its way.
struct RunChoices {
  bool discardNewFields = false;  // going back, drop the data of the new fields
};

// What happened, as the run itself saw it: for the exit status, and for a look that
// explains it.
struct RunOutcome {
  const Way* way = &kForward;
  Ending ending = Ending::kStopped;
  Settings settings;       // as zorv.cfg left them, once read
  ShortText statFileName;  // the data file's name, once located
  dos::Failure failure;    // behind the ending, where a service failed: its cause and words
  bool judged = false;     // the layout was judged, of the file `status` describes
  FileLayout layout = FileLayout::kNeither;
  dos::FileStatus status;
  Operation stoppedAt = Operation::kWriteLine;  // for kStopped
  std::uint64_t recordsWithNewData = 0;         // records with data in bytes 210 to 249, where counted
  int exitStatus = 0;
};

// A run acts; a look runs the same steps but stops where the first change would be made,
// having asked what the creation of the temporary file would answer.
enum class Acting { kRun, kLook };

// The whole program: announce, read the settings, find the data file and, when it is
// in the way's from-layout, rewrite it in the other, as converter/replacement.h says.
// The exit status is 0 on every path it handles (going back, 3 for a refusal), else
// the number of the strict operation that failed.
RunOutcome Run(dos::DosServices& dos, Acting acting, const Way& way = kForward, RunChoices choices = {});

// The run, answering its exit status.
int ConverterRun(dos::DosServices& dos);

}  // namespace zorv
