#include "posix/console.h"

#include <iconv.h>
#include <langinfo.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <clocale>
#include <cstring>

#include "text/cp866.h"

namespace zorv::posix {
namespace {

constexpr std::string_view kDosLineEnd = "\r\n";
constexpr std::string_view kLineEnd = "\n";

// Converts code page 866 `input` to `output`, "?" for a character the codeset lacks;
// answers false when the room ran out.
bool Convert(iconv_t converter, std::string_view input, char*& output, std::size_t& outputLeft) {
  char* in = const_cast<char*>(input.data());
  std::size_t inLeft = input.size();
  while (inLeft > 0) {
    if (iconv(converter, &in, &inLeft, &output, &outputLeft) != static_cast<std::size_t>(-1)) break;
    if (errno != EILSEQ && errno != EINVAL) return false;
    if (outputLeft == 0) return false;
    *output++ = '?';
    --outputLeft;
    ++in;
    --inLeft;
  }
  return true;
}

// The picture of one control byte in the codeset, where it has one (one character:
// converted whole, or not at all).
bool ConvertPicture(iconv_t pictures, char byte, char*& output, std::size_t& outputLeft) {
  if (pictures == nullptr) return false;
  char picture[3];
  char* in = picture;
  std::size_t inLeft = cp866::EncodeControlPicture(byte, picture);
  return iconv(pictures, &in, &inLeft, &output, &outputLeft) != static_cast<std::size_t>(-1);
}

// A control byte goes through the UTF-8 converter as its picture, where the codeset has
// one; the runs between go through the code page 866 one. A line that does not fit the
// buffer (it cannot, at four bytes a character) is cut.
std::size_t ConvertByIconv(const ConsoleForm& form, std::string_view line, char* out, std::size_t room) {
  const auto converter = static_cast<iconv_t>(form.converter);
  const auto pictures = static_cast<iconv_t>(form.pictures);
  char* output = out;
  std::size_t outputLeft = room;
  iconv(converter, nullptr, nullptr, nullptr, nullptr);
  while (!line.empty()) {
    std::size_t run = 0;
    while (run < line.size() && !cp866::IsControl(line[run])) ++run;
    if (!Convert(converter, line.substr(0, run), output, outputLeft)) break;
    line.remove_prefix(run);
    if (line.empty()) break;
    const bool pictured = ConvertPicture(pictures, line.front(), output, outputLeft);
    line.remove_prefix(1);
    if (!pictured) {
      if (outputLeft == 0) break;
      *output++ = '?';
      --outputLeft;
    }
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
      const iconv_t pictures = iconv_open(form.codeset.c_str(), "UTF-8");
      if (pictures != reinterpret_cast<iconv_t>(-1)) form.pictures = pictures;
    }
  }
  return form;
}

const ConsoleForm& Utf8Form() {
  static const ConsoleForm utf8{ConsoleForm::Kind::kUtf8, "UTF-8"};
  return utf8;
}

void ReleaseConsoleForm(ConsoleForm& form) {
  if (form.converter != nullptr) iconv_close(static_cast<iconv_t>(form.converter));
  if (form.pictures != nullptr) iconv_close(static_cast<iconv_t>(form.pictures));
  form.converter = nullptr;
  form.pictures = nullptr;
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
      for (const char c : line) length += cp866::EncodeShownUtf8(c, into.data() + length);
      break;
    case ConsoleForm::Kind::kIconv: length = ConvertByIconv(form, line, into.data(), into.size() - 2); break;
  }
  const std::string_view end = form.kind == ConsoleForm::Kind::kDos ? kDosLineEnd : kLineEnd;
  std::memcpy(into.data() + length, end.data(), end.size());
  return length + end.size();
}

void WriteBareLine(std::string_view asciiLine) noexcept {
  const char* codeset = nl_langinfo(CODESET);
  const bool dos = codeset == nullptr || std::strcmp(codeset, "ANSI_X3.4-1968") == 0;
  std::array<char, kRenderedLineLimit> line{};
  asciiLine = asciiLine.substr(0, 255);
  std::memcpy(line.data(), asciiLine.data(), asciiLine.size());
  const std::string_view end = dos ? kDosLineEnd : kLineEnd;
  std::memcpy(line.data() + asciiLine.size(), end.data(), end.size());
  (void)!write(STDOUT_FILENO, line.data(), asciiLine.size() + end.size());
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
