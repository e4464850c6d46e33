#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zorv {

// "1 record", "2 records": a count and its noun, for the English texts of the programs.
inline std::string Plural(std::uint64_t count, std::string_view noun) {
  return std::to_string(count) + " " + std::string(noun) + (count == 1 ? "" : "s");
}

// "1 record holds", "2 records hold": the same with its verb, which agrees.
inline std::string PluralWithVerb(std::uint64_t count, std::string_view noun, std::string_view verbForOne,
                                  std::string_view verbForMany) {
  return Plural(count, noun) + " " + std::string(count == 1 ? verbForOne : verbForMany);
}

inline constexpr char kHexDigits[] = "0123456789abcdef";

}  // namespace zorv
