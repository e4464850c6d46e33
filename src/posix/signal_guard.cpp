#include "posix/signal_guard.h"

#include <signal.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <cstring>

#include "posix/regular_files.h"

namespace zorv::posix {
namespace {

// Every signal that ends the process by default and can be caught: from a terminal
// (Ctrl-C, Ctrl-Backslash, a hang-up), from kill, from a timer or a CPU limit.
constexpr std::array kStopSignals = {SIGHUP,  SIGINT,    SIGQUIT, SIGTERM, SIGALRM, SIGUSR1,
                                     SIGUSR2, SIGVTALRM, SIGPROF, SIGXCPU, SIGIO};

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal : kStopSignals) sigaddset(&set, signal);
  return set;
}

// What the handler reads: a flag and a fixed buffer, since it may do nothing that is
// not async-signal-safe (unlink and raise are).
volatile sig_atomic_t temporaryArmed = 0;
int temporaryDirectory = -1;
std::array<char, NAME_MAX + 1> temporaryName{};
int temporaryDescriptor = -1;

bool RemoveIfStillOurs() {
  return temporaryArmed != 0 && NamesTheOpenFile(temporaryDirectory, temporaryName.data(), temporaryDescriptor) &&
         unlinkat(temporaryDirectory, temporaryName.data(), 0) == 0;
}

extern "C" void RemoveTemporaryAndStop(int signal) {
  RemoveIfStillOurs();
  temporaryArmed = 0;
  ::signal(signal, SIG_DFL);
  raise(signal);  // delivered as the handler returns, with the default action
}

}  // namespace

void PrepareSignals() {
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);
  struct sigaction stop {};
  stop.sa_handler = RemoveTemporaryAndStop;
  stop.sa_mask = StopSignals();
  for (const int signal : kStopSignals) {
    struct sigaction inherited {};
    if (sigaction(signal, nullptr, &inherited) == 0 && inherited.sa_handler == SIG_IGN) continue;
    sigaction(signal, &stop, nullptr);
  }
}

void HoldStopSignals() {
  const sigset_t set = StopSignals();
  sigprocmask(SIG_BLOCK, &set, nullptr);
}

void ReleaseHeldSignals() {
  const sigset_t set = StopSignals();
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

bool FitsTheGuard(const std::string& name) { return name.size() < temporaryName.size(); }

void ArmTemporary(int directory, const std::string& name, int descriptor) {
  if (!FitsTheGuard(name)) return;
  std::memcpy(temporaryName.data(), name.c_str(), name.size() + 1);
  temporaryDirectory = directory;
  temporaryDescriptor = descriptor;
  temporaryArmed = 1;
}

bool IsArmedTemporary(int directory, const std::string& name) {
  return temporaryArmed != 0 && directory == temporaryDirectory && name == temporaryName.data();
}

bool IsArmedDescriptor(int descriptor) { return temporaryArmed != 0 && descriptor == temporaryDescriptor; }

void DisarmTemporary() { temporaryArmed = 0; }

bool RemoveArmedTemporaryAsItEnds() {
  const bool removed = RemoveIfStillOurs();
  temporaryArmed = 0;
  return removed;
}

bool RemoveArmedTemporary() {
  HoldStopSignals();
  const bool removed = RemoveArmedTemporaryAsItEnds();
  ReleaseHeldSignals();
  return removed;
}

}  // namespace zorv::posix
