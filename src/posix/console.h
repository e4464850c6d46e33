#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace zorv::posix {

// How the run's console lines, code page 866 text, reach standard output here. The
// form follows the locale, read once at the start: a sysop's UTF-8 terminal gets UTF-8,
// the C locale gets the DOS bytes and CR LF exactly, and any other codeset gets its
// own bytes from iconv, with "?" for a character it lacks. Outside the DOS form a
// control byte inside a line (a name from zorv.cfg may hold ESC or BEL) is shown as its
// Unicode picture, or "?" where the codeset has none: nothing read from a file acts on
// the terminal.
struct ConsoleForm {
  enum class Kind { kDos, kUtf8, kIconv };
  Kind kind = Kind::kDos;
  std::string codeset;        // as the locale names it; empty when it could not be set
  void* converter = nullptr;  // the iconv descriptor from code page 866, for kIconv
  void* pictures = nullptr;   // one from UTF-8, for the pictures of control bytes
};

// Sets the process's locale from the environment and chooses the form from its codeset.
ConsoleForm ConsoleFormOfLocale();

// The UTF-8 form, whatever the locale.
const ConsoleForm& Utf8Form();

// Lets go of what the form holds (its iconv descriptor).
void ReleaseConsoleForm(ConsoleForm& form);

// The most bytes one line of up to 255 characters can take in any form, line end included.
inline constexpr std::size_t kRenderedLineLimit = 255 * 4 + 2;

// `line` in the form, line end included, written into `into`; answers the length.
std::size_t RenderLine(const ConsoleForm& form, std::string_view line, std::span<char, kRenderedLineLimit> into);

// Writes an ASCII line, such as a stop report, where no form could be had (no memory
// was left to make one): with the line end of the locale set now.
void WriteBareLine(std::string_view asciiLine) noexcept;

// For a person: "code page 866 with CR LF (the C locale)" and the like.
std::string DescribeForm(const ConsoleForm& form);

}  // namespace zorv::posix
