#include "posix/write_behind.h"

#include <sched.h>
#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <new>
#include <string>
#include <utility>

namespace zorv::posix {
namespace {

// A few frames of libc under the write: far less than the default of the main
// thread's stack limit (8 MiB), which a tight address-space limit would refuse.
constexpr std::size_t kStackSize = 256 * 1024;

std::string FirstLine(const std::string& path) {
  std::ifstream file(path);
  std::string line;
  std::getline(file, line);
  return line;
}

// The whole CPUs that a quota of `quota` per `period` allows, or 0 for none.
long CpusOfQuota(long quota, long period) { return quota > 0 && period > 0 ? (quota + period - 1) / period : 0; }

// The cgroup above `path` ("/a/b" above "/a/b/c"); the root above itself and anything
// that is no path.
std::string ParentCgroup(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
}

// The fewest CPUs the cgroup quotas of this process allow (its own cgroup's and every
// parent's), or 0 where none is set.
long CpusOfCgroupQuota() {
  long least = 0;
  const auto take = [&](long cpus) {
    if (cpus > 0 && (least == 0 || cpus < least)) least = cpus;
  };
  std::ifstream groups("/proc/self/cgroup");
  for (std::string line; std::getline(groups, line);) {
    const std::size_t first = line.find(':'), second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const bool v2 = controllers.empty();
    const bool v1 = ("," + controllers + ",").find(",cpu,") != std::string::npos;
    if (!v2 && !v1) continue;
    const std::string mount = v2 ? "/sys/fs/cgroup" : "/sys/fs/cgroup/" + controllers;
    for (std::string path = line.substr(second + 1);; path = ParentCgroup(path)) {
      long quota = 0, period = 0;
      if (v2) {
        std::istringstream fields(FirstLine(mount + path + "/cpu.max"));
        fields >> quota >> period;  // "max 100000" reads as no quota
      } else {
        quota = std::atol(FirstLine(mount + path + "/cpu.cfs_quota_us").c_str());
        period = std::atol(FirstLine(mount + path + "/cpu.cfs_period_us").c_str());
      }
      take(CpusOfQuota(quota, period));
      if (path == "/") break;
    }
  }
  return least;
}

// On one CPU the two would only take turns.
bool TwoCpusAllowed() {
  cpu_set_t cpus;
  const long affinity = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
  if (affinity < 2) return false;
  const long quota = CpusOfCgroupQuota();
  return quota == 0 || quota >= 2;
}

}  // namespace

bool WriteBehind::Start() noexcept {
  if (running_ || asked_) return running_;
  asked_ = true;  // where it cannot be had, no write of the run asks again
  try {
    if (!TwoCpusAllowed()) return false;
  } catch (const std::bad_alloc&) {
    return false;
  }
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return false;
  pthread_attr_setstacksize(&attributes, kStackSize);
  // Started with every signal held, it keeps them held: a new thread inherits the mask.
  // Not the faults: held, a fault in this very start (the stack running out under a
  // tight ulimit -s) could not be answered, and would end the process unsaid.
  sigset_t all;
  sigset_t before;
  sigfillset(&all);
  for (const int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL}) sigdelset(&all, fault);
  pthread_sigmask(SIG_SETMASK, &all, &before);
  running_ = pthread_create(&thread_, &attributes, Run, this) == 0;
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  pthread_attr_destroy(&attributes);
  return running_;
}

// Waits for the write under way; then the thread ends, and with it everything of it.
WriteBehind::~WriteBehind() {
  if (!running_) return;
  pthread_mutex_lock(&lock_);
  AwaitIdle();
  quit_ = true;
  pthread_cond_broadcast(&changed_);
  pthread_mutex_unlock(&lock_);
  pthread_join(thread_, nullptr);
}

void* WriteBehind::Run(void* self) {
  WriteBehind& writes = *static_cast<WriteBehind*>(self);
  pthread_mutex_lock(&writes.lock_);
  for (;;) {
    while (!writes.busy_ && !writes.quit_) pthread_cond_wait(&writes.changed_, &writes.lock_);
    if (writes.quit_) break;
    const int descriptor = writes.descriptor_;
    const std::span<const std::byte> bytes = writes.bytes_;
    const bool onDisk = writes.onDisk_;
    pthread_mutex_unlock(&writes.lock_);
    dos::Failure failure;
    bool ranOutOfMemory = false;
    try {
      failure = writes.write_(descriptor, bytes, onDisk);
    } catch (const std::bad_alloc&) {  // the words of a failure need memory
      ranOutOfMemory = true;
    }
    pthread_mutex_lock(&writes.lock_);
    writes.failure_ = std::move(failure);
    writes.ranOutOfMemory_ = ranOutOfMemory;
    writes.busy_ = false;
    pthread_cond_broadcast(&writes.changed_);
  }
  pthread_mutex_unlock(&writes.lock_);
  return nullptr;
}

void WriteBehind::AwaitIdle() noexcept {
  while (busy_) pthread_cond_wait(&changed_, &lock_);
}

dos::Failure WriteBehind::TakeOutcome() {
  if (ranOutOfMemory_) {
    ranOutOfMemory_ = false;
    pthread_mutex_unlock(&lock_);
    throw std::bad_alloc();
  }
  return std::exchange(failure_, {});
}

dos::Failure WriteBehind::Write(int descriptor, std::span<const std::byte> bytes, bool onDisk) {
  if (!running_) return write_(descriptor, bytes, onDisk);
  pthread_mutex_lock(&lock_);
  AwaitIdle();
  dos::Failure before = TakeOutcome();
  if (!before.Failed()) {
    descriptor_ = descriptor;
    bytes_ = bytes;
    onDisk_ = onDisk;
    busy_ = true;
    pthread_cond_broadcast(&changed_);
  }
  pthread_mutex_unlock(&lock_);
  return before;
}

dos::Failure WriteBehind::Finish() {
  if (!running_) return {};
  pthread_mutex_lock(&lock_);
  AwaitIdle();
  dos::Failure outcome = TakeOutcome();
  pthread_mutex_unlock(&lock_);
  return outcome;
}

int WriteBehind::Idle(int descriptor) noexcept {
  if (!running_) return descriptor;
  pthread_mutex_lock(&lock_);
  AwaitIdle();
  pthread_mutex_unlock(&lock_);
  return descriptor;
}

}  // namespace zorv::posix
