#include "config/read_config.h"

#include <array>
#include <cstddef>

#include "config/config_line.h"
#include "support/cp866.h"
#include "support/file_helpers.h"
#include "support/strict.h"

namespace zorv {
namespace {

constexpr char kCarriageReturn = '\r';
constexpr char kLineFeed = '\n';
constexpr char kEndOfText = '\x1A';

// zorv.cfg read as DOS text: a line ends at CR (an LF right after it belongs to the
// line end), a Ctrl-Z ends the file, and a line is cut after 255 characters.
struct TextReader {
  host::DosServices& dos;
  host::FileHandle file;
  std::array<std::byte, 4096> buffer{};
  std::size_t filled = 0;
  std::size_t next = 0;
  bool ended = false;
};

// The next character, or -1 at the end of the text.
int Peek(TextReader& reader) {
  if (!reader.ended && reader.next == reader.filled) {
    const host::ReadResult got = reader.dos.Read(reader.file, reader.buffer);
    Strict(got.error, "ReadLine");
    reader.filled = got.count;
    reader.next = 0;
    reader.ended = got.count == 0;
  }
  if (reader.ended) return -1;
  const auto c = static_cast<char>(reader.buffer[reader.next]);
  if (c == kEndOfText) reader.ended = true;
  return reader.ended ? -1 : static_cast<unsigned char>(c);
}

bool ReadLine(TextReader& reader, ShortText& line) {
  if (Peek(reader) < 0) return false;
  line = ShortText{};
  for (int c = Peek(reader); c >= 0 && c != kCarriageReturn; c = Peek(reader)) {
    const char byte = static_cast<char>(c);
    Append(line, {&byte, 1});
    ++reader.next;
  }
  if (Peek(reader) == kCarriageReturn) {
    ++reader.next;
    if (Peek(reader) == kLineFeed) ++reader.next;
  }
  return true;
}

}  // namespace

bool ReadConfig(host::DosServices& dos, Settings& settings) {
  const ShortText configName = MakeShortText("zorv.cfg");
  const host::OpenResult opened = dos.OpenRead(configName);
  if (opened.error != host::kNoError) {
    ShowMessage(dos, Join({cp866::Text<"Не могу открыть файл ">(), configName.View(), " !!!"}).View());
    return false;
  }

  TextReader reader{dos, opened.file};
  bool InMaskBlock = false;
  bool InBoxBlock = false;
  ShortText line;
  while (ReadLine(reader, line)) {
    const ConfigLine parsed = ParseConfigLine(line);
    const std::string_view key = parsed.Key.View();
    if (key == "CARBONMASK") InMaskBlock = true;
    if (key == "ENDOFMASK") InMaskBlock = false;
    if (key == "BOX") InBoxBlock = true;
    if (key == "ENDOFBOX") InBoxBlock = false;
    if (InMaskBlock || InBoxBlock) continue;
    if (key == "STATDIR") settings.StatDir = parsed.Value;
    if (key == "ESTATNAME") {
      settings.StatFileName = parsed.Value;
      QuoteIfBlank(settings.StatFileName);
      ForceDirs(dos, settings.StatFileName);
    }
  }
  Strict(dos.Close(opened.file), "CloseConfig");
  return true;
}

}  // namespace zorv
