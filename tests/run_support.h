#pragma once

// What the suites that run the built programs share: where the converter is, strace
// and setpriv to run it under, and a scratch directory to run it in; the messages and
// records are in expected.h.
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "expected.h"
#include "scratch.h"

namespace zorv::testing {

inline const std::string kConverter = ZORV_CONVERT_PATH;

// strace injects faults and delays into the real binary.
inline const std::string kStrace = "/usr/bin/strace";

// Why strace cannot trace here (not installed, or not allowed, as for an unprivileged
// user in a container), or empty when it can. Asked once.
inline const std::string& StraceUnusable() {
  static const std::string reason = [] {
    if (access(kStrace.c_str(), X_OK) != 0) return std::string("strace is not installed");
    Scratch probe;
    const RunResult run = RunProgram(kStrace, probe.root, {.arguments = {"-o", "/dev/null", "-qq", "/bin/true"}});
    return run.status == 0 ? std::string() : "strace cannot trace here: " + run.err;
  }();
  return reason;
}

#define SKIP_UNLESS_STRACE_WORKS()                                   \
  do {                                                               \
    if (!StraceUnusable().empty()) GTEST_SKIP() << StraceUnusable(); \
  } while (false)

// `options` with the program run under strace with `straceArguments`, every thread of
// it (the records are written by a second one); its own trace goes to `log`. What
// `options` already runs the program under (AsNobody's setpriv) runs under strace too.
// A sanitized build's leak check cannot work under ptrace; the rest does.
inline RunOptions Traced(std::vector<std::string> straceArguments, RunOptions options = {},
                         const std::string& log = "/dev/null") {
  std::vector<std::string> prefix = {kStrace, "-f", "-o", log, "-qq"};
  prefix.insert(prefix.end(), straceArguments.begin(), straceArguments.end());
  prefix.push_back("--");
  prefix.insert(prefix.end(), options.prefix.begin(), options.prefix.end());
  options.prefix = std::move(prefix);
  options.environment.push_back("ASAN_OPTIONS=detect_leaks=0");
  return options;
}

inline constexpr uid_t kNobody = 65534;

inline bool CanRunAsNobody() { return geteuid() == 0 && access("/usr/bin/setpriv", X_OK) == 0; }

#define SKIP_UNLESS_NOBODY()                                                          \
  do {                                                                                \
    if (!CanRunAsNobody()) GTEST_SKIP() << "needs root and setpriv to run as nobody"; \
  } while (false)

// `options` with the program run as the unprivileged user nobody, in no other group.
inline RunOptions AsNobody(RunOptions options = {}) {
  options.prefix = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
  return options;
}

// What a quiet run makes of `old`, converted aside; each content is converted once
// per test process.
inline const std::string& ConvertedAside(const std::string& old) {
  static std::map<std::string, std::string> converted;
  const auto known = converted.find(old);
  if (known != converted.end()) return known->second;
  Scratch aside;
  WriteFile(aside.root / "zorv.cfg", "");
  WriteFile(aside.root / "STATECHO.DAT", old);
  EXPECT_EQ(RunProgram(kConverter, aside.root).status, 0);
  return converted[old] = ReadFile(aside.root / "STATECHO.DAT");
}

// A scratch directory to run the converter in, which must never write to standard error.
struct ConverterTest : ::testing::Test {
  Scratch scratch;
  fs::path& root = scratch.root;

  RunResult Convert(RunOptions options = {}) {
    RunResult result = RunProgram(kConverter, root, std::move(options));
    EXPECT_EQ(result.err, "") << "nothing may reach standard error";
    return result;
  }
};

}  // namespace zorv::testing
