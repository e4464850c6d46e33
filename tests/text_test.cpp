/*
 * Checks the text layer: the 255-byte limit of ShortText, conversion between CP866 and UTF-8 at
 * run time and while compiling, and the upper-casing of Latin and Cyrillic letters. Non-ASCII
 * input is mostly written as raw byte values, so those expectations do not depend on the
 * converter.
 */
#include <gtest/gtest.h>
#include <iconv.h>

#include <string>

#include "text/up_case_cyr.h"
#include "text/cp866.h"
#include "text/short_text.h"

namespace zorv {
namespace {

TEST(ShortText, StoringAndJoiningCutAt255) {
  EXPECT_EQ(MakeShortText(std::string(300, 'a')).View(), std::string(255, 'a'));
  // 200 + 100 makes 300, so only 55 of the b characters fit.
  const ShortText joined = Join({std::string(200, 'a'), std::string(100, 'b')});
  EXPECT_EQ(joined.View(), std::string(200, 'a') + std::string(55, 'b'));
  ShortText full = MakeShortText(std::string(255, 'c'));
  Append(full, "d");
  EXPECT_EQ(full.View(), std::string(255, 'c'));
}

// The table must agree with the system's own converter, which users read output with.
TEST(Cp866, EveryByteMatchesIconv) {
  iconv_t converter = iconv_open("UTF-8", "CP866");
  ASSERT_NE(converter, reinterpret_cast<iconv_t>(-1));
  for (int b = 0; b < 256; ++b) {
    char in = static_cast<char>(b);
    char out[8] = {};
    char* inPtr = &in;
    char* outPtr = out;
    std::size_t inLeft = 1, outLeft = sizeof out;
    ASSERT_NE(iconv(converter, &inPtr, &inLeft, &outPtr, &outLeft), static_cast<std::size_t>(-1)) << b;
    // iconv lowers outLeft by what it wrote, so the difference is the length of the UTF-8 form.
    // The explicit length also keeps byte 0, which a C string would lose.
    const std::string expected(out, sizeof out - outLeft);
    EXPECT_EQ(cp866::ToUtf8({&in, 1}), expected) << "byte " << b;
    std::string back;
    ASSERT_TRUE(cp866::FromUtf8(expected, back)) << b;
    EXPECT_EQ(back, std::string(1, in));
  }
  iconv_close(converter);
}

TEST(Cp866, RejectsWhatIsNotUtf8OrHasNoCp866Form) {
  std::string out;
  // In order: an invalid byte, a cut-off sequence, an overlong zero, a surrogate, then two valid
  // UTF-8 texts whose characters CP866 lacks.
  for (const char* bad : {"\xFF", "\xC3", "\xC0\x80", "\xED\xA0\x80", "日本", "é"})
    EXPECT_FALSE(cp866::FromUtf8(bad, out)) << bad;
}

TEST(Cp866, LiteralsAreEncodedWhileCompiling) {
  constexpr std::string_view text = cp866::Text<"Файл ├─■ ё">();
  EXPECT_EQ(text, std::string_view("\x94\xA0\xA9\xAB\x20\xC3\xC4\xFE\x20\xF1"));
}

TEST(UpCaseCyr, FoldsLikeTheAnalyzer) {
  struct Case {
    unsigned char in, out;
  };
  // Lower case sits in two blocks: 0xA0 to 0xAF drop by 0x20, 0xE0 to 0xEF by 0x50. The Latin
  // look-alike is chosen after that step, so 0xAD becomes 0x8D and then H.
  const Case cases[] = {
      {'a', 'A'},   {'z', 'Z'},   {'A', 'A'},   {'`', '`'},   {'{', '{'},   {'0', '0'},   {0xA0, 0x80},  // а -> А
      {0xAF, 0x8F},                                                                                      // п -> П
      {0xAD, 'H'},   // н -> Н -> Latin H
      {0xE0, 'P'},   // р -> Р -> Latin P
      {0xE1, 0x91},  // с -> С
      {0xEF, 0x9F},  // я -> Я
      {0x90, 'P'},   // Р -> Latin P
      {0x8D, 'H'},   // Н -> Latin H
      {0xF1, 0xF0},  // ё -> Ё
      {0xF0, 0xF0}, {0x80, 0x80}, {0x9F, 0x9F}, {0xB0, 0xB0}, {0xDF, 0xDF}, {0xF2, 0xF2}, {0xFF, 0xFF},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(static_cast<unsigned char>(UpCaseCyr(static_cast<char>(c.in))), c.out) << "byte " << int(c.in);
  }
  EXPECT_EQ(UpCaseCyr(MakeShortText("c:\\\xAE\xE2\xE7\xF1\xE2\\")).View(), "C:\\\x8E\x92\x97\xF0\x92\\");  // отчёт
}

}  // namespace
}  // namespace zorv
