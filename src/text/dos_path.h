#pragma once

#include <string_view>

#include "text/short_text.h"

namespace zorv {

// On this host a slash separates directories as a backslash does, wherever a name is
// taken apart, so that the name a Linux sysop writes means what it looks like.
constexpr bool IsDirSeparator(char c) { return c == '\\' || c == '/'; }

inline constexpr std::string_view kDirSeparators = "\\/";

// "C:" and the like: an ASCII letter and a colon.
constexpr bool HasDrivePrefix(std::string_view name) {
  return name.size() >= 2 && name[1] == ':' &&
         ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'));
}

// The path up to and including its last separator; the drive of a name on a drive
// without one ("C:" of C:X.DAT), so that what is made beside it stays on its drive;
// else empty.
inline ShortText ExtractDir(const ShortText& path) {
  const std::string_view chars = path.View();
  const std::size_t last = chars.find_last_of(kDirSeparators);
  if (last != std::string_view::npos) return MakeShortText(chars.substr(0, last + 1));
  return HasDrivePrefix(chars) ? MakeShortText(chars.substr(0, 2)) : ShortText{};
}

}  // namespace zorv
