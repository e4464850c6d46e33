// Breaking things for real under the built converter: injected I/O errors, kills at
// every file-system step and at random moments, a full disk, a console that cannot be
// written, an unprivileged user, links at the temporary name. Whatever happens, the
// data file's name must hold the whole old file or the whole converted one.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "run_support.h"

namespace zorv::testing {
namespace {

const std::string kData = ".\\STATECHO.DAT";
constexpr int kKilled = 1000 + SIGKILL;  // strace ends by the signal that ended the converter

struct Faults : ConverterTest {
  Scratch console;
  std::string old;        // the data file before
  std::string converted;  // the same file after a clean conversion

  // A data file of `records` records in `root`, and its clean conversion.
  void Prepare(std::size_t records) {
    old = OldFile(records);
    converted = ConvertedAside(old);
    ASSERT_EQ(converted.size(), records * 250);
    WriteFile(root / "zorv.cfg", "");
    WriteFile(root / "STATECHO.DAT", old);
  }

  // The one promise: the data file's name holds one whole version, never a mix or nothing.
  void ExpectWholeFile(const std::string& context) {
    ASSERT_TRUE(fs::is_regular_file(root / "STATECHO.DAT")) << context;
    const std::string now = ReadFile(root / "STATECHO.DAT");
    EXPECT_TRUE(now == old || now == converted) << context << ": " << now.size() << " bytes";
  }

  // The console goes to a file outside the tree, so that a fault can be aimed at it.
  RunResult RunTraced(std::vector<std::string> straceArguments, std::vector<std::string> arguments = {}) {
    RunResult run = RunProgram(
        kConverter, root,
        Traced(std::move(straceArguments),
               {.arguments = std::move(arguments), .output = Output::kFile, .outputFile = console.root / "out"}));
    EXPECT_EQ(run.err, "");
    return run;
  }
};

TEST_F(Faults, InjectedErrorsEndInTheStopReport) {
  SKIP_UNLESS_STRACE_WORKS();
  struct Case {
    const char* what;
    std::vector<std::string> inject;  // {syscall, error, when, file or ""}
    int status;
    std::string lastLines;
    bool convertedAfter = false;
    bool temporaryLeft = false;  // only a failed rename leaves it
    bool back = false;           // --revert, on the converted file
  };
  const std::string renameFailed =
      Line("  ├─■ Не могу удалить файл .\\STATECHO.DAT!") + "Runtime error 005 at Rename.\r\n";
  const Case cases[] = {
      {"EIO reading the data file", {"read", "EIO", "1", "STATECHO.DAT"}, 161, "Runtime error 161 at ReadRecord.\r\n"},
      {"EIO reading its second block",
       {"read", "EIO", "2", "STATECHO.DAT"},
       161,
       "Runtime error 161 at ReadRecord.\r\n"},
      {"EIO reading zorv.cfg", {"read", "EIO", "1", "zorv.cfg"}, 161, "Runtime error 161 at ReadLine.\r\n"},
      {"EIO writing the temporary file",
       {"write", "EIO", "1", "zorv_trf.tmp"},
       160,
       "Runtime error 160 at WriteRecord.\r\n"},
      {"ENOSPC on the second block",
       {"write", "ENOSPC", "2", "zorv_trf.tmp"},
       101,
       "Runtime error 101 at WriteRecord.\r\n"},
      {"EDQUOT", {"write", "EDQUOT", "1", "zorv_trf.tmp"}, 101, "Runtime error 101 at WriteRecord.\r\n"},
      {"EIO from the sync", {"fsync", "EIO", "1", "zorv_trf.tmp"}, 160, "Runtime error 160 at SyncFile.\r\n"},
      // Closed after the rename, when its descriptor already has the data file's name;
      // the first two closes of that name are the existence probe and the layout test.
      {"EIO closing the temporary file",
       {"close", "EIO", "3", "STATECHO.DAT"},
       162,
       "Runtime error 162 at CloseTempFile.\r\n",
       true},
      {"EIO from fstat", {"newfstatat", "EIO", "3", "STATECHO.DAT"}, 162, "Runtime error 162 at FileSize.\r\n"},
      {"the rename refused", {"renameat", "EACCES", "1", ""}, 5, renameFailed, false, true},
      {"EIO syncing the directory, after the rename",
       {"fsync", "EIO", "2", ""},
       160,
       "Runtime error 160 at SyncDir.\r\n",
       true},
      // A file system that has no way to sync a directory (EINVAL) is no stop: the
      // rename stands.
      {"EINVAL syncing the directory, after the rename", {"fsync", "EINVAL", "2", ""}, 0, Converting(kData), true},
      // A file system without extended attributes (ENOTSUP on the listing) has none to copy.
      {"ENOTSUP listing the attributes", {"flistxattr", "EOPNOTSUPP", "1", ""}, 0, Converting(kData), true},
      // The way back meets the same faults the same way; it says that it reverts only once
      // the records are copied and counted.
      {"--revert: EIO reading the data file",
       {"read", "EIO", "1", "STATECHO.DAT"},
       161,
       "Runtime error 161 at ReadRecord.\r\n",
       false,
       false,
       true},
      {"--revert: EIO writing the temporary file",
       {"write", "EIO", "1", "zorv_trf.tmp"},
       160,
       "Runtime error 160 at WriteRecord.\r\n",
       false,
       false,
       true},
      {"--revert: ENOSPC on the second block",
       {"write", "ENOSPC", "2", "zorv_trf.tmp"},
       101,
       "Runtime error 101 at WriteRecord.\r\n",
       false,
       false,
       true},
      {"--revert: the rename refused",
       {"renameat", "EACCES", "1", ""},
       5,
       "Cannot replace the data file .\\STATECHO.DAT; both files are kept.\r\nRuntime error 005 at Rename.\r\n",
       false,
       true,
       true},
      {"--revert: EIO syncing the directory, after the rename",
       {"fsync", "EIO", "2", ""},
       160,
       "Runtime error 160 at SyncDir.\r\n",
       true,
       false,
       true},
      // The third console line fails; the report after it gets through.
      {"console full at the conversion line",
       {"write", "ENOSPC", "3", "../console/out"},
       101,
       "converter v1.0\r\nRuntime error 101 at WriteLine.\r\n"},
  };
  for (const Case& c : cases) {
    Prepare(10000);  // three blocks of the record loop
    const std::string& call = c.inject[0];
    std::vector<std::string> arguments = {"-e", "trace=" + call, "-e",
                                          "inject=" + call + ":error=" + c.inject[1] + ":when=" + c.inject[2]};
    if (c.inject[3] == "../console/out") {
      arguments.insert(arguments.end(), {"-P", (console.root / "out").string()});
    } else if (!c.inject[3].empty()) {
      arguments.insert(arguments.end(), {"-P", (root / c.inject[3]).string()});
    }
    // Going back, the converted file is the one before, and its first 210 bytes a record
    // the one after.
    std::string reverted;
    for (std::size_t at = 0; at < converted.size(); at += 250) reverted += converted.substr(at, 210);
    if (c.back) WriteFile(root / "STATECHO.DAT", converted);
    const std::string& before = c.back ? converted : old;
    const std::string& after = c.back ? reverted : converted;
    const RunResult run =
        RunTraced(arguments, c.back ? std::vector<std::string>{"--revert"} : std::vector<std::string>{});
    EXPECT_EQ(run.status, c.status) << c.what;
    EXPECT_EQ(run.out.substr(run.out.size() - std::min(run.out.size(), c.lastLines.size())), c.lastLines) << c.what;
    EXPECT_EQ(ReadFile(root / "STATECHO.DAT"), c.convertedAfter ? after : before) << c.what;
    EXPECT_EQ(fs::exists(root / "zorv_trf.tmp"), c.temporaryLeft) << c.what;
  }
}

// Killed before each close, sync, rename and unlink in turn, the first to the sixth of each.
TEST_F(Faults, KilledAtEveryFileSystemStep) {
  SKIP_UNLESS_STRACE_WORKS();
  for (const char* call : {"close", "fsync", "renameat", "unlinkat"}) {
    for (int when = 1; when <= 6; ++when) {
      Prepare(5000);
      WriteFile(root / "zorv_trf.tmp", "stale");  // so that the run has an unlink to make
      const RunResult run = RunTraced({"-e", std::string("trace=") + call, "-e",
                                       std::string("inject=") + call + ":signal=SIGKILL:when=" + std::to_string(when)});
      const std::string context = std::string(call) + " #" + std::to_string(when);
      EXPECT_TRUE(run.status == kKilled || run.status == 0) << context << " status " << run.status;
      ExpectWholeFile(context);
      // A second run finishes the job from whatever the first left.
      EXPECT_EQ(RunProgram(kConverter, root, {}).status, 0) << context;
      EXPECT_EQ(ReadFile(root / "STATECHO.DAT"), converted) << context;
    }
  }
}

TEST_F(Faults, KilledAtRandomMoments) {
  Prepare(200000);  // 42 MB
  // How long a clean run of it takes here, to spread the kills over.
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(Convert().status, 0);
  const auto cleanRun = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  std::mt19937 random(20261222);
  std::uniform_int_distribution<long> moment(0, 2 * cleanRun.count());
  int oldSeen = 0;
  for (int round = 0; round < 16; ++round) {
    WriteFile(root / "STATECHO.DAT", old);
    // Its own file on disk before each round, so that no writeback of the one before
    // weighs on the moment; never a sync of the whole machine, which would wait on every
    // other program's I/O.
    const int written = open((root / "STATECHO.DAT").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(written, 0);
    ASSERT_EQ(fsync(written), 0);
    close(written);
    const auto delay = std::chrono::microseconds(moment(random));
    const Started run = StartProgram(kConverter, root, {});
    std::this_thread::sleep_for(delay);
    kill(run.pid, SIGKILL);
    WaitProgram(run);
    ExpectWholeFile("killed after " + std::to_string(delay.count()) + " us");
    oldSeen += ReadFile(root / "STATECHO.DAT") == old;
  }
  std::cout << "killed 16 times within twice " << cleanRun.count() << " us: old file left " << oldSeen << " times\n";
}

// A file system that holds the old file but not both: the run stops at its first write
// that does not fit, and leaves the disk as it found it; the dry run, which knows the
// free space for certain, predicts exactly that stop.
TEST_F(Faults, DiskFull) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a tmpfs";
  struct Case {
    const char* size;
    std::size_t records;
  };
  // 1.26 MB of 2 MB, converted 1.5 MB; and 31,500 bytes of 64 KiB (8 pages), converted
  // 37,500 bytes (10 pages), with 8 pages free. Each where the run may use every CPU (a
  // second thread writes the blocks of the larger) and where it may use one (the run
  // writes them itself).
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  std::size_t first = 0;
  while (!CPU_ISSET(first, &allowed)) ++first;
  const std::vector<std::string> oneCpu = {"/usr/bin/taskset", "-c", std::to_string(first)};
  for (const auto& [c, runner] : {std::pair{Case{"size=2m", 6000}, std::vector<std::string>{}},
                                  std::pair{Case{"size=2m", 6000}, oneCpu}, std::pair{Case{"size=64k", 150}, oneCpu},
                                  // 29,400 bytes (8 pages), converted 35,000: more than 8
                                  // pages by a part of one, which counts whole.
                                  std::pair{Case{"size=64k", 140}, oneCpu}}) {
    Scratch each;
    const fs::path small = each.root / "small";
    fs::create_directory(small);
    if (mount("tmpfs", small.c_str(), "tmpfs", 0, c.size) != 0) GTEST_SKIP() << "cannot mount a tmpfs here";
    struct Unmount {
      const fs::path& at;
      ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
    } unmount{small};
    const std::string data = OldFile(c.records);
    WriteFile(small / "zorv.cfg", "");
    WriteFile(small / "STATECHO.DAT", data);
    const RunResult look = RunProgram(kConverter, small, {.arguments = {"--dry-run"}, .prefix = runner});
    EXPECT_EQ(look.status, 3) << c.size << runner.size();
    EXPECT_NE(look.out.find("decision: the run would stop with status 101 at WriteRecord (No space left on device "
                            "(writing))\n"),
              std::string::npos)
        << c.size << look.out;
    EXPECT_NE(look.out.find("\n  Runtime error 101 at WriteRecord.\n"), std::string::npos) << c.size << look.out;
    const RunResult run = RunProgram(kConverter, small, {.prefix = runner});
    EXPECT_EQ(run.status, 101) << c.size;
    EXPECT_EQ(run.out, kTitle + Converting(kData) + "Runtime error 101 at WriteRecord.\r\n") << c.size;
    EXPECT_EQ(ReadFile(small / "STATECHO.DAT"), data) << c.size;
    // The partial file is gone, and the disk as full as it was found.
    EXPECT_FALSE(fs::exists(small / "zorv_trf.tmp")) << c.size;
  }
}

// ext4 keeps blocks back for its reserved user (root unless tune2fs or resuid= says
// otherwise), whatever the capabilities, and for CAP_SYS_RESOURCE. Where the new file
// fits the free blocks but not those others may use, the look predicts what the run
// meets, for each runner: root with and without the capability converts, an
// unprivileged user stops with 101 (and the look says so), the reserved user converts.
TEST_F(Faults, BlocksKeptBackAsTheFileSystemGivesThem) {
  SKIP_UNLESS_NOBODY();
  if (access("/sbin/mkfs.ext4", X_OK) != 0) GTEST_SKIP() << "needs mkfs.ext4 (Debian: e2fsprogs)";
  struct Case {
    const char* who;
    const char* options;  // of the mount
    RunOptions runner;
    bool fits;
  };
  const RunOptions withoutTheCapability = {
      .prefix = {"/usr/bin/setpriv", "--bounding-set=-sys_resource", "--inh-caps=-sys_resource", "--"}};
  const Case cases[] = {
      {"root", "loop", {}, true},
      {"root without CAP_SYS_RESOURCE", "loop", withoutTheCapability, true},
      {"a user", "loop", AsNobody(), false},
      {"the file system's reserved user", "loop,resuid=65534", AsNobody(), true},
  };
  const std::string data = OldFile(12000);  // 2.5 MB of 6.4; converted 3 MB, with 4 free and 0.8 for others
  for (const Case& c : cases) {
    Scratch each;
    ASSERT_EQ(chmod(each.root.c_str(), 0755), 0);
    const fs::path image = each.root / "ext4.img", disk = each.root / "disk";
    fs::create_directory(disk);
    { std::ofstream(image).close(); }
    fs::resize_file(image, 8 << 20);
    ASSERT_EQ(RunProgram("/sbin/mkfs.ext4", each.root, {.arguments = {"-q", "-b", "1024", "-m", "50", image}}).status,
              0);
    // The files are written by root first, under the default reserve, then the file
    // system is mounted as the case says.
    if (RunProgram("/bin/mount", each.root, {.arguments = {"-o", "loop", image, disk}}).status != 0) {
      GTEST_SKIP() << "cannot mount a loop device here";
    }
    WriteFile(disk / "zorv.cfg", "");
    WriteFile(disk / "STATECHO.DAT", data);
    if (c.runner.prefix == AsNobody().prefix) {
      ASSERT_EQ(chown(disk.c_str(), kNobody, kNobody), 0);
      ASSERT_EQ(chown((disk / "STATECHO.DAT").c_str(), kNobody, kNobody), 0);
    }
    ASSERT_EQ(umount2(disk.c_str(), 0), 0);
    ASSERT_EQ(RunProgram("/bin/mount", each.root, {.arguments = {"-o", c.options, image, disk}}).status, 0);
    struct Unmount {
      const fs::path& at;
      ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
    } unmount{disk};
    ASSERT_EQ(ReadFile(disk / "STATECHO.DAT"), data) << c.who;
    RunOptions look = c.runner;
    look.arguments = {"--dry-run"};
    const RunResult report = RunProgram(kConverter, disk, look);
    EXPECT_EQ(report.status, c.fits ? 1 : 3) << c.who << report.out;
    if (!c.fits) {
      EXPECT_NE(report.out.find("decision: the run would stop with status 101 at WriteRecord (No space left on "
                                "device (writing))\n"),
                std::string::npos)
          << c.who << report.out;
    }
    const RunResult run = RunProgram(kConverter, disk, c.runner);
    EXPECT_EQ(run.status, c.fits ? 0 : 101) << c.who << run.out;
    EXPECT_EQ(ReadFile(disk / "STATECHO.DAT"), c.fits ? ConvertedAside(data) : data) << c.who;
    EXPECT_FALSE(fs::exists(disk / "zorv_trf.tmp")) << c.who;
  }
}

// A tmpfs mounted at `at` for as long as it lives (the writing thread pays in memory
// only); `mounted` says whether it could be.
struct Tmpfs {
  const fs::path at;
  const bool mounted;
  explicit Tmpfs(fs::path where)
      : at(std::move(where)), mounted(mount("tmpfs", at.c_str(), "tmpfs", 0, "size=64m") == 0) {}
  ~Tmpfs() {
    if (mounted) umount2(at.c_str(), MNT_DETACH);
  }
};

// Under a process limit that leaves no room for the thread that writes the records
// (the user's tasks counted, the run's own included), the run writes them itself, and
// converts and reverts all the same: in memory, where the thread would be had. The
// thread is asked for once, not again for each block.
TEST_F(Faults, NoRoomForASecondThread) {
  SKIP_UNLESS_NOBODY();
  if (access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "needs prlimit (Debian: util-linux)";
  const Tmpfs memory(root);
  if (!memory.mounted) GTEST_SKIP() << "cannot mount a tmpfs here";
  Prepare(10000);  // three blocks of the record loop
  ASSERT_EQ(chown(root.c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(chown((root / "STATECHO.DAT").c_str(), kNobody, kNobody), 0);
  RunOptions limited = AsNobody();
  limited.prefix.insert(limited.prefix.end(), {"/usr/bin/prlimit", "--nproc=1", "--"});
  limited.environment.push_back("ASAN_OPTIONS=detect_leaks=0");  // a leak check needs a task of its own
  // A copy that nobody may start (prlimit starts it as nobody): the build tree can lie
  // where only root may enter, as a clean clone in a mktemp -d directory does.
  const fs::path converter = console.root / "zorv-convert";
  fs::copy_file(kConverter, converter);
  chmod(converter.c_str(), 0755);
  const fs::path log = console.root / "strace.log";
  const RunOptions watched =
      StraceUnusable().empty() ? Traced({"-e", "trace=clone,clone3"}, limited, log.string()) : limited;
  const RunResult run = RunProgram(converter.string(), root, watched);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, kTitle + Converting(kData));
  if (fs::exists(log)) {
    std::ifstream calls(log);
    std::size_t asked = 0;
    for (std::string call; std::getline(calls, call);) asked += call.find("clone") != std::string::npos;
    EXPECT_LE(asked, 1U) << ReadFile(log);
  }
  EXPECT_EQ(ReadFile(root / "STATECHO.DAT"), converted);
  limited.arguments = {"--revert"};
  const RunResult back = RunProgram(converter.string(), root, limited);
  EXPECT_EQ(back.status, 0) << back.err;
  std::string reverted;
  for (std::size_t at = 0; at < converted.size(); at += 250) reverted += converted.substr(at, 210);
  EXPECT_EQ(ReadFile(root / "STATECHO.DAT"), reverted);
  EXPECT_FALSE(fs::exists(root / "zorv_trf.tmp"));
}

// A second thread writes the records only where it pays: a file of more than one block,
// in memory (on a disk, bench/thread_pays found it gains nothing), and two CPUs allowed;
// on one, it would only take turns with the run's own. A run that needs none reads none
// of the files that tell the cgroup's CPU quota.
TEST_F(Faults, ASecondThreadOnlyWhereItPays) {
  SKIP_UNLESS_STRACE_WORKS();
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a tmpfs";
  if (access("/usr/bin/taskset", X_OK) != 0) GTEST_SKIP() << "needs taskset (Debian: util-linux)";
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  std::vector<std::string> mine;  // the first two CPUs this test may run on
  for (std::size_t cpu = 0; cpu < CPU_SETSIZE && mine.size() < 2; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) mine.push_back(std::to_string(cpu));
  }
  if (mine.size() < 2) GTEST_SKIP() << "needs two CPUs";
  struct Row {
    const char* what;
    bool inMemory;
    std::string cpus;
    std::size_t records;
    bool thread;
  };
  const std::string two = mine[0] + "," + mine[1];
  const Row rows[] = {
      {"in memory, two CPUs, three blocks", true, two, 10000, true},
      {"in memory, one CPU", true, mine[0], 10000, false},
      {"in memory, one block", true, two, 3000, false},
      {"on a disk", false, two, 10000, false},
  };
  for (const Row& row : rows) {
    Scratch each;
    const Tmpfs memory(each.root);
    if (row.inMemory && !memory.mounted) GTEST_SKIP() << "cannot mount a tmpfs here";
    const fs::path place = row.inMemory ? each.root : root;
    const std::string before = OldFile(row.records);
    WriteFile(place / "zorv.cfg", "");
    WriteFile(place / "STATECHO.DAT", before);
    const fs::path log = console.root / "strace.log";
    RunOptions options = Traced({"-e", "trace=clone,clone3,openat"}, {}, log.string());
    options.prefix.insert(options.prefix.begin(), {"/usr/bin/taskset", "-c", row.cpus});
    const RunResult run = RunProgram(kConverter, place, options);
    EXPECT_EQ(run.status, 0) << row.what << run.err;
    EXPECT_EQ(ReadFile(place / "STATECHO.DAT"), ConvertedAside(before)) << row.what;
    const std::string calls = ReadFile(log);
    EXPECT_EQ(calls.find("clone") != std::string::npos, row.thread) << row.what << ": " << calls;
    EXPECT_EQ(calls.find("/proc/self/cgroup") != std::string::npos, row.thread) << row.what << ": " << calls;
  }
}

// The smallest address-space limit, in KiB, under which `program` with `options` ends
// as `done` says, by bisection between `low` (too small) and `high` (enough).
template <typename Done>
rlim_t SmallestLimit(const std::string& program, const fs::path& directory, RunOptions options, rlim_t low, rlim_t high,
                     Done done) {
  const std::vector<std::string> arguments = options.arguments;
  while (high - low > 16) {
    const rlim_t middle = (low + high) / 2;
    RunOptions limited = options;
    limited.prefix = {"/usr/bin/prlimit", "--as=" + std::to_string(middle * 1024), "--"};
    (done(RunProgram(program, directory, limited)) ? high : low) = middle;
  }
  return high;
}

// Under every address-space limit from the least the loader needs to start the program
// up to one under which it converts, a run ends with the stop report 8, its temporary
// file removed and nothing on standard error, or converts; never an abort of the C++
// runtime, and never "absent" or "cannot open" for a directory it could not list for
// want of memory. A look that runs out says so in one form, "out of memory" on standard
// error (status 3), and predicts nothing; zorv-statdump says the same (status 1). For the
// data file in the working directory and in a statistics directory below it, found by
// listing, both ways.
TEST_F(Faults, EveryMemoryLimit) {
#if ZORV_SANITIZED
  GTEST_SKIP() << "the sanitizers need far more address space than any limit here";
#endif
  if (access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "needs prlimit (Debian: util-linux)";
  Prepare(30);
  const std::string reverted = [&] {
    std::string cut;
    for (std::size_t at = 0; at < converted.size(); at += 250) cut += converted.substr(at, 210);
    return cut;
  }();
  const auto started = [](const RunResult& run) { return run.status == 0; };
  const rlim_t least = SmallestLimit(kConverter, root, {.arguments = {"--version"}}, 256, 1 << 20, started);
  struct Layout {
    const char* what;
    std::string config;
    fs::path data;
    std::string name;  // as the run says it
  };
  const Layout layouts[] = {{"the working directory", "", root / "STATECHO.DAT", kData},
                            {"a directory below it, found by listing", "STATDIR stat\\\r\n",
                             root / "stat" / "statecho.dat", "STAT\\STATECHO.DAT"}};
  for (const Layout& layout : layouts) {
    for (const bool back : {false, true}) {
      const std::string context = std::string(layout.what) + (back ? ", back" : "");
      fs::remove_all(root / "stat");
      fs::remove(root / "STATECHO.DAT");
      WriteFile(root / "zorv.cfg", layout.config);
      const std::string& before = back ? converted : old;
      const std::string& after = back ? reverted : converted;
      const std::vector<std::string> way = back ? std::vector<std::string>{"--revert"} : std::vector<std::string>{};
      const auto doneHere = [&](const RunResult& run) {
        const bool done = run.status == 0 && ReadFile(layout.data) == after;
        WriteFile(layout.data, before);
        return done;
      };
      WriteFile(layout.data, before);
      const rlim_t enough = SmallestLimit(kConverter, root, {.arguments = way}, least, 1 << 20, doneHere);
      std::cout << context << ": the loader needs " << least << " KiB; a run " << enough << " KiB\n";
      int stopped = 0;
      for (rlim_t limit = least; limit <= enough + 64; limit += 16) {
        const std::string what = context + ", " + std::to_string(limit) + " KiB";
        const RunOptions limited{.prefix = {"/usr/bin/prlimit", "--as=" + std::to_string(limit * 1024), "--"}};
        RunOptions act = limited;
        act.arguments = way;
        WriteFile(layout.data, before);
        const RunResult run = RunProgram(kConverter, root, act);
        EXPECT_EQ(run.err, "") << what;
        if (run.status == 0) {
          EXPECT_EQ(ReadFile(layout.data), after) << what << ": " << run.out;
        } else {
          ++stopped;
          EXPECT_EQ(run.status, 8) << what << ": " << run.out;
          EXPECT_TRUE(run.out.ends_with("Runtime error 008 at Allocate.\r\n")) << what << ": " << run.out;
          EXPECT_EQ(ReadFile(layout.data), before) << what;
        }
        EXPECT_FALSE(fs::exists(layout.data.parent_path() / "zorv_trf.tmp")) << what;

        RunOptions look = limited;
        look.arguments = {"--dry-run"};
        look.arguments.insert(look.arguments.end(), way.begin(), way.end());
        WriteFile(layout.data, before);
        const RunResult report = RunProgram(kConverter, root, look);
        EXPECT_TRUE((report.status == 1 && report.err.empty()) ||
                    (report.status == 3 && report.err == "zorv-convert: out of memory\n" && report.out.empty()))
            << what << ": " << report.status << " " << report.err << report.out;

        // A usage error's last word under the same limit: status 2 either way.
        RunOptions usage = limited;
        usage.arguments = {"--no-such-option"};
        const RunResult refused = RunProgram(kConverter, root, usage);
        EXPECT_EQ(refused.status, 2) << what << ": " << refused.err;
        EXPECT_TRUE(refused.err == "zorv-convert: unexpected argument '--no-such-option' (try --help)\n" ||
                    refused.err == "zorv-convert: out of memory\n")
            << what << ": " << refused.err;

        RunOptions dump = limited;
        dump.arguments = {layout.data.lexically_relative(root).string()};
        const RunResult shown = RunProgram(ZORV_STATDUMP_PATH, root, dump);
        EXPECT_TRUE((shown.status == 0 && shown.err.empty()) ||
                    (shown.status == 1 && shown.err == "zorv-statdump: out of memory\n"))
            << what << ": " << shown.status << " " << shown.err;
      }
      EXPECT_GT(stopped, 0) << context << ": no limit between " << least << " and " << enough << " KiB stopped the run";
    }
  }
}

// Under every stack limit (ulimit -s) from 16 KiB, where cat, ls and sort run, up to
// one that converts, a run converts, or ends with the stop report 8 (the stack is memory
// the run could not have), its temporary file removed; a look converts or says "out of
// memory". Only the loader, which maps the libraries before the program begins, may run
// out first at the least of them: then nothing at all is said, or changed.
TEST_F(Faults, EveryStackLimit) {
#if ZORV_SANITIZED
  GTEST_SKIP() << "the sanitizers' own frames would be measured";
#endif
  Prepare(3000);  // one block of the record loop and a part
  int converts = 0;
  for (int limit = 16; limit <= 64; limit += 2) {
    for (const bool look : {false, true}) {
      const std::string what = std::to_string(limit) + " KiB" + (look ? ", a look" : "");
      WriteFile(root / "STATECHO.DAT", old);
      RunOptions limited = {
          .prefix = {"/bin/sh", "-c", "ulimit -s " + std::to_string(limit) + " && exec \"$0\" \"$@\""}};
      if (look) limited.arguments = {"--dry-run"};
      const RunResult run = RunProgram(kConverter, root, limited);
      const bool unsaid = run.status == 1000 + SIGSEGV || run.status == 128 + SIGSEGV;
      if (unsaid) {
        EXPECT_EQ(run.out, "") << what << ": the program had begun";
      } else if (look) {
        EXPECT_TRUE((run.status == 1 && run.err.empty()) ||
                    (run.status == 3 && run.err == "zorv-convert: out of memory\n" && run.out.empty()))
            << what << ": " << run.status << " " << run.err << run.out;
      } else if (run.status == 0) {
        EXPECT_EQ(run.out, kTitle + Converting(kData)) << what;
        EXPECT_EQ(ReadFile(root / "STATECHO.DAT"), converted) << what;
        ++converts;
      } else {
        EXPECT_EQ(run.status, 8) << what << ": " << run.out;
        EXPECT_TRUE(run.out.ends_with("Runtime error 008 at Allocate.\r\n")) << what << ": " << run.out;
      }
      if (run.status != 0 || look) {
        EXPECT_EQ(ReadFile(root / "STATECHO.DAT"), old) << what;
      }
      EXPECT_FALSE(fs::exists(root / "zorv_trf.tmp")) << what;
    }
  }
  EXPECT_GT(converts, 0) << "no stack limit up to 64 KiB converted";
}

// A terminate that is no memory failure (an exception planted in a call that no code of
// the program expects) ends as truthfully: its own stop report, the data file
// untouched; never "out of memory". Its temporary file is removed while it is the
// run's (the exception in the file's sync), and kept once the rename has been tried (in
// the rename itself): renamed, it would be the data file. zorv-statdump's (planted in
// read) says its internal error, with its status of failure.
TEST_F(Faults, ATerminateThatIsNoMemoryFailure) {
#if ZORV_SANITIZED
  GTEST_SKIP() << "the sanitizers' runtime must come first among the preloaded libraries";
#endif
  struct Row {
    const char* call;
    bool keepsTheTemporaryFile;
  };
  for (const Row row : {Row{"fsync", false}, Row{"renameat", true}}) {
    for (const bool back : {false, true}) {
      const std::string what = std::string(row.call) + (back ? ", back" : "");
      Prepare(300);
      if (back) WriteFile(root / "STATECHO.DAT", converted);
      const std::string before = ReadFile(root / "STATECHO.DAT");
      RunOptions planted = {
          .environment = {std::string("LD_PRELOAD=") + ZORV_CALLS_THROW, std::string("ZORV_THROWS_IN=") + row.call}};
      if (back) planted.arguments = {"--revert"};
      const RunResult run = RunProgram(kConverter, root, planted);
      EXPECT_EQ(run.status, 162) << what << run.out;
      EXPECT_TRUE(run.out.ends_with("Runtime error 162 at Internal.\r\n")) << what << run.out;
      EXPECT_EQ(run.err, "") << what;
      EXPECT_EQ(ReadFile(root / "STATECHO.DAT"), before) << what;
      ASSERT_EQ(fs::exists(root / "zorv_trf.tmp"), row.keepsTheTemporaryFile) << what;
      if (row.keepsTheTemporaryFile) {
        // Going back, the texts' stale bytes are not restored: the whole file, by its size.
        EXPECT_TRUE(back ? fs::file_size(root / "zorv_trf.tmp") == old.size()
                         : ReadFile(root / "zorv_trf.tmp") == converted)
            << what;
        fs::remove(root / "zorv_trf.tmp");
      }
    }
  }
  const RunResult dump =
      RunProgram(ZORV_STATDUMP_PATH, root,
                 {.arguments = {"STATECHO.DAT"},
                  .environment = {std::string("LD_PRELOAD=") + ZORV_CALLS_THROW, "ZORV_THROWS_IN=read"}});
  EXPECT_EQ(dump.status, 1) << dump.err;
  EXPECT_EQ(dump.err, "zorv-statdump: internal error\n");
  EXPECT_EQ(dump.out, "");
}

TEST_F(Faults, ConsoleThatCannotBeWritten) {
  struct Case {
    Output output;
    int status;
  };
  for (const Case& c : {Case{Output::kDevFull, 101}, Case{Output::kBrokenPipe, 101}, Case{Output::kClosed, 6}}) {
    Scratch each;
    WriteFile(each.root / "zorv.cfg", "");
    WriteFile(each.root / "STATECHO.DAT", OldRecord("A", 1));
    const Tree before = Snapshot(each.root);
    const RunResult run = RunProgram(kConverter, each.root, {.output = c.output});
    EXPECT_EQ(run.status, c.status) << int(c.output);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(Snapshot(each.root), before) << int(c.output);
  }
}

TEST_F(Faults, UnprivilegedUserInAReadOnlyDirectory) {
  SKIP_UNLESS_NOBODY();
  WriteFile(root / "zorv.cfg", "");
  WriteFile(root / "STATECHO.DAT", OldRecord("A", 1));
  const Tree before = Snapshot(root);
  const RunResult run = RunProgram(kConverter, root, AsNobody());
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, kTitle + CannotOpen(".\\zorv_trf.tmp"));
  EXPECT_EQ(Snapshot(root), before);
}

TEST_F(Faults, ConvertedFileKeepsModeOwnerAndGroup) {
  WriteFile(root / "zorv.cfg", "");
  WriteFile(root / "STATECHO.DAT", OldRecord("A", 1), 0640);
  const bool rootUser = geteuid() == 0;
  if (rootUser) {
    ASSERT_EQ(chown((root / "STATECHO.DAT").c_str(), 1234, 5678), 0);
  }
  const mode_t mask = umask(0);
  RunResult run = RunProgram(kConverter, root, {});
  umask(mask);
  EXPECT_EQ(run.out, kTitle + Converting(kData));
  struct stat status {};
  ASSERT_EQ(stat((root / "STATECHO.DAT").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0640u);
  if (rootUser) {
    EXPECT_EQ(status.st_uid, 1234u);
    EXPECT_EQ(status.st_gid, 5678u);
  }
}

// Whatever stands at the temporary name: a link is removed, never written through;
// the data file itself, under another name, is never touched.
TEST_F(Faults, TemporaryNameThatIsALinkOfAnotherFile) {
  using MakeLink = void (*)(const fs::path&, const fs::path&);
  const std::pair<const char*, MakeLink> links[] = {
      {"symbolic", [](const fs::path& to, const fs::path& at) { fs::create_symlink(to, at); }},
      {"hard", [](const fs::path& to, const fs::path& at) { fs::create_hard_link(to, at); }},
  };
  for (const auto& [kind, makeLink] : links) {
    Scratch each;
    WriteFile(each.root / "zorv.cfg", "");
    WriteFile(each.root / "STATECHO.DAT", OldRecord("A", 1));
    WriteFile(each.root / "precious", "do not touch");
    makeLink(each.root / "precious", each.root / "zorv_trf.tmp");
    EXPECT_EQ(RunProgram(kConverter, each.root, {}).out, kTitle + Converting(".\\STATECHO.DAT")) << kind;
    EXPECT_EQ(ReadFile(each.root / "precious"), "do not touch") << kind;
    EXPECT_EQ(ReadFile(each.root / "STATECHO.DAT"), NewRecord("A", 1)) << kind;
    EXPECT_FALSE(fs::exists(fs::symlink_status(each.root / "zorv_trf.tmp"))) << kind;
  }
}

TEST_F(Faults, TemporaryNameThatIsTheDataFileOrADirectory) {
  struct Case {
    const char* what;
    std::string config;
    std::function<void(const fs::path&)> prepare;
    std::string tempName;
  };
  const Case cases[] = {
      {"hard link of the data file", "",
       [](const fs::path& r) { fs::create_hard_link(r / "STATECHO.DAT", r / "zorv_trf.tmp"); }, ".\\zorv_trf.tmp"},
      {"the data file named zorv_trf.tmp", "ESTATNAME .\\zorv_trf.tmp",
       [](const fs::path& r) { fs::rename(r / "STATECHO.DAT", r / "zorv_trf.tmp"); }, ".\\zorv_trf.tmp"},
      {"the same without a directory", "STATDIR\r\nESTATNAME zorv_trf.tmp",
       [](const fs::path& r) { fs::rename(r / "STATECHO.DAT", r / "zorv_trf.tmp"); }, "zorv_trf.tmp"},
      {"a directory", "", [](const fs::path& r) { fs::create_directory(r / "zorv_trf.tmp"); }, ".\\zorv_trf.tmp"},
  };
  for (const Case& c : cases) {
    Scratch each;
    WriteFile(each.root / "zorv.cfg", c.config);
    WriteFile(each.root / "STATECHO.DAT", OldRecord("A", 1));
    c.prepare(each.root);
    const Tree before = Snapshot(each.root);
    const RunResult run = RunProgram(kConverter, each.root, {});
    EXPECT_EQ(run.status, 0) << c.what;
    EXPECT_EQ(run.out.substr(kTitle.size()), CannotOpen(c.tempName)) << c.what;
    EXPECT_EQ(Snapshot(each.root), before) << c.what;
  }
}

// A statistics directory written the Linux way, with slashes, on another file system:
// the temporary file goes beside the data file, not into the current directory, so
// the rename stays within one file system.
TEST_F(Faults, SlashSeparatedDirectoryOnAnotherFileSystem) {
  struct stat here {
  }, shm{};
  if (stat("/dev/shm", &shm) != 0 || stat(root.c_str(), &here) != 0 || here.st_dev == shm.st_dev) {
    GTEST_SKIP() << "needs /dev/shm on a file system of its own";
  }
  const fs::path stat = fs::path("/dev/shm") / ("zorv-" + root.filename().string());
  fs::create_directory(stat);
  struct Remove {
    const fs::path& at;
    ~Remove() { fs::remove_all(at); }
  } remove{stat};
  WriteFile(stat / "STATECHO.DAT", OldRecord("A", 1));
  WriteFile(root / "zorv.cfg", "STATDIR " + stat.string() + "/\r\n");
  const RunResult run = Convert();
  std::string shown = stat.string() + "/STATECHO.DAT";
  for (char& c : shown) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, kTitle + Converting(shown));
  EXPECT_EQ(ReadFile(stat / "STATECHO.DAT"), NewRecord("A", 1));
  EXPECT_FALSE(fs::exists(stat / "zorv_trf.tmp"));
  EXPECT_FALSE(fs::exists(root / "zorv_trf.tmp"));
}

}  // namespace
}  // namespace zorv::testing
