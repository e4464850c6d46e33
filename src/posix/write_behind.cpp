#include "posix/write_behind.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <atomic>
#include <new>
#include <utility>

namespace zorv::posix {
namespace {

// What the two threads share, under `lock`: the write handed over, and the outcome of
// the last one made.
struct Handover {
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
  bool running = false;            // the thread was started
  std::atomic<bool> busy = false;  // a write handed over and not yet made; set under `lock`
  int descriptor = -1;
  std::span<const std::byte> bytes;
  bool onDisk = false;
  WriteCall write = nullptr;
  dos::Failure failure;  // of the last write, until it is answered
  bool ranOutOfMemory = false;
};

Handover handover;

// A few frames of libc under the write: far less than the default of the main
// thread's stack limit (8 MiB), which a tight address-space limit would refuse.
constexpr std::size_t kStackSize = 256 * 1024;

// A block's write and the next block's conversion take about as long: the thread
// that is done first looks on for a while (up to about a millisecond) before it
// sleeps, since each sleep and wake-up costs both threads their place, and their
// caches, on a core.
constexpr int kLooksBeforeSleeping = 20000;

void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Not under `lock`.
void LookWhileBusyIs(bool busy) {
  for (int look = 0; look < kLooksBeforeSleeping && handover.busy.load(std::memory_order_acquire) == busy; ++look) {
    CpuRelax();
  }
}

void* Writer(void*) {
  pthread_mutex_lock(&handover.lock);
  for (;;) {
    if (!handover.busy) {
      pthread_mutex_unlock(&handover.lock);
      LookWhileBusyIs(false);
      pthread_mutex_lock(&handover.lock);
    }
    while (!handover.busy) pthread_cond_wait(&handover.changed, &handover.lock);
    const int descriptor = handover.descriptor;
    const std::span<const std::byte> bytes = handover.bytes;
    const bool onDisk = handover.onDisk;
    const WriteCall write = handover.write;
    pthread_mutex_unlock(&handover.lock);
    dos::Failure failure;
    bool ranOutOfMemory = false;
    try {
      failure = write(descriptor, bytes, onDisk);
    } catch (const std::bad_alloc&) {  // the words of a failure need memory
      ranOutOfMemory = true;
    }
    pthread_mutex_lock(&handover.lock);
    handover.failure = std::move(failure);
    handover.ranOutOfMemory = ranOutOfMemory;
    handover.busy = false;
    pthread_cond_broadcast(&handover.changed);
  }
}

// Under `lock`.
void AwaitIdle() {
  while (handover.busy) pthread_cond_wait(&handover.changed, &handover.lock);
}

// Under `lock`: the last write's outcome, taken.
dos::Failure TakeOutcome() {
  if (handover.ranOutOfMemory) {
    handover.ranOutOfMemory = false;
    pthread_mutex_unlock(&handover.lock);
    throw std::bad_alloc();
  }
  return std::exchange(handover.failure, {});
}

}  // namespace

void StartWriteBehind() {
  if (handover.running) return;
  // On one CPU the two would only take turns, and each look on would hold up the other.
  cpu_set_t cpus;
  if (sched_getaffinity(0, sizeof cpus, &cpus) == 0 && CPU_COUNT(&cpus) < 2) return;
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return;
  pthread_attr_setstacksize(&attributes, kStackSize);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  // Started with every signal held, it keeps them held: a new thread inherits the mask.
  // Not the faults: held, a fault in this very start (the stack running out under a
  // tight ulimit -s) could not be answered, and would end the process unsaid.
  sigset_t all;
  sigset_t before;
  sigfillset(&all);
  for (const int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL}) sigdelset(&all, fault);
  pthread_sigmask(SIG_SETMASK, &all, &before);
  pthread_t thread;
  handover.running = pthread_create(&thread, &attributes, Writer, nullptr) == 0;
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  pthread_attr_destroy(&attributes);
}

dos::Failure WriteBehind(int descriptor, std::span<const std::byte> bytes, bool onDisk, WriteCall write) {
  if (!handover.running) return write(descriptor, bytes, onDisk);
  LookWhileBusyIs(true);
  pthread_mutex_lock(&handover.lock);
  AwaitIdle();
  dos::Failure before = TakeOutcome();
  if (!before.Failed()) {
    handover.descriptor = descriptor;
    handover.bytes = bytes;
    handover.onDisk = onDisk;
    handover.write = write;
    handover.busy = true;
    pthread_cond_broadcast(&handover.changed);
  }
  pthread_mutex_unlock(&handover.lock);
  return before;
}

dos::Failure FinishWriteBehind() {
  if (!handover.running) return {};
  LookWhileBusyIs(true);
  pthread_mutex_lock(&handover.lock);
  AwaitIdle();
  dos::Failure outcome = TakeOutcome();
  pthread_mutex_unlock(&handover.lock);
  return outcome;
}

void AwaitWriteBehind() noexcept {
  if (!handover.running) return;
  pthread_mutex_lock(&handover.lock);
  AwaitIdle();
  pthread_mutex_unlock(&handover.lock);
}

}  // namespace zorv::posix
