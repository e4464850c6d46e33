/*
 * Runs the converter's own steps with a set of services that refuses changes, then turns what came
 * of it into an English report and a status for scripts. Run drives LookOnlyDos with Acting::kLook
 * and answers a RunOutcome, while the services keep the console lines and the directories asked
 * for. DryRun then asks the host what the names stand for and joins the wording of Layout,
 * Decision and Hints into one text. Run must finish before the lines drawn from its outcome are
 * written, since the outcome says which of them have anything to show.
 */
#include "converter/dry_run.h"

#include <algorithm>
#include <new>
#include <set>
#include <vector>

#include "converter/replacement.h"
#include "records/layout_words.h"
#include "records/stat_records.h"
#include "text/cp866.h"
#include "text/dos_path.h"
#include "text/english.h"
#include "text/shown.h"

namespace zorv {
namespace {

// The run's services with every change taken out: reads, locks and looks go to the
// host, directories are only noted, console lines only kept. A look never reaches the
// services that write: each is answered here, and they refuse.
struct LookOnlyDos final : dos::ForwardingReads {
  std::vector<std::string> console;  // code page 866, as the run would print them
  // Names given to MakeDir, in the order asked, repeats and existing directories included; DryRun
  // picks out those worth listing.
  std::vector<ShortText> directories;
  // Handles opened here and not yet closed here. What the run leaves open, the destructor closes,
  // also when DryRun ends by an exception.
  std::vector<dos::FileHandle> open;

  explicit LookOnlyDos(dos::DosServices& host) : ForwardingReads(host) {}
  // A copy would hold the same handles, and both destructors would close them.
  LookOnlyDos(const LookOnlyDos&) = delete;
  LookOnlyDos& operator=(const LookOnlyDos&) = delete;
  ~LookOnlyDos() {
    // Calls the target's Close directly: this class's own Close erases from the very vector being
    // walked.
    for (const dos::FileHandle file : open) target.Close(file);  // and with it, any lock
  }

  dos::OpenResult OpenRead(const ShortText& name) override { return Kept(target.OpenRead(name)); }
  dos::OpenResult OpenSettings(const ShortText& name) override { return Kept(target.OpenSettings(name)); }
  dos::OpenResult Kept(dos::OpenResult opened) {
    // A failed open has no handle to give back, so only a successful one is noted.
    if (!opened.error.Failed()) open.push_back(opened.file);
    return opened;
  }
  dos::Failure Close(dos::FileHandle file) override {
    // Forgotten before the target closes it, so that the destructor does not close the handle a
    // second time, even where this close reports a failure.
    std::erase_if(open, [&](dos::FileHandle o) { return o.id == file.id; });
    return target.Close(file);
  }
  // A look goes through Replacement::Probe and not Begin, so ReplaceStatFile does not come here.
  // If a change to the run did, the refusal would surface as an ordinary obstacle,
  // kTemporaryUnavailable, with nothing created.
  dos::OpenResult CreateReplacing(const ShortText&, dos::FileHandle) override {
    return {{}, dos::DosError::kAccessDenied};
  }
  void Discard(dos::FileHandle) override {}
  dos::Failure Write(dos::FileHandle, std::span<const std::byte>) override { return dos::DosError::kAccessDenied; }
  // Called in a look too, when the record blocks are let go. With no write ever begun there is
  // nothing to wait for, so it answers success.
  dos::Failure FinishWrites() override { return {}; }
  void Reserve(dos::FileHandle, std::uint64_t) override {}
  dos::Failure Sync(dos::FileHandle) override { return dos::DosError::kAccessDenied; }
  dos::Failure Rename(const ShortText&, const ShortText&) override { return dos::DosError::kAccessDenied; }
  dos::Failure SyncDirectoryOf(const ShortText&, dos::FileHandle) override { return dos::DosError::kAccessDenied; }
  dos::Failure MakeDir(const ShortText& name) override {
    directories.push_back(name);
    return dos::DosError::kAccessDenied;  // as for one that exists: the run goes on alike
  }
  dos::Failure WriteLine(std::string_view line) override {
    // Copied, because the view may point into text that ends with the call, as the joined line of
    // ShowStopReport does.
    console.emplace_back(line);
    return {};
  }
};

std::string Shown(std::string_view cp866Text) { return ShownCp866(cp866Text); }
std::string Shown(const ShortText& dosName) { return ShownCp866(dosName.View()); }

// "C:\STAT\X.DAT -> /srv/stat/X.DAT (regular file, 210 bytes)"
std::string Where(const ShortText& name, const dos::NameReport& report) {
  // A name that maps to no host path has no kind to show either, so the reason takes the place of
  // both.
  if (report.unmapped.Failed()) return Shown(name) + " -> no host path: " + dos::Words(report.unmapped);
  return Shown(name) + " -> " + report.hostPath + " (" + report.what + ")";
}

// Meaningful only once outcome.judged is set: before that, the size and the layout are mere
// initial values.
std::string Layout(const RunOutcome& outcome) {
  const std::uint64_t size = outcome.status.size;
  const std::string bytes = Plural(size, "byte") + ", ";
  switch (outcome.layout) {
    case FileLayout::kOld:
    case FileLayout::kNew: return bytes + LayoutAndRecords(size, outcome.layout);
    // The size alone cannot decide here: 5250 bytes are 25 records of 210 or 21 of 250. The
    // content did not decide either, and the count given is the one for the old layout, 5250 / 210
    // = 25.
    case FileLayout::kEither:
      return bytes + "either layout by its size, well formed as both; taken as " +
             Plural(size / kOldRecordSize, "old record");
    case FileLayout::kNeither: break;
  }
  return bytes + "no whole number of records of either layout";
}

// Words the ending for the reader. The data report is needed for kAbsent alone; the other endings
// are told from the outcome, whose failure says which of several reasons led to the same ending.
std::string Decision(const RunOutcome& outcome, const dos::NameReport& data) {
  const Way& way = *outcome.way;
  const std::string why = dos::Describe(outcome.failure);
  switch (outcome.ending) {
    case Ending::kNoConfig: return "zorv.cfg cannot be opened (" + why + "); the run says so and ends";
    // Three situations share this ending. A way that does not refuse unopenable files lets a file
    // that stands there but cannot be read end as absent, so the host's report is what tells it
    // from a directory or device and from a name with nothing behind it.
    case Ending::kAbsent:
      if (data.exists && !data.isRegularFile)
        return "the data file is not a regular file, so it counts as absent; nothing to " + std::string(way.verb);
      if (data.isRegularFile)
        return "the data file cannot be opened (" + why + "), so the run says it is absent; nothing changed";
      return "the data file is absent; nothing to " + std::string(way.verb);
    case Ending::kLeftAlone: return std::string(way.lookLeftAlone(outcome.layout));
    case Ending::kCannotOpen: return "the data file cannot be opened (" + why + "); nothing changed";
    case Ending::kBusy:
      if (outcome.failure.cause == dos::Cause::kLockedElsewhere) {
        return "busy: another process holds the data file locked; nothing changed";
      }
      if (outcome.failure.cause == dos::Cause::kReplacedWhileOpened) {
        return "busy: the data file's name kept changing as it was opened (another program replaces it); nothing "
               "changed";
      }
      // Must stay after the two causes above and before the return below. An empty failure is how
      // OpenLocked and Reopen report a file that is no longer the one judged, so the last wording
      // rests on every real failure having been answered already.
      if (outcome.failure.Failed()) return "the data file cannot be locked (" + why + "); nothing changed";
      return "busy: the data file changed between the layout test and the conversion; nothing changed";
    case Ending::kTemporaryHeld:
      // A sharing violation is what makes the ending kTemporaryHeld; only the cause tells a lock
      // from some other thing in the way.
      if (outcome.failure.cause == dos::Cause::kLockedElsewhere) {
        return "busy: another process holds the temporary file locked; nothing changed";
      }
      return "the temporary file is in the way (" + why + "); the run would leave it, and change nothing";
    case Ending::kTemporaryUnavailable: return "the temporary file cannot be created (" + why + "); nothing changed";
    case Ending::kNewFieldsInUse:
      return PluralWithVerb(outcome.recordsWithNewData, "record", "holds", "hold") +
             " data in the new fields, which the old layout has no room for; nothing changed "
             "(--discard-new-fields drops it)";
    case Ending::kWouldReplace: {
      // The same arithmetic as in ReplaceStatFile: converting 630 bytes gives 630 / 210 = 3
      // records, and 3 * 250 = 750 bytes to write. Records with new data can be above zero here
      // only when the user chose to discard them, since RefusesNewData ends the look otherwise.
      const std::uint64_t records = outcome.status.size / way.fromRecordSize;
      return "would " + std::string(way.verb) + " " + Plural(records, "record") + " into " +
             Plural(records * way.toRecordSize, "byte") +
             (outcome.recordsWithNewData > 0
                  ? ", dropping the new fields' data of " + Plural(outcome.recordsWithNewData, "record")
                  : std::string()) +
             " (free space the run needs beside the data file, until the rename: this look cannot reserve it)";
    }
    case Ending::kStopped:
      return "the run would stop with status " + std::to_string(outcome.exitStatus) + " at " +
             std::string(NameOf(outcome.stoppedAt)) + (outcome.failure.Failed() ? " (" + why + ")" : "");
    // Set only after Commit, which ReplaceStatFile does not reach in a look.
    case Ending::kReplaced: break;
  }
  return "done";  // a look changes nothing
}

// Whether a name's bytes read as UTF-8 with some character beyond ASCII: an editor
// saved zorv.cfg in UTF-8, where the analyzer reads code page 866.
bool LooksLikeUtf8(std::string_view bytes) {
  bool beyondAscii = false;
  for (std::size_t at = 0; at < bytes.size();) {
    char32_t point = 0;
    const std::size_t length = cp866::DecodeUtf8(bytes, at, point);
    // One sequence that does not decode settles the question. The return also keeps the loop
    // finite, since a length of 0 would leave the position where it is.
    if (length == 0) return false;
    beyondAscii |= length > 1;
    at += length;
  }
  // An empty or purely ASCII name answers false: its bytes read the same in both encodings, so
  // there is nothing to warn of.
  return beyondAscii;
}

bool SameIgnoringAsciiCase(std::string_view a, std::string_view b) {
  // The sizes are compared first because this form of std::equal reads as many characters of b as
  // a has. Only a to z are folded, 'e' (0x65) to 'E' (0x45), whatever the locale; other bytes must
  // match exactly.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 0x20) : c; };
           return upper(x) == upper(y);
         });
}

// Holds references only, so it must not outlive the locals of DryRun it is made from.
struct Looked {
  const RunOutcome& outcome;
  const dos::NameReport& data;
  const dos::NameReport& statDir;
  dos::HostLook& host;
};

// The tests are independent, so one look may give several hints, in the order they stand here. The
// settings are those zorv.cfg gave, since Run locates the data file with a copy. Without a
// zorv.cfg both name reports are still empty, and the tests on them find nothing.
std::vector<std::string> Hints(const Looked& looked) {
  const RunOutcome& outcome = looked.outcome;
  const dos::NameReport& data = looked.data;
  std::vector<std::string> hints;
  const Settings& settings = outcome.settings;
  if (settings.settingAfterBareLineFeed) {
    hints.push_back(
        "zorv.cfg has line feeds without carriage returns (Unix line ends): a line ends only at CR, so "
        "a STATDIR or ESTATNAME after one is read as part of the line before, and lost; save it with "
        "CR LF line ends (unix2dos zorv.cfg, from Debian's dos2unix package)");
  }
  // LocateStatFile joins directory and name with nothing between them: C:\STAT and STATECHO.DAT
  // give C:\STATSTATECHO.DAT. A file name with a separator of its own is used without STATDIR, so
  // it needs no such hint. The test for empty must come before back(), which an empty view does
  // not allow.
  const std::string_view statDirText = settings.StatDir.View();
  // A STATDIR that runs on past a bare line feed ends where its line really ends: the
  // line ends are the mistake, said above.
  if (settings.statDirGiven && !statDirText.empty() && !IsDirSeparator(statDirText.back()) &&
      statDirText.find('\n') == std::string_view::npos &&
      settings.StatFileName.View().find_first_of(kDirSeparators) == std::string_view::npos) {
    hints.push_back("STATDIR " + Shown(settings.StatDir) + " does not end in a separator, so the data file sought is " +
                    Shown(outcome.statFileName) + "; end it with \\ (or /)");
  }
  for (const auto& [key, value] :
       {std::pair{"STATDIR", &settings.StatDir}, std::pair{"ESTATNAME", &settings.StatFileName}}) {
    if (LooksLikeUtf8(value->View())) {
      hints.push_back(std::string(key) + " holds bytes that look like UTF-8 (read as code page 866 they are " +
                      Shown(*value) + "): zorv.cfg is read in code page 866; save it so (iconv -f UTF-8 -t CP866)");
    }
  }
  // Spelled as the program reads it: the drive letter as the name mapping upper-cases it.
  std::set<char> drives;
  // The data file and STATDIR often share a drive; the set gives one hint for each drive, not one
  // for each name.
  for (const dos::NameReport* report : {&data, &looked.statDir}) {
    if (report->unmapped.cause == dos::Cause::kNoSuchDrive) drives.insert(report->unmapped.drive);
  }
  for (const char drive : drives) {
    hints.push_back(std::string("drive ") + drive + ": has no host directory: set ZORV_DRIVE_" + drive +
                    " to the directory it stands for (ZORV_DRIVE_" + drive + "=/srv/fido)");
  }
  // Measured on the whole name, directory included. A name of exactly the limit is not cut and
  // gets no hint.
  const std::size_t nameLength = outcome.statFileName.View().size();
  if (nameLength > dos::kFileNameLimit) {
    hints.push_back("the data file's name is " + std::to_string(nameLength) +
                    " characters long: the run, as DOS did, "
                    "uses its first " +
                    std::to_string(dos::kFileNameLimit) + " only (" +
                    Shown(outcome.statFileName.View().substr(0, dos::kFileNameLimit)) + "); give it a shorter name");
  }
  // The two link hints below tell what a replacement would do to other names, so they are of use
  // only where one would take place.
  const bool replaces = outcome.ending == Ending::kWouldReplace;
  if (replaces && data.links > 1) {
    hints.push_back("the data file has " + std::to_string(data.links) +
                    " names (hard links): a run replaces this name only, and the others keep the old layout");
  }
  if (replaces && data.isLink) {
    hints.push_back(
        "the data file is a symbolic link: a run replaces the link with the converted file, and the file "
        "it points to keeps the old layout; name that file itself in ESTATNAME to convert it");
  }
  if (outcome.failure.cause == dos::Cause::kLinkIntoAnotherDirectory) {
    hints.push_back(
        "the data file is a symbolic link into another directory, so a run leaves it: name the file it points "
        "to itself in ESTATNAME to convert it where it is");
  }
  if (outcome.failure.cause == dos::Cause::kOthersMayChange) {
    // With no owner known, the word OWNER stands in the command for the reader to fill in. The
    // failure's hostWords are set into the middle of the sentence, so they must read as a clause
    // that ends with whoever may make the change.
    const std::string owner = outcome.failure.owner.empty() ? "OWNER" : outcome.failure.owner;
    hints.push_back("as root, a run converts only where root alone chooses the file, and " + outcome.failure.hostWords +
                    ", who so could choose which file root rewrites: run it as that tree's owner (sudo -u " + owner +
                    " zorv-convert), or make zorv.cfg and every directory on the way root's, writable by root alone");
  }
  if (outcome.ending == Ending::kLeftAlone && outcome.layout == FileLayout::kNeither) {
    hints.push_back(
        "the run would say the conversion seems done already, but a size that fits neither layout may "
        "mean a file cut short or damaged: look at it (zorv-statdump --summary) before the analyzer does");
  }
  if (outcome.ending == Ending::kAbsent && !settings.statFileNameGiven) {
    // A name without a directory part is sought in the current directory, which has to be spelled
    // "." to be listed.
    const ShortText directory = ExtractDir(outcome.statFileName);
    for (const std::string& entry : looked.host.EntriesOf(directory.Empty() ? MakeShortText(".") : directory)) {
      // The host may tell upper case from lower, so several entries can match; each gets its hint,
      // in the host's own spelling, which is how the user will find it.
      if (SameIgnoringAsciiCase(entry, "ECHOSTAT.DAT")) {
        hints.push_back("the default data file STATECHO.DAT is absent, but " + entry +
                        " stands beside it: if that is "
                        "the statistics file, name it in zorv.cfg (ESTATNAME " +
                        entry + ")");
      }
    }
  }
  // The same trouble under two endings: whether an unreadable file is called absent or refused
  // depends on the way.
  const bool unopenable =
      (outcome.ending == Ending::kAbsent && data.isRegularFile) || outcome.ending == Ending::kCannotOpen;
  if (unopenable && outcome.failure.Failed()) {
    hints.push_back("the data file cannot be opened here: " + dos::Words(outcome.failure) +
                    "; run as a user who may read it and write its directory");
  }
  // The cause alone does not say which file is locked; the ending does.
  const bool lockedElsewhere = outcome.failure.cause == dos::Cause::kLockedElsewhere &&
                               (outcome.ending == Ending::kBusy || outcome.ending == Ending::kTemporaryHeld);
  if (lockedElsewhere) {
    const std::string which = outcome.ending == Ending::kBusy ? "the data file" : "the temporary file";
    hints.push_back("some process holds a lock on " + which +
                    ": another run, or any program that locks it (such as "
                    "flock(1)); fuser -v on the file shows which, and the run can go on once it lets go");
  }
  return hints;
}

std::string SettingLine(const char* key, const ShortText& value, bool given) {
  return std::string(key) + ": " + Shown(value) + (given ? " (as read)" : " (the default: zorv.cfg does not set it)");
}

}  // namespace

// This is not the run's exit status: an absent data file leaves that at 0, yet gives 3 here. Being
// left alone is not enough for 0 either, as the way must also count the layout as done.
int DryRunStatus(const RunOutcome& outcome) {
  if (outcome.ending == Ending::kWouldReplace) return 1;
  if (outcome.ending == Ending::kLeftAlone && outcome.way->isDone(outcome.layout)) return 0;
  return 3;
}

DryRunReport DryRun(dos::DosServices& dos, dos::HostLook& host, const Way& way, RunChoices choices) {
  LookOnlyDos look(dos);
  const ShortText configName = MakeShortText("zorv.cfg");
  std::string text = std::string(way.lookHeading) + "\n";
  text += "configuration: " + Where(configName, host.Describe(configName, false)) + "\n";
  // Run catches a lack of memory itself and answers it as a stop at kAllocate, so it has to be
  // read from the outcome and thrown again.
  const RunOutcome outcome = Run(look, Acting::kLook, way, choices);
  // A look needs more memory than the run it looks at: where it ran out, it knows
  // nothing of the run, and says only that (the program's "out of memory").
  if (outcome.ending == Ending::kStopped && outcome.stoppedAt == Operation::kAllocate) throw std::bad_alloc();
  const ShortText& statFileName = outcome.statFileName;
  dos::NameReport data;
  dos::NameReport statDir;
  // Without zorv.cfg the run ends before it locates the data file, so there is no name to
  // describe. The empty reports do no harm to Decision, which does not read them for that ending.
  if (outcome.ending != Ending::kNoConfig) {
    data = host.Describe(statFileName, false);
    statDir = host.Describe(outcome.settings.StatDir, true);
    text += SettingLine("STATDIR", outcome.settings.StatDir, outcome.settings.statDirGiven) + "\n";
    text += SettingLine("ESTATNAME", outcome.settings.StatFileName, outcome.settings.statFileNameGiven) + "\n";
    text += "data file: " + Where(statFileName, data) + "\n";
  }
  if (outcome.judged) text += "layout: " + Layout(outcome) + "\n";
  std::vector<ShortText> listed;
  for (const ShortText& directory : look.directories) {
    const dos::NameReport made = host.Describe(directory, true);
    // A run asks for directories that exist as well, and may ask for one twice. Those, and names
    // with no host path, are passed over, so each directory to be made is listed once, in the
    // order first asked.
    if (made.unmapped.Failed() || made.exists || std::find(listed.begin(), listed.end(), directory) != listed.end())
      continue;
    listed.push_back(directory);
    text += "a run would create the directory " + Where(directory, made) + "\n";
  }
  if (outcome.ending != Ending::kNoConfig) {
    // Built by the function Replacement itself uses, so the name shown is the one a run would
    // create.
    const ShortText temporary = TemporaryNameFor(statFileName);
    text += "temporary file: " + Where(temporary, host.Describe(temporary, false)) + "\n";
  }
  text += "decision: " + Decision(outcome, data) + "\n";
  // The hints own their text, so they outlast the Looked made just for this call.
  for (const std::string& hint : Hints({outcome, data, statDir, host})) text += "hint: " + hint + "\n";
  text += "console: a run here writes its lines in " + host.DescribeConsole() +
          (host.ConsoleIsDos() ? "; a UTF-8 terminal shows those bytes as garbage: LANG=C.UTF-8 zorv-convert shows "
                                 "them readably"
                               : "") +
          "\n";
  text += "the run would print (in this terminal's codeset, a control character as its picture):\n";
  // Includes the runtime error line when the run would stop, since that too goes through
  // WriteLine.
  for (const std::string& line : look.console) text += "  " + host.Rendered(line) + "\n";
  return {text, DryRunStatus(outcome)};
}

}  // namespace zorv
