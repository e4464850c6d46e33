#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "text/cp866.h"

namespace zorv::testing {

// Test expectations are written readably and compared as the console's code page 866.
inline std::string Cp(std::string_view utf8) {
  std::string bytes;
  if (!cp866::FromUtf8(utf8, bytes)) throw std::invalid_argument("no code page 866 form");
  return bytes;
}

}  // namespace zorv::testing
