#pragma once

#include <array>
#include <cstddef>
#include <memory>

#include "dos/dos_services.h"
#include "text/short_text.h"

namespace zorv {

// A file read as DOS text: a line ends at CR (an LF right after it belongs to the line
// end, an LF alone is an ordinary character), a Ctrl-Z ends the file, and a line is cut
// after 255 characters, the rest of it skipped.
struct TextReader {
  dos::DosServices& dos;
  dos::FileHandle file;
  // On the heap: a run may be given a tight stack (ulimit -s).
  std::unique_ptr<std::array<std::byte, 4096>> buffer = std::make_unique<std::array<std::byte, 4096>>();
  std::size_t filled = 0;
  std::size_t next = 0;
  bool ended = false;
};

// The next line, or false at the end of the text. A failed read stops the run.
bool ReadLine(TextReader& reader, ShortText& line);

}  // namespace zorv
