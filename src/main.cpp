#include "converter/converter_run.h"
#include "host/posix_dos_services.h"

// Arguments are ignored: the tool takes everything from zorv.cfg.
int main() {
  zorv::host::IgnoreWriteSignals();
  zorv::host::PosixDosServices dos;
  return zorv::ConverterRun(dos);
}
