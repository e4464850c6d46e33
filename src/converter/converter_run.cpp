#include "converter/converter_run.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <span>

#include "config/read_config.h"
#include "converter/stat_records.h"
#include "support/cp866.h"
#include "support/file_helpers.h"
#include "support/strict.h"

namespace zorv {
namespace {

// Records move in blocks so that a large file costs few system calls. A block is a
// whole number of common blocks, so the layout test can reuse the input buffer.
constexpr std::size_t kRecordsPerBlock = 4100;
static_assert(kRecordsPerBlock * kOldRecordSize % kCommonBlockSize == 0);

std::array<OldStatRecord, kRecordsPerBlock> inBlock;
std::array<NewStatRecord, kRecordsPerBlock> outBlock;
// The output record, never cleared between records: see CopyText.
NewStatRecord outRecord;

enum class Layout { kOld, kNotOld, kCannotOpen };

// Reads a file whose size suits both layouts, for the evidence of which one it is in.
LayoutEvidence WeighContent(host::DosServices& dos, host::FileHandle file, std::uint64_t size) {
  const std::optional<LayoutEvidence> evidence =
      WeighFile(size, std::as_writable_bytes(std::span(inBlock)), [&](std::span<std::byte> into) {
        const host::ReadResult got = dos.Read(file, into);
        Strict(got.error, "ReadRecord");
        return got.count;
      });
  if (!evidence) Strict(host::kReadShort, "ReadRecord");
  return *evidence;
}

Layout IsOldFormat(host::DosServices& dos, const ShortText& name) {
  const host::OpenResult opened = dos.OpenRead(name);
  if (opened.error != host::kNoError) {
    ReportError(dos, ErrorKind::kCannotOpen, name);
    return Layout::kCannotOpen;
  }
  const host::SizeResult size = dos.Size(opened.file);
  Strict(size.error, "FileSize");
  // Judged by size alone, a converted file of 21 * k records would be converted again
  // and scrambled; for such sizes the content decides.
  const LayoutEvidence evidence = ContentDecides(size.size) ? WeighContent(dos, opened.file, size.size) : LayoutEvidence{};
  Strict(dos.Close(opened.file), "CloseStatFile");
  const FileLayout layout = ClassifyLayout(size.size, evidence);
  return layout == FileLayout::kOld || layout == FileLayout::kEither ? Layout::kOld : Layout::kNotOld;
}

void CopyRecords(host::DosServices& dos, host::FileHandle data, host::FileHandle temp) {
  outRecord = NewStatRecord{};
  for (;;) {
    const host::ReadResult got = dos.Read(data, std::as_writable_bytes(std::span(inBlock)));
    Strict(got.error, "ReadRecord");
    const std::size_t records = got.count / kOldRecordSize;
    for (std::size_t i = 0; i < records; ++i) {
      ConvertRecord(inBlock[i], outRecord);
      outBlock[i] = outRecord;
    }
    if (records > 0) Strict(dos.Write(temp, std::as_bytes(std::span(outBlock).first(records))), "WriteRecord");
    if (got.count % kOldRecordSize != 0) Strict(host::kReadShort, "ReadRecord");
    if (got.count < sizeof inBlock) return;
  }
}

// Converts through zorv_trf.tmp by the protocol at the top of converter_run.h.
void ConvertStatFile(host::DosServices& dos, const ShortText& statFileName) {
  const host::OpenResult data = dos.OpenRead(statFileName);
  if (data.error != host::kNoError) {
    ReportError(dos, ErrorKind::kCannotOpen, statFileName);
    return;
  }
  const ShortText tempName = Join({ExtractDir(statFileName).View(), "zorv_trf.tmp"});
  const host::OpenResult temp = dos.CreateReplacing(tempName, data.file);
  if (temp.error != host::kNoError) {
    ReportError(dos, ErrorKind::kCannotOpen, tempName);
    Strict(dos.Close(data.file), "CloseStatFile");
    return;
  }
  ShowMessage(dos, Join({cp866::Text<"Изменяю формат файла ">(), statFileName.View()}).View());
  const host::SizeResult size = dos.Size(data.file);
  Strict(size.error, "FileSize");
  dos.Reserve(temp.file, size.size / kOldRecordSize * kNewRecordSize);
  CopyRecords(dos, data.file, temp.file);
  Strict(dos.Sync(temp.file), "SyncFile");
  Strict(dos.Close(temp.file), "CloseTempFile");
  if (const host::DosError error = dos.Rename(tempName, statFileName); error != host::kNoError) {
    ReportError(dos, ErrorKind::kCannotDelete, statFileName);
    Strict(error, "Rename");
  }
  Strict(dos.SyncDirectoryOf(statFileName), "SyncDir");
  Strict(dos.Close(data.file), "CloseStatFile");
}

void ShowStopReport(host::DosServices& dos, const RunStopped& stop) {
  std::array<char, 3> digits{'0', '0', '0'};
  std::array<char, 3> written{};
  const auto end = std::to_chars(written.begin(), written.end(), stop.number).ptr;
  std::copy_backward(written.begin(), end, digits.end());
  // The number is the exit status whether or not the console takes the report.
  dos.WriteLine(Join({"Runtime error ", {digits.data(), digits.size()}, " at ", stop.operation, "."}).View());
}

}  // namespace

ShortText ExtractDir(const ShortText& path) {
  const std::size_t last = path.View().rfind('\\');
  return last == std::string_view::npos ? ShortText{} : MakeShortText(path.View().substr(0, last + 1));
}

int ConverterRun(host::DosServices& dos) {
  try {
    Settings settings;
    settings.StatDir = MakeShortText(".");
    EnsureDir(dos, settings.StatDir);
    settings.StatFileName = MakeShortText("STATECHO.DAT");
    ShowMessage(dos, "");
    ShowMessage(dos, "Zorv ECHOSTAT.DAT converter v1.0");
    if (!ReadConfig(dos, settings)) return 0;

    ShortText& name = settings.StatFileName;
    if (name.View().find('\\') == std::string_view::npos) name = Join({settings.StatDir.View(), name.View()});
    EnsureDir(dos, settings.StatDir);

    if (!FileExists(dos, name)) {
      ShowMessage(dos, Join({cp866::Text<"Файл ">(), name.View(), cp866::Text<" отсутствует. Конвертация не нужна.">()})
                           .View());
      return 0;
    }
    switch (IsOldFormat(dos, name)) {
      case Layout::kCannotOpen:
        return 0;
      case Layout::kNotOld:
        ShowMessage(dos, Join({cp866::Text<"Конвертация, похоже уже проводилась, т.к. файл ">(), name.View()}).View());
        ShowMessage(dos, cp866::Text<"имеет длину, которую не должен иметь файл старого формата!">());
        return 0;
      case Layout::kOld:
        ConvertStatFile(dos, name);
        return 0;
    }
    return 0;
  } catch (const RunStopped& stop) {
    ShowStopReport(dos, stop);
    return stop.number;
  }
}

}  // namespace zorv
