#include "converter/converter_run.h"
#include "host/posix_dos_services.h"

// Arguments are ignored: the tool takes everything from zorv.cfg.
int main() {
  zorv::host::PrepareSignals();
  zorv::host::PosixDosServices dos(zorv::host::HostNameLookup(zorv::host::DriveFromEnvironment));
  const int status = zorv::ConverterRun(dos);
  zorv::host::ReleaseHeldSignals();
  return status;
}
