#pragma once

#include <string_view>

#include "dos/dos_services.h"

namespace zorv {

// A strict operation that failed: the run stops at once and ConverterRun turns this
// into the stop report "Runtime error NNN at <operation>." and the exit status NNN.
struct RunStopped {
  dos::DosError number;
  std::string_view operation;
};

inline void Strict(dos::DosError error, std::string_view operation) {
  if (error != dos::kNoError) throw RunStopped{error, operation};
}

}  // namespace zorv
