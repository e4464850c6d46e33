#include "posix/last_word.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <new>

#include "posix/console.h"
#include "posix/signal_guard.h"

namespace zorv::posix {
namespace {

// What the handler reads: it may allocate nothing.
LastWord lastOutOfMemory{nullptr, nullptr, 1};
LastWord lastFault{nullptr, nullptr, 1};

// Where no exception is under way, the runtime could not have one for a throw: the
// allocation failed, which left ENOMEM behind.
bool RanOutOfMemory() {
  const std::exception_ptr current = std::current_exception();
  if (current == nullptr) return errno == ENOMEM;
  try {
    std::rethrow_exception(current);
  } catch (const std::bad_alloc&) {
    return true;
  } catch (...) {
  }
  return false;
}

[[noreturn]] void SayTheLastWord() {
  const int error = errno;
  (void)RemoveArmedTemporaryAsItEnds();
  errno = error;
  const LastWord& word = RanOutOfMemory() ? lastOutOfMemory : lastFault;
  if (word.consoleLine != nullptr) WriteBareLine(word.consoleLine);
  if (word.errorLine != nullptr) (void)!write(STDERR_FILENO, word.errorLine, std::strlen(word.errorLine));
  _exit(word.status);
}

}  // namespace

void EndLikeTheProgram(LastWord outOfMemory, LastWord fault) {
  lastOutOfMemory = outOfMemory;
  lastFault = fault;
  std::set_terminate(SayTheLastWord);
}

}  // namespace zorv::posix
