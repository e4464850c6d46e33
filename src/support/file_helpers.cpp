/*
 * Prints messages, probes files, quotes names and creates directories through the DosServices
 * passed in. Error reports go out through ShowMessage, which checks the write's result, whereas
 * directory creation ignores its results.
 */
#include "support/file_helpers.h"

#include "text/cp866.h"
#include "text/dos_path.h"
#include "dos/strict.h"

namespace zorv {

void ShowMessage(dos::DosServices& dos, std::string_view line) {
  StopUnlessDone(dos.WriteLine(line), Operation::kWriteLine);
}

void ReportError(dos::DosServices& dos, ErrorKind kind, const ShortText& name) {
  const std::string_view what = kind == ErrorKind::kCannotOpen ? cp866::Text<"  ├─■ Не могу открыть файл ">()
                                                               : cp866::Text<"  ├─■ Не могу удалить файл ">();
  ShowMessage(dos, Join({what, name.View(), "!"}).View());
}

bool FileExists(dos::DosServices& dos, const ShortText& name, dos::Failure* why) {
  dos::OpenResult opened = dos.OpenRead(name);
  StopIfOutOfMemory(opened.error);
  // Only an opened file is closed, and a failed close also makes the answer false.
  dos::Failure failure = opened.error.Failed() ? std::move(opened.error) : dos.Close(opened.file);
  const bool exists = !failure.Failed();
  if (why != nullptr && !exists) *why = std::move(failure);
  return exists;
}

bool HasBlank(const ShortText& text) { return text.View().find(' ') != std::string_view::npos; }

void QuoteIfBlank(ShortText& text) {
  // Not idempotent: the quoted name still holds its blank, so a second call adds another pair.
  if (HasBlank(text)) text = Join({"\"", text.View(), "\""});
}

void ForceDirs(dos::DosServices& dos, const ShortText& path) {
  const std::string_view chars = path.View();
  for (std::size_t at = 0; at < chars.size(); ++at) {
    // "\A\B" attempts "" and then "\A".
    if (IsDirSeparator(chars[at])) dos.MakeDir(MakeShortText(chars.substr(0, at)));
  }
}

void EnsureDir(dos::DosServices& dos, ShortText& path) {
  // The emptiness test must come first, as back() on an empty view is undefined. The added
  // separator makes ForceDirs reach the last directory: "A\B" becomes "A\B\", so "A\B" is
  // attempted too.
  if (path.Empty() || !IsDirSeparator(path.View().back())) Append(path, "\\");
  ForceDirs(dos, path);
}

}  // namespace zorv
