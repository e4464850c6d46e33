/*
 * Turns the bytes of statistics records, and what was found out about a file's layout, into lines
 * of text for a table, a summary or JSON. The table of field descriptions drives both record
 * forms: a value is read at its field's offset, escaped for the chosen form, then padded into a
 * column or written as a JSON member. No state is kept between calls, so rows line up only if the
 * headings and every row get the same field count and number width. JSON lines start from a
 * shared, still open object that each caller extends and closes.
 */
#include "apps/statdump_render.h"

#include <algorithm>
#include <cstring>

#include "records/layout_words.h"
#include "text/cp866.h"
#include "text/english.h"
#include "text/shown.h"

namespace zorv::statdump {

namespace {

std::uint8_t ByteAt(std::span<const std::byte> record, std::size_t at) {
  return std::to_integer<std::uint8_t>(record[at]);
}

// Puts the four bytes together lowest first, so the result depends on neither the host's byte
// order nor alignment: FE FF FF FF gives -2. The record must reach at least four bytes past `at`,
// as nothing here checks it.
std::int32_t NumberAt(std::span<const std::byte> record, std::size_t at) {
  std::uint32_t bits = 0;
  for (std::size_t i = 0; i < 4; ++i) bits |= std::uint32_t{ByteAt(record, at + i)} << (8 * i);
  return static_cast<std::int32_t>(bits);
}

// A text field's characters up to its length, cut to its capacity.
std::string_view TextAt(std::span<const std::byte> record, const FieldSpec& field) {
  // The length byte comes from the file and may exceed the field; without the cut the text would
  // run on into the fields behind it. The view points into the record's own bytes, so it is good
  // only while that buffer is unchanged.
  const std::size_t length = std::min<std::size_t>(ByteAt(record, field.offset), field.capacity);
  return {reinterpret_cast<const char*>(record.data() + field.offset + 1), length};
}

// Code page 866 as UTF-8 for the table, control bytes shown as \xNN and the backslash
// doubled, so that what is shown reads back unambiguously; never wider than `column`
// characters, so that every row's columns line up: a text whose escapes would run wider
// is cut before the escape that does not fit, and ends in "…". `width` is what it takes.
std::string ShownInTable(std::string_view text, std::size_t column, std::size_t& width) {
  std::string shown;
  width = 0;
  std::size_t whole = 0;  // the width of the text shown whole
  for (const char c : text) {
    const auto byte = static_cast<std::uint8_t>(c);
    whole += byte == '\\' ? 2 : byte < 0x20 || byte == 0x7F ? 4 : 1;
  }
  // A text that must be cut gives up one character for the ellipsis. With column 5, the bytes a,
  // b, 01, c, d need 8, so room is 4: a and b fit, the four-wide escape does not, and the result
  // is three wide. The column must be at least 1.
  const std::size_t room = whole <= column ? column : column - 1;
  for (const char c : text) {
    const auto byte = static_cast<std::uint8_t>(c);
    std::string piece;
    if (byte == '\\') {
      piece = "\\\\";
    } else if (byte < 0x20 || byte == 0x7F) {
      piece = {'\\', 'x', kHexDigits[byte >> 4], kHexDigits[byte & 0xF]};
    } else {
      piece = cp866::ToUtf8({&c, 1});
    }
    // Must count as the first loop does, or the decision to cut and the cut itself disagree.
    // Characters are counted, not bytes, since one code page 866 character may take several bytes
    // in UTF-8.
    const std::size_t pieceWidth = byte == '\\' ? 2 : byte < 0x20 || byte == 0x7F ? 4 : 1;
    if (width + pieceWidth > room) break;
    shown += piece;
    width += pieceWidth;
  }
  if (whole > column) {
    shown += "\u2026";
    ++width;
  }
  return shown;
}

// One byte of a JSON string: quotes and backslashes escaped, control bytes as \u00NN.
void PutJsonByte(std::string& shown, char c, std::string_view asUtf8) {
  // Where char is signed, bytes from 0x80 up are negative and would pass for control bytes without
  // this cast.
  const auto byte = static_cast<std::uint8_t>(c);
  if (byte == '"' || byte == '\\') {
    shown += '\\';
    shown += c;
  } else if (byte < 0x20 || byte == 0x7F) {
    shown += std::string{'\\', 'u', '0', '0', kHexDigits[byte >> 4], kHexDigits[byte & 0xF]};
  } else {
    // For a path, `c` is only the first byte of a sequence; `asUtf8` holds all of it.
    shown += asUtf8;
  }
}

// A code page 866 text as a JSON string.
std::string ShownInJson(std::string_view text) {
  std::string shown = "\"";
  for (const char c : text) PutJsonByte(shown, c, cp866::ToUtf8({&c, 1}));
  return shown + "\"";
}

}  // namespace

std::string PathInJson(std::string_view path) {
  std::string shown = "\"";
  for (std::size_t at = 0; at < path.size();) {
    char32_t point = 0;
    const std::size_t length = cp866::DecodeUtf8(path, at, point);
    if (length == 0) {
      shown += "\\ufffd";
      // Steps over a single byte, so the loop still advances and decoding resumes at the very next
      // one.
      ++at;
    } else {
      PutJsonByte(shown, path[at], path.substr(at, length));
      at += length;
    }
  }
  return shown + "\"";
}

namespace {

constexpr std::size_t kNumberWidth = 11;  // -2147483648

// Columns are as wide as their fields can be, so that rows need no look ahead; an
// escaped text is cut to its column (ShownInTable).
std::size_t ColumnWidth(const FieldSpec& field) {
  // A capacity of 0 marks a number field.
  return std::max(std::strlen(field.name), field.capacity == 0 ? kNumberWidth : field.capacity);
}

void Cell(std::string& line, const std::string& shown, std::size_t width, std::size_t column, bool rightAligned,
          bool last) {
  // The test keeps the unsigned subtraction from wrapping when the text is wider than its column.
  const std::string pad(column > width ? column - width : 0, ' ');
  if (!line.empty()) line += "  ";
  // A last text cell gets no padding, so the line does not end in spaces.
  line += rightAligned ? pad + shown : last ? shown : shown + pad;
}

}  // namespace

std::string Headings(std::size_t fields, std::size_t numberWidth) {
  std::string line;
  Cell(line, "#", 1, numberWidth, true, false);
  for (std::size_t f = 0; f < fields; ++f) {
    // Both layouts are read through the new layout's table, the old one as its first `fields`
    // entries, so the shared fields must stay first there and keep their offsets.
    const FieldSpec& field = kNewFields[f];
    Cell(line, field.name, std::strlen(field.name), ColumnWidth(field), field.capacity == 0, f + 1 == fields);
  }
  return line + "\n";
}

std::string RecordLine(bool json, const std::string& fileAndLayout, std::uint64_t index,
                       std::span<const std::byte> record, std::size_t fields, std::size_t numberWidth) {
  std::string line;
  if (json) {
    line = fileAndLayout + ",\"index\":" + std::to_string(index);
    for (std::size_t f = 0; f < fields; ++f) {
      const FieldSpec& field = kNewFields[f];
      line += ",\"" + std::string(field.name) + "\":";
      if (field.capacity == 0) {
        line += std::to_string(NumberAt(record, field.offset));
      } else {
        // The length is given as stored, not as cut: for a capacity of 8 and a length byte of 200,
        // the text has 8 characters and the length member says 200.
        line += ShownInJson(TextAt(record, field)) + ",\"" + field.name +
                "Length\":" + std::to_string(ByteAt(record, field.offset));
      }
    }
    return line + "}\n";
  }
  const std::string number = std::to_string(index);
  Cell(line, number, number.size(), numberWidth, true, false);
  for (std::size_t f = 0; f < fields; ++f) {
    const FieldSpec& field = kNewFields[f];
    std::size_t width = 0;
    const std::string shown = field.capacity == 0 ? std::to_string(NumberAt(record, field.offset))
                                                  : ShownInTable(TextAt(record, field), ColumnWidth(field), width);
    // Only the text branch sets the width; left at 0, a number would be padded by a whole column
    // too much.
    if (field.capacity == 0) width = shown.size();
    Cell(line, shown, width, ColumnWidth(field), field.capacity == 0, f + 1 == fields);
  }
  return line + "\n";
}

std::string Summary(const std::string& path, std::uint64_t size, FileLayout layout) {
  std::string line = ShownHostText(path) + ": ";
  switch (layout) {
    case FileLayout::kOld:
    case FileLayout::kNew: line += LayoutAndRecords(size, layout); break;
    case FileLayout::kEither:
      // A size such as 5250 divides evenly both ways, as 25 records of 210 bytes or 21 of 250.
      line += "either layout (" + std::to_string(size / kOldRecordSize) + " old or " +
              std::to_string(size / kNewRecordSize) +
              " new records); shown as old records, as the converter would read it";
      break;
    case FileLayout::kNeither:
      line += "neither layout: " + std::to_string(size) + " bytes is " + NoWholeNumberOfRecords();
      break;
  }
  return line;
}

std::string Evidence(std::uint64_t size, const LayoutEvidence& evidence) {
  // Here the evidence is not looked at, so a caller may pass a default one for such sizes.
  if (!SizeSuitsBothLayouts(size)) return "the size alone decides";
  return "the size suits both layouts, so the content decides: every " + std::to_string(kNewRecordSize) +
         "-byte record well formed: " + (evidence.everyNewRecordFits ? "yes" : "no") + "; some " +
         std::to_string(kOldRecordSize) +
         "-byte record with a length above its field: " + (evidence.someOldRecordOverflows ? "yes" : "no");
}

std::string FileAndLayout(const std::string& path, FileLayout layout) {
  return "{\"file\":" + PathInJson(path) + ",\"layout\":\"" + std::string(LayoutName(layout)) + "\"";
}

std::string NewFieldsInUse(std::uint64_t records) { return RecordsWithNewData(records); }

std::string SummaryInJson(const std::string& path, std::uint64_t size, FileLayout layout,
                          const LayoutEvidence& evidence, std::uint64_t recordsWithNewData) {
  const std::size_t recordSize = RecordSizeOf(layout);
  const bool whole = layout != FileLayout::kNeither;
  // Without a layout there is no record size to divide by, so both members are null rather than 0.
  std::string line = FileAndLayout(path, layout) + ",\"size\":" + std::to_string(size) +
                     ",\"records\":" + (whole ? std::to_string(size / recordSize) : "null") +
                     ",\"recordSize\":" + (whole ? std::to_string(recordSize) : "null") +
                     ",\"contentDecides\":" + (SizeSuitsBothLayouts(size) ? "true" : "false");
  // Left out when the size decides, since default evidence would otherwise read as a finding.
  if (SizeSuitsBothLayouts(size)) {
    line += std::string(",\"everyNewRecordFits\":") + (evidence.everyNewRecordFits ? "true" : "false") +
            ",\"someOldRecordOverflows\":" + (evidence.someOldRecordOverflows ? "true" : "false");
  }
  // For other layouts the count is dropped, so its default of 0 is never reported as a result.
  if (layout == FileLayout::kNew) line += ",\"recordsWithNewData\":" + std::to_string(recordsWithNewData);
  return line + "}\n";
}

}  // namespace zorv::statdump
