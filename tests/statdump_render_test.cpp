// What zorv-statdump prints, pinned without a process: names shown safely, the table's
// escapes and widths, the JSON shapes.
#include <gtest/gtest.h>

#include <cstring>
#include <span>
#include <string>

#include "apps/statdump_render.h"
#include "text/shown.h"
#include "expected.h"

namespace zorv::statdump {
namespace {

// Builds records in memory, hands them to the rendering functions and compares the returned text,
// whole or in part. Names are checked in their terminal and JSON forms, and records go through one
// function whose first argument picks a table row or a JSON line. Headings are laid out from the
// same field count and index width as the rows, so the two can be compared by column. Summaries
// come from a size and a layout, with the content's evidence added in JSON. This helper only views
// its string, so the record must outlive the span.
std::span<const std::byte> Bytes(const std::string& record) { return std::as_bytes(std::span(record)); }

TEST(StatdumpRender, NamesForATerminalAndForJson) {
  struct Case {
    std::string path;
    std::string shown;  // in the table and in messages
    std::string json;
  };
  const Case cases[] = {
      {"stat/statecho.dat", "stat/statecho.dat", "\"stat/statecho.dat\""},
      {"\x1B[2J\n\a\x7F.dat", "␛[2J␊␇␡.dat", "\"\\u001b[2J\\u000a\\u0007\\u007f.dat\""},
      {"статистика \"x\\y\".dat", "статистика \"x\\y\".dat", "\"статистика \\\"x\\\\y\\\".dat\""},
      {"\xFF\xFE.dat", "\xFF\xFE.dat", "\"\\ufffd\\ufffd.dat\""},  // JSON must be UTF-8; a terminal shows its own
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ShownHostText(c.path), c.shown) << c.path;
    EXPECT_EQ(PathInJson(c.path), c.json) << c.path;
  }
}

// Every row's columns line up, however many escapes a text takes: a text that would run
// wider than its column is cut before an escape that does not fit, and ends in "…".
TEST(StatdumpRender, ColumnsLineUpWhateverTheEscapes) {
  // Counts characters, not bytes: UTF-8 continuation bytes (10xxxxxx) are skipped, so the
  // three-byte "…" counts as one column.
  const auto columnOf = [](const std::string& row, const std::string& cell) {
    std::size_t characters = 0;
    for (std::size_t at = 0; at < row.find(cell); ++at)
      characters += (static_cast<unsigned char>(row[at]) & 0xC0) != 0x80;
    return characters;
  };
  const std::string plain = testing::OldRecord("A", 1);
  const std::string escaped = testing::OldRecord(std::string(40, '\x01'), 2);  // \x01 forty times: 160 characters
  // A table cell shows a backslash doubled, so this text would need 78 + 4 = 82 characters.
  const std::string backslashes = testing::OldRecord(std::string(39, '\\') + "\x01", 3);
  const auto row = [](const std::string& record, std::uint64_t index) {
    return RecordLine(false, "", index, std::as_bytes(std::span(record.data(), record.size())), kOldFieldCount, 1);
  };
  const std::string rows[] = {row(plain, 1), row(escaped, 2), row(backslashes, 3)};
  const std::string heading = Headings(kOldFieldCount, 1);
  for (const std::string& shown : rows) {
    // Both searches include the two-space gap, so they compare where the gap starts: 1 for the
    // index, 2 for its gap and 40 for Text1 give 43.
    EXPECT_EQ(columnOf(shown, "  EU"), columnOf(heading, "  Text2")) << shown;
  }
  // Cut whole escapes only, and marked: nine \x01 and the mark fill 37 of its 40.
  std::string nine;
  for (int i = 0; i < 9; ++i) nine += "\\x01";
  // Offset 3 skips the index and its gap. The length is in bytes: 36 of escapes, 3 for the mark, 3
  // of padding. A tenth escape would fill all 40 columns and leave the mark no room.
  EXPECT_EQ(rows[1].substr(3, nine.size() + 3 + 3), nine + "\u2026   ") << rows[1];
  // Nineteen doubled backslashes take 38 columns and the mark one, which leaves one space of
  // padding.
  EXPECT_EQ(rows[2].substr(3, 38 + 3 + 1), std::string(38, '\\') + "\u2026 ") << rows[2];
}

TEST(StatdumpRender, RecordsAsRowsAndAsJson) {
  std::string record = testing::OldRecord("A\\\x01", 7);
  record[41] = static_cast<char>(200);  // Text2's length above its capacity of 10
  // Fills the whole field, so that a cut at any other length would show.
  record.replace(42, 10, "0123456789");
  // The new layout appends 40 bytes to the old 210; as zeros they read as an empty Text8 and zero
  // numbers.
  const std::string newRecord = record + std::string(40, '\0');
  // Text1 shown with its escapes, Text2 cut to its field, the numbers right-aligned.
  const std::string row = RecordLine(false, "", 12, Bytes(record), kOldFieldCount, 2);
  // Text1 takes 1 + 2 + 4 = 7 characters: the letter, the doubled backslash and \x01.
  EXPECT_EQ(row.substr(0, 4 + 40 + 2 + 10), "12  A\\\\\\x01" + std::string(40 - 7, ' ') + "  0123456789");
  // Each number has a gap of 2 and a width of 11: 2 + 10 spaces before "7", 2 + 3 before the eight
  // digits.
  const std::string numbers11Wide = std::string(12, ' ') + "7" + std::string(5, ' ') + "67305985\n";
  EXPECT_EQ(row.substr(row.size() - numbers11Wide.size()), numbers11Wide);
  const std::string json =
      RecordLine(true, FileAndLayout("f.dat", FileLayout::kOld), 1, Bytes(record), kOldFieldCount, 1);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  // Text2Length stays 200 as stored, though the text is cut to ten.
  EXPECT_EQ(
      json.rfind("{\"file\":\"f.dat\",\"layout\":\"old\",\"index\":1,\"Text1\":\"A\\\\\\u0001\",\"Text1Length\":3,"
                 "\"Text2\":\"0123456789\",\"Text2Length\":200,",
                 0),
      0u)
      << json;
  const std::string numbers = "\"Number1\":7,\"Number2\":67305985}\n";
  EXPECT_EQ(json.substr(json.size() - numbers.size()), numbers) << json;
  const std::string asNew =
      RecordLine(true, FileAndLayout("f.dat", FileLayout::kNew), 1, Bytes(newRecord), kNewFields.size(), 1);
  EXPECT_NE(asNew.find(",\"Text8\":\"\",\"Text8Length\":0,\"Number3\":0"), std::string::npos) << asNew;
  const std::string headings = Headings(kOldFieldCount, 3);
  // With an index width of 3 the "#" is right-aligned, like the numbers under it.
  EXPECT_EQ(headings.substr(0, 10), "  #  Text1");
  const std::string lastHeadings = "  Number1      Number2\n";
  EXPECT_EQ(headings.substr(headings.size() - lastHeadings.size()), lastHeadings);
}

TEST(StatdumpRender, SummariesOfEveryLayout) {
  LayoutEvidence converted;
  converted.someOldRecordOverflows = true;
  struct Case {
    std::uint64_t size;
    FileLayout layout;
    LayoutEvidence evidence;
    std::string line;
    std::string json;
  };
  // 5250 is the smallest size above zero that both record sizes divide (25 × 210 = 21 × 250), so
  // only there does contentDecides become true and the evidence appear.
  const Case cases[] = {
      {420,
       FileLayout::kOld,
       {},
       "f: old layout, 2 records of 210 bytes",
       "{\"file\":\"f\",\"layout\":\"old\",\"size\":420,\"records\":2,\"recordSize\":210,\"contentDecides\":false}\n"},
      {250,
       FileLayout::kNew,
       {},
       "f: new layout, 1 record of 250 bytes",
       "{\"file\":\"f\",\"layout\":\"new\",\"size\":250,\"records\":1,\"recordSize\":250,\"contentDecides\":false,"
       "\"recordsWithNewData\":0}\n"},
      {5250, FileLayout::kNew, converted, "f: new layout, 21 records of 250 bytes",
       "{\"file\":\"f\",\"layout\":\"new\",\"size\":5250,\"records\":21,\"recordSize\":250,\"contentDecides\":true,"
       "\"everyNewRecordFits\":true,\"someOldRecordOverflows\":true,\"recordsWithNewData\":0}\n"},
      // Read as the converter reads it: 210-byte records.
      {5250,
       FileLayout::kEither,
       {},
       "f: either layout (25 old or 21 new records); shown as old records, as the converter would read it",
       "{\"file\":\"f\",\"layout\":\"either\",\"size\":5250,\"records\":25,\"recordSize\":210,\"contentDecides\":true,"
       "\"everyNewRecordFits\":true,\"someOldRecordOverflows\":false}\n"},
      {211,
       FileLayout::kNeither,
       {},
       "f: neither layout: 211 bytes is no whole number of 210- or 250-byte records",
       "{\"file\":\"f\",\"layout\":\"neither\",\"size\":211,\"records\":null,\"recordSize\":null,\"contentDecides\":"
       "false}\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Summary("f", c.size, c.layout), c.line);
    EXPECT_EQ(SummaryInJson("f", c.size, c.layout, c.evidence), c.json);
  }
  // 420 is two old records but no whole number of new ones, so the content has no say.
  EXPECT_EQ(Evidence(420, {}), "the size alone decides");
}

}  // namespace
}  // namespace zorv::statdump
