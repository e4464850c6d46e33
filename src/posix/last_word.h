#pragma once

// The process's last word where the C++ runtime would have it: std::terminate. This
// program reaches it where memory ran out even for an exception (the runtime's own
// emergency room could not be had under a tight `ulimit -v`), and only by a fault of its
// own otherwise (an exception that escaped where none may, such as the writing thread).
// It ends the process as the program would have: the temporary file removed while it is
// still the run's, the line said, and the status; each ending says what it was.
namespace zorv::posix {

struct LastWord {
  const char* consoleLine;  // ASCII, such as a stop report: to standard output, a console line of this locale
  const char* errorLine;    // with its line end: to standard error
  int status;
};

// Either line may be null. `outOfMemory` where memory ran out (the exception was
// std::bad_alloc, or none could be had at all), `fault` for anything else.
void EndLikeTheProgram(LastWord outOfMemory, LastWord fault);

// Ends the process now with the out-of-memory word given above, standard output flushed
// first: for a failed allocation caught outside the run.
[[noreturn]] void EndOutOfMemory();

}  // namespace zorv::posix
