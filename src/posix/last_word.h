#pragma once

// The process's last word where the C++ runtime would have it: std::terminate, which
// this program reaches only where memory ran out even for an exception (the runtime's
// own emergency room could not be had under a tight `ulimit -v`). It ends the process
// as the program would have: the temporary file removed while it is still the run's,
// the line said, and the status.
namespace zorv::posix {

// `consoleLine` (ASCII, such as a stop report) goes to standard output as a console line
// of this locale, `errorLine` (with its line end) to standard error; either may be null.
void EndLikeTheProgram(const char* consoleLine, const char* errorLine, int status);

}  // namespace zorv::posix
