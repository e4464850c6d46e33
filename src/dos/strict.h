#pragma once

#include <string_view>
#include <utility>

#include "dos/dos_services.h"

namespace zorv {

// The strict operations, each with the name the stop report gives it.
enum class Operation {
  kReadLine,  // a line of zorv.cfg
  kCloseConfig,
  kFileSize,  // the data file's size (and identity)
  kReadRecord,
  kWriteRecord,
  kSyncFile,       // the new file to stable storage
  kCheckStatFile,  // the data file still the one judged, after the sync
  kCheckTempFile,  // the temporary name still the run's own file, before the rename
  kRename,
  kSyncDir,  // the directory, after the rename
  kCloseTempFile,
  kCloseStatFile,
  kWriteLine,  // a console line, and the last
  kAllocate,   // memory the program asked for
  kInternal,   // a fault of the program's own: an exception where none may be; the last
};

// A switch, so that a new operation without its name does not compile (-Wswitch).
constexpr std::string_view NameOf(Operation operation) {
  switch (operation) {
    case Operation::kReadLine: return "ReadLine";
    case Operation::kCloseConfig: return "CloseConfig";
    case Operation::kFileSize: return "FileSize";
    case Operation::kReadRecord: return "ReadRecord";
    case Operation::kWriteRecord: return "WriteRecord";
    case Operation::kSyncFile: return "SyncFile";
    case Operation::kCheckStatFile: return "CheckStatFile";
    case Operation::kCheckTempFile: return "CheckTempFile";
    case Operation::kRename: return "Rename";
    case Operation::kSyncDir: return "SyncDir";
    case Operation::kCloseTempFile: return "CloseTempFile";
    case Operation::kCloseStatFile: return "CloseStatFile";
    case Operation::kWriteLine: return "WriteLine";
    case Operation::kAllocate: return "Allocate";
    case Operation::kInternal: return "Internal";
  }
  return {};
}

// A strict operation that failed: the run stops at once and Run turns this into the
// stop report "Runtime error NNN at <operation>." and the exit status NNN.
// A throw, not an exit: the caller cleans up (the temporary file) on the way out, and
// a fuzzer survives it.
struct RunStopped {
  dos::Failure failure;
  Operation operation;
};

// Stops the run unless the operation succeeded.
inline void StopUnlessDone(const dos::Failure& failure, Operation operation) {
  if (failure.Failed()) throw RunStopped{failure, operation};
}

// A guarded operation answers a failure of its own with a message or with silence; one
// that ran out of memory has failed the program, not the file, and stops it (8 at
// Allocate): never "absent", never "cannot open".
inline void StopIfOutOfMemory(const dos::Failure& failure) {
  if (failure == dos::DosError::kOutOfMemory) throw RunStopped{failure, Operation::kAllocate};
}

// Stops the run: the operation failed.
[[noreturn]] inline void Stop(dos::Failure failure, Operation operation) {
  throw RunStopped{std::move(failure), operation};
}

}  // namespace zorv
