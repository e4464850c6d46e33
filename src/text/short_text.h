#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>

namespace zorv {

// The analyzer's text value: a length byte and up to 255 single-byte characters
// in code page 866. A text that does not fit is cut, both when it is stored and
// when texts are joined, exactly as the analyzer's own strings behave.
struct ShortText {
  static constexpr std::size_t kCapacity = 255;

  std::uint8_t length = 0;
  std::array<char, kCapacity> chars{};

  std::string_view View() const { return {chars.data(), length}; }
  bool Empty() const { return length == 0; }
};

inline void Append(ShortText& text, std::string_view bytes) {
  const std::size_t room = ShortText::kCapacity - text.length;
  const std::size_t taken = std::min(room, bytes.size());
  std::copy_n(bytes.data(), taken, text.chars.data() + text.length);
  text.length = static_cast<std::uint8_t>(text.length + taken);
}

inline ShortText Join(std::initializer_list<std::string_view> parts) {
  ShortText text;
  for (std::string_view part : parts) Append(text, part);
  return text;
}

inline ShortText MakeShortText(std::string_view bytes) { return Join({bytes}); }

inline bool operator==(const ShortText& a, const ShortText& b) { return a.View() == b.View(); }

}  // namespace zorv
