// A whole zorv.cfg through the real line reader, the line parser and the reader of the
// two settings. Properties, not just survival.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "config/config_line.h"
#include "config/read_config.h"
#include "config/text_reader.h"
#include "text/up_case_cyr.h"
#include "fake_dos.h"

namespace {

void Require(bool property) {
  if (!property) std::abort();
}

// The file's lines as the DOS text rules define them, each cut at 255 characters.
std::vector<std::string> ExpectedLines(std::string_view text) {
  text = text.substr(0, text.find('\x1A'));
  std::vector<std::string> lines;
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\r'), text.size());
    lines.emplace_back(text.substr(0, std::min<std::size_t>(end, 255)));
    text.remove_prefix(end);
    if (!text.empty()) text.remove_prefix(text.size() > 1 && text[1] == '\n' ? 2 : 1);
  }
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zorv;
  const std::string content(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> expected = ExpectedLines(content);

  testing::FakeDos dos;
  dos.files["zorv.cfg"] = content;
  const dos::OpenResult opened = dos.OpenRead(MakeShortText("zorv.cfg"));
  TextReader reader{dos, opened.file};
  ShortText line;
  std::size_t count = 0;
  while (ReadLine(reader, line)) {
    Require(count < expected.size() && line.View() == expected[count]);
    ++count;
    const ConfigLine parsed = ParseConfigLine(line);
    const std::string_view key = parsed.Key.View();
    Require(key.find(' ') == std::string_view::npos && key.find('=') == std::string_view::npos);
    Require(parsed.Key == UpCaseCyr(parsed.Key));
    Require(key.size() + parsed.Value.length <= line.length);
    const std::size_t first = line.View().find_first_not_of(' ');
    if (first == std::string_view::npos || line.View()[first] == ';') Require(key.empty() && parsed.Value.Empty());
  }
  Require(count == expected.size());
  dos.Close(opened.file);

  // The whole reader: it opens, never stops the run on a readable file, and prints nothing.
  Settings settings;
  Require(ReadConfig(dos, settings));
  Require(dos.console.empty() && dos.AllClosed());
  return 0;
}
