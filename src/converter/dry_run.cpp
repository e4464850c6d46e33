#include "converter/dry_run.h"

#include <algorithm>
#include <vector>

#include "converter/replacement.h"
#include "records/stat_records.h"
#include "text/cp866.h"
#include "text/dos_path.h"

namespace zorv {
namespace {

// The run's services with every change taken out: reads, locks and looks go to the
// host, directories are only noted, console lines only kept. A look never reaches the
// services that write: they refuse.
struct LookOnlyDos final : dos::DosServices {
  dos::DosServices& real;
  std::vector<std::string> console;  // code page 866, as the run would print them
  std::vector<ShortText> directories;
  std::vector<dos::FileHandle> open;

  explicit LookOnlyDos(dos::DosServices& host) : real(host) {}
  LookOnlyDos(const LookOnlyDos&) = delete;
  LookOnlyDos& operator=(const LookOnlyDos&) = delete;
  ~LookOnlyDos() {
    for (const dos::FileHandle file : open) real.Close(file);  // and with it, any lock
  }

  dos::OpenResult OpenRead(const ShortText& name) override {
    const dos::OpenResult opened = real.OpenRead(name);
    if (opened.error == dos::DosError::kNoError) open.push_back(opened.file);
    return opened;
  }
  dos::DosError Lock(dos::FileHandle file) override { return real.Lock(file); }
  dos::OpenResult CreateReplacing(const ShortText&, dos::FileHandle) override { return {{}, dos::DosError::kAccessDenied}; }
  void Discard(dos::FileHandle) override {}
  dos::ReadResult Read(dos::FileHandle file, std::span<std::byte> into) override { return real.Read(file, into); }
  dos::DosError Write(dos::FileHandle, std::span<const std::byte>) override { return dos::DosError::kAccessDenied; }
  void Reserve(dos::FileHandle, std::uint64_t) override {}
  dos::StatusResult Status(dos::FileHandle file) override { return real.Status(file); }
  dos::StatusResult StatusOf(const ShortText& name) override { return real.StatusOf(name); }
  dos::DosError Sync(dos::FileHandle) override { return dos::DosError::kAccessDenied; }
  dos::DosError Close(dos::FileHandle file) override {
    std::erase_if(open, [&](dos::FileHandle o) { return o.id == file.id; });
    return real.Close(file);
  }
  dos::DosError Rename(const ShortText&, const ShortText&) override { return dos::DosError::kAccessDenied; }
  dos::DosError SyncDirectoryOf(const ShortText&, dos::FileHandle) override { return dos::DosError::kAccessDenied; }
  dos::DosError MakeDir(const ShortText& name) override {
    directories.push_back(name);
    return dos::DosError::kAccessDenied;  // as for one that exists: the run goes on alike
  }
  dos::DosError WriteLine(std::string_view line) override {
    console.emplace_back(line);
    return dos::DosError::kNoError;
  }
  std::string DescribeConsole() override { return real.DescribeConsole(); }
  dos::NameReport Describe(const ShortText& name, bool asDirectory) override { return real.Describe(name, asDirectory); }
  dos::DosError ProbeReplacing(const ShortText& name, dos::FileHandle model) override {
    return real.ProbeReplacing(name, model);
  }
  dos::HostReason LastHostReason() override { return real.LastHostReason(); }
};

// Code page 866 text as UTF-8, for the report: a control byte is shown as its Unicode
// picture (an LF as U+240A, DEL as U+2421), so that a line stays one line and nothing is
// ambiguous.
std::string Shown(std::string_view cp866Text) {
  std::string shown;
  char encoded[cp866::kMostUtf8Bytes];
  for (const char c : cp866Text) shown.append(encoded, cp866::EncodeShownUtf8(c, encoded));
  return shown;
}

std::string Shown(const ShortText& dosName) { return Shown(dosName.View()); }

// "C:\STAT\X.DAT -> /srv/stat/X.DAT (regular file, 210 bytes)"
std::string Where(const ShortText& name, const dos::NameReport& report) {
  if (!report.mapped) return Shown(name) + " -> no host path: " + report.what;
  return Shown(name) + " -> " + report.hostPath + " (" + report.what + ")";
}

std::string Plural(std::uint64_t count, const std::string& noun) {
  return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

std::string ReasonOf(const RunOutcome& outcome) {
  if (!outcome.reason.text.empty()) return outcome.reason.text;
  return "DOS error " + std::to_string(dos::NumberOf(outcome.error));
}

std::string Layout(const RunOutcome& outcome) {
  const std::uint64_t size = outcome.status.size;
  const std::string bytes = Plural(size, "byte") + ", ";
  switch (outcome.layout) {
    case FileLayout::kOld: return bytes + "old layout, " + Plural(size / kOldRecordSize, "record") + " of 210 bytes";
    case FileLayout::kNew: return bytes + "new layout, " + Plural(size / kNewRecordSize, "record") + " of 250 bytes";
    case FileLayout::kEither:
      return bytes + "either layout by its size, well formed as both; taken as " +
             Plural(size / kOldRecordSize, "old record");
    case FileLayout::kNeither: break;
  }
  return bytes + "no whole number of records of either layout";
}

std::string Decision(const RunOutcome& outcome, const dos::NameReport& data) {
  switch (outcome.ending) {
    case Ending::kNoConfig:
      return "zorv.cfg cannot be opened (" + (outcome.reason.text.empty() ? "it must be a regular file" : outcome.reason.text) +
             "); the run says so and ends";
    case Ending::kAbsent:
      if (data.exists && !data.isRegularFile) return "the data file is not a regular file, so it counts as absent; nothing to convert";
      if (data.isRegularFile) {
        return "the data file cannot be opened" + (outcome.reason.text.empty() ? "" : " (" + outcome.reason.text + ")") +
               ", so the run says it is absent; nothing changed";
      }
      return "the data file is absent; nothing to convert";
    case Ending::kNotOld:
      return outcome.layout == FileLayout::kNew ? "already in the new layout; nothing to do"
                                                : "not a whole number of records of either layout; left alone";
    case Ending::kCannotOpen: return "the data file cannot be opened (" + ReasonOf(outcome) + "); nothing changed";
    case Ending::kBusy:
      if (outcome.error == dos::DosError::kSharingViolation) return "busy: another run holds the data file; nothing changed";
      if (outcome.error != dos::DosError::kNoError) return "the data file cannot be locked (" + ReasonOf(outcome) + "); nothing changed";
      return "busy: the data file changed between the layout test and the conversion; nothing changed";
    case Ending::kTemporaryHeld: return "busy: another run holds the temporary file; nothing changed";
    case Ending::kTemporaryUnavailable: return "the temporary file cannot be created (" + ReasonOf(outcome) + "); nothing changed";
    case Ending::kWouldConvert:
      return "would convert " + Plural(RecordCount(outcome), "record") + " into " +
             Plural(RecordCount(outcome) * kNewRecordSize, "byte");
    case Ending::kStopped:
      return "the run would stop with status " + std::to_string(outcome.exitStatus) + " at " +
             std::string(NameOf(outcome.stoppedAt)) + (outcome.reason.text.empty() ? "" : " (" + outcome.reason.text + ")");
    case Ending::kConverted: break;
  }
  return "converted";  // a look never converts
}

// Whether a name's bytes read as UTF-8 with some character beyond ASCII: an editor
// saved zorv.cfg in UTF-8, where the analyzer reads code page 866.
bool LooksLikeUtf8(std::string_view bytes) {
  bool beyondAscii = false;
  for (std::size_t at = 0; at < bytes.size();) {
    char32_t point = 0;
    const std::size_t length = cp866::DecodeUtf8(bytes, at, point);
    if (length == 0) return false;
    beyondAscii |= length > 1;
    at += length;
  }
  return beyondAscii;
}

std::vector<std::string> Hints(const RunOutcome& outcome, const dos::NameReport& data, const dos::NameReport& statDir) {
  std::vector<std::string> hints;
  const Settings& settings = outcome.settings;
  if (settings.bareLineFeed) {
    hints.push_back("zorv.cfg has line feeds without carriage returns (Unix line ends): a line ends only at CR, so "
                    "its lines run together and their settings are lost; save it with CR LF line ends "
                    "(unix2dos zorv.cfg)");
  }
  const std::string_view statDirText = settings.StatDir.View();
  if (settings.statDirGiven && !statDirText.empty() && !IsDirSeparator(statDirText.back()) &&
      settings.StatFileName.View().find_first_of(kDirSeparators) == std::string_view::npos) {
    hints.push_back("STATDIR " + Shown(settings.StatDir) + " does not end in a separator, so the data file sought is " +
                    Shown(outcome.statFileName) + "; end it with \\ (or /)");
  }
  for (const auto& [key, value] : {std::pair{"STATDIR", &settings.StatDir}, std::pair{"ESTATNAME", &settings.StatFileName}}) {
    if (LooksLikeUtf8(value->View())) {
      hints.push_back(std::string(key) + " holds bytes that look like UTF-8 (read as code page 866 they are " + Shown(*value) +
                      "): zorv.cfg is read in code page 866; save it so (iconv -f UTF-8 -t CP866)");
    }
  }
  for (const char drive : {data.missingDrive, statDir.missingDrive}) {
    if (drive != 0 && (hints.empty() || hints.back().find(std::string("ZORV_DRIVE_") + drive) == std::string::npos)) {
      hints.push_back(std::string("drive ") + drive + ": has no host directory: set ZORV_DRIVE_" + drive +
                      " to the directory it stands for (ZORV_DRIVE_" + drive + "=/srv/fido)");
    }
  }
  if (data.links > 1) {
    hints.push_back("the data file has " + std::to_string(data.links) +
                    " names (hard links): a run replaces this name only, and the others keep the old layout");
  }
  const bool unopenable = (outcome.ending == Ending::kAbsent && data.isRegularFile) || outcome.ending == Ending::kCannotOpen;
  if (unopenable && !outcome.reason.text.empty()) {
    hints.push_back("the data file cannot be opened here: " + outcome.reason.text +
                    "; run as a user who may read it and write its directory");
  }
  return hints;
}

std::string SettingLine(const char* key, const ShortText& value, bool given) {
  return std::string(key) + ": " + Shown(value) + (given ? " (as read)" : " (the default: zorv.cfg does not set it)");
}

}  // namespace

int DryRunStatus(const RunOutcome& outcome) {
  if (outcome.ending == Ending::kWouldConvert) return 1;
  if (outcome.ending == Ending::kNotOld && outcome.layout == FileLayout::kNew) return 0;
  return 3;
}

DryRunReport DryRun(dos::DosServices& dos) {
  LookOnlyDos look(dos);
  const ShortText configName = MakeShortText("zorv.cfg");
  std::string text = "Dry run: nothing is created, changed or removed.\n";
  text += "configuration: " + Where(configName, dos.Describe(configName, false)) + "\n";
  const RunOutcome outcome = Run(look, Acting::kLook);
  const ShortText& statFileName = outcome.statFileName;
  dos::NameReport data;
  dos::NameReport statDir;
  if (outcome.ending != Ending::kNoConfig) {
    data = dos.Describe(statFileName, false);
    statDir = dos.Describe(outcome.settings.StatDir, true);
    text += SettingLine("STATDIR", outcome.settings.StatDir, outcome.settings.statDirGiven) + "\n";
    text += SettingLine("ESTATNAME", outcome.settings.StatFileName, outcome.settings.statFileNameGiven) + "\n";
    text += "data file: " + Where(statFileName, data) + "\n";
  }
  if (outcome.judged) text += "layout: " + Layout(outcome) + "\n";
  std::vector<ShortText> listed;
  for (const ShortText& directory : look.directories) {
    const dos::NameReport made = dos.Describe(directory, true);
    if (!made.mapped || made.exists || std::find(listed.begin(), listed.end(), directory) != listed.end()) continue;
    listed.push_back(directory);
    text += "a run would create the directory " + Where(directory, made) + "\n";
  }
  if (outcome.ending != Ending::kNoConfig) {
    const ShortText temporary = TemporaryNameFor(statFileName);
    text += "temporary file: " + Where(temporary, dos.Describe(temporary, false)) + "\n";
  }
  text += "decision: " + Decision(outcome, data) + "\n";
  for (const std::string& hint : Hints(outcome, data, statDir)) text += "hint: " + hint + "\n";
  text += "console: a run here writes its lines in " + dos.DescribeConsole() + "\n";
  text += "the run would print (shown in UTF-8, a control character as its picture):\n";
  for (const std::string& line : look.console) text += "  " + Shown(line) + "\n";
  return {text, DryRunStatus(outcome)};
}

}  // namespace zorv
