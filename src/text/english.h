#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zorv {

// "1 record", "2 records": a count and its noun, for the English texts of the programs.
inline std::string Plural(std::uint64_t count, std::string_view noun) {
  return std::to_string(count) + " " + std::string(noun) + (count == 1 ? "" : "s");
}

}  // namespace zorv
