#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "dos/dos_services.h"

namespace zorv {

// The strict operations, each named in the stop report as kOperationNames says.
enum class Operation {
  kReadLine,       // a line of zorv.cfg
  kCloseConfig,
  kFileSize,       // the data file's size (and identity)
  kReadRecord,
  kWriteRecord,
  kSyncFile,       // the new file to stable storage
  kCheckStatFile,  // the data file still the one judged, after the sync
  kRename,
  kSyncDir,        // the directory, after the rename
  kCloseTempFile,
  kCloseStatFile,
  kWriteLine,      // a console line
};

inline constexpr std::array<std::string_view, 12> kOperationNames = {
    "ReadLine", "CloseConfig", "FileSize", "ReadRecord", "WriteRecord", "SyncFile",
    "CheckStatFile", "Rename", "SyncDir", "CloseTempFile", "CloseStatFile", "WriteLine"};
static_assert(kOperationNames.size() == static_cast<std::size_t>(Operation::kWriteLine) + 1);

constexpr std::string_view NameOf(Operation operation) { return kOperationNames[static_cast<std::size_t>(operation)]; }

// A strict operation that failed: the run stops at once and ConverterRun turns this
// into the stop report "Runtime error NNN at <operation>." and the exit status NNN.
// A throw, not an exit: the caller cleans up (the temporary file) on the way out, and
// a fuzzer survives it.
struct RunStopped {
  dos::DosError number;
  Operation operation;
};

// Stops the run unless the operation succeeded.
inline void StopUnlessDone(dos::DosError error, Operation operation) {
  if (error != dos::DosError::kNoError) throw RunStopped{error, operation};
}

// Stops the run: the operation failed.
[[noreturn]] inline void Stop(dos::DosError error, Operation operation) { throw RunStopped{error, operation}; }

}  // namespace zorv
