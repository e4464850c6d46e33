/*
 * Splits a configuration line by moving a view along it: key, separators, then value. Quotes come
 * off before the value's first character is tested, so "#Name" in quotes keeps its case too.
 */
#include "config/config_line.h"

#include <string_view>

#include "text/up_case_cyr.h"

namespace zorv {

void StripQuotes(ShortText& text) {
  const std::string_view chars = text.View();
  if (!chars.empty() && chars.front() == '"' && chars.back() == '"') {
    // A lone quote is its own front and back, and leaves an empty text.
    text = MakeShortText(chars.size() == 1 ? std::string_view{} : chars.substr(1, chars.size() - 2));
  }
}

ConfigLine ParseConfigLine(const ShortText& line) {
  ConfigLine parsed;
  std::string_view rest = line.View();
  rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
  if (rest.empty() || rest.front() == ';') return parsed;

  const std::size_t keyEnd = std::min(rest.find_first_of(" ="), rest.size());
  parsed.Key = UpCaseCyr(MakeShortText(rest.substr(0, keyEnd)));
  rest.remove_prefix(keyEnd);
  rest.remove_prefix(std::min(rest.find_first_not_of(" ="), rest.size()));
  rest = rest.substr(0, rest.find_last_not_of(' ') + 1);  // npos + 1 == 0 when all blank

  parsed.Value = MakeShortText(rest);
  StripQuotes(parsed.Value);
  if (parsed.Key.View() == "CARBONMASK" || parsed.Value.Empty()) return parsed;
  // A leading # guards the case: #Stat.dat gives Stat.dat, where Stat.dat gives STAT.DAT.
  if (parsed.Value.chars[0] == '#') {
    parsed.Value = MakeShortText(parsed.Value.View().substr(1));
  } else {
    parsed.Value = UpCaseCyr(parsed.Value);
  }
  return parsed;
}

}  // namespace zorv
