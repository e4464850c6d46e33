#include "config/read_config.h"

#include "config/config_line.h"
#include "config/text_reader.h"
#include "text/cp866.h"
#include "support/file_helpers.h"
#include "dos/strict.h"

namespace zorv {
namespace {

// Whether a line holds, after an LF that no CR came before, what would be a STATDIR or
// ESTATNAME line of its own with CR LF line ends: a setting lost to Unix line ends.
bool HidesASetting(const ShortText& line) {
  const std::string_view text = line.View();
  for (std::size_t at = text.find('\n'); at != std::string_view::npos; at = text.find('\n', at + 1)) {
    const ConfigLine after = ParseConfigLine(MakeShortText(text.substr(at + 1)));
    if (after.Key.View() == "STATDIR" || after.Key.View() == "ESTATNAME") return true;
  }
  return false;
}

}  // namespace

bool ReadConfig(dos::DosServices& dos, Settings& settings, dos::Failure* why) {
  const ShortText configName = MakeShortText("zorv.cfg");
  const dos::OpenResult opened = dos.OpenSettings(configName);
  StopIfOutOfMemory(opened.error);
  if (opened.error.Failed()) {
    if (why != nullptr) *why = opened.error;
    ShowMessage(dos, Join({cp866::Text<"Не могу открыть файл ">(), configName.View(), " !!!"}).View());
    return false;
  }

  // Closed strictly below; silently, should a failed read stop the run first.
  dos::OwnedFile config(dos, opened.file);
  TextReader reader{dos, opened.file};
  bool InMaskBlock = false;
  bool InBoxBlock = false;
  ShortText line;
  while (ReadLine(reader, line)) {
    settings.settingAfterBareLineFeed |= HidesASetting(line);
    const ConfigLine parsed = ParseConfigLine(line);
    const std::string_view key = parsed.Key.View();
    if (key == "CARBONMASK") InMaskBlock = true;
    if (key == "ENDOFMASK") InMaskBlock = false;
    if (key == "BOX") InBoxBlock = true;
    if (key == "ENDOFBOX") InBoxBlock = false;
    if (InMaskBlock || InBoxBlock) continue;
    if (key == "STATDIR") {
      dos.Expect(parsed.Value);
      settings.StatDir = parsed.Value;
      settings.statDirGiven = true;
    }
    if (key == "ESTATNAME") {
      settings.StatFileName = parsed.Value;
      settings.statFileNameGiven = true;
      QuoteIfBlank(settings.StatFileName);
      dos.Expect(settings.StatFileName);
      ForceDirs(dos, settings.StatFileName);
    }
  }
  StopUnlessDone(config.Close(), Operation::kCloseConfig);
  return true;
}

}  // namespace zorv
