#pragma once

#include <string_view>

#include "dos/dos_services.h"
#include "text/short_text.h"

namespace zorv {

enum class ErrorKind { kCannotOpen = 1, kCannotDelete = 2 };

// Prints one line; a console that cannot take it stops the run.
void ShowMessage(dos::DosServices& dos, std::string_view line);

// Prints the uniform message for a file that cannot be opened or deleted.
void ReportError(dos::DosServices& dos, ErrorKind kind, const ShortText& name);

// True when the file opens for reading and closes again: a regular file, never a
// directory, device or FIFO. Where it answers false, `why` (if given) says why.
bool FileExists(dos::DosServices& dos, const ShortText& name, dos::Failure* why = nullptr);

bool HasBlank(const ShortText& text);

// Encloses a name that holds a blank in double quotes.
void QuoteIfBlank(ShortText& text);

// Attempts every directory along `path`, parents first: the text before each separator.
// What follows the last separator is never created, and every failure is silent.
void ForceDirs(dos::DosServices& dos, const ShortText& path);

// Makes `path` end in a separator (a backslash, unless it has one), then creates its
// directories.
void EnsureDir(dos::DosServices& dos, ShortText& path);

}  // namespace zorv
