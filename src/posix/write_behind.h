#pragma once

#include <cstddef>
#include <span>

#include "dos/failure.h"

// The record loop's writes, done by a second thread while the run reads and converts
// the next block: where the host copies the bytes into memory (the page cache, a tmpfs)
// that copy is most of a conversion's time, and now overlaps the rest. One write is
// under way at a time, in the whole process, as a run writes one file.
//
// The thread holds every signal, so that each one reaches the run's own thread, which
// holds them itself while the data file is replaced (posix/signal_guard.h).
namespace zorv::posix {

// The write itself, as the thread makes it.
using WriteCall = dos::Failure (*)(int descriptor, std::span<const std::byte> bytes, bool onDisk);

// Starts the thread, if it is not running yet. Where it cannot be had (no memory for its
// stack, a process limit), or would gain nothing (the process may run on one CPU only),
// every write is made at once by its caller: slower, no less sound.
void StartWriteBehind();

// Waits for the write under way, then hands `bytes` over and answers at once; `bytes`
// stay untouched until the next call of either. Answers the failure of the write before
// (and then hands nothing over), or, without a thread, the write's own.
dos::Failure WriteBehind(int descriptor, std::span<const std::byte> bytes, bool onDisk, WriteCall write);

// Waits for the write under way and answers its failure, once. A write that ran out of
// memory throws std::bad_alloc here.
dos::Failure FinishWriteBehind();

// Waits for the write under way and leaves its outcome for FinishWriteBehind: before a
// descriptor is closed, so that none is closed under a write. Throws nothing.
void AwaitWriteBehind() noexcept;

}  // namespace zorv::posix
