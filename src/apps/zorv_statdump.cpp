// zorv-statdump [OPTION]... [--] FILE...: says which layout each statistics file is in,
// by the converter's own rules, and shows its records, as a table or as JSON Lines.
// Files are host paths, as for any Unix tool.
#include <getopt.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "apps/standard_output.h"
#include "records/stat_records.h"
#include "posix/host_files.h"
#include "text/cp866.h"

namespace zorv::statdump {
namespace {

constexpr char kHelpText[] =
    "Usage: zorv-statdump [--summary] [--format=table|json] [--] FILE...\n"
    "With FILE -, standard input (read to its end first, into a temporary file).\n"
    "Says which record layout each Zorv echo statistics FILE is in, by the rules of\n"
    "zorv-convert (old, new, either, or neither), and shows its records in UTF-8.\n"
    "\n"
    "  -s, --summary        the layout, size, record count and the evidence, and no\n"
    "                       records\n"
    "      --format=FORMAT  table (the default), or json: JSON Lines, one object a\n"
    "                       record, or with --summary one a file\n"
    "  -h, --help           show this help and exit\n"
    "      --version        show the version and exit\n"
    "\n"
    "Exit status: 0 when every file was shown, 1 when one could not be, or is in\n"
    "neither layout (or standard output failed), 2 for a usage error.\n"
    "See zorv-statdump(1).\n";

struct Options {
  bool summary = false;
  bool json = false;
};

// Standard output; the first failed write is kept, to be reported once.
struct Output {
  int error = 0;

  void Put(std::string_view text) {
    if (error == 0 && std::fwrite(text.data(), 1, text.size(), stdout) != text.size()) error = errno != 0 ? errno : EIO;
  }
  bool Flush() {
    if (error == 0 && std::fflush(stdout) != 0) error = errno != 0 ? errno : EIO;
    return error == 0;
  }
};

// A host path for a terminal: a control byte as its picture, so that a file's name can
// neither send a control sequence nor forge a line.
std::string ShownPath(std::string_view path) {
  std::string shown;
  char picture[3];
  for (const char c : path) {
    if (cp866::IsControl(c)) {
      shown.append(picture, cp866::EncodeControlPicture(c, picture));
    } else {
      shown += c;
    }
  }
  return shown;
}

bool Fail(const std::string& path, std::string_view reason) {
  std::fflush(stdout);  // keep a table and a message about the next file in order
  const std::string shown = ShownPath(path);
  std::fprintf(stderr, "zorv-statdump: %s: %.*s\n", shown.c_str(), static_cast<int>(reason.size()), reason.data());
  return false;
}

std::array<std::byte, kRecordsPerBlock * kNewRecordSize> buffer;

std::uint8_t ByteAt(std::span<const std::byte> record, std::size_t at) { return std::to_integer<std::uint8_t>(record[at]); }

std::int32_t NumberAt(std::span<const std::byte> record, std::size_t at) {
  std::uint32_t bits = 0;
  for (std::size_t i = 0; i < 4; ++i) bits |= std::uint32_t{ByteAt(record, at + i)} << (8 * i);
  return static_cast<std::int32_t>(bits);
}

// A text field's characters up to its length, cut to its capacity.
std::string_view TextAt(std::span<const std::byte> record, const FieldSpec& field) {
  const std::size_t length = std::min<std::size_t>(ByteAt(record, field.offset), field.capacity);
  return {reinterpret_cast<const char*>(record.data() + field.offset + 1), length};
}

// Code page 866 as UTF-8 for the table, control bytes shown as \xNN and the backslash
// doubled, so that what is shown reads back unambiguously; `width` in characters.
std::string ShownInTable(std::string_view text, std::size_t& width) {
  std::string shown;
  width = 0;
  for (const char c : text) {
    const auto byte = static_cast<std::uint8_t>(c);
    if (byte < 0x20 || byte == 0x7F || byte == '\\') {
      constexpr char kHex[] = "0123456789abcdef";
      shown += byte == '\\' ? std::string("\\\\") : std::string{'\\', 'x', kHex[byte >> 4], kHex[byte & 0xF]};
      width += byte == '\\' ? 2 : 4;
    } else {
      shown += cp866::ToUtf8({&c, 1});
      ++width;
    }
  }
  return shown;
}

// One byte of a JSON string: quotes and backslashes escaped, control bytes as \u00NN.
void PutJsonByte(std::string& shown, char c, std::string_view asUtf8) {
  const auto byte = static_cast<std::uint8_t>(c);
  if (byte == '"' || byte == '\\') {
    shown += '\\';
    shown += c;
  } else if (byte < 0x20 || byte == 0x7F) {
    constexpr char kHex[] = "0123456789abcdef";
    shown += std::string{'\\', 'u', '0', '0', kHex[byte >> 4], kHex[byte & 0xF]};
  } else {
    shown += asUtf8;
  }
}

// A code page 866 text as a JSON string.
std::string ShownInJson(std::string_view text) {
  std::string shown = "\"";
  for (const char c : text) PutJsonByte(shown, c, cp866::ToUtf8({&c, 1}));
  return shown + "\"";
}

// A host path, as given, as a JSON string: UTF-8 as it is, and a byte that is not
// part of valid UTF-8 as U+FFFD, since JSON text must be UTF-8.
std::string PathInJson(std::string_view path) {
  std::string shown = "\"";
  for (std::size_t at = 0; at < path.size();) {
    char32_t point = 0;
    const std::size_t length = cp866::DecodeUtf8(path, at, point);
    if (length == 0) {
      shown += "\\ufffd";
      ++at;
    } else {
      PutJsonByte(shown, path[at], path.substr(at, length));
      at += length;
    }
  }
  return shown + "\"";
}

constexpr std::string_view LayoutName(FileLayout layout) {
  switch (layout) {
    case FileLayout::kOld: return "old";
    case FileLayout::kNew: return "new";
    case FileLayout::kEither: return "either";
    case FileLayout::kNeither: break;
  }
  return "neither";
}

std::string Plural(std::uint64_t count, std::string_view noun) {
  return std::to_string(count) + " " + std::string(noun) + (count == 1 ? "" : "s");
}

constexpr std::size_t kNumberWidth = 11;  // -2147483648

// Columns are as wide as their fields can be, so that rows need no look ahead; an
// escaped text may still run wider.
std::size_t ColumnWidth(const FieldSpec& field) {
  return std::max(std::strlen(field.name), field.capacity == 0 ? kNumberWidth : field.capacity);
}

void Cell(std::string& line, const std::string& shown, std::size_t width, std::size_t column, bool rightAligned,
          bool last) {
  const std::string pad(column > width ? column - width : 0, ' ');
  if (!line.empty()) line += "  ";
  line += rightAligned ? pad + shown : last ? shown : shown + pad;
}

void PrintHeadings(Output& out, std::size_t fields, std::size_t numberWidth) {
  std::string line;
  Cell(line, "#", 1, numberWidth, true, false);
  for (std::size_t f = 0; f < fields; ++f) {
    const FieldSpec& field = kNewFields[f];
    Cell(line, field.name, std::strlen(field.name), ColumnWidth(field), field.capacity == 0, f + 1 == fields);
  }
  out.Put(line + "\n");
}

void PrintRecord(Output& out, const Options& options, const std::string& fileAndLayout, std::uint64_t index,
                 std::span<const std::byte> record, std::size_t fields, std::size_t numberWidth) {
  std::string line;
  if (options.json) {
    line = fileAndLayout + ",\"index\":" + std::to_string(index);
    for (std::size_t f = 0; f < fields; ++f) {
      const FieldSpec& field = kNewFields[f];
      line += ",\"" + std::string(field.name) + "\":";
      if (field.capacity == 0) {
        line += std::to_string(NumberAt(record, field.offset));
      } else {
        line += ShownInJson(TextAt(record, field)) + ",\"" + field.name +
                "Length\":" + std::to_string(ByteAt(record, field.offset));
      }
    }
    out.Put(line + "}\n");
    return;
  }
  const std::string number = std::to_string(index);
  Cell(line, number, number.size(), numberWidth, true, false);
  for (std::size_t f = 0; f < fields; ++f) {
    const FieldSpec& field = kNewFields[f];
    std::size_t width = 0;
    const std::string shown = field.capacity == 0 ? std::to_string(NumberAt(record, field.offset))
                                                  : ShownInTable(TextAt(record, field), width);
    if (field.capacity == 0) width = shown.size();
    Cell(line, shown, width, ColumnWidth(field), field.capacity == 0, f + 1 == fields);
  }
  out.Put(line + "\n");
}

std::string Summary(const std::string& path, std::uint64_t size, FileLayout layout) {
  std::string line = ShownPath(path) + ": ";
  switch (layout) {
    case FileLayout::kOld: line += "old layout, " + Plural(size / kOldRecordSize, "record") + " of 210 bytes"; break;
    case FileLayout::kNew: line += "new layout, " + Plural(size / kNewRecordSize, "record") + " of 250 bytes"; break;
    case FileLayout::kEither:
      line += "either layout (" + std::to_string(size / kOldRecordSize) + " old or " +
              std::to_string(size / kNewRecordSize) + " new records); shown as old records, as the converter would read it";
      break;
    case FileLayout::kNeither:
      line += "neither layout: " + std::to_string(size) + " bytes is no whole number of 210- or 250-byte records";
      break;
  }
  return line;
}

std::string Evidence(std::uint64_t size, const LayoutEvidence& evidence) {
  if (!SizeSuitsBothLayouts(size)) return "the size alone decides";
  return std::string("the size suits both layouts, so the content decides: every 250-byte record well formed: ") +
         (evidence.everyNewRecordFits ? "yes" : "no") +
         "; some 210-byte record with a length above its field: " + (evidence.someOldRecordOverflows ? "yes" : "no");
}

// The summary as one JSON object.
std::string SummaryInJson(const std::string& path, std::uint64_t size, FileLayout layout, const LayoutEvidence& evidence) {
  const std::size_t recordSize = layout == FileLayout::kNew ? kNewRecordSize : kOldRecordSize;
  const bool whole = layout != FileLayout::kNeither;
  std::string line = "{\"file\":" + PathInJson(path) + ",\"layout\":\"" + std::string(LayoutName(layout)) +
                     "\",\"size\":" + std::to_string(size) +
                     ",\"records\":" + (whole ? std::to_string(size / recordSize) : "null") +
                     ",\"recordSize\":" + (whole ? std::to_string(recordSize) : "null") +
                     ",\"contentDecides\":" + (SizeSuitsBothLayouts(size) ? "true" : "false");
  if (SizeSuitsBothLayouts(size)) {
    line += std::string(",\"everyNewRecordFits\":") + (evidence.everyNewRecordFits ? "true" : "false") +
            ",\"someOldRecordOverflows\":" + (evidence.someOldRecordOverflows ? "true" : "false");
  }
  return line + "}\n";
}

// Answers false, having said why on standard error, when the file cannot be shown.
// Tables of several files are set apart by an empty line. "-" is standard input.
bool DumpFile(const std::string& path, const Options& options, Output& out, bool& separate) {
  const posix::HostOpen opened = path == "-" ? posix::SpoolStandardInput() : posix::OpenHostFile(path);
  if (!opened.reason.empty()) return Fail(path, opened.reason);
  struct Closer {
    posix::HostFile file;
    ~Closer() { posix::CloseHostFile(file); }
  } closer{opened.file};
  const std::uint64_t size = opened.size;

  std::string failure;
  std::optional<LayoutEvidence> evidence = LayoutEvidence{};
  if (SizeSuitsBothLayouts(size)) {
    evidence = GatherEvidence(size, std::span(buffer).first(kRecordsPerBlock * kOldRecordSize), [&](std::span<std::byte> into) {
      const posix::HostRead got = posix::ReadHostFile(opened.file, into);
      if (failure.empty()) failure = got.reason;
      return got.count;
    });
    if (failure.empty() && !evidence) failure = "ended before its size";
    if (failure.empty()) failure = posix::RewindHostFile(opened.file);
    if (!failure.empty()) return Fail(path, failure);
  }
  const FileLayout layout = ClassifyLayout(size, *evidence);
  // A summary says what each file is, this one too; its records cannot be shown, and
  // the status says so either way.
  if (layout == FileLayout::kNeither && !options.summary) {
    return Fail(path, std::to_string(size) + " bytes is no whole number of 210- or 250-byte records");
  }
  if (!options.json && separate) out.Put("\n");
  separate = true;
  if (options.summary) {
    out.Put(options.json ? SummaryInJson(path, size, layout, *evidence)
                         : Summary(path, size, layout) + "\n  " + Evidence(size, *evidence) + "\n");
    return layout != FileLayout::kNeither;
  }
  if (!options.json) out.Put(Summary(path, size, layout) + "\n");

  const bool asNew = layout == FileLayout::kNew;
  const std::size_t recordSize = asNew ? kNewRecordSize : kOldRecordSize;
  const std::size_t fields = asNew ? kNewFields.size() : kOldFieldCount;
  const std::uint64_t records = size / recordSize;
  const std::size_t numberWidth = std::to_string(records).size();
  if (!options.json) PrintHeadings(out, fields, numberWidth);
  const std::string fileAndLayout =
      "{\"file\":" + PathInJson(path) + ",\"layout\":\"" + std::string(LayoutName(layout)) + "\"";
  for (std::uint64_t done = 0; done < records && out.error == 0;) {
    const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(records - done, kRecordsPerBlock));
    const posix::HostRead got = posix::ReadHostFile(opened.file, std::span(buffer).first(count * recordSize));
    if (!got.reason.empty()) return Fail(path, got.reason);
    if (got.count != count * recordSize) return Fail(path, "ended before its size");
    for (std::size_t i = 0; i < count; ++i) {
      PrintRecord(out, options, fileAndLayout, done + i + 1, std::span(buffer).subspan(i * recordSize, recordSize), fields,
                  numberWidth);
    }
    done += count;
  }
  return true;
}

// --help and --version: the text, and status 1 when standard output cannot take it.
int PrintText(const char* text) { return apps::Print(text) ? 0 : 1; }

void UsageError(const char* what) { std::fprintf(stderr, "zorv-statdump: %s (try --help)\n", what); }

}  // namespace
}  // namespace zorv::statdump

int main(int argc, char** argv) {
  using namespace zorv::statdump;
  enum : int { kVersionOption = 1000, kFormatOption };
  const option options[] = {{"summary", no_argument, nullptr, 's'},
                            {"format", required_argument, nullptr, kFormatOption},
                            {"help", no_argument, nullptr, 'h'},
                            {"version", no_argument, nullptr, kVersionOption},
                            {nullptr, 0, nullptr, 0}};
  Options chosen;
  opterr = 0;
  for (int option; (option = getopt_long(argc, argv, "+sh", options, nullptr)) != -1;) {
    switch (option) {
      case 's': chosen.summary = true; break;
      case kFormatOption:
        if (std::strcmp(optarg, "json") != 0 && std::strcmp(optarg, "table") != 0) {
          UsageError("--format is table or json");
          return 2;
        }
        chosen.json = std::strcmp(optarg, "json") == 0;
        break;
      case 'h': return PrintText(kHelpText);
      case kVersionOption: return PrintText("zorv-statdump " ZORV_VERSION "\n");
      default: {
        // An unknown short option is inside its word, a long one is the word before optind.
        const std::string shown = optopt != 0 ? std::string{'-', static_cast<char>(optopt)} : argv[optind - 1];
        const std::string what = "unexpected option '" + shown + "'";
        UsageError(what.c_str());
        return 2;
      }
    }
  }
  if (optind == argc) {
    UsageError("no FILE given");
    return 2;
  }
  Output out;
  bool allShown = true;
  bool separate = false;
  for (int i = optind; i < argc && out.error == 0; ++i) allShown &= DumpFile(argv[i], chosen, out, separate);
  if (!out.Flush()) {
    std::fprintf(stderr, "zorv-statdump: standard output: %s\n", std::strerror(out.error));
    return 1;
  }
  return allShown ? 0 : 1;
}
