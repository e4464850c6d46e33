/*
 * ReadLine looks at one character at a time through Peek and steps `next` itself; Peek refills the
 * spent buffer, so a CR LF split between two reads is still one line end.
 */
#include "config/text_reader.h"

#include "dos/strict.h"

namespace zorv {
namespace {

constexpr int kCarriageReturn = '\r';
constexpr int kLineFeed = '\n';
constexpr char kEndOfText = '\x1A';

// The next character, or -1 at the end of the text.
int Peek(TextReader& reader) {
  if (!reader.ended && reader.next == reader.filled) {
    const dos::ReadResult got = reader.dos.Read(reader.file, *reader.buffer);
    StopUnlessDone(got.error, Operation::kReadLine);
    reader.filled = got.count;
    reader.next = 0;
    reader.ended = got.count == 0;
  }
  if (reader.ended) return -1;
  const auto c = static_cast<char>((*reader.buffer)[reader.next]);
  if (c == kEndOfText) reader.ended = true;
  // Where char is signed, the byte 0xFF would otherwise come out as -1 and end the text early.
  return reader.ended ? -1 : static_cast<unsigned char>(c);
}

}  // namespace

bool ReadLine(TextReader& reader, ShortText& line) {
  // At the end `line` keeps its old value; a CR met at once gives an empty line and true.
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

}  // namespace zorv
