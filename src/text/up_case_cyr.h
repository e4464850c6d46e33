#pragma once

#include <string_view>

#include "text/short_text.h"

namespace zorv {

// The analyzer's upper-casing of code page 866. It also turns Cyrillic Р and Н into
// Latin P and H: the analyzer folds its names that way, and ours must agree with it.
constexpr char UpCaseCyr(char c) {
  auto b = static_cast<unsigned char>(c);
  if (b >= 0x61 && b <= 0x7A) b = static_cast<unsigned char>(b - 0x20);
  if (b >= 0xA0 && b <= 0xAF) b = static_cast<unsigned char>(b - 0x20);
  if (b >= 0xE0 && b <= 0xEF) b = static_cast<unsigned char>(b - 0x50);
  if (b == 0xF1) b = 0xF0;
  if (b == 0x90) b = 0x50;
  if (b == 0x8D) b = 0x48;
  return static_cast<char>(b);
}

inline ShortText UpCaseCyr(const ShortText& text) {
  ShortText upper = text;
  for (std::size_t i = 0; i < upper.length; ++i) upper.chars[i] = UpCaseCyr(upper.chars[i]);
  return upper;
}

}  // namespace zorv
