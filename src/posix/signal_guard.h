#pragma once

#include <string>

// The signals of a run. A closed pipe or a file-size limit comes back as a failed write
// with its number instead of ending the process (SIGPIPE and SIGXFSZ ignored). Every
// signal that would end the process and can be caught (an interrupt, a hang-up, kill,
// a timer, a CPU limit) removes the temporary file being written, then ends the process
// as that signal does; once the data file is being replaced, those signals wait until
// they are released at the end of the run.
//
// The guard remembers one temporary file, by its name in its open directory: a process
// makes one temporary file at a time.
namespace zorv::posix {

// Sets the handlers; a signal the caller ignored (nohup, a background job) stays ignored.
void PrepareSignals();

// Holds the ending signals back, until ReleaseHeldSignals.
void HoldStopSignals();
void ReleaseHeldSignals();

// Whether the entry's name `name` fits the guard's own buffer (the handler cannot allocate).
bool FitsTheGuard(const std::string& name);

// The temporary file the handler removes: the open directory it is in and its name
// there, and its open descriptor, so that only the run's own file is ever removed by
// that name (another process that may write the directory can have put its own
// there). Armed and disarmed only while the signals are held, so that the handler
// never sees half of a name.
void ArmTemporary(int directory, const std::string& name, int descriptor);
bool IsArmedTemporary(int directory, const std::string& name);
bool IsArmedDescriptor(int descriptor);
void DisarmTemporary();

// Removes the armed temporary file now (still locked, see CreateReplacing), if the
// name still leads to it, and disarms it; answers whether it removed it.
bool RemoveArmedTemporary();

// The same, with the signals left as they are (held, from the rename on): for the
// process's last word, which must not let a held signal end it first.
bool RemoveArmedTemporaryAsItEnds();

}  // namespace zorv::posix
