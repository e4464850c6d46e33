#pragma once

#include <cstdio>
#include <string_view>

namespace zorv::apps {

// Writes all of `text` to standard output at once; false, errno set, when it cannot
// take it. For the English texts (help, version, reports), not the run's console.
inline bool Print(std::string_view text) {
  return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0;
}

}  // namespace zorv::apps
