#pragma once

// What the suites that run the built programs share: where the converter is, strace,
// and a scratch directory to run it in; the messages and records are in expected.h.
#include <string>

#include <gtest/gtest.h>

#include "expected.h"
#include "scratch.h"

namespace zorv::testing {

inline const std::string kConverter = ZORV_CONVERT_PATH;

// strace injects faults and delays into the real binary; tests that need it skip without.
inline const std::string kStrace = "/usr/bin/strace";

// A scratch directory to run the converter in, which must never write to standard error.
struct ConverterTest : ::testing::Test {
  Scratch scratch;
  fs::path& root = scratch.root;

  RunResult Convert(std::vector<std::string> environment = {}, Output output = Output::kPipe) {
    RunResult result = RunProgram(kConverter, root, std::move(environment), output);
    EXPECT_EQ(result.err, "") << "nothing may reach standard error";
    return result;
  }
};

}  // namespace zorv::testing
