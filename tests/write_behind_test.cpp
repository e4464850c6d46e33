// The writing thread over its seam, the write call: what each call answers, what it
// carries across from the thread, and what is left once the object is gone.
#include "posix/write_behind.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <new>
#include <thread>
#include <vector>

namespace zorv::posix {
namespace {

using dos::DosError;
using dos::Failure;

// What the planted write does with each call, by its number from 1: a plain call
// succeeds; kFails fails; kRunsOut throws as a failure's words would without memory;
// kHolds waits until it is let go.
enum class Does { kWrites, kFails, kRunsOut, kHolds };

struct Planted {
  std::vector<Does> calls;
  std::atomic<int> made = 0;
  std::atomic<bool> letGo = false;
  std::atomic<bool> inFlight = false;
};
Planted planted;  // a write call is a plain function: what it reads lives here

Failure PlantedWrite(int, std::span<const std::byte>, bool) {
  const int call = ++planted.made;
  const Does does = call <= static_cast<int>(planted.calls.size()) ? planted.calls[static_cast<std::size_t>(call - 1)]
                                                                   : Does::kWrites;
  switch (does) {
    case Does::kWrites: return {};
    case Does::kFails: return DosError::kWriteFault;
    case Does::kRunsOut: throw std::bad_alloc();
    case Does::kHolds:
      planted.inFlight = true;
      while (!planted.letGo) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      planted.inFlight = false;
      return {};
  }
  return {};
}

void Plant(std::vector<Does> calls) {
  planted.calls = std::move(calls);
  planted.made = 0;
  planted.letGo = false;
  planted.inFlight = false;
}

const std::byte kBlock[16] = {};

// Each row: the calls planted, then Write n times and Finish, and what each answers.
TEST(WriteBehind, EachCallAnswersWhatIsDue) {
  struct Row {
    const char* what;
    bool thread;
    std::vector<Does> calls;
    std::vector<DosError> writes;  // what each Write answers
    DosError finish;
    int made;  // writes made in all
  };
  const Row rows[] = {
      {"all written", true, {}, {DosError::kNoError, DosError::kNoError, DosError::kNoError}, DosError::kNoError, 3},
      // The thread's failure is answered by the next call, which then writes nothing.
      {"a failure answered by the next write",
       true,
       {Does::kWrites, Does::kFails},
       {DosError::kNoError, DosError::kNoError, DosError::kWriteFault},
       DosError::kNoError,
       2},
      {"the last write's failure answered by Finish",
       true,
       {Does::kWrites, Does::kFails},
       {DosError::kNoError, DosError::kNoError},
       DosError::kWriteFault,
       2},
      // Without a thread each write is made at once, and answers its own failure.
      {"without a thread", false, {Does::kFails}, {DosError::kWriteFault, DosError::kNoError}, DosError::kNoError, 2},
  };
  for (const Row& row : rows) {
    Plant(row.calls);
    WriteBehind writes(PlantedWrite);
    if (row.thread) {
      if (!writes.Start()) GTEST_SKIP() << "no second thread here (one CPU, or none to be had)";
    }
    for (std::size_t i = 0; i < row.writes.size(); ++i) {
      EXPECT_EQ(writes.Write(3, kBlock, false).error, row.writes[i]) << row.what << ", write " << i + 1;
    }
    EXPECT_EQ(writes.Finish().error, row.finish) << row.what;
    EXPECT_EQ(writes.Finish().error, DosError::kNoError) << row.what << ": an outcome answered twice";
    EXPECT_EQ(planted.made, row.made) << row.what;
  }
}

// A write whose failure could not have its words (no memory) throws std::bad_alloc in
// the run's thread, at the next call, and leaves the lock free: the calls after it go on.
TEST(WriteBehind, OutOfMemoryInTheThreadIsCarriedAcross) {
  for (const bool atFinish : {false, true}) {
    Plant({Does::kRunsOut});
    WriteBehind writes(PlantedWrite);
    if (!writes.Start()) GTEST_SKIP() << "no second thread here";
    EXPECT_EQ(writes.Write(3, kBlock, false).error, DosError::kNoError);
    if (atFinish) {
      EXPECT_THROW((void)writes.Finish(), std::bad_alloc);
    } else {
      EXPECT_THROW((void)writes.Write(3, kBlock, false), std::bad_alloc);
    }
    EXPECT_EQ(writes.Finish().error, DosError::kNoError) << atFinish;
    EXPECT_EQ(writes.Idle(7), 7);
  }
}

// No outcome outlives its object: a second one starts clean.
TEST(WriteBehind, NoOutcomeLeftForTheNext) {
  Plant({Does::kFails});
  {
    WriteBehind writes(PlantedWrite);
    if (!writes.Start()) GTEST_SKIP() << "no second thread here";
    EXPECT_EQ(writes.Write(3, kBlock, false).error, DosError::kNoError);
  }  // gone with its failure unanswered
  WriteBehind next(PlantedWrite);
  ASSERT_TRUE(next.Start());
  EXPECT_EQ(next.Write(3, kBlock, false).error, DosError::kNoError);
  EXPECT_EQ(next.Finish().error, DosError::kNoError);
}

// A stop with a write in flight: Idle and the destructor wait for it, so that no
// descriptor is closed and no buffer let go under it.
TEST(WriteBehind, AStopWaitsForTheWriteInFlight) {
  for (const bool idle : {true, false}) {
    Plant({Does::kHolds});
    std::atomic<bool> waited = false;
    std::thread letGo;
    {
      WriteBehind writes(PlantedWrite);
      if (!writes.Start()) GTEST_SKIP() << "no second thread here";
      EXPECT_EQ(writes.Write(3, kBlock, false).error, DosError::kNoError);
      while (!planted.inFlight) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      letGo = std::thread([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        planted.letGo = true;
      });
      if (idle) {
        EXPECT_EQ(writes.Idle(3), 3);
        waited = !planted.inFlight;
      }
    }
    if (!idle) waited = !planted.inFlight;
    letGo.join();
    EXPECT_TRUE(waited) << (idle ? "Idle" : "the destructor") << " answered with the write still under way";
  }
}

}  // namespace
}  // namespace zorv::posix
