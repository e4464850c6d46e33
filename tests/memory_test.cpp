// A directory costs a run memory by the names the run needs, not by its size: a
// statistics directory beside two million other entries, its data file found by
// listing (the name upper-cased), is converted within 6 MiB at its peak, as one of ten
// entries is. Run once, by the test command (label "once"): making the entries takes a
// while.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <string>

#include "run_support.h"

namespace zorv::testing {
namespace {

// The converter's peak resident memory in KiB, by /usr/bin/time, in `directory`.
long PeakKiB(const fs::path& directory, const fs::path& scratch) {
  const fs::path measured = scratch / "peak";
  const RunResult run =
      RunProgram(kConverter, directory, {.prefix = {"/usr/bin/time", "-f", "%M", "-o", measured.string()}});
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(run.out, kTitle + Converting("STAT\\STATECHO.DAT"));
  return std::stol(ReadFile(measured));
}

TEST(Memory, ADirectoryOfTwoMillionEntries) {
#if ZORV_SANITIZED
  GTEST_SKIP() << "the sanitizers' own memory would be measured";
#endif
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a tmpfs for the entries";
  if (access("/usr/bin/time", X_OK) != 0) GTEST_SKIP() << "needs /usr/bin/time (Debian: time)";
  Scratch scratch;
  const fs::path site = scratch.root / "site";
  fs::create_directory(site);
  if (mount("tmpfs", site.c_str(), "tmpfs", 0, "size=1g,nr_inodes=3m") != 0) GTEST_SKIP() << "cannot mount a tmpfs";
  struct Unmount {
    const fs::path& at;
    ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
  } unmount{site};
  WriteFile(site / "zorv.cfg", "STATDIR stat\\\r\n");  // upper-cased: statecho.dat is found by listing
  WriteFile(site / "stat" / "statecho.dat", OldFile(1000));
  const long few = PeakKiB(site, scratch.root);
  const int stat = open((site / "stat").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(stat, 0);
  for (int i = 0; i < 2'000'000; ++i) {
    const std::string name = "in" + std::to_string(i) + ".pkt";
    const int made = openat(stat, name.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(made, 0) << name;
    close(made);
  }
  close(stat);
  WriteFile(site / "stat" / "statecho.dat", OldFile(1000));
  const long many = PeakKiB(site, scratch.root);
  std::cout << "peak with 10 entries " << few << " KiB, with two million " << many << " KiB\n";
  EXPECT_LE(many, 6 * 1024);
  EXPECT_LE(many, few + 512) << "the listing costs by the directory's size";
}

}  // namespace
}  // namespace zorv::testing
