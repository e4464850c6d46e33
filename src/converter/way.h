#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "converter/replacement.h"
#include "dos/dos_services.h"
#include "records/stat_records.h"
#include "text/short_text.h"

namespace zorv {

// How a run ended, or would end.
enum class Ending {
  kNoConfig,              // zorv.cfg cannot be opened (said so)
  kAbsent,                // no data file that opens (said so)
  kLeftAlone,             // its size or content says it is not in the way's from-layout (said so)
  kCannotOpen,            // it opened for the probe, but not for the layout test (said so)
  kBusy,                  // another run holds it, or it changed between two opens (said so)
  kTemporaryHeld,         // a live run holds the temporary file (said so)
  kTemporaryUnavailable,  // the temporary file cannot be made (said so)
  kNewFieldsInUse,        // going back: records hold data in the new fields, which the user did not drop (said so)
  kReplaced,              // converted, or reverted
  kWouldReplace,          // a look: the run would convert (or revert) it here
  kStopped,               // a strict operation failed: the stop report
};

// The blocks of one run, made once for it: the record loop allocates nothing. Each way
// reads a block of records into one of them and converts them where they lie, so that
// a block's bytes pass through the caches in one buffer, not two: forward, the old records are read into
// its end and converted front to back, each new record landing before the old ones not
// yet read; back, the new records are cut to 210 bytes front to back. The two take
// turns: one is being written (see DosWrites::Write) while the next block is read and
// converted in the other.
using RecordBlock = std::array<std::byte, kRecordsPerBlock * kNewRecordSize>;
struct RecordBlocks {
  alignas(64) std::array<RecordBlock, 2> bytes;
  // Forward, the last output record, which the next one is converted over: output
  // records are never cleared between records (see ConvertRecord).
  NewStatRecord last;
};

// The way a run goes: forward to the new layout, the converter's job, or back to the old
// one (--revert). Everything that differs between the two is here, as data and as the
// way's own procedures, so that the run itself has no branch on its way: a third layout
// would be a third Way.
struct Way {
  std::size_t fromRecordSize;
  std::size_t toRecordSize;
  int refusedStatus;                // the exit status of a refusal: 0 forward (a message is an answer), 3 back
  SayRenameFailed sayRenameFailed;  // both files kept
  // A data file that stands at its name and cannot be opened (no right to read it):
  // absent, as the converter always said (forward), or refused with its reason (back).
  bool refusesUnopenable;
  // Whether the line that says the way replaces the file waits until the records are
  // counted: going back, a refusal for what they hold must follow no line that says
  // it reverts.
  bool announcesOnceCounted;

  // Whether a judged layout is one to replace; whether it is the one this way makes.
  bool (*isDue)(FileLayout layout);
  bool (*isDone)(FileLayout layout);
  // The messages of the way's endings, as one or two console lines.
  void (*sayAbsent)(dos::DosServices& dos, const ShortText& dataName);
  void (*sayLeftAlone)(dos::DosServices& dos, const ShortText& dataName, FileLayout layout);
  void (*sayRefused)(dos::DosServices& dos, const ShortText& dataName, Refusal refusal);
  void (*sayReplacing)(dos::DosServices& dos, const ShortText& dataName);
  void (*sayNewFieldsInUse)(dos::DosServices& dos, const ShortText& dataName, std::uint64_t records);
  // The record loop: reads `data` to its end and writes the records this way makes to
  // `temp`; answers how many records held data in the new fields (which going back
  // drops). A failed strict operation stops the run.
  std::uint64_t (*copyRecords)(dos::DosServices& dos, dos::FileHandle data, dos::FileHandle temp, RecordBlocks& blocks);
  // For a look, which writes nothing: the same count, by reading `data` alone.
  std::uint64_t (*countNewData)(dos::DosServices& dos, dos::FileHandle data, RecordBlocks& blocks);

  // For a look's report, in English.
  std::string_view lookHeading;  // its first line
  std::string_view verb;         // "convert", "revert"
  std::string_view (*lookLeftAlone)(FileLayout layout);
};

// Forward: 210-byte records into 250-byte ones, the new fields empty.
extern const Way kForward;
// Back (--revert): each 250-byte record cut to its first 210 bytes as they stand.
extern const Way kBack;

}  // namespace zorv
