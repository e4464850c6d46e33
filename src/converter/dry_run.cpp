#include "converter/dry_run.h"

#include <algorithm>
#include <vector>

#include "converter/converter_run.h"
#include "converter/replacement.h"
#include "records/stat_records.h"
#include "text/cp866.h"

namespace zorv {
namespace {

// Where the run would begin to write: the look ends there.
struct WouldConvert {};

// The run's services with every change taken out: reads go to the host, directories
// are only noted, console lines only kept, and the temporary file is only probed.
// Nothing after its creation is ever reached.
struct LookOnlyDos final : dos::DosServices {
  dos::DosServices& real;
  std::vector<std::string> console;  // code page 866, as the run would print them
  std::vector<ShortText> directories;
  std::vector<dos::FileHandle> open;
  dos::DosError openError = dos::DosError::kNoError;
  dos::DosError lockError = dos::DosError::kNoError;
  dos::DosError temporaryError = dos::DosError::kNoError;
  ShortText temporaryName;
  dos::FileStatus lastStatus;

  explicit LookOnlyDos(dos::DosServices& host) : real(host) {}
  LookOnlyDos(const LookOnlyDos&) = delete;
  LookOnlyDos& operator=(const LookOnlyDos&) = delete;
  ~LookOnlyDos() {
    for (const dos::FileHandle file : open) real.Close(file);  // and with it, any lock
  }

  dos::OpenResult OpenRead(const ShortText& name) override {
    const dos::OpenResult opened = real.OpenRead(name);
    if (opened.error == dos::DosError::kNoError) open.push_back(opened.file);
    openError = opened.error;
    return opened;
  }
  dos::DosError Lock(dos::FileHandle file) override {
    const dos::DosError error = real.Lock(file);
    if (error != dos::DosError::kNoError) lockError = error;
    return error;
  }
  dos::OpenResult CreateReplacing(const ShortText& name, dos::FileHandle model) override {
    temporaryName = name;
    temporaryError = real.ProbeReplacing(name, model);
    if (temporaryError == dos::DosError::kNoError) throw WouldConvert{};
    return {{}, temporaryError};
  }
  dos::ReadResult Read(dos::FileHandle file, std::span<std::byte> into) override { return real.Read(file, into); }
  dos::DosError Write(dos::FileHandle, std::span<const std::byte>) override { return dos::DosError::kGeneralFailure; }
  void Reserve(dos::FileHandle, std::uint64_t) override {}
  dos::StatusResult Status(dos::FileHandle file) override {
    const dos::StatusResult status = real.Status(file);
    lastStatus = status.status;
    return status;
  }
  dos::StatusResult StatusOf(const ShortText& name) override { return real.StatusOf(name); }
  dos::DosError Sync(dos::FileHandle) override { return dos::DosError::kGeneralFailure; }
  dos::DosError Close(dos::FileHandle file) override {
    std::erase_if(open, [&](dos::FileHandle o) { return o.id == file.id; });
    return real.Close(file);
  }
  dos::DosError Rename(const ShortText&, const ShortText&) override { return dos::DosError::kGeneralFailure; }
  dos::DosError Delete(const ShortText&) override { return dos::DosError::kGeneralFailure; }
  dos::DosError SyncDirectoryOf(const ShortText&, dos::FileHandle) override { return dos::DosError::kGeneralFailure; }
  dos::DosError MakeDir(const ShortText& name) override {
    directories.push_back(name);
    return dos::DosError::kAccessDenied;  // as for one that exists: the run goes on alike
  }
  dos::DosError WriteLine(std::string_view line) override {
    console.emplace_back(line);
    return dos::DosError::kNoError;
  }
  std::string DescribeConsole() override { return real.DescribeConsole(); }
  dos::NameReport Describe(const ShortText& name, bool asDirectory) override {
    return real.Describe(name, asDirectory);
  }
  dos::DosError ProbeReplacing(const ShortText& name, dos::FileHandle model) override {
    return real.ProbeReplacing(name, model);
  }
};

std::string Shown(const ShortText& dosName) { return cp866::ToUtf8(dosName.View()); }

// "C:\STAT\X.DAT -> /srv/stat/X.DAT (regular file, 210 bytes)"
std::string Where(dos::DosServices& dos, const ShortText& name, bool asDirectory) {
  const dos::NameReport report = dos.Describe(name, asDirectory);
  if (!report.mapped) return Shown(name) + " -> no host path: " + report.what;
  return Shown(name) + " -> " + report.hostPath + " (" + report.what + ")";
}

std::string Layout(const dos::FileStatus& status, bool old) {
  const std::uint64_t size = status.size;
  std::string layout = std::to_string(size) + " bytes, ";
  if (old) return layout + "old layout, " + std::to_string(size / kOldRecordSize) + " records of 210 bytes";
  if (size % kNewRecordSize == 0) return layout + "new layout, " + std::to_string(size / kNewRecordSize) + " records";
  return layout + "no whole number of records of either layout";
}

}  // namespace

std::string DryRun(dos::DosServices& dos) {
  LookOnlyDos look(dos);
  std::string report = "Dry run: nothing is created, changed or removed.\n";
  const ShortText configName = MakeShortText("zorv.cfg");
  report += "configuration: " + Where(dos, configName, false) + "\n";
  std::string decision;
  ShortText statFileName;
  try {
    Settings settings;
    if (!ReadSettings(look, settings)) {
      decision = "zorv.cfg cannot be opened (it must be a readable regular file); the run says so and ends";
    } else {
      report += "STATDIR as read: " + Shown(settings.StatDir) + "\n";
      report += "ESTATNAME as read: " + Shown(settings.StatFileName) + "\n";
      statFileName = LocateStatFile(look, settings);
      report += "data file: " + Where(dos, statFileName, false) + "\n";
      switch (ConvertIfOld(look, statFileName)) {
        case Outcome::kAbsent: {
          const dos::NameReport data = dos.Describe(statFileName, false);
          decision = data.mapped && data.what != "nothing" && !data.isRegularFile
                         ? "the data file is not a regular file, so it counts as absent; nothing to convert"
                         : "the data file is absent; nothing to convert";
          break;
        }
        case Outcome::kNotOld:
          report += "layout: " + Layout(look.lastStatus, false) + "\n";
          decision = "not in the old layout (already converted?); left alone";
          break;
        case Outcome::kAnswered:
          decision = look.lockError == dos::DosError::kSharingViolation || look.temporaryError == dos::DosError::kSharingViolation
                         ? "busy: another run holds the data file or its temporary file; nothing changed"
                     : look.lockError != dos::DosError::kNoError ? "the data file cannot be locked; nothing changed"
                     : look.openError != dos::DosError::kNoError
                         ? "the data file cannot be opened (DOS error " + std::to_string(dos::NumberOf(look.openError)) +
                               "); nothing changed"
                     : !look.temporaryName.Empty()
                         ? "the temporary file cannot be created (DOS error " + std::to_string(dos::NumberOf(look.temporaryError)) +
                               "); nothing changed"
                         : "busy: the data file changed between two looks; nothing changed";
          break;
        case Outcome::kConverted:
          break;  // never: the look stops before
      }
    }
  } catch (const WouldConvert&) {
    look.console.emplace_back(ConversionLine(statFileName).View());
    report += "layout: " + Layout(look.lastStatus, true) + "\n";
    const std::uint64_t records = look.lastStatus.size / kOldRecordSize;
    decision = "would convert " + std::to_string(records) + " records into " +
               std::to_string(records * kNewRecordSize) + " bytes";
  } catch (const RunStopped& stop) {
    ShowStopReport(look, stop);
    decision = "the run would stop with status " + std::to_string(dos::NumberOf(stop.number));
  }
  std::vector<ShortText> listed;
  for (const ShortText& directory : look.directories) {
    const dos::NameReport made = dos.Describe(directory, true);
    if (!made.mapped || made.what != "nothing" || std::find(listed.begin(), listed.end(), directory) != listed.end()) {
      continue;
    }
    listed.push_back(directory);
    report += "a run would create the directory " + Where(dos, directory, true) + "\n";
  }
  if (!statFileName.Empty()) {
    report += "temporary file: " + Where(dos, TemporaryNameFor(statFileName), false) + "\n";
  }
  report += "decision: " + decision + "\n";
  report += "console: a run here writes its lines in " + dos.DescribeConsole() + "\n";
  report += "the run would print (shown in UTF-8):\n";
  for (const std::string& line : look.console) report += "  " + cp866::ToUtf8(line) + "\n";
  return report;
}

}  // namespace zorv
