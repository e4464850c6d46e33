/*
 * Pins down, byte by byte, how a 210-byte old record becomes a 250-byte new one, how a file's
 * layout is told from its size and content, and how a path's directory prefix is cut. The
 * conversion tests build records, convert them and compare raw bytes with an expectation worked
 * out independently. Output is carried from one conversion to the next, because characters left
 * behind a shorter text are part of the result. The layout tests feed 5,250-byte blocks, which
 * hold exactly 25 old or 21 new records, into accumulating evidence, and then combine such
 * evidence with file sizes.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>

#include "records/stat_records.h"
#include "text/dos_path.h"

namespace zorv {
namespace {

// Length and characters are set independently, so a test can make them disagree. Bytes of the
// field past `chars` keep what they held, which is how stale data gets behind a length.
template <std::size_t Capacity>
void SetText(TextField<Capacity>& field, std::uint8_t length, std::string_view chars) {
  field.length = length;
  std::memcpy(field.chars.data(), chars.data(), std::min(chars.size(), Capacity));
}

std::string Bytes(const NewStatRecord& record) { return {reinterpret_cast<const char*>(&record), sizeof record}; }

TEST(ConvertRecord, MovesEveryFieldByPosition) {
  OldStatRecord in{};
  std::memset(&in, 0xAA, sizeof in);  // stale bytes everywhere behind each length
  SetText(in.Text1, 3, "abc");
  SetText(in.Text2, 10, "0123456789");
  SetText(in.Text3, 0, "");
  SetText(in.Text4, 19, "nineteen-characters");
  SetText(in.Text5, 1, "e");
  SetText(in.Text6, 25, std::string(25, 'f'));
  SetText(in.Text7, 68, std::string(68, 'g'));
  in.Number1 = {1, 2, 3, 4};
  in.Number2 = {0xFF, 0xFF, 0xFF, 0x7F};
  NewStatRecord out{};
  ConvertRecord(in, out);

  // Each pair covers a length byte and its live characters: Text2 at 41 takes 1 + 10 bytes, while
  // the empty Text3 at 52 takes its length byte alone. The last pair is both numbers. Everything
  // else must stay zero, so a single stale 0xAA copied from the input fails the comparison.
  std::string expected(250, '\0');
  const std::string source(reinterpret_cast<const char*>(&in), sizeof in);
  const std::pair<std::size_t, std::size_t> copied[] = {{0, 4},  {41, 11},  {52, 1},   {61, 20},
                                                        {81, 2}, {107, 26}, {133, 69}, {202, 8}};
  for (const auto& [offset, size] : copied) expected.replace(offset, size, source.substr(offset, size));
  EXPECT_EQ(Bytes(out), expected);
}

TEST(ConvertRecord, LengthAboveCapacityIsCutToTheField) {
  OldStatRecord in{};
  in.Text1.length = 200;
  std::memset(in.Text1.chars.data(), 'q', 40);
  in.Text2.length = 255;
  // One above the capacity of 68, the smallest excess that must be cut.
  in.Text7.length = 69;
  NewStatRecord out{};
  ConvertRecord(in, out);
  EXPECT_EQ(out.Old.Text1.length, 40);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.Old.Text1.chars.data()), 40), std::string(40, 'q'));
  EXPECT_EQ(out.Old.Text2.length, 10);
  EXPECT_EQ(out.Old.Text7.length, 68);
  EXPECT_EQ(out.Old.Text2.chars[0], in.Text2.chars[0]);
}

TEST(ConvertRecord, OutputKeepsWhatALongerEarlierValueLeft) {
  OldStatRecord first{}, second{};
  SetText(first.Text1, 6, "ABCDEF");
  SetText(second.Text1, 2, "XY");
  second.Text1.chars[5] = 'z';  // behind the length: must not be copied
  NewStatRecord out{};
  ConvertRecord(first, out);
  ConvertRecord(second, out);
  EXPECT_EQ(out.Old.Text1.length, 2);
  // Only X and Y are overwritten; C to F survive from the first record, and F rather than z shows
  // that copying stopped at the length. The explicit count of 7 keeps the trailing zero in the
  // comparison.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.Old.Text1.chars.data()), 7), std::string("XYCDEF\0", 7));
}

TEST(ConvertRecord, TheAddedFortyBytesAreZero) {
  // Starting from 0x55 instead of zero proves that the conversion itself clears the added bytes
  // outside Text8's characters.
  NewStatRecord out;
  std::memset(&out, 0x55, sizeof out);
  std::memset(&out.Text8.chars, 0, sizeof out.Text8.chars);  // never written: zero since the start
  OldStatRecord in{};
  ConvertRecord(in, out);
  EXPECT_EQ(Bytes(out).substr(210), std::string(40, '\0'));
}

// The copy rule, said the plain way, one byte at a time, against the record-at-once
// conversion: random records with lengths of every size, each over the output the
// one before left.
TEST(ConvertRecord, AgreesWithTheRuleByteForByte) {
  // The fixed seed repeats the same sequence in each run, so a failing record number can be
  // reproduced.
  std::mt19937 random(20261223);
  std::uniform_int_distribution<int> anyByte(0, 255);
  std::string previous(250, '\0');
  NewStatRecord out{};
  for (int record = 0; record < 20000; ++record) {
    std::string in(210, '\0');
    for (char& c : in) c = static_cast<char>(anyByte(random));
    // Lengths mostly within their fields, sometimes at or beyond the capacity.
    for (std::size_t f = 0; f < kOldTextCount; ++f) {
      // The remainder spans 0 to capacity + 1, so for Text2 it gives 0 to 11 and reaches one step
      // over the limit. Every fifth record draws from the full 0 to 255.
      const int capacity = static_cast<int>(kNewFields[f].capacity);
      in[kNewFields[f].offset] =
          static_cast<char>(record % 5 == 0 ? anyByte(random) : anyByte(random) % (capacity + 2));
    }
    // Starts from the previous output, since characters behind a new, shorter length must persist.
    std::string expected = previous;
    for (std::size_t f = 0; f < kOldTextCount; ++f) {
      const FieldSpec& field = kNewFields[f];
      const std::size_t length = std::min<std::size_t>(static_cast<unsigned char>(in[field.offset]), field.capacity);
      expected[field.offset] = static_cast<char>(length);
      for (std::size_t c = 1; c <= length; ++c) expected[field.offset + c] = in[field.offset + c];
    }
    expected.replace(202, 8, in.substr(202, 8));
    expected.replace(210, 40, std::string(40, '\0'));
    // In place, and into a record of another's leftovers, as the record loop does.
    NewStatRecord next;
    // The filler exposes any byte the conversion fails to carry over from `out`. Even records
    // instead pass `out` as both the earlier output and the destination, so the two may be the
    // same object.
    std::memset(&next, 0x5A, sizeof next);
    ConvertRecord(reinterpret_cast<const std::byte*>(in.data()), out, record % 2 == 0 ? out : next);
    if (record % 2 != 0) out = next;
    // Stops at the first mismatch, because each record builds on the output before it.
    ASSERT_EQ(Bytes(out), expected) << "record " << record;
    previous = expected;
  }
}

// A block of 5,250 bytes read both ways.
std::array<std::byte, kCommonBlockSize> Block(const std::function<void(std::string&)>& fill) {
  std::string bytes(kCommonBlockSize, '\0');
  fill(bytes);
  std::array<std::byte, kCommonBlockSize> block;
  // `fill` may change bytes but must not lengthen the string, as the copy takes its whole size
  // into a fixed array.
  std::memcpy(block.data(), bytes.data(), bytes.size());
  return block;
}

TEST(LayoutEvidence, ConvertedOnlyWhenNewRecordsFitAndOldOnesDoNot) {
  struct Case {
    const char* what;
    std::function<void(std::string&)> fill;
    bool converted;
  };
  const Case cases[] = {
      {"all zero: both readings fit", [](std::string&) {}, false},
      // 40 in Text1 of new record 1 (offset 250) is, read as old record 2 (offset 210),
      // a byte of Text1's characters; the old reading overflows at offset 420 + 41.
      {"new records fine, an old one overflows", [](std::string& b) { b[461] = 11; }, true},
      {"a new text over its field",
       [](std::string& b) {
         b[461] = 11;
         // Offset 460 is Text8's length in new record 1, but the last character of Text1 in old
         // record 2 (420 + 40). Only the new reading is spoiled; the old one still overflows at
         // 461.
         b[250 + 210] = 20;
       },
       false},
      {"a length at the limit fits",
       [](std::string& b) {
         b[461] = 11;
         b[250] = 40;
         // Offset 5040 starts the last old record, so 40 is a full Text1 there; read as new record
         // 20 it is merely a character of Text1.
         b[210 * 24] = 40;
       },
       true},
      {"Text8 over its field",
       [](std::string& b) {
         b[461] = 11;
         // Puts the bad length in the last new record of the block, so a check that stops early
         // would miss it.
         b[20 * 250 + 210] = 20;
       },
       false},
  };
  for (const Case& c : cases) {
    LayoutEvidence evidence;
    const auto block = Block(c.fill);
    AddEvidence(evidence, std::span<const std::byte, kCommonBlockSize>(block));
    EXPECT_EQ(evidence.AlreadyConverted(), c.converted) << c.what;
  }
}

// Evidence accumulates over blocks: a later block can withdraw a verdict that earlier ones
// supported.
TEST(LayoutEvidence, OneBadNewRecordAnywhereDecides) {
  LayoutEvidence evidence;
  const auto overflowing = Block([](std::string& b) { b[461] = 11; });
  const auto badNew = Block([](std::string& b) { b[0] = 41; });
  AddEvidence(evidence, std::span<const std::byte, kCommonBlockSize>(overflowing));
  EXPECT_TRUE(evidence.AlreadyConverted());
  AddEvidence(evidence, std::span<const std::byte, kCommonBlockSize>(badNew));
  EXPECT_FALSE(evidence.AlreadyConverted());
}

TEST(ClassifyLayout, SizeFirstThenContent) {
  LayoutEvidence wellFormedBothWays;
  LayoutEvidence converted;
  converted.someOldRecordOverflows = true;
  LayoutEvidence badNew;
  badNew.everyNewRecordFits = false;
  badNew.someOldRecordOverflows = true;
  struct Case {
    std::uint64_t size;
    LayoutEvidence evidence;
    FileLayout layout;
  };
  // 1050 is 5 × 210 and no multiple of 250, 1000 is 4 × 250 and no multiple of 210; content
  // matters only where both divide the size. The last size is a multiple of 210 only in 64 bits:
  // cut to 32 it would be 164, which fits neither.
  const Case cases[] = {
      {0, converted, FileLayout::kEither},  // empty counts as old for the converter
      {210, converted, FileLayout::kOld},   // evidence counts only for common sizes
      {211, {}, FileLayout::kNeither},
      {250, {}, FileLayout::kNew},
      {1050, {}, FileLayout::kOld},
      {1000, {}, FileLayout::kNew},
      {5250, wellFormedBothWays, FileLayout::kEither},
      {5250, converted, FileLayout::kNew},
      {5250, badNew, FileLayout::kOld},
      {10500, converted, FileLayout::kNew},
      {std::uint64_t{1} << 32, {}, FileLayout::kNeither},  // a 32-bit remainder would say old
      {(std::uint64_t{1} << 32) + 164, {}, FileLayout::kOld},
  };
  for (const Case& c : cases) EXPECT_EQ(ClassifyLayout(c.size, c.evidence), c.layout) << c.size;
}

// The temporary file is made in this directory, so it must be the data file's own.
TEST(ExtractDir, PrefixUpToTheLastSeparatorOrTheDrive) {
  // The separator stays in the result, so a file name can be appended directly. "C:" gains no
  // backslash, since that would turn the drive's current directory into its root. Both slashes
  // count, whichever comes last, and a digit before the colon is no drive.
  const std::pair<std::string, std::string> cases[] = {
      {"C:\\STAT\\X.DAT", "C:\\STAT\\"},
      {"X.DAT", ""},
      {"C:X.DAT", "C:"},
      {"c:", "c:"},
      {"\\X", "\\"},
      {"A\\B\\", "A\\B\\"},
      {"a/b/x", "a/b/"},
      {"/srv/x\\y/z", "/srv/x\\y/"},
      {"C:/X.DAT", "C:/"},
      {"", ""},
      {"1:X", ""},
  };
  for (const auto& [path, dir] : cases) EXPECT_EQ(ExtractDir(MakeShortText(path)).View(), dir) << path;
}

}  // namespace
}  // namespace zorv
