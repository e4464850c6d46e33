#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace zorv::cp866 {

// Unicode code point of every code page 866 byte (the IBM 866 table).
inline constexpr std::array<char32_t, 256> kToUnicode = [] {
  std::array<char32_t, 256> table{};
  for (char32_t b = 0; b < 0x80; ++b) table[b] = b;
  for (char32_t b = 0x80; b < 0xB0; ++b) table[b] = 0x0410 + (b - 0x80);  // А..Я а..п
  for (char32_t b = 0xE0; b < 0xF0; ++b) table[b] = 0x0440 + (b - 0xE0);  // р..я
  constexpr char32_t kGraphics[48] = {0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563,
                                      0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C,
                                      0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
                                      0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,
                                      0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580};
  for (std::size_t i = 0; i < 48; ++i) table[0xB0 + i] = kGraphics[i];
  constexpr char32_t kTail[16] = {0x0401, 0x0451, 0x0404, 0x0454, 0x0407, 0x0457, 0x040E, 0x045E,
                                  0x00B0, 0x2219, 0x00B7, 0x221A, 0x2116, 0x00A4, 0x25A0, 0x00A0};
  for (std::size_t i = 0; i < 16; ++i) table[0xF0 + i] = kTail[i];
  return table;
}();

// The code page 866 byte of a code point, or -1 when the code page has none.
constexpr int FromUnicode(char32_t point) {
  if (point < 0x80) return static_cast<int>(point);  // the lower half is ASCII
  for (std::size_t b = 0x80; b < kToUnicode.size(); ++b)
    if (kToUnicode[b] == point) return static_cast<int>(b);
  return -1;
}

// Decodes one UTF-8 sequence at text[at]; returns its length, or 0 when it is malformed.
constexpr std::size_t DecodeUtf8(std::string_view text, std::size_t at, char32_t& point) {
  const auto lead = static_cast<unsigned char>(text[at]);
  std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
  if (length == 0 || at + length > text.size()) return 0;
  point = length == 1 ? char32_t{lead} : char32_t{lead} & (char32_t{0x7F} >> length);
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[at + i]);
    if ((next & 0xC0) != 0x80) return 0;
    point = (point << 6) | (next & 0x3F);
  }
  constexpr char32_t kLeast[5] = {0, 0, 0x80, 0x800, 0x10000};
  if (point < kLeast[length] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return 0;
  return length;
}

// UTF-8 text to code page 866; false when it is not UTF-8 or has a character the code page lacks.
inline bool FromUtf8(std::string_view utf8, std::string& out) {
  out.clear();
  for (std::size_t at = 0; at < utf8.size();) {
    char32_t point = 0;
    const std::size_t length = DecodeUtf8(utf8, at, point);
    const int byte = length == 0 ? -1 : FromUnicode(point);
    if (byte < 0) return false;
    out.push_back(static_cast<char>(byte));
    at += length;
  }
  return true;
}

// Writes the UTF-8 form of a code page 866 byte (one to three bytes) at `out`; answers its length.
constexpr std::size_t EncodeUtf8(char byte, char* out) {
  const char32_t point = kToUnicode[static_cast<unsigned char>(byte)];
  if (point < 0x80) {
    out[0] = static_cast<char>(point);
    return 1;
  }
  if (point < 0x800) {
    out[0] = static_cast<char>(0xC0 | (point >> 6));
    out[1] = static_cast<char>(0x80 | (point & 0x3F));
    return 2;
  }
  out[0] = static_cast<char>(0xE0 | (point >> 12));
  out[1] = static_cast<char>(0x80 | ((point >> 6) & 0x3F));
  out[2] = static_cast<char>(0x80 | (point & 0x3F));
  return 3;
}

inline constexpr std::size_t kMostUtf8Bytes = 3;  // of one code page 866 byte

// A control character: a terminal acts on it (ESC, BEL, BS, CR, DEL) instead of showing it.
constexpr bool IsControl(char byte) {
  const auto value = static_cast<unsigned char>(byte);
  return value < 0x20 || value == 0x7F;
}

// The UTF-8 form of a control byte's Unicode picture (U+2400 plus the byte, U+2421 for
// DEL), three bytes at `out`: text from a file shown to a person can then neither send
// a control sequence to the terminal nor break, hide or forge a line.
constexpr std::size_t EncodeControlPicture(char byte, char* out) {
  const auto value = static_cast<unsigned char>(byte);
  out[0] = '\xE2';
  out[1] = '\x90';
  out[2] = static_cast<char>(0x80 + (value == 0x7F ? 0x21 : value));
  return 3;
}

// A code page 866 byte in UTF-8 for a person to read: a control byte as its picture.
constexpr std::size_t EncodeShownUtf8(char byte, char* out) {
  return IsControl(byte) ? EncodeControlPicture(byte, out) : EncodeUtf8(byte, out);
}

inline std::string ToUtf8(std::string_view bytes) {
  std::string out;
  char encoded[kMostUtf8Bytes];
  for (char c : bytes) out.append(encoded, EncodeUtf8(c, encoded));
  return out;
}

// A UTF-8 string literal, so that the program's Russian texts can be written readably
// and still reach the console as code page 866 bytes, converted while compiling.
template <std::size_t N>
struct Utf8Literal {
  char text[N]{};
  consteval Utf8Literal(const char (&literal)[N]) {
    for (std::size_t i = 0; i < N; ++i) text[i] = literal[i];
  }
  consteval std::size_t CodePoints() const {
    std::size_t count = 0;
    for (std::size_t at = 0; at + 1 < N; ++count) {
      char32_t point = 0;
      const std::size_t length = DecodeUtf8({text, N - 1}, at, point);
      if (length == 0) throw "not UTF-8";
      at += length;
    }
    return count;
  }
};

template <Utf8Literal Literal>
inline constexpr auto kEncoded = [] {
  std::array<char, Literal.CodePoints()> bytes{};
  std::size_t at = 0;
  for (char& byte : bytes) {
    char32_t point = 0;
    at += DecodeUtf8({Literal.text, sizeof Literal.text - 1}, at, point);
    const int encoded = FromUnicode(point);
    if (encoded < 0) throw "no code page 866 form";
    byte = static_cast<char>(encoded);
  }
  return bytes;
}();

// Text("Файл ") is the code page 866 form of the literal.
template <Utf8Literal Literal>
constexpr std::string_view Text() {
  return {kEncoded<Literal>.data(), kEncoded<Literal>.size()};
}

}  // namespace zorv::cp866
