#pragma once

#include <pthread.h>

#include <cstddef>
#include <span>

#include "dos/failure.h"

// The record loop's writes, made by a second thread while the run reads and converts
// the next block: where the file is in memory (a tmpfs) the copy of its bytes is most of
// a conversion's time, and then overlaps the rest. One write is under way at a time.
//
// A WriteBehind belongs to the services of one run, and everything of the thread is
// its own: the write handed over, its outcome, the thread itself. Its destructor waits
// for the write under way and ends the thread, so no outcome outlives it and no buffer a
// write reads from is let go under it. The thread holds every signal but the faults, so
// that each one reaches the run's own thread, which holds them itself while the data
// file is replaced (posix/signal_guard.h). The thread done first sleeps until the other
// hands over: looking on instead (a spin before the sleep) was measured (bench/thread_pays)
// to cost up to half again the CPU time on ext4 for no gain in time.
namespace zorv::posix {

class WriteBehind {
 public:
  // The write itself, as the thread makes it.
  using WriteCall = dos::Failure (*)(int descriptor, std::span<const std::byte> bytes, bool onDisk);

  explicit WriteBehind(WriteCall write) noexcept : write_(write) {}
  ~WriteBehind();
  WriteBehind(const WriteBehind&) = delete;
  WriteBehind& operator=(const WriteBehind&) = delete;

  // Starts the thread, the first time it is asked for, where a second thread would pay:
  // where the process may run on two CPUs at once, by its affinity and by its cgroup's
  // CPU quota (v2 cpu.max, v1 cpu.cfs_quota_us), each cgroup up to the root. Those are
  // read only then, so that a run that needs no thread reads none of them. Where it
  // cannot be had (one CPU, no memory to judge or for its stack, a process limit) every
  // write is made at once by its caller: slower, no less sound, and it is not asked for
  // again. Answers whether it runs.
  bool Start() noexcept;

  // Waits for the write under way, then hands `bytes` over and answers at once; `bytes`
  // stay untouched until the next call of Write or Finish. Answers the failure of the
  // write before (and then hands nothing over), or, without a thread, the write's own.
  dos::Failure Write(int descriptor, std::span<const std::byte> bytes, bool onDisk);

  // Waits for the write under way and answers its failure, once. A write that ran out of
  // memory throws std::bad_alloc here (or in the next Write).
  dos::Failure Finish();

  // `descriptor`, once no write is under way: the way to the file the thread writes
  // for anything but a write (a sync, a close, a removal), so that none is made under a
  // write. Its outcome stays for Finish.
  int Idle(int descriptor) noexcept;

 private:
  static void* Run(void* self);
  void AwaitIdle() noexcept;   // under lock_
  dos::Failure TakeOutcome();  // under lock_; lets it go before it throws

  WriteCall write_;
  bool asked_ = false;
  bool running_ = false;
  bool quit_ = false;
  pthread_t thread_{};
  pthread_mutex_t lock_ = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t changed_ = PTHREAD_COND_INITIALIZER;
  bool busy_ = false;  // a write handed over and not yet made
  int descriptor_ = -1;
  std::span<const std::byte> bytes_;
  bool onDisk_ = false;
  dos::Failure failure_;  // of the last write, until it is answered
  bool ranOutOfMemory_ = false;
};

}  // namespace zorv::posix
