#pragma once

#include "config/read_config.h"
#include "dos/dos_services.h"
#include "records/stat_records.h"
#include "text/short_text.h"
#include "dos/strict.h"

namespace zorv {

// How a run ended, or would end.
enum class Ending {
  kNoConfig,              // zorv.cfg cannot be opened (said so)
  kAbsent,                // no data file that opens (said so)
  kNotOld,                // its size or content says it is not in the old layout (said so)
  kCannotOpen,            // it opened for the probe, but not for the layout test (said so)
  kBusy,                  // another run holds it, or it changed between two opens (said so)
  kTemporaryHeld,         // a live run holds the temporary file (said so)
  kTemporaryUnavailable,  // the temporary file cannot be made (said so)
  kConverted,
  kWouldConvert,  // a look: the run would convert it here
  kStopped,       // a strict operation failed: the stop report
  // Going back (--revert):
  kNotNew,          // its size or content says it is not in the new layout (said so)
  kNewFieldsInUse,  // records hold data in the new fields, which the user did not drop (said so)
  kReverted,
  kWouldRevert,  // a look: the revert would go back here
};

// Which way a run goes: forward to the new layout, as the Parts say, or back to the old
// one (--revert), each 250-byte record cut to its first 210 bytes as they stand, which
// drops data in the new fields only when told to.
struct Direction {
  bool back = false;
  bool discardNewFields = false;
};

// What happened, as the run itself saw it: for the exit status, and for a look that
// explains it.
struct RunOutcome {
  Ending ending = Ending::kStopped;
  Settings settings;       // as zorv.cfg left them, once read
  ShortText statFileName;  // the data file's name, once located
  dos::Failure failure;    // behind the ending, where a service failed: its cause and words
  bool judged = false;     // the layout was judged, of the file `status` describes
  FileLayout layout = FileLayout::kNeither;
  dos::FileStatus status;
  Operation stoppedAt = Operation::kWriteLine;  // for kStopped
  std::uint64_t recordsWithNewData = 0;         // going back: records with data in bytes 210 to 249
  int exitStatus = 0;
};

// A run acts; a look runs the same steps but stops where the first change would be made,
// having asked what the creation of the temporary file would answer.
enum class Acting { kRun, kLook };

// The whole program: announce, read the settings, find the data file and, when it is
// still in the old layout, rewrite it in the new one, as converter/replacement.h says.
// The exit status is 0 on every path it handles, else the number of the strict
// operation that failed.
// Going back (Direction::back) the run is the same replacement with the other record
// rule and the mirrored layout test; its own messages are English, and its exit status
// is 0 when reverted or nothing is to be done, 3 when it refused (data in the new
// fields, busy, the temporary file in the way), else the stop report's number.
RunOutcome Run(dos::DosServices& dos, Acting acting, Direction direction = {});

// The run, answering its exit status.
int ConverterRun(dos::DosServices& dos);

// The number of records of the judged file in its layout (the old one, where either fits).
inline std::uint64_t RecordCount(const RunOutcome& outcome) {
  return outcome.status.size / RecordSizeOf(outcome.layout);
}

}  // namespace zorv
