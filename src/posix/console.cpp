#include "posix/console.h"

#include <iconv.h>
#include <langinfo.h>

#include <cerrno>
#include <clocale>
#include <cstring>

#include "text/cp866.h"

namespace zorv::posix {
namespace {

constexpr std::string_view kDosLineEnd = "\r\n";
constexpr std::string_view kLineEnd = "\n";

// A character the codeset lacks becomes "?", and the line goes on; a line that
// does not fit the buffer (it cannot, at four bytes a character) is cut.
std::size_t ConvertByIconv(iconv_t converter, std::string_view line, char* out, std::size_t room) {
  char* input = const_cast<char*>(line.data());
  std::size_t inputLeft = line.size();
  char* output = out;
  std::size_t outputLeft = room;
  iconv(converter, nullptr, nullptr, nullptr, nullptr);
  while (inputLeft > 0) {
    if (iconv(converter, &input, &inputLeft, &output, &outputLeft) != static_cast<std::size_t>(-1)) break;
    if (errno != EILSEQ && errno != EINVAL) break;
    if (outputLeft == 0) break;
    *output++ = '?';
    --outputLeft;
    ++input;
    --inputLeft;
  }
  iconv(converter, nullptr, nullptr, &output, &outputLeft);  // back to the initial shift state
  return static_cast<std::size_t>(output - out);
}

}  // namespace

ConsoleForm ConsoleFormOfLocale() {
  ConsoleForm form;
  if (std::setlocale(LC_ALL, "") == nullptr) return form;
  form.codeset = nl_langinfo(CODESET);
  if (form.codeset == "UTF-8") {
    form.kind = ConsoleForm::Kind::kUtf8;
  } else if (form.codeset != "ANSI_X3.4-1968") {
    const iconv_t converter = iconv_open(form.codeset.c_str(), "CP866");
    // A codeset iconv does not know keeps the DOS bytes: nothing better is known of it.
    if (converter != reinterpret_cast<iconv_t>(-1)) {
      form.kind = ConsoleForm::Kind::kIconv;
      form.converter = converter;
    }
  }
  return form;
}

void ReleaseConsoleForm(ConsoleForm& form) {
  if (form.converter != nullptr) iconv_close(static_cast<iconv_t>(form.converter));
  form.converter = nullptr;
  form.kind = ConsoleForm::Kind::kDos;
}

std::size_t RenderLine(const ConsoleForm& form, std::string_view line, std::span<char, kRenderedLineLimit> into) {
  line = line.substr(0, 255);
  std::size_t length = 0;
  switch (form.kind) {
    case ConsoleForm::Kind::kDos:
      std::memcpy(into.data(), line.data(), line.size());
      length = line.size();
      break;
    case ConsoleForm::Kind::kUtf8:
      for (const char c : line) length += cp866::EncodeUtf8(c, into.data() + length);
      break;
    case ConsoleForm::Kind::kIconv:
      length = ConvertByIconv(static_cast<iconv_t>(form.converter), line, into.data(), into.size() - 2);
      break;
  }
  const std::string_view end = form.kind == ConsoleForm::Kind::kDos ? kDosLineEnd : kLineEnd;
  std::memcpy(into.data() + length, end.data(), end.size());
  return length + end.size();
}

std::string DescribeForm(const ConsoleForm& form) {
  switch (form.kind) {
    case ConsoleForm::Kind::kUtf8: return "UTF-8 with LF, the locale's codeset";
    case ConsoleForm::Kind::kIconv: return form.codeset + " with LF, the locale's codeset";
    case ConsoleForm::Kind::kDos: break;
  }
  const std::string why = form.codeset.empty()               ? "the locale could not be set"
                          : form.codeset == "ANSI_X3.4-1968" ? "the C locale's ASCII"
                                                             : "iconv does not know the locale's " + form.codeset;
  return "code page 866 with CR LF, as on DOS: " + why;
}

}  // namespace zorv::posix
