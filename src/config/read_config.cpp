#include "config/read_config.h"

#include "config/config_line.h"
#include "config/text_reader.h"
#include "text/cp866.h"
#include "support/file_helpers.h"
#include "dos/strict.h"

namespace zorv {

bool ReadConfig(dos::DosServices& dos, Settings& settings) {
  const ShortText configName = MakeShortText("zorv.cfg");
  const dos::OpenResult opened = dos.OpenRead(configName);
  if (opened.error != dos::DosError::kNoError) {
    ShowMessage(dos, Join({cp866::Text<"Не могу открыть файл ">(), configName.View(), " !!!"}).View());
    return false;
  }

  TextReader reader{dos, opened.file};
  bool InMaskBlock = false;
  bool InBoxBlock = false;
  ShortText line;
  while (ReadLine(reader, line)) {
    settings.bareLineFeed |= line.View().find('\n') != std::string_view::npos;
    const ConfigLine parsed = ParseConfigLine(line);
    const std::string_view key = parsed.Key.View();
    if (key == "CARBONMASK") InMaskBlock = true;
    if (key == "ENDOFMASK") InMaskBlock = false;
    if (key == "BOX") InBoxBlock = true;
    if (key == "ENDOFBOX") InBoxBlock = false;
    if (InMaskBlock || InBoxBlock) continue;
    if (key == "STATDIR") {
      settings.StatDir = parsed.Value;
      settings.statDirGiven = true;
    }
    if (key == "ESTATNAME") {
      settings.StatFileName = parsed.Value;
      settings.statFileNameGiven = true;
      QuoteIfBlank(settings.StatFileName);
      ForceDirs(dos, settings.StatFileName);
    }
  }
  StopUnlessDone(dos.Close(opened.file), Operation::kCloseConfig);
  return true;
}

}  // namespace zorv
