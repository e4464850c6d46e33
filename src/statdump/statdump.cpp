// zorv-statdump FILE...: says which layout each statistics file is in, by the
// converter's own rules, and prints its records as a table in UTF-8.
#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "converter/stat_records.h"
#include "support/cp866.h"

namespace zorv::statdump {
namespace {

constexpr std::size_t kRecordsPerRead = 1050;  // a whole number of common blocks
// Keeps the buffer in WeighContent, which is sized from this count, at a whole number of common
// blocks: 1050 records of 210 bytes are 220500 bytes, which is also 882 records of 250.
static_assert(kRecordsPerRead * kOldRecordSize % kCommonBlockSize == 0);

// The two vectors run in parallel. The widths start as those of the headings and grow in the first
// pass of PrintRecords, so they are final once that pass ends.
struct Table {
  std::vector<std::string> headings;
  std::vector<std::size_t> widths;  // in characters, per column
};

// Code page 866 text as UTF-8, control bytes shown as \xNN and the backslash doubled,
// so that what is shown reads back unambiguously.
std::string Shown(const std::uint8_t* chars, std::size_t length, std::size_t& width) {
  std::string shown;
  width = 0;
  for (std::size_t i = 0; i < length; ++i) {
    const std::uint8_t byte = chars[i];
    // Doubling the backslash keeps two cases apart: the byte 0x1B is shown as \x1b, while a field
    // that really holds those four characters is shown as \\x1b.
    if (byte < 0x20 || byte == 0x7F || byte == '\\') {
      constexpr char kHex[] = "0123456789abcdef";
      shown += byte == '\\' ? std::string("\\\\") : std::string{'\\', 'x', kHex[byte >> 4], kHex[byte & 0xF]};
      width += byte == '\\' ? 2 : 4;
    } else {
      // The width counts one per character, not per byte: a Cyrillic letter takes two bytes in
      // UTF-8 and a box-drawing character three, so padding by shown.size() would misalign the
      // columns.
      shown += cp866::ToUtf8({reinterpret_cast<const char*>(&byte), 1});
      ++width;
    }
  }
  return shown;
}

template <std::size_t Capacity>
std::string Shown(const TextField<Capacity>& field, std::size_t& width) {
  // The length comes from the file and may exceed the field, so it is capped to keep the read
  // inside chars.
  return Shown(field.chars.data(), std::min<std::size_t>(field.length, Capacity), width);
}

std::string Shown(const Int32Field& field, std::size_t& width) {
  std::uint32_t bits = 0;
  // Puts the bytes together lowest first, whatever the byte order of the host: FE FF FF FF becomes
  // 0xFFFFFFFE, printed as -2.
  for (std::size_t i = 0; i < 4; ++i) bits |= std::uint32_t{field[i]} << (8 * i);
  std::string shown = std::to_string(static_cast<std::int32_t>(bits));
  width = shown.size();
  return shown;
}

// The cells of one record, in column order, each with its width.
struct Row {
  std::vector<std::string> cells;
  std::vector<std::size_t> widths;

  // The type of the field picks the Shown overload. Cells and widths are pushed together because
  // Print indexes both by the same column.
  template <typename Field>
  void Add(const Field& field) {
    std::size_t width = 0;
    cells.push_back(Shown(field, width));
    widths.push_back(width);
  }
};

// The order of the cells must match the headings in PrintRecords, which are paired with them by
// position alone.
Row Cells(std::uint64_t number, const OldStatRecord& r) {
  Row row;
  row.cells.push_back(std::to_string(number));
  row.widths.push_back(row.cells.back().size());
  row.Add(r.Text1), row.Add(r.Text2), row.Add(r.Text3), row.Add(r.Text4), row.Add(r.Text5), row.Add(r.Text6);
  row.Add(r.Text7), row.Add(r.Number1), row.Add(r.Number2);
  return row;
}

Row Cells(std::uint64_t number, const NewStatRecord& r) {
  Row row = Cells(number, r.Old);
  row.Add(r.Text8), row.Add(r.Number3), row.Add(r.Number4), row.Add(r.Number5), row.Add(r.Number6);
  row.Add(r.Number7);
  return row;
}

// Decides the alignment by the heading's text, so a new numeric column needs a heading that begins
// with "Number" to be set to the right.
bool IsNumberColumn(const std::string& heading) { return heading == "#" || heading.rfind("Number", 0) == 0; }

void Print(const Table& table, const std::vector<std::string>& cells, const std::vector<std::size_t>& widths) {
  std::string line;
  for (std::size_t c = 0; c < cells.size(); ++c) {
    // The table's width must be no less than the cell's, since the unsigned difference would
    // otherwise wrap to a huge count. The sizing pass sees to this.
    const std::string pad(table.widths[c] - widths[c], ' ');
    if (c > 0) line += "  ";
    line += IsNumberColumn(table.headings[c]) ? pad + cells[c] : cells[c] + (c + 1 < cells.size() ? pad : "");
  }
  std::cout << line << '\n';
}

// Reads every record of the file twice: once to size the columns, once to print them.
template <typename Record>
bool PrintRecords(std::ifstream& file, std::uint64_t records) {
  Table table;
  table.headings = {"#", "Text1", "Text2", "Text3", "Text4", "Text5", "Text6", "Text7", "Number1", "Number2"};
  if constexpr (std::is_same_v<Record, NewStatRecord>) {
    for (const char* h : {"Text8", "Number3", "Number4", "Number5", "Number6", "Number7"}) table.headings.push_back(h);
  }
  std::vector<std::size_t> headingWidths;
  for (const std::string& heading : table.headings) headingWidths.push_back(heading.size());
  table.widths = headingWidths;

  // Static because of its size: 1050 records of 250 bytes are 262500 bytes, a lot for the stack.
  // The file's bytes are read straight into the records, so Record must match the layout on disk
  // byte for byte.
  static std::array<Record, kRecordsPerRead> block;
  for (int pass = 0; pass < 2; ++pass) {
    if (pass == 1) Print(table, table.headings, headingWidths);
    // An earlier read may have left the stream in a failed state, in which seekg would do nothing.
    file.clear();
    file.seekg(0);
    for (std::uint64_t done = 0; done < records;) {
      // The last block may be short: 2500 records are read as 1050, 1050 and 400.
      const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(records - done, block.size()));
      if (!file.read(reinterpret_cast<char*>(block.data()), static_cast<std::streamsize>(count * sizeof(Record)))) {
        return false;
      }
      for (std::size_t i = 0; i < count; ++i) {
        const Row row = Cells(done + i + 1, block[i]);
        if (pass == 0) {
          for (std::size_t c = 0; c < row.widths.size(); ++c) table.widths[c] = std::max(table.widths[c], row.widths[c]);
        } else {
          Print(table, row.cells, row.widths);
        }
      }
      done += count;
    }
  }
  return true;
}

std::optional<LayoutEvidence> WeighContent(std::ifstream& file, std::uint64_t size) {
  static std::array<std::byte, kRecordsPerRead * kOldRecordSize> buffer;
  // Each call reads on from where the last one stopped, so the file must stand at its start on
  // entry. gcount reports the bytes really read, even when the read fell short.
  return WeighFile(size, buffer, [&](std::span<std::byte> into) {
    file.read(reinterpret_cast<char*>(into.data()), static_cast<std::streamsize>(into.size()));
    return static_cast<std::size_t>(file.gcount());
  });
}

// Returns false so that DumpFile can report and give up in one statement.
bool Unreadable(const std::string& path) {
  std::cerr << "zorv-statdump: " << path << ": cannot be read\n";
  return false;
}

// Answers false, having said why on standard error, when the file cannot be shown.
// Tables of several files are set apart by an empty line.
bool DumpFile(const std::string& path, bool& separate) {
  std::error_code ignored;
  // A directory opens as a stream here, with a nonsense size.
  if (std::filesystem::is_directory(path, ignored)) return Unreadable(path);
  std::ifstream file(path, std::ios::binary | std::ios::ate);
  // A file that did not open and a position that cannot be told both end up negative here. Opening
  // at the end makes the position the size.
  const auto end = file ? static_cast<std::streamoff>(file.tellg()) : -1;
  if (end < 0) return Unreadable(path);
  const auto size = static_cast<std::uint64_t>(end);
  file.seekg(0);
  // Where the size settles the matter the content is not read and default evidence is passed on,
  // so an empty result can come only from WeighContent.
  const std::optional<LayoutEvidence> evidence = ContentDecides(size) ? WeighContent(file, size) : LayoutEvidence{};
  if (!evidence) return Unreadable(path);
  const FileLayout layout = ClassifyLayout(size, *evidence);
  if (layout != FileLayout::kNeither) {
    if (separate) std::cout << '\n';
    separate = true;
  }
  switch (layout) {
    case FileLayout::kNeither:
      std::cerr << "zorv-statdump: " << path << ": " << size
                << " bytes is no whole number of 210- or 250-byte records\n";
      return false;
    case FileLayout::kOld:
      std::cout << path << ": old layout, " << size / kOldRecordSize << " records of 210 bytes\n";
      break;
    case FileLayout::kNew:
      std::cout << path << ": new layout, " << size / kNewRecordSize << " records of 250 bytes\n";
      break;
    // For example, 5250 bytes are 25 old or 21 new records.
    case FileLayout::kEither:
      std::cout << path << ": either layout (" << size / kOldRecordSize << " old or " << size / kNewRecordSize
                << " new records); shown as old records, as the converter would read it\n";
      break;
  }
  const bool printed = layout == FileLayout::kNew ? PrintRecords<NewStatRecord>(file, size / kNewRecordSize)
                                                   : PrintRecords<OldStatRecord>(file, size / kOldRecordSize);
  return printed || Unreadable(path);
}

}  // namespace
}  // namespace zorv::statdump

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: zorv-statdump FILE...\n";
    return 2;
  }
  bool allShown = true;
  bool separate = false;
  for (int i = 1; i < argc; ++i) {
    std::cout.flush();  // keep a table and a message about the next file in order
    // Unlike &&, this still calls DumpFile after a failure, so one bad file does not keep the rest
    // from being shown.
    allShown &= zorv::statdump::DumpFile(argv[i], separate);
  }
  std::cout.flush();
  // Tested after the flush, so that output which could not be written also gives status 1.
  return allShown && std::cout ? 0 : 1;
}
