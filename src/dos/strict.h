#pragma once

#include <string_view>

#include "dos/dos_services.h"

namespace zorv {

// A strict operation that failed: the run stops at once and ConverterRun turns this
// into the stop report "Runtime error NNN at <operation>." and the exit status NNN.
struct RunStopped {
  host::DosError number;
  std::string_view operation;
};

inline void Strict(host::DosError error, std::string_view operation) {
  if (error != host::kNoError) throw RunStopped{error, operation};
}

}  // namespace zorv
