// Other programs moving under a run, for real: a second run at the same moment, a
// writer appending to or cutting the data file, signals, and a directory the run may
// write but not list. At every moment the data file's name holds the whole old file or
// the whole converted one, and nothing of the run is left behind.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "run_support.h"
#include "text/shown.h"

namespace zorv::testing {
namespace {

const std::string kData = ".\\STATECHO.DAT";

// Every signal that ends a process by default and can be caught.
constexpr int kEndingSignals[] = {SIGHUP,  SIGINT,    SIGQUIT, SIGTERM, SIGALRM, SIGUSR1,
                                  SIGUSR2, SIGVTALRM, SIGPROF, SIGXCPU, SIGIO};

// Waits, polling, until `done` or a generous limit; answers whether `done` came.
template <typename Done>
bool AwaitCondition(Done done) {
  for (int i = 0; i < 20000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  return false;
}

std::uintmax_t SizeOr0(const fs::path& path) {
  std::error_code error;
  const std::uintmax_t size = fs::file_size(path, error);
  return error ? 0 : size;
}

struct Concurrency : ConverterTest {
  std::string old;
  std::string converted;

  void Prepare(std::size_t records) {
    old = OldFile(records);
    converted = ConvertedAside(old);
    WriteFile(root / "zorv.cfg", "");
    WriteFile(root / "STATECHO.DAT", old);
  }

  // A second data file in the same directory, OTHER.DAT, converted by runs started in
  // `otherRun`: both kinds of run share the one temporary name.
  fs::path otherRun;
  std::string otherOld;

  void PrepareOther(std::size_t records) {
    otherRun = root / "other";
    fs::create_directory(otherRun);
    WriteFile(otherRun / "zorv.cfg", "ESTATNAME ..\\OTHER.DAT\r\n");
    otherOld = OldFile(records);
    WriteFile(root / "OTHER.DAT", otherOld);
  }

  Started Start(RunOptions options = {}, const fs::path& directory = {}) {
    return StartProgram(kConverter, directory.empty() ? root : directory, std::move(options));
  }

  // The converter started under strace, its sync of the temporary file held back for a
  // while, so that something can happen to the files meanwhile.
  Started StartWithSlowSync() {
    return Start(Traced({"-e", "trace=fsync", "-e", "inject=fsync:delay_enter=1500000:when=1"}));
  }

  bool TemporaryComplete() const { return SizeOr0(root / "zorv_trf.tmp") == converted.size(); }
};

// Two runs at once, started together or one a little after the other: one converts,
// the other finds the file busy or already converted; never both, never a mix.
TEST_F(Concurrency, TwoRunsAtOnce) {
  Prepare(150000);  // 31 MB
  const std::string busy = kTitle + CannotOpen(".\\zorv_trf.tmp");
  const std::string done = kTitle + NotOld(kData);
  const std::string converting = kTitle + Converting(kData);
  std::mt19937 random(20261222);
  std::uniform_int_distribution<int> stagger(0, 60000);
  int busySeen = 0;
  for (int round = 0; round < 24; ++round) {
    WriteFile(root / "STATECHO.DAT", old);
    const int delay = round < 8 ? 0 : stagger(random);
    const Started first = Start();
    std::this_thread::sleep_for(std::chrono::microseconds(delay));
    const Started second = Start();
    const RunResult a = WaitProgram(first);
    const RunResult b = WaitProgram(second);
    const std::string context = "round " + std::to_string(round) + ", " + std::to_string(delay) + " us apart";
    ASSERT_EQ(a.status, 0) << context;
    ASSERT_EQ(b.status, 0) << context;
    const bool aConverted = a.out == converting;
    const bool bConverted = b.out == converting;
    ASSERT_NE(aConverted, bConverted) << context << ": exactly one converts";
    const std::string& other = aConverted ? b.out : a.out;
    ASSERT_TRUE(other == busy || other == done) << context;
    busySeen += other == busy;
    ASSERT_EQ(ReadFile(root / "STATECHO.DAT"), converted) << context;
    ASSERT_FALSE(fs::exists(root / "zorv_trf.tmp")) << context;
  }
  std::cout << "the second run found the file busy in " << busySeen << " of 24 rounds\n";
}

// Another run (here: this test, as any process) holds the data file or the temporary
// file: the run changes nothing and says it cannot have the temporary file.
TEST_F(Concurrency, FilesHeldByALiveRun) {
  for (const char* held : {"STATECHO.DAT", "zorv_trf.tmp"}) {
    Scratch each;
    WriteFile(each.root / "zorv.cfg", "");
    WriteFile(each.root / "STATECHO.DAT", OldRecord("A", 1));
    WriteFile(each.root / "zorv_trf.tmp", "");
    const int descriptor = open((each.root / held).c_str(), O_RDONLY);
    ASSERT_EQ(flock(descriptor, LOCK_EX), 0);
    const Tree before = Snapshot(each.root);
    const RunResult run = RunProgram(kConverter, each.root, {});
    close(descriptor);
    EXPECT_EQ(run.status, 0) << held;
    EXPECT_EQ(run.out, kTitle + CannotOpen(".\\zorv_trf.tmp")) << held;
    EXPECT_EQ(Snapshot(each.root), before) << held;
    // Let go, the same file is only a stale one.
    EXPECT_EQ(RunProgram(kConverter, each.root, {}).out, kTitle + Converting(kData)) << held;
    EXPECT_FALSE(fs::exists(each.root / "zorv_trf.tmp")) << held;
  }
}

// Another program appends to the data file, or cuts it, while it is converted: the
// run stops before the rename, leaves what that program wrote, and takes its
// temporary file away.
TEST_F(Concurrency, WriterDuringTheRun) {
  SKIP_UNLESS_STRACE_WORKS();
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> write;
  };
  const Case cases[] = {
      {"five records appended",
       [](const fs::path& data) { std::ofstream(data, std::ios::binary | std::ios::app) << OldFile(5); }},
      {"cut to half", [](const fs::path& data) { fs::resize_file(data, fs::file_size(data) / 420 * 210); }},
      // Another file renamed over the data file, of the same size: the open descriptor
      // still shows the file judged; only its name tells.
      {"another file renamed over it",
       [](const fs::path& data) {
         const fs::path other = data.parent_path() / "NEW.DAT";
         WriteFile(other, std::string(fs::file_size(data), 'n'));
         fs::rename(other, data);
       }},
  };
  for (const Case& c : cases) {
    Prepare(20000);
    const Started run = StartWithSlowSync();
    ASSERT_TRUE(AwaitCondition([&] { return TemporaryComplete(); })) << c.what << ": " << GiveUp(run);
    c.write(root / "STATECHO.DAT");
    const std::string written = ReadFile(root / "STATECHO.DAT");
    const RunResult result = WaitProgram(run);
    EXPECT_EQ(result.status, 100) << c.what;
    EXPECT_EQ(result.out, kTitle + Converting(kData) + "Runtime error 100 at CheckStatFile.\r\n") << c.what;
    EXPECT_EQ(ReadFile(root / "STATECHO.DAT"), written) << c.what;
    EXPECT_FALSE(fs::exists(root / "zorv_trf.tmp")) << c.what;
  }
}

// Whether a file stands at `path` that no process holds locked.
bool StandsUnlocked(const fs::path& path) {
  const int descriptor = open(path.c_str(), O_RDONLY | O_NONBLOCK);
  if (descriptor < 0) return false;
  const bool unlocked = flock(descriptor, LOCK_EX | LOCK_NB) == 0;
  close(descriptor);
  return unlocked;
}

// The converter that strace `run` started, once it runs; strace forks short-lived
// children of its own first, to test what the kernel offers.
pid_t TracedChild(const Started& run) {
  const fs::path converter = fs::canonical(kConverter);
  pid_t found = -1;
  AwaitCondition([&] {
    std::istringstream children(
        ReadFile("/proc/" + std::to_string(run.pid) + "/task/" + std::to_string(run.pid) + "/children"));
    for (pid_t child; children >> child;) {
      std::error_code error;
      if (fs::read_symlink("/proc/" + std::to_string(child) + "/exe", error) == converter) found = child;
    }
    return found != -1;
  });
  return found;
}

// Whether process `pid` has `path` open.
bool HoldsOpen(pid_t pid, const fs::path& path) {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    if (fs::read_symlink(entry.path(), error) == path) return true;
  }
  return false;
}

// Anyone who may write the directory can put a file of their own at the temporary name
// while the run writes: renamed, it would become the data file. Just before the rename
// the name must still lead to the run's own file (not a link to it either), else the
// run stops and leaves both; and a stop by a signal removes nothing that is not its own.
TEST_F(Concurrency, TemporaryNameTakenDuringTheRun) {
  SKIP_UNLESS_STRACE_WORKS();
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> plant;  // at the temporary name, given the directory
  };
  const Case cases[] = {
      {"another file renamed over it",
       [](const fs::path& r) {
         WriteFile(r / "planted", std::string(1000, 'p'));
         fs::rename(r / "planted", r / "zorv_trf.tmp");
       }},
      // stat would find the run's own file through it; only the entry itself tells.
      {"a link to a hard link of the run's own file",
       [](const fs::path& r) {
         fs::create_hard_link(r / "zorv_trf.tmp", r / "mine");
         fs::create_symlink("mine", r / "planted");
         fs::rename(r / "planted", r / "zorv_trf.tmp");
       }},
  };
  for (const Case& c : cases) {
    for (const bool interrupted : {false, true}) {
      const std::string what = std::string(c.what) + (interrupted ? ", then SIGTERM" : "");
      Prepare(20000);
      std::error_code ignored;
      fs::remove(root / "mine", ignored);
      const Started run = StartWithSlowSync();
      ASSERT_TRUE(AwaitCondition([&] { return TemporaryComplete(); })) << what << ": " << GiveUp(run);
      c.plant(root);
      // What stands at the name, itself: a link's target, or a file's bytes.
      const fs::path name = root / "zorv_trf.tmp";
      const auto standing = [&] {
        std::error_code error;
        if (fs::is_symlink(fs::symlink_status(name, error))) return "link to " + fs::read_symlink(name).string();
        return fs::exists(name, error) ? ReadFile(name) : std::string("nothing");
      };
      const std::string planted = standing();
      if (interrupted) kill(TracedChild(run), SIGTERM);
      const RunResult result = WaitProgram(run);
      if (interrupted) {
        EXPECT_EQ(result.status, 1000 + SIGTERM) << what;
      } else {
        EXPECT_EQ(result.status, 100) << what;
        EXPECT_EQ(result.out, kTitle + Converting(kData) + "Runtime error 100 at CheckTempFile.\r\n") << what;
      }
      EXPECT_EQ(ReadFile(root / "STATECHO.DAT"), old) << what;
      EXPECT_EQ(standing(), planted) << what;
      fs::remove(root / "zorv_trf.tmp");
    }
  }
}

// Whether the process is stopped at the entry of system call `number`.
bool AtSystemCall(pid_t process, long number) {
  std::ifstream state("/proc/" + std::to_string(process) + "/syscall");
  long current = -1;
  return static_cast<bool>(state >> current) && current == number;
}

// Another run's converted file renamed over the name between the run's look at the name
// and its open: the run opens the file the name now holds, and finds it converted, where
// it used to say that the data file was absent. Held at its first open of the data
// file, the run meets the rename there.
TEST_F(Concurrency, AFileRenamedOverTheNameAsItIsOpenedIsOpenedAfresh) {
  SKIP_UNLESS_STRACE_WORKS();
  // Once, and twice in a row: the open tries again as often as that, and more.
  for (const int times : {1, 2}) {
    Prepare(300);
    const Started run =
        Start(Traced({"-P", "./STATECHO.DAT", "-P", "STATECHO.DAT", "-P", (root / "STATECHO.DAT").string(), "-e",
                      "trace=openat", "-e", "inject=openat:delay_enter=1000000:when=1.." + std::to_string(times)}));
    const pid_t converter = TracedChild(run);
    for (int renamed = 0; renamed < times; ++renamed) {
      // Traced, the run stops at every call for a moment; held, it stays.
      ASSERT_TRUE(renamed > 0 || AwaitCondition([&] {
                    if (!AtSystemCall(converter, SYS_openat)) return false;
                    std::this_thread::sleep_for(std::chrono::milliseconds(200));
                    return AtSystemCall(converter, SYS_openat);
                  }))
          << GiveUp(run);
      ASSERT_TRUE(AtSystemCall(converter, SYS_openat)) << renamed << GiveUp(run);
      WriteFile(root / "other.dat", renamed + 1 == times ? converted : old);
      ASSERT_EQ(rename((root / "other.dat").c_str(), (root / "STATECHO.DAT").c_str()), 0);
      // This hold ends within 0.8 s, and the next, of a second, begins at once: by 0.9 s
      // the run is in the next one (a look for the gap between them could miss it).
      if (renamed + 1 < times) std::this_thread::sleep_for(std::chrono::milliseconds(900));
    }
    const RunResult result = WaitProgram(run);
    EXPECT_EQ(result.out, kTitle + NotOld(kData)) << times;
    EXPECT_EQ(result.status, 0) << times;
    EXPECT_EQ(ReadFile(root / "STATECHO.DAT"), converted) << times;
    EXPECT_FALSE(fs::exists(root / "zorv_trf.tmp")) << times;
  }
}

// A program that writes data into the new fields after the way back judged the file,
// and sets its modification time back, changes the file's change time all the same:
// the revert finds it busy and drops nothing. Held at its second lock, the one of the
// open that reverts, the writer puts a byte into the last record's last byte.
TEST_F(Concurrency, RevertDropsNothingWrittenMeanwhile) {
  SKIP_UNLESS_STRACE_WORKS();
  Prepare(300);
  WriteFile(root / "STATECHO.DAT", converted);
  RunOptions options = Traced({"-e", "trace=flock", "-e", "inject=flock:delay_enter=1000000:when=2"});
  options.arguments = {"--revert"};
  const Started run = Start(options);
  const pid_t converter = TracedChild(run);
  ASSERT_TRUE(AwaitCondition([&] { return HoldsOpen(converter, fs::canonical(root / "STATECHO.DAT")); }))
      << GiveUp(run);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // into the held lock
  struct stat before {};
  ASSERT_EQ(stat((root / "STATECHO.DAT").c_str(), &before), 0);
  {
    std::fstream data(root / "STATECHO.DAT", std::ios::binary | std::ios::in | std::ios::out);
    data.seekp(static_cast<std::streamoff>(converted.size() - 1));
    data.put('\x7f');
  }
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, (root / "STATECHO.DAT").c_str(), times, 0), 0);
  const std::string written = ReadFile(root / "STATECHO.DAT");
  const RunResult result = WaitProgram(run);
  EXPECT_EQ(result.status, 3) << result.out;
  EXPECT_EQ(result.out,
            kTitle + "The data file .\\STATECHO.DAT is busy (another process holds it); nothing changed.\r\n");
  EXPECT_EQ(ReadFile(root / "STATECHO.DAT"), written);
  EXPECT_FALSE(fs::exists(root / "zorv_trf.tmp"));
}

// A run that gives up removes its own temporary file while that is still locked: once
// let go, the name may already hold the file of another run on another data file in
// the same directory. Here the first run stops (its data file grew), and its removal
// is slowed down; a second run comes as soon as the first one's file stands unlocked.
TEST_F(Concurrency, GivingUpRemovesOnlyItsOwnTemporaryFile) {
  SKIP_UNLESS_STRACE_WORKS();
  Prepare(20000);
  PrepareOther(3000);
  const Started first = Start(Traced({"-e", "trace=fsync,unlinkat", "-e", "inject=fsync:delay_enter=1500000:when=1",
                                      "-e", "inject=unlinkat:delay_enter=1000000:when=1"}));
  ASSERT_TRUE(AwaitCondition([&] { return TemporaryComplete(); })) << GiveUp(first);
  std::ofstream(root / "STATECHO.DAT", std::ios::binary | std::ios::app) << OldFile(5);
  const std::string grown = ReadFile(root / "STATECHO.DAT");
  ASSERT_TRUE(
      AwaitCondition([&] { return !fs::exists(root / "zorv_trf.tmp") || StandsUnlocked(root / "zorv_trf.tmp"); }));
  const Started second =
      Start(Traced({"-e", "trace=fsync", "-e", "inject=fsync:delay_enter=2000000:when=1"}), otherRun);
  const RunResult a = WaitProgram(first);
  const RunResult b = WaitProgram(second);
  EXPECT_EQ(a.status, 100);
  EXPECT_TRUE(ReadFile(root / "STATECHO.DAT") == grown) << "STATECHO.DAT";
  EXPECT_EQ(b.status, 0);
  EXPECT_EQ(b.out, kTitle + Converting("..\\OTHER.DAT"));
  EXPECT_TRUE(ReadFile(root / "OTHER.DAT") == ConvertedAside(otherOld)) << "OTHER.DAT";
  EXPECT_FALSE(fs::exists(root / "zorv_trf.tmp"));
}

// A stale temporary file is removed only while it is still the file at that name. A
// second run opens the stale file and is held back before it locks it; meanwhile the
// first run removes it and makes its own there, which the second run must leave.
TEST_F(Concurrency, ClearingAStaleFileLeavesTheOneThatReplacedIt) {
  SKIP_UNLESS_STRACE_WORKS();
  Prepare(20000);
  PrepareOther(3000);
  WriteFile(root / "zorv_trf.tmp", "stale");
  const fs::path stale = fs::canonical(root / "zorv_trf.tmp");
  // Its third lock is the one on what stands at the temporary name.
  const Started second =
      Start(Traced({"-e", "trace=flock", "-e", "inject=flock:delay_enter=1000000:when=3"}), otherRun);
  const pid_t secondConverter = TracedChild(second);
  ASSERT_TRUE(AwaitCondition([&] { return HoldsOpen(secondConverter, stale); })) << GiveUp(second);
  const Started first = StartWithSlowSync();
  const RunResult b = WaitProgram(second);
  const RunResult a = WaitProgram(first);
  EXPECT_EQ(a.status, 0);
  EXPECT_EQ(a.out, kTitle + Converting(kData));
  EXPECT_TRUE(ReadFile(root / "STATECHO.DAT") == converted) << "STATECHO.DAT";
  EXPECT_EQ(b.status, 0);
  EXPECT_EQ(b.out, kTitle + CannotOpen("..\\zorv_trf.tmp"));
  EXPECT_TRUE(ReadFile(root / "OTHER.DAT") == otherOld) << "OTHER.DAT";
  EXPECT_FALSE(fs::exists(root / "zorv_trf.tmp"));
}

// An interrupt before the rename removes the temporary file and ends the run as the
// signal does; the data file is the old one.
TEST_F(Concurrency, InterruptedBeforeTheRename) {
  SKIP_UNLESS_STRACE_WORKS();
  // Every signal that ends a process by default and can be caught; each arrives while
  // the sync of the whole temporary file is held back, so before the rename.
  for (const int signal : kEndingSignals) {
    Prepare(20000);
    const Started run = StartWithSlowSync();
    ASSERT_TRUE(AwaitCondition([&] { return TemporaryComplete(); })) << strsignal(signal) << ": " << GiveUp(run);
    kill(TracedChild(run), signal);
    const RunResult result = WaitProgram(run);
    EXPECT_EQ(result.status, 1000 + signal) << strsignal(signal);
    EXPECT_EQ(ReadFile(root / "STATECHO.DAT"), old) << strsignal(signal);
    EXPECT_FALSE(fs::exists(root / "zorv_trf.tmp")) << strsignal(signal);
  }
}

// A signal that comes between the temporary file's creation and its arming waits until
// the file is armed, and then removes it: strace sends it as the new file is locked (the
// run's third flock: the judging open's, the converting open's, the new file's).
TEST_F(Concurrency, ASignalAsTheTemporaryFileIsMade) {
  SKIP_UNLESS_STRACE_WORKS();
  Prepare(300);
  const RunResult result =
      RunProgram(kConverter, root, Traced({"-e", "trace=flock", "-e", "inject=flock:signal=SIGTERM:when=3"}));
  EXPECT_EQ(result.status, 1000 + SIGTERM) << result.out;
  EXPECT_EQ(ReadFile(root / "STATECHO.DAT"), old);
  EXPECT_FALSE(fs::exists(root / "zorv_trf.tmp"));
}

// A signal that the caller set to be ignored (nohup, trap '' HUP) stays ignored: the run
// goes on through a hang-up and converts.
TEST_F(Concurrency, AnIgnoredSignalStaysIgnored) {
  SKIP_UNLESS_STRACE_WORKS();
  Prepare(20000);
  RunOptions options = Traced({"-e", "trace=fsync", "-e", "inject=fsync:delay_enter=1500000:when=1"});
  options.prefix.insert(options.prefix.begin(), {"/bin/sh", "-c", "trap '' HUP; exec \"$@\"", "sh"});
  const Started run = Start(options);
  ASSERT_TRUE(AwaitCondition([&] { return TemporaryComplete(); })) << GiveUp(run);
  kill(TracedChild(run), SIGHUP);
  const RunResult result = WaitProgram(run);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, kTitle + Converting(kData));
  EXPECT_EQ(ReadFile(root / "STATECHO.DAT"), converted);
  EXPECT_FALSE(fs::exists(root / "zorv_trf.tmp"));
}

// After a failed rename the run says both files are kept, and they are: an ending
// signal that comes then removes nothing (the temporary file is no longer the run's).
// The rename is refused, and the run held as it starts to say so (its fifth write: two
// title lines, the conversion line, the records, one block written by the run itself,
// then that message).
TEST_F(Concurrency, ASignalAfterAFailedRenameKeepsBothFiles) {
  SKIP_UNLESS_STRACE_WORKS();
  Prepare(3000);
  const Started run = Start(Traced({"-e", "trace=renameat,write", "-e", "inject=renameat:error=EACCES:when=1", "-e",
                                    "inject=write:delay_enter=1000000:when=5"}));
  const pid_t converter = TracedChild(run);
  ASSERT_TRUE(AwaitCondition([&] {
    // A write (1) to standard output (0x1), not the one of the records.
    return TemporaryComplete() && ReadFile("/proc/" + std::to_string(converter) + "/syscall").rfind("1 0x1 ", 0) == 0;
  })) << GiveUp(run);
  kill(converter, SIGTERM);
  const RunResult result = WaitProgram(run);
  EXPECT_EQ(result.status, 1000 + SIGTERM);
  EXPECT_EQ(result.out, kTitle + Converting(kData) + Line("  ├─■ Не могу удалить файл .\\STATECHO.DAT!") +
                            "Runtime error 005 at Rename.\r\n");
  EXPECT_EQ(ReadFile(root / "STATECHO.DAT"), old);
  EXPECT_EQ(ReadFile(root / "zorv_trf.tmp"), converted) << "the temporary file it said it keeps";
}

// From the rename on, an interrupt waits for the end of the run: the directory is
// synced and the old file let go, and only then does the signal take effect.
TEST_F(Concurrency, InterruptAfterTheRenameWaits) {
  SKIP_UNLESS_STRACE_WORKS();
  for (const int signal : kEndingSignals) {
    Prepare(20000);
    // The second sync is the directory's, after the rename.
    const fs::path log = root / "strace.log";
    const Started run =
        Start(Traced({"-e", "trace=fsync,close", "-e", "inject=fsync:delay_enter=1000000:when=2"}, {}, log));
    ASSERT_TRUE(AwaitCondition([&] { return SizeOr0(root / "STATECHO.DAT") == converted.size(); })) << GiveUp(run);
    // The converter is strace's child; the signal goes to it, not to strace.
    kill(TracedChild(run), signal);
    const RunResult result = WaitProgram(run);
    EXPECT_EQ(result.status, 1000 + signal) << strsignal(signal);
    EXPECT_EQ(result.out, kTitle + Converting(kData)) << strsignal(signal);
    EXPECT_EQ(ReadFile(root / "STATECHO.DAT"), converted) << strsignal(signal);
    EXPECT_FALSE(fs::exists(root / "zorv_trf.tmp")) << strsignal(signal);
    // The signal came during the directory's sync; the run still closed its directory,
    // the new file and the old one, the three calls right after it, before it ended (a
    // sanitizer's own probes may close descriptors later).
    std::ifstream calls(log);
    std::vector<std::string> after;
    bool delayed = false;
    for (std::string line; std::getline(calls, line) && after.size() < 3;) {
      if (delayed) after.push_back(line);
      if (line.find("(DELAYED)") != std::string::npos) delayed = true;
    }
    ASSERT_EQ(after.size(), 3u) << strsignal(signal) << ": " << ReadFile(log);
    for (const std::string& line : after) {
      const std::string call = line.substr(line.find_first_not_of("0123456789 "));  // after the thread's id
      EXPECT_TRUE(call.rfind("close(", 0) == 0 && call.find(" = 0") != std::string::npos)
          << strsignal(signal) << ": " << ReadFile(log);
    }
    fs::remove(log);
  }
}

// The way back keeps the same promises: interrupted before its rename it leaves the
// converted file and no temporary file; from the rename on it finishes; two at once,
// one goes back and the other finds the file busy or old already.
TEST_F(Concurrency, RevertInterruptedOrRunTwice) {
  SKIP_UNLESS_STRACE_WORKS();
  Prepare(20000);
  std::string reverted;
  for (std::size_t at = 0; at < converted.size(); at += 250) reverted += converted.substr(at, 210);
  const std::vector<std::string> back = {"--revert"};
  for (const int signal : {SIGTERM, SIGQUIT}) {
    WriteFile(root / "STATECHO.DAT", converted);
    RunOptions options = Traced({"-e", "trace=fsync", "-e", "inject=fsync:delay_enter=1500000:when=1"});
    options.arguments = back;
    const Started run = Start(options);
    ASSERT_TRUE(AwaitCondition([&] { return SizeOr0(root / "zorv_trf.tmp") == reverted.size(); })) << GiveUp(run);
    kill(TracedChild(run), signal);
    EXPECT_EQ(WaitProgram(run).status, 1000 + signal) << strsignal(signal);
    EXPECT_EQ(ReadFile(root / "STATECHO.DAT"), converted) << strsignal(signal);
    EXPECT_FALSE(fs::exists(root / "zorv_trf.tmp")) << strsignal(signal);
  }
  {
    WriteFile(root / "STATECHO.DAT", converted);
    RunOptions options = Traced({"-e", "trace=fsync", "-e", "inject=fsync:delay_enter=1000000:when=2"});
    options.arguments = back;
    const Started run = Start(options);
    ASSERT_TRUE(AwaitCondition([&] { return SizeOr0(root / "STATECHO.DAT") == reverted.size(); })) << GiveUp(run);
    kill(TracedChild(run), SIGTERM);
    EXPECT_EQ(WaitProgram(run).status, 1000 + SIGTERM);
    EXPECT_EQ(ReadFile(root / "STATECHO.DAT"), reverted);
    EXPECT_FALSE(fs::exists(root / "zorv_trf.tmp"));
  }
  const std::string reverting = kTitle + "Reverting .\\STATECHO.DAT to the old layout\r\n";
  const std::string busy =
      kTitle + "The data file .\\STATECHO.DAT is busy (another process holds it); nothing changed.\r\n";
  const std::string heldTemporary = kTitle + "Cannot have the temporary file .\\zorv_trf.tmp; nothing changed.\r\n";
  const std::string oldAlready =
      kTitle + "The data file .\\STATECHO.DAT is in the old layout already; nothing to revert.\r\n";
  for (int round = 0; round < 8; ++round) {
    WriteFile(root / "STATECHO.DAT", converted);
    const Started first = Start({.arguments = back});
    const Started second = Start({.arguments = back});
    const RunResult a = WaitProgram(first);
    const RunResult b = WaitProgram(second);
    ASSERT_NE(a.out == reverting, b.out == reverting) << "round " << round << ": exactly one goes back";
    const RunResult& other = a.out == reverting ? b : a;
    EXPECT_TRUE(other.out == busy || other.out == heldTemporary || other.out == oldAlready) << other.out;
    EXPECT_EQ(other.status, other.out == oldAlready ? 0 : 3);
    EXPECT_EQ(ReadFile(root / "STATECHO.DAT"), reverted) << "round " << round;
    EXPECT_FALSE(fs::exists(root / "zorv_trf.tmp"));
  }
}

// A user who may write and enter the directory, but not list it: the directory cannot
// be opened to sync it, so its file system is synced instead, and the run succeeds.
TEST_F(Concurrency, DirectoryThatCannotBeListed) {
  SKIP_UNLESS_NOBODY();
  const fs::path dir = root / "stat";
  fs::create_directory(dir);
  WriteFile(dir / "zorv.cfg", "");
  WriteFile(dir / "STATECHO.DAT", OldRecord("A", 1));
  ASSERT_EQ(chown((dir / "STATECHO.DAT").c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(chmod(dir.c_str(), 0733), 0);
  const RunResult run = RunProgram(kConverter, dir, AsNobody());
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, kTitle + Converting(kData));
  EXPECT_EQ(ReadFile(dir / "STATECHO.DAT"), NewRecord("A", 1));
  EXPECT_FALSE(fs::exists(dir / "zorv_trf.tmp"));
  // And the file system is synced indeed, after the rename: a fallback that synced
  // nothing would leave the rename to chance.
  if (!StraceUnusable().empty()) return;
  WriteFile(dir / "STATECHO.DAT", OldRecord("A", 1));
  ASSERT_EQ(chown((dir / "STATECHO.DAT").c_str(), kNobody, kNobody), 0);
  const fs::path log = root / "strace.log";
  const RunOptions traced = Traced({"-e", "trace=renameat,syncfs"}, AsNobody(), log.string());
  const RunResult synced = RunProgram(kConverter, dir, traced);
  EXPECT_EQ(synced.status, 0) << synced.out;
  const std::string calls = ReadFile(log);
  const std::size_t renamed = calls.find("renameat(");
  const std::size_t syncfs = calls.find("syncfs(");
  EXPECT_NE(renamed, std::string::npos) << calls;
  ASSERT_NE(syncfs, std::string::npos) << calls;
  EXPECT_GT(syncfs, renamed) << calls;
  EXPECT_NE(calls.find(" = 0", syncfs), std::string::npos) << calls;
}

// The calls of a strace log (-y: every descriptor with what it leads to) that make,
// remove or rename an entry, each as strace wrote it up to its result.
std::vector<std::string> EntryChanges(const std::string& log, std::string_view after) {
  std::vector<std::string> changes;
  std::istringstream lines(log);
  bool started = after.empty();
  for (std::string line; std::getline(lines, line);) {
    line.erase(0, line.find_first_not_of("0123456789 "));  // the process, which -f -o puts first
    const std::string call = line.substr(0, line.rfind(") = ") + 1);
    started = started || call.find(after) != std::string::npos;
    const bool creates = call.rfind("open", 0) == 0 && call.find("O_CREAT") != std::string::npos;
    const bool changes_entry = creates || call.rfind("creat(", 0) == 0 || call.rfind("mkdir", 0) == 0 ||
                               call.rfind("unlink", 0) == 0 || call.rfind("rmdir", 0) == 0 ||
                               call.rfind("rename", 0) == 0 || call.rfind("link", 0) == 0 ||
                               call.rfind("symlink", 0) == 0 || call.rfind("mknod", 0) == 0;
    if (started && changes_entry) changes.push_back(call);
  }
  return changes;
}

// From the first open of the data file on, every entry the run makes, removes or
// renames is named by its bare name relative to the descriptor of the data file's
// directory, both ways: nothing is named by a path that could lead elsewhere meanwhile.
TEST_F(Concurrency, EveryEntryIsNamedInTheDirectoryJudged) {
  SKIP_UNLESS_STRACE_WORKS();
  for (const bool back : {false, true}) {
    Scratch each;
    WriteFile(each.root / "zorv.cfg", "STATDIR fido\\stat\\\r\n");  // upper-cased: found by listing
    WriteFile(each.root / "fido" / "stat" / "statecho.dat", back ? ConvertedAside(OldFile(3)) : OldFile(3));
    WriteFile(each.root / "fido" / "stat" / "zorv_trf.tmp", "stale");  // so that the run removes an entry
    const fs::path log = each.root / "strace.log";
    RunOptions options = Traced({"-y", "-e",
                                 "trace=open,openat,creat,mkdir,mkdirat,unlink,unlinkat,rmdir,rename,renameat,"
                                 "renameat2,link,linkat,symlink,symlinkat,mknod,mknodat"},
                                {}, log.string());
    if (back) options.arguments = {"--revert"};
    const RunResult run = RunProgram(kConverter, each.root, options);
    ASSERT_EQ(run.status, 0) << run.out;
    const std::string held = fs::canonical(each.root / "fido" / "stat").string();
    const std::vector<std::string> changes = EntryChanges(ReadFile(log), "\"statecho.dat\"");
    EXPECT_EQ(changes.size(), 3u) << back << ReadFile(log);  // the stale file, the new one, the rename
    for (const std::string& call : changes) {
      // Each descriptor the call names is the directory held; each name is bare.
      EXPECT_EQ(call.find("AT_FDCWD"), std::string::npos) << call;
      std::size_t at = 0;
      int directories = 0;
      while ((at = call.find('<', at)) != std::string::npos) {
        const std::size_t end = call.find('>', at);
        EXPECT_EQ(call.substr(at + 1, end - at - 1), held) << call;
        at = end;
        ++directories;
      }
      EXPECT_EQ(directories, call.rfind("renameat", 0) == 0 ? 2 : 1) << call;
      for (std::size_t quote = call.find('"'); quote != std::string::npos;
           quote = call.find('"', call.find('"', quote + 1) + 1)) {
        const std::string name = call.substr(quote + 1, call.find('"', quote + 1) - quote - 1);
        EXPECT_EQ(name.find('/'), std::string::npos) << call;
      }
    }
  }
}

// The directory the run judged is the one it works in to the end: renamed during the
// run, and another directory put at its name through a link, it still receives the
// converted file (or loses the temporary one, on a signal); the other is never touched.
TEST_F(Concurrency, ADirectorySwappedDuringTheRunChangesNothing) {
  SKIP_UNLESS_STRACE_WORKS();
  const std::string decoy = OldFile(7);
  for (const bool back : {false, true}) {
    for (const bool interrupted : {false, true}) {
      const std::string what = std::string(back ? "back" : "forward") + (interrupted ? ", then SIGTERM" : "");
      Scratch each;
      const std::string oldFile = OldFile(20000), newFile = ConvertedAside(oldFile);
      const std::string& before = back ? newFile : oldFile;
      std::string after;
      for (std::size_t at = 0; at < newFile.size(); at += 250) after += newFile.substr(at, 210);
      if (!back) after = newFile;
      WriteFile(each.root / "zorv.cfg", "STATDIR STAT\\\r\n");
      WriteFile(each.root / "STAT" / "STATECHO.DAT", before);
      WriteFile(each.root / "elsewhere" / "STATECHO.DAT", decoy);
      RunOptions slow = Traced({"-e", "trace=fsync", "-e", "inject=fsync:delay_enter=1500000:when=1"});
      if (back) slow.arguments = {"--revert"};
      const Started run = Start(slow, each.root);
      ASSERT_TRUE(AwaitCondition([&] { return SizeOr0(each.root / "STAT" / "zorv_trf.tmp") == after.size(); }))
          << what << ": " << GiveUp(run);
      fs::rename(each.root / "STAT", each.root / "judged");
      fs::create_directory_symlink("elsewhere", each.root / "STAT");
      if (interrupted) kill(TracedChild(run), SIGTERM);
      const RunResult result = WaitProgram(run);
      EXPECT_EQ(result.status, interrupted ? 1000 + SIGTERM : 0) << what << result.out;
      EXPECT_EQ(ReadFile(each.root / "judged" / "STATECHO.DAT"), interrupted ? before : after) << what;
      EXPECT_FALSE(fs::exists(each.root / "judged" / "zorv_trf.tmp")) << what;
      EXPECT_EQ(ReadFile(each.root / "elsewhere" / "STATECHO.DAT"), decoy) << what;
      EXPECT_FALSE(fs::exists(each.root / "elsewhere" / "zorv_trf.tmp")) << what;
    }
  }
}

// The data file's name is judged as an entry: a link swapped for another link to the
// same file, or for a hard link of it, during the run leads to the file judged, and is
// still another entry than the one judged. The run stops before the rename, and leaves
// what stands.
TEST_F(Concurrency, TheEntryJudgedIsTheEntryReplaced) {
  SKIP_UNLESS_STRACE_WORKS();
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> swap;
  };
  const Case cases[] = {
      {"another link to the same file",
       [](const fs::path& r) {
         fs::create_symlink("real.dat", r / "new-link");
         fs::rename(r / "new-link", r / "STATECHO.DAT");
       }},
      {"a hard link of the file",
       [](const fs::path& r) {
         fs::create_hard_link(r / "real.dat", r / "hard");
         fs::rename(r / "hard", r / "STATECHO.DAT");
       }},
  };
  for (const Case& c : cases) {
    Prepare(20000);
    fs::remove(root / "STATECHO.DAT");
    WriteFile(root / "real.dat", old);
    fs::create_symlink("real.dat", root / "STATECHO.DAT");
    const Started run = StartWithSlowSync();
    ASSERT_TRUE(AwaitCondition([&] { return TemporaryComplete(); })) << c.what << ": " << GiveUp(run);
    c.swap(root);
    const fs::file_status swapped = fs::symlink_status(root / "STATECHO.DAT");
    const RunResult result = WaitProgram(run);
    EXPECT_EQ(result.status, 100) << c.what;
    EXPECT_EQ(result.out, kTitle + Converting(kData) + "Runtime error 100 at CheckStatFile.\r\n") << c.what;
    EXPECT_EQ(fs::symlink_status(root / "STATECHO.DAT").type(), swapped.type()) << c.what;
    EXPECT_EQ(ReadFile(root / "real.dat"), old) << c.what;
    EXPECT_FALSE(fs::exists(root / "zorv_trf.tmp")) << c.what;
    fs::remove(root / "real.dat");
  }
}

// A co-tenant who may write the data file's directory flips its name, as fast as it
// can, between a link to its owner's private file in a 0700 directory and a file of its
// own (an atomic exchange of the two entries), while the owner runs the converter again
// and again. Whatever each run meets, the private file's converted content never
// appears in the public directory, and the private file is never touched.
TEST_F(Concurrency, ACoTenantFlippingTheNameNeverGetsThePrivateFile) {
  SKIP_UNLESS_NOBODY();
  const fs::path pub = root / "public", secret = root / "private";
  const std::string mine = OldFile(2), own = OldFile(3);
  fs::create_directories(pub);
  fs::create_directories(secret);
  WriteFile(pub / "zorv.cfg", "");
  WriteFile(secret / "data.dat", own);
  ASSERT_EQ(chmod(root.c_str(), 0755), 0);
  ASSERT_EQ(chmod(pub.c_str(), 0777), 0);
  ASSERT_EQ(chown(secret.c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(chown((secret / "data.dat").c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(chmod(secret.c_str(), 0700), 0);
  ASSERT_EQ(chmod((secret / "data.dat").c_str(), 0600), 0);
  fs::create_symlink("../private/data.dat", pub / "STATECHO.DAT");
  WriteFile(pub / "parked", mine);
  if (syscall(SYS_renameat2, AT_FDCWD, (pub / "STATECHO.DAT").c_str(), AT_FDCWD, (pub / "parked").c_str(),
              RENAME_EXCHANGE) != 0) {
    GTEST_SKIP() << "this file system cannot exchange two names: " << std::strerror(errno);
  }
  std::atomic<bool> stop = false;
  std::thread coTenant([&] {
    while (!stop) {
      syscall(SYS_renameat2, AT_FDCWD, (pub / "STATECHO.DAT").c_str(), AT_FDCWD, (pub / "parked").c_str(),
              RENAME_EXCHANGE);
    }
  });
  const std::string privateConverted = ConvertedAside(own);
  std::map<std::string, int> endings;
  for (int round = 0; round < 60; ++round) {
    const RunResult run = RunProgram(kConverter, pub, AsNobody());
    ++endings[std::to_string(run.status) + " " + run.out.substr(std::min(run.out.size(), kTitle.size()))];
    for (const auto& entry : fs::directory_iterator(pub)) {
      if (fs::is_regular_file(fs::symlink_status(entry.path()))) {
        EXPECT_NE(ReadFile(entry.path()), privateConverted) << "round " << round << ": " << entry.path();
      }
    }
  }
  stop = true;
  coTenant.join();
  EXPECT_EQ(ReadFile(secret / "data.dat"), own);
  for (const auto& [ending, count] : endings) std::cout << count << " x status " << ShownCp866(ending) << "\n";
}

// Someone who may write the directory replaces the temporary file while the rename is
// under way: the name then holds that file, not the run's. The run says so, with its
// stop report, and leaves what stands; it never reports a conversion it did not make.
TEST_F(Concurrency, ATemporaryFileReplacedAsItIsRenamed) {
  SKIP_UNLESS_STRACE_WORKS();
  Prepare(300);
  const Started run = Start(Traced({"-e", "trace=renameat", "-e", "inject=renameat:delay_enter=1000000:when=1"}));
  const pid_t converter = TracedChild(run);
  ASSERT_TRUE(AwaitCondition([&] {
    if (!AtSystemCall(converter, SYS_renameat)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return AtSystemCall(converter, SYS_renameat);
  })) << GiveUp(run);
  const std::string planted(1000, 'p');
  WriteFile(root / "planted", planted);
  fs::rename(root / "planted", root / "zorv_trf.tmp");
  const RunResult result = WaitProgram(run);
  EXPECT_EQ(result.status, 100);
  EXPECT_EQ(result.out, kTitle + Converting(kData) + "Runtime error 100 at CheckTempFile.\r\n");
  EXPECT_EQ(ReadFile(root / "STATECHO.DAT"), planted);
  EXPECT_FALSE(fs::exists(root / "zorv_trf.tmp"));
}

// A writer that keeps renaming fresh copies over the data file: the name holds a file
// at every moment, so no run and no look ever calls it absent, both ways, even where
// every open of it is slow enough that each of its tries sees another file (strace holds
// each for 20 ms): the name is busy.
TEST_F(Concurrency, ANameThatKeepsChangingIsBusyNeverAbsent) {
  SKIP_UNLESS_STRACE_WORKS();
  Prepare(2);
  std::atomic<bool> stop = false;
  std::thread writer([&] {
    for (int copy = 0; !stop; ++copy) {
      const fs::path fresh = root / ("fresh" + std::to_string(copy % 2));
      WriteFile(fresh, copy % 4 < 2 ? old : converted);
      rename(fresh.c_str(), (root / "STATECHO.DAT").c_str());
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  const std::vector<std::vector<std::string>> ways = {{}, {"--dry-run"}, {"--revert"}, {"--dry-run", "--revert"}};
  for (const std::vector<std::string>& arguments : ways) {
    RunOptions slow = Traced({"-P", "STATECHO.DAT", "-P", (root / "STATECHO.DAT").string(), "-e", "trace=openat", "-e",
                              "inject=openat:delay_enter=20000"});
    slow.arguments = arguments;
    const RunResult run = RunProgram(kConverter, root, slow);
    const std::string what = arguments.empty() ? "a run" : arguments[0] + (arguments.size() > 1 ? " --revert" : "");
    EXPECT_EQ(run.out.find(Cp(" отсутствует")), std::string::npos) << what << ": " << run.out;
    EXPECT_EQ(run.out.find("absent"), std::string::npos) << what << ": " << run.out;
  }
  stop = true;
  writer.join();
}

}  // namespace
}  // namespace zorv::testing
