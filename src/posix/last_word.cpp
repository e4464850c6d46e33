#include "posix/last_word.h"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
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

[[noreturn]] void Say(const LastWord& word) {
  (void)RemoveArmedTemporaryAsItEnds();
  if (word.consoleLine != nullptr) WriteBareLine(word.consoleLine);
  if (word.errorLine != nullptr) (void)!write(STDERR_FILENO, word.errorLine, std::strlen(word.errorLine));
  _exit(word.status);
}

[[noreturn]] void SayTheLastWord() {
  const int error = errno;
  (void)RemoveArmedTemporaryAsItEnds();
  errno = error;
  Say(RanOutOfMemory() ? lastOutOfMemory : lastFault);
}

// A stack that runs out (a tight `ulimit -s`) is memory the program could not have: the
// fault lands in the guard gap below the main thread's stack, and is answered on a
// stack of its own. Any other fault is left to whoever answered it before (a sanitizer's
// report, or the default end).
std::uintptr_t stackTop = 0;
std::uintptr_t stackBottom = 0;  // the lowest address the stack and its guard gap may reach
alignas(16) std::array<char, 64 * 1024> faultStack;
struct sigaction faultBefore {};

extern "C" void OnFault(int signal, siginfo_t* info, void*) {
  const auto at = reinterpret_cast<std::uintptr_t>(info->si_addr);
  if (at < stackTop && at >= stackBottom) Say(lastOutOfMemory);
  sigaction(signal, &faultBefore, nullptr);  // returns to the fault, which meets that answer
}

void AnswerStackOverflow() {
  int here = 0;
  stackTop = reinterpret_cast<std::uintptr_t>(&here);
  struct rlimit limit {};
  constexpr std::uintptr_t kGuardGap = 1 << 20;  // the kernel's stack_guard_gap, 256 pages
  const std::uintptr_t span = getrlimit(RLIMIT_STACK, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                                  ? static_cast<std::uintptr_t>(limit.rlim_cur) + kGuardGap
                                  : 0;
  stackBottom = span < stackTop ? stackTop - span : 0;
  stack_t alternate{};
  alternate.ss_sp = faultStack.data();
  alternate.ss_size = faultStack.size();
  if (span == 0 || sigaltstack(&alternate, nullptr) != 0) return;
  struct sigaction fault {};
  fault.sa_sigaction = OnFault;
  fault.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigfillset(&fault.sa_mask);
  sigaction(SIGSEGV, &fault, &faultBefore);
}

}  // namespace

void EndOutOfMemory() {
  std::fflush(stdout);
  Say(lastOutOfMemory);
}

void EndLikeTheProgram(LastWord outOfMemory, LastWord fault) {
  lastOutOfMemory = outOfMemory;
  lastFault = fault;
  std::set_terminate(SayTheLastWord);
  AnswerStackOverflow();
}

}  // namespace zorv::posix
