#include "converter/converter_run.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <optional>
#include <span>

#include "config/read_config.h"
#include "converter/replacement.h"
#include "records/stat_records.h"
#include "text/cp866.h"
#include "text/dos_path.h"
#include "support/file_helpers.h"
#include "dos/strict.h"

namespace zorv {
namespace {

std::array<OldStatRecord, kRecordsPerBlock> inBlock;
std::array<NewStatRecord, kRecordsPerBlock> outBlock;
// The output record, never cleared between records: see CopyText.
NewStatRecord outRecord;

// What the layout test found, and the version of the file it judged.
struct Judgement {
  bool old = false;  // to be converted: the old layout, or one the content cannot tell
  dos::FileStatus judged;
};

// The temporary file cannot be made, or another run holds the data file or the
// temporary name, which comes to the same: said so, and nothing is changed.
void ReportTemporaryUnavailable(dos::DosServices& dos, const ShortText& statFileName, dos::FileHandle data) {
  ReportError(dos, ErrorKind::kCannotOpen, TemporaryNameFor(statFileName));
  StopUnlessDone(dos.Close(data), Operation::kCloseStatFile);
}

// Reads a file whose size suits both layouts, for the evidence of which one it is in.
LayoutEvidence ReadEvidence(dos::DosServices& dos, dos::FileHandle file, std::uint64_t size) {
  const std::optional<LayoutEvidence> evidence =
      GatherEvidence(size, std::as_writable_bytes(std::span(inBlock)), [&](std::span<std::byte> into) {
        const dos::ReadResult got = dos.Read(file, into);
        StopUnlessDone(got.error, Operation::kReadRecord);
        return got.count;
      });
  if (!evidence) Stop(dos::DosError::kReadShort, Operation::kReadRecord);
  return *evidence;
}

// The layout is judged on the locked file, so that no other run converts it meanwhile.
// Nothing when the file cannot be had, which has been said.
std::optional<Judgement> IsOldFormat(dos::DosServices& dos, const ShortText& name) {
  const dos::OpenResult opened = dos.OpenRead(name);
  if (opened.error != dos::DosError::kNoError) {
    ReportError(dos, ErrorKind::kCannotOpen, name);
    return std::nullopt;
  }
  if (dos.Lock(opened.file) != dos::DosError::kNoError) {
    ReportTemporaryUnavailable(dos, name, opened.file);
    return std::nullopt;
  }
  const dos::StatusResult status = dos.Status(opened.file);
  StopUnlessDone(status.error, Operation::kFileSize);
  const std::uint64_t size = status.status.size;
  // Judged by size alone, a converted file of 21 * k records would be converted again
  // and scrambled; for such sizes the content decides.
  const LayoutEvidence evidence = SizeSuitsBothLayouts(size) ? ReadEvidence(dos, opened.file, size) : LayoutEvidence{};
  StopUnlessDone(dos.Close(opened.file), Operation::kCloseStatFile);
  const FileLayout layout = ClassifyLayout(size, evidence);
  return Judgement{layout == FileLayout::kOld || layout == FileLayout::kEither, status.status};
}

// Whether the open data file is still the version judged.
bool CheckStatus(dos::DosServices& dos, dos::FileHandle data, const dos::FileStatus& judged) {
  const dos::StatusResult status = dos.Status(data);
  StopUnlessDone(status.error, Operation::kFileSize);
  return status.status == judged;
}

void CopyRecords(dos::DosServices& dos, dos::FileHandle data, dos::FileHandle temp) {
  outRecord = NewStatRecord{};
  for (;;) {
    const dos::ReadResult got = dos.Read(data, std::as_writable_bytes(std::span(inBlock)));
    StopUnlessDone(got.error, Operation::kReadRecord);
    const std::size_t records = got.count / kOldRecordSize;
    for (std::size_t i = 0; i < records; ++i) {
      ConvertRecord(inBlock[i], outRecord);
      outBlock[i] = outRecord;
    }
    if (records > 0) StopUnlessDone(dos.Write(temp, std::as_bytes(std::span(outBlock).first(records))), Operation::kWriteRecord);
    if (got.count % kOldRecordSize != 0) Stop(dos::DosError::kReadShort, Operation::kReadRecord);
    if (got.count < sizeof inBlock) return;
  }
}

// Converts the file judged, and only that one, by the protocol of replacement.h.
Outcome ConvertStatFile(dos::DosServices& dos, const ShortText& statFileName, const dos::FileStatus& judged) {
  const dos::OpenResult data = dos.OpenRead(statFileName);
  if (data.error != dos::DosError::kNoError) {
    ReportError(dos, ErrorKind::kCannotOpen, statFileName);
    return Outcome::kAnswered;
  }
  Replacement replacement;
  if (dos.Lock(data.file) != dos::DosError::kNoError || !CheckStatus(dos, data.file, judged) ||
      CreateReplacement(dos, statFileName, data.file, replacement) != dos::DosError::kNoError) {
    ReportTemporaryUnavailable(dos, statFileName, data.file);
    return Outcome::kAnswered;
  }
  try {
    ShowMessage(dos, ConversionLine(statFileName).View());
    dos.Reserve(replacement.temp, judged.size / kOldRecordSize * kNewRecordSize);
    CopyRecords(dos, data.file, replacement.temp);
    CommitReplacement(dos, replacement, statFileName, data.file, judged);
  } catch (const RunStopped&) {
    AbandonReplacement(dos, replacement);
    throw;
  }
  return Outcome::kConverted;
}

}  // namespace

ShortText ConversionLine(const ShortText& statFileName) {
  return Join({cp866::Text<"Изменяю формат файла ">(), statFileName.View()});
}

void ShowStopReport(dos::DosServices& dos, const RunStopped& stop) {
  std::array<char, 3> digits{'0', '0', '0'};
  std::array<char, 3> written{};
  const auto end = std::to_chars(written.begin(), written.end(), dos::NumberOf(stop.number)).ptr;
  std::copy_backward(written.begin(), end, digits.end());
  // The number is the exit status whether or not the console takes the report.
  dos.WriteLine(Join({"Runtime error ", {digits.data(), digits.size()}, " at ", NameOf(stop.operation), "."}).View());
}

bool ReadSettings(dos::DosServices& dos, Settings& settings) {
  settings.StatDir = MakeShortText(".");
  EnsureDir(dos, settings.StatDir);
  settings.StatFileName = MakeShortText("STATECHO.DAT");
  ShowMessage(dos, "");
  ShowMessage(dos, "Zorv ECHOSTAT.DAT converter v1.0");
  return ReadConfig(dos, settings);
}

ShortText LocateStatFile(dos::DosServices& dos, Settings& settings) {
  ShortText name = settings.StatFileName;
  if (name.View().find_first_of(kDirSeparators) == std::string_view::npos) {
    name = Join({settings.StatDir.View(), name.View()});
  }
  EnsureDir(dos, settings.StatDir);
  return name;
}

Outcome ConvertIfOld(dos::DosServices& dos, const ShortText& name) {
  if (!FileExists(dos, name)) {
    ShowMessage(dos, Join({cp866::Text<"Файл ">(), name.View(), cp866::Text<" отсутствует. Конвертация не нужна.">()})
                         .View());
    return Outcome::kAbsent;
  }
  const std::optional<Judgement> judgement = IsOldFormat(dos, name);
  if (!judgement) return Outcome::kAnswered;
  if (!judgement->old) {
    ShowMessage(dos, Join({cp866::Text<"Конвертация, похоже уже проводилась, т.к. файл ">(), name.View()}).View());
    ShowMessage(dos, cp866::Text<"имеет длину, которую не должен иметь файл старого формата!">());
    return Outcome::kNotOld;
  }
  return ConvertStatFile(dos, name, judgement->judged);
}

int ConverterRun(dos::DosServices& dos) {
  try {
    Settings settings;
    if (ReadSettings(dos, settings)) ConvertIfOld(dos, LocateStatFile(dos, settings));
    return 0;
  } catch (const RunStopped& stop) {
    ShowStopReport(dos, stop);
    return dos::NumberOf(stop.number);
  }
}

}  // namespace zorv
