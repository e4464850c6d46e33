/*
 * Sets a terminate handler that finds its lines and exit status in globals filled beforehand; only
 * the pointers are kept, so both texts must stay alive until the process ends.
 */
#include "posix/last_word.h"

#include <unistd.h>

#include <cstring>
#include <exception>

#include "posix/console.h"
#include "posix/signal_guard.h"

namespace zorv::posix {
namespace {

const char* lastConsoleLine = nullptr;
const char* lastErrorLine = nullptr;
int lastStatus = 1;

[[noreturn]] void SayTheLastWord() {
  (void)RemoveArmedTemporaryAsItEnds();
  if (lastConsoleLine != nullptr) WriteBareLine(lastConsoleLine);
  if (lastErrorLine != nullptr) (void)!write(STDERR_FILENO, lastErrorLine, std::strlen(lastErrorLine));
  // _exit runs no destructors or atexit handlers and flushes no stdio buffers.
  _exit(lastStatus);
}

}  // namespace

void EndLikeTheProgram(const char* consoleLine, const char* errorLine, int status) {
  lastConsoleLine = consoleLine;
  lastErrorLine = errorLine;
  lastStatus = status;
  std::set_terminate(SayTheLastWord);
}

}  // namespace zorv::posix
