#pragma once

#include <string_view>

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

}  // namespace zorv
