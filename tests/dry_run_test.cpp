// zorv-convert --dry-run on real files: it leaves every name, content and mode as it
// was, its whole report is what each case expects, what it predicts is what the real
// run then does, byte for byte, its status answers scripts (1 only where the run
// converts), and it names the usual mistakes where, and only where, they are made.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <iconv.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <functional>
#include <sstream>
#include <string>

#include "run_support.h"
#include "text/cp866.h"
#include "text/up_case_cyr.h"

namespace zorv::testing {
namespace {

using DryRun = ConverterTest;

// The console line expected where a run keeps to code page 866. It is the default of Case's
// console field, so a case spells it out only when it has to reach the arguments field behind it.
const std::string kDosConsole =
    "console: a run here writes its lines in code page 866 with CR LF, as on DOS: the C locale's ASCII; a UTF-8 "
    "terminal shows those bytes as garbage: LANG=C.UTF-8 zorv-convert shows them readably\n";
// Takes the place of kDosConsole for a case run under a UTF-8 locale, such as the Turkish one
// below, where the lines end in LF and need no code page conversion.
const std::string kUtf8Console = "console: a run here writes its lines in UTF-8 with LF, the locale's codeset\n";
// Stands right before the preview in a report. Check joins it to the expected text, and the locale
// test searches for it to split a report into its English part and the preview.
const std::string kPrintHeading =
    "the run would print (in this terminal's codeset, a control character as its picture):\n";

// What the report's preview must be: the real run's console, each line as this
// terminal reads it (code page 866 lines in UTF-8, control bytes as pictures).
std::string Preview(const std::string& console) {
  // Rebuilds the preview from the captured output of the real run, so the look is measured against
  // what the run did and not against a second hand-written text. For example, "AB\r\n" gives "
  // AB\n": two spaces of indent, the line, and a plain LF whatever the console used.
  std::string preview;
  // The line end tells which console it was: one CR LF anywhere means code page 866 for the whole
  // output, otherwise the text is taken as UTF-8 with LF. Empty output skips the loop and gives an
  // empty preview either way.
  const bool dos = console.find("\r\n") != std::string::npos || console.empty();
  const std::string end = dos ? "\r\n" : "\n";
  for (std::size_t at = 0; at < console.size();) {
    // Searching for the whole terminator, and not for LF alone, keeps the CR out of the line;
    // otherwise it would be shown as one more control character picture.
    const std::size_t stop = console.find(end, at);
    const std::string line = console.substr(at, stop - at);
    std::string shown;
    char encoded[cp866::kMostUtf8Bytes];
    if (dos) {
      // One byte of code page 866 may need several bytes in UTF-8, so each is encoded into the
      // small buffer and the returned length says how much to append. The encoding call is an
      // argument, so it fills the buffer before append reads from it.
      for (const char c : line) shown.append(encoded, cp866::EncodeShownUtf8(c, encoded));
    } else {
      // A UTF-8 line is already in the codeset the report uses, so its bytes are taken over
      // unchanged.
      shown = line;
    }
    preview += "  " + shown + "\n";
    // Steps over the terminator as well as the line: with "AB\r\n" the find stops at 2 and the
    // next line starts at 4.
    at = stop + end.size();
  }
  return preview;
}

// One situation with the outcome the look must give for it. The cases are written as positional
// aggregates, so the order of the fields matters, and a case that sets a late field, such as
// arguments, has to write out the ones before it.
struct Case {
  const char* what;
  // An empty string still creates a zorv.cfg, one of 0 bytes that leaves every setting at its
  // default; that differs from having no file at all.
  std::string config;  // "-": no zorv.cfg
  // Runs after zorv.cfg is written, so a case may also change the owner or mode of that file. It
  // runs before the first snapshot, so what it sets up counts as the state to be kept.
  std::function<void(const fs::path&)> prepare;
  // The exit status of the look, not of the real run. In the cases here 1 means the run converts
  // or goes back, 0 that the layout is already the wanted one, and 3 that nothing can be done.
  int status;
  std::string body;            // the report from its STATDIR line to its last hint, whole
  const char* held = nullptr;  // a file another process holds locked meanwhile
  // Applied to the look and the real run alike, so both meet the same user, locale, environment or
  // tracing. The arguments in it are replaced by Check, which is why a case gives its own in the
  // last field.
  RunOptions options = {};
  std::string console = kDosConsole;
  std::vector<std::string> arguments = {};  // of both the look and the run: --revert
};

// Flags that keep a scratch directory from being removed, taken off again.
void Unchattr(const fs::path& root) {
  // The flags come off recursively from the case's root, since a case may set them on the
  // directory itself or on a file in it. Without chattr no case can have set a flag, so there is
  // nothing to undo.
  if (access("/usr/bin/chattr", X_OK) == 0) RunProgram("/usr/bin/chattr", root, {.arguments = {"-R", "-i", "-a", "."}});
}

// Carries one case through: set up the directory, look, prove that nothing changed, then let the
// real run act on the same directory and compare the report with what it did. The look has to come
// first, because a run that converts destroys the state the prediction is about.
void Check(const Case& c) {
  // A fresh directory for each case, apart from the fixture's own, so a file converted or a mode
  // changed by one case cannot reach the next.
  Scratch each;
  if (c.config != "-") WriteFile(each.root / "zorv.cfg", c.config);
  c.prepare(each.root);
  // flock needs only an open descriptor, so read access is enough even for an exclusive lock. The
  // file must exist by now, which is why a case that holds zorv_trf.tmp creates it in prepare.
  const int lock = c.held != nullptr ? open((each.root / c.held).c_str(), O_RDONLY) : -1;
  if (lock >= 0) {
    ASSERT_EQ(flock(lock, LOCK_EX), 0);
  }
  // Taken after prepare and the lock, so the comparison below covers only what the look itself
  // does.
  const Tree before = Snapshot(each.root);
  RunOptions look = c.options;
  // Assigning the list drops whatever arguments the options held; --dry-run then goes in front of
  // the case's own, such as --revert.
  look.arguments = {"--dry-run"};
  look.arguments.insert(look.arguments.end(), c.arguments.begin(), c.arguments.end());
  const RunResult report = RunProgram(kConverter, each.root, look);
  EXPECT_EQ(report.err, "") << c.what;
  // Compared before the real run starts, as afterwards a difference could come from either
  // program.
  EXPECT_EQ(Snapshot(each.root), before) << c.what << ": the dry run changed something";
  RunOptions act = c.options;
  act.arguments = c.arguments;
  // Made while the lock is still held, so a case that predicts "busy" is checked against a run
  // that meets the same lock.
  const RunResult run = RunProgram(kConverter, each.root, act);
  // Closing the descriptor lets go of the lock, which is needed for nothing after the two programs
  // have ended.
  if (lock >= 0) close(lock);
  // Has to happen before the scratch directory goes out of scope, since entries that are immutable
  // or append-only cannot be deleted, not even by root.
  Unchattr(each.root);

  // The size comes from the case's own text, so a case need not count it. For the setting "STATDIR
  // .\" followed by CR LF that is 7 + 1 + 2 + 2 = 12, and the line ends in "(regular file, 12
  // bytes)".
  const std::string configuration = c.config == "-" ? "configuration: zorv.cfg -> ./zorv.cfg (nothing)\n"
                                                    : "configuration: zorv.cfg -> ./zorv.cfg (regular file, " +
                                                          std::to_string(c.config.size()) + " bytes)\n";
  // Arguments are given only by the cases that go back, and each of those includes --revert, so a
  // list that is not empty is enough to choose the heading and the message to look for.
  const bool back = !c.arguments.empty();
  const std::string heading = back ? "Dry run of the way back (--revert): nothing is created, changed or removed.\n"
                                   : "Dry run: nothing is created, changed or removed.\n";
  // The whole report is put together and compared as one string, so an extra hint, a missing line
  // or a changed order fails as surely as a wrong word. Only the body is written out per case; the
  // preview is derived from what the real run printed.
  const std::string expected = heading + configuration + c.body + c.console + kPrintHeading + Preview(run.out);
  EXPECT_EQ(report.out, expected) << c.what;
  EXPECT_EQ(report.status, c.status) << c.what << ":\n" << report.out;
  // 1 exactly where the run converts (or goes back).
  const std::string acted = back ? "Reverting " : Cp("Изменяю формат");
  // Both sides are truth values and must agree in both directions. The run counts as having
  // converted only when three signs meet: it announced the work, ended with status 0 and left no
  // zorv_trf.tmp in the case's root. A prediction of 1 with any of them missing fails, and so does
  // a conversion the look did not foresee.
  EXPECT_EQ(report.status == 1,
            run.out.find(acted) != std::string::npos && run.status == 0 && !fs::exists(each.root / "zorv_trf.tmp"))
      << c.what << ": the run said\n"
      << run.out;
}

// UTF-8 bytes as zorv.cfg's reader takes them, code page 866 upper-cased, shown in UTF-8.
std::string AsRead(std::string_view utf8) {
  // Works byte by byte, so one letter of two UTF-8 bytes turns into two characters: the five
  // Cyrillic letters used below are 10 bytes and come out as 10 characters. Converting the text as
  // a whole would give back the readable word, which is not what the program sees.
  std::string shown;
  for (const char c : utf8) shown += cp866::ToUtf8(std::string(1, UpCaseCyr(c)));
  return shown;
}

// Two old records, 2 x 210 = 420 bytes, which is the size and count that kOldData quotes; the two
// have to be changed together.
void WriteOld(const fs::path& r) { WriteFile(r / "STATECHO.DAT", OldRecord("A", 1) + OldRecord("B", 2)); }

// The opening lines of a body whose zorv.cfg sets neither name. A case that sets one of them
// writes both lines itself.
const std::string kDefaults =
    "STATDIR: .\\ (the default: zorv.cfg does not set it)\n"
    "ESTATNAME: STATECHO.DAT (the default: zorv.cfg does not set it)\n";
// Belongs to the file WriteOld makes in the case's root. Both lines appear only when the file
// could be opened, as the layout is judged by reading it.
const std::string kOldData =
    "data file: .\\STATECHO.DAT -> ./STATECHO.DAT (regular file, 420 bytes)\n"
    "layout: 420 bytes, old layout, 2 records of 210 bytes\n";
// The temporary file sits in the data file's directory, so cases with another STATDIR or a file
// already at that name bring their own line instead.
const std::string kNoTemporary = "temporary file: .\\zorv_trf.tmp -> ./zorv_trf.tmp (nothing)\n";
// The new size follows from the record sizes: 2 records x 250 bytes = 500, where the old file had
// 420. Cases with another record count write the sentence out with their own numbers.
const std::string kWouldConvert =
    "decision: would convert 2 records into 500 bytes (free space the run needs beside the data file, until the "
    "rename: this look cannot reserve it)\n";
// Also the verdict where the name has no host path at all, such as a drive without its variable,
// so it closes the body of those cases too, before their hint.
const std::string kAbsent = "decision: the data file is absent; nothing to convert\n";

// The forward direction with the rights the test itself has. The cases come in groups: what the
// data file is, what stands at the temporary name, who holds a lock, and then the usual mistakes,
// several of them paired with a near miss that must give no hint.
TEST_F(DryRun, PredictsTheRunAndChangesNothing) {
  // Gives the function a short local name for the table. The lambdas that capture it by reference
  // are called only inside this test, while it is still in scope.
  const auto old = WriteOld;
  const auto none = [](const fs::path&) {};
  const Case cases[] = {
      {"an old file", "", old, 1, kDefaults + kOldData + kNoTemporary + kWouldConvert},
      {"no data file", "", none, 3,
       kDefaults + "data file: .\\STATECHO.DAT -> ./STATECHO.DAT (nothing)\n" + kNoTemporary + kAbsent},
      {"a FIFO", "", [](const fs::path& r) { mkfifo((r / "STATECHO.DAT").c_str(), 0644); }, 3,
       kDefaults + "data file: .\\STATECHO.DAT -> ./STATECHO.DAT (FIFO)\n" + kNoTemporary +
           "decision: the data file is not a regular file, so it counts as absent; nothing to convert\n"},
      {"already converted", "", [](const fs::path& r) { WriteFile(r / "STATECHO.DAT", std::string(250, '\0')); }, 0,
       kDefaults +
           "data file: .\\STATECHO.DAT -> ./STATECHO.DAT (regular file, 250 bytes)\n"
           "layout: 250 bytes, new layout, 1 record of 250 bytes\n" +
           kNoTemporary + "decision: already in the new layout; nothing to do\n"},
      {"already converted, by its content, with a second name: no hint, a run leaves it", "",
       [](const fs::path& r) {
         // 5250 is the smallest size that divides into both layouts, 25 x 210 and 21 x 250, so the
         // size cannot settle it and the content has to. This content is well formed only as new
         // records; the next case has the same size in zeros, which passes as either and is taken
         // as old.
         WriteFile(r / "STATECHO.DAT", AlreadyConverted());
         // A second name is worth a hint only when a run would replace the first one. This file
         // stays as it is, so the expected body has no hint, unlike the later case that links an
         // old file.
         fs::create_hard_link(r / "STATECHO.DAT", r / "BACKUP.DAT");
       },
       0,
       kDefaults +
           "data file: .\\STATECHO.DAT -> ./STATECHO.DAT (regular file, 5250 bytes)\n"
           "layout: 5250 bytes, new layout, 21 records of 250 bytes\n" +
           kNoTemporary + "decision: already in the new layout; nothing to do\n"},
      {"either layout by its size and content", "",
       [](const fs::path& r) { WriteFile(r / "STATECHO.DAT", std::string(5250, '\0')); }, 1,
       kDefaults +
           "data file: .\\STATECHO.DAT -> ./STATECHO.DAT (regular file, 5250 bytes)\n"
           "layout: 5250 bytes, either layout by its size, well formed as both; taken as 25 old records\n" +
           kNoTemporary +
           "decision: would convert 25 records into 6250 bytes (free space the run needs beside the data file, until "
           "the rename: this look cannot reserve it)\n"},
      {"not whole records", "", [](const fs::path& r) { WriteFile(r / "STATECHO.DAT", std::string(211, 'x')); }, 3,
       kDefaults +
           "data file: .\\STATECHO.DAT -> ./STATECHO.DAT (regular file, 211 bytes)\n"
           "layout: 211 bytes, no whole number of records of either layout\n" +
           kNoTemporary +
           "decision: not a whole number of records of either layout; left alone\n"
           "hint: the run would say the conversion seems done already, but a size that fits neither layout may mean "
           "a file cut short or damaged: look at it (zorv-statdump --summary) before the analyzer does\n"},
      {"no zorv.cfg", "-", old, 3,
       "decision: zorv.cfg cannot be opened (No such file or directory (looking at it)); the run says so and ends\n"},
      {"directories to create", "STATDIR new\\sub\\\r\n", old, 3,
       "STATDIR: NEW\\SUB\\ (as read)\n" +
           std::string("ESTATNAME: STATECHO.DAT (the default: zorv.cfg does not set it)\n") +
           "data file: NEW\\SUB\\STATECHO.DAT -> ./NEW/SUB/STATECHO.DAT (nothing)\n"
           "a run would create the directory NEW -> ./NEW (nothing)\n"
           "a run would create the directory NEW\\SUB -> ./NEW/SUB (nothing)\n"
           "temporary file: NEW\\SUB\\zorv_trf.tmp -> ./NEW/SUB/zorv_trf.tmp (nothing)\n" +
           kAbsent},
      {"a directory at the temporary name", "",
       [&](const fs::path& r) {
         old(r);
         // An ordinary leftover at this name is replaced by a run, but a directory is not, so the
         // look has to tell the two apart by kind and not only by existence.
         fs::create_directory(r / "zorv_trf.tmp");
       },
       3,
       kDefaults + kOldData + "temporary file: .\\zorv_trf.tmp -> ./zorv_trf.tmp (directory)\n" +
           "decision: the temporary file cannot be created (a directory stands there); nothing changed\n"},
      {"a hard link of the data file at the temporary name", "",
       [&](const fs::path& r) {
         old(r);
         // Both names lead to the same content, which is why the report shows 420 bytes for the
         // temporary file as well. Writing through that name in place would overwrite the very
         // records being read, so the run has to refuse it.
         fs::create_hard_link(r / "STATECHO.DAT", r / "zorv_trf.tmp");
       },
       3,
       kDefaults + kOldData + "temporary file: .\\zorv_trf.tmp -> ./zorv_trf.tmp (regular file, 420 bytes)\n" +
           "decision: the temporary file cannot be created (it is the data file itself, under another name); nothing "
           "changed\n"},
      {"the data file held by another process", "", old, 3,
       kDefaults + "data file: .\\STATECHO.DAT -> ./STATECHO.DAT (regular file, 420 bytes)\n" + kNoTemporary +
           "decision: busy: another process holds the data file locked; nothing changed\n"
           "hint: some process holds a lock on the data file: another run, or any program that locks it (such as "
           "flock(1)); fuser -v on the file shows which, and the run can go on once it lets go\n",
       "STATECHO.DAT"},
      {"the temporary file held by another process", "",
       [&](const fs::path& r) {
         old(r);
         // The empty file exists only to be locked by Check. The lock is what makes the difference
         // here: a leftover that nobody holds does not stop a run, as the cases with a stale file
         // show.
         WriteFile(r / "zorv_trf.tmp", "");
       },
       3,
       kDefaults + kOldData + "temporary file: .\\zorv_trf.tmp -> ./zorv_trf.tmp (regular file, 0 bytes)\n" +
           "decision: busy: another process holds the temporary file locked; nothing changed\n"
           "hint: some process holds a lock on the temporary file: another run, or any program that locks it (such "
           "as flock(1)); fuser -v on the file shows which, and the run can go on once it lets go\n",
       "zorv_trf.tmp"},
      {"a setting as read", "STATDIR .\\\r\n", old, 1,
       "STATDIR: .\\ (as read)\nESTATNAME: STATECHO.DAT (the default: zorv.cfg does not set it)\n" + kOldData +
           kNoTemporary + kWouldConvert},
      // The usual mistakes, each named by a hint; and where one only looks like it, none.
      {"Unix line ends in zorv.cfg", "STATDIR stat\\\nESTATNAME x.dat\n", old, 3,
       "STATDIR: STAT\\␊ESTATNAME X.DAT␊ (as read)\n"
       "ESTATNAME: STATECHO.DAT (the default: zorv.cfg does not set it)\n"
       "data file: STAT\\␊ESTATNAME X.DAT␊STATECHO.DAT -> no host path: a name DOS cannot hold (a control character, "
       "one of \" * ? < > |, or a stray colon)\n"
       "a run would create the directory STAT -> ./STAT (nothing)\n"
       "temporary file: STAT\\zorv_trf.tmp -> ./STAT/zorv_trf.tmp (nothing)\n" +
           kAbsent +
           "hint: zorv.cfg has line feeds without carriage returns (Unix line ends): a line ends only at CR, so a "
           "STATDIR or ESTATNAME after one is read as part of the line before, and lost; save it with CR LF line ends "
           "(unix2dos zorv.cfg, from Debian's dos2unix package)\n"},
      {"a line feed inside a comment of a CR LF file: no hint", "; one\ntwo\r\n", old, 1,
       kDefaults + kOldData + kNoTemporary + kWouldConvert},
      {"STATDIR without a trailing separator", "STATDIR stat\r\n",
       [](const fs::path& r) { WriteFile(r / "STAT" / "STATECHO.DAT", OldRecord("A", 1)); }, 3,
       "STATDIR: STAT (as read)\nESTATNAME: STATECHO.DAT (the default: zorv.cfg does not set it)\n"
       "data file: STATSTATECHO.DAT -> ./STATSTATECHO.DAT (nothing)\n"
       "temporary file: zorv_trf.tmp -> ./zorv_trf.tmp (nothing)\n" +
           kAbsent +
           "hint: STATDIR STAT does not end in a separator, so the data file sought is STATSTATECHO.DAT; end it with "
           "\\ (or /)\n"},
      {"STATDIR without a separator, and ESTATNAME with its own directory: no hint",
       "STATDIR stat\r\nESTATNAME stat\\x.dat\r\n",
       [](const fs::path& r) { WriteFile(r / "STAT" / "X.DAT", OldRecord("A", 1)); }, 1,
       "STATDIR: STAT (as read)\nESTATNAME: STAT\\X.DAT (as read)\n"
       "data file: STAT\\X.DAT -> ./STAT/X.DAT (regular file, 210 bytes)\n"
       "layout: 210 bytes, old layout, 1 record of 210 bytes\n"
       "temporary file: STAT\\zorv_trf.tmp -> ./STAT/zorv_trf.tmp (nothing)\n"
       "decision: would convert 1 record into 250 bytes (free space the run needs beside the data file, until the "
       "rename: this look cannot reserve it)\n"},
      {"UTF-8 in zorv.cfg", "STATDIR отчёт\\\r\n", old, 3,
       "STATDIR: " + AsRead("отчёт") + "\\ (as read)\n" +
           "ESTATNAME: STATECHO.DAT (the default: zorv.cfg does not set it)\n"
           "data file: " +
           AsRead("отчёт") + "\\STATECHO.DAT -> ./" + AsRead("отчёт") + "/STATECHO.DAT (nothing)\n" +
           "a run would create the directory " + AsRead("отчёт") + " -> ./" + AsRead("отчёт") + " (nothing)\n" +
           "temporary file: " + AsRead("отчёт") + "\\zorv_trf.tmp -> ./" + AsRead("отчёт") +
           "/zorv_trf.tmp (nothing)\n" + kAbsent +
           "hint: STATDIR holds bytes that look like UTF-8 (read as code page 866 they are " + AsRead("отчёт") +
           "\\): zorv.cfg is read in code page 866; save it so (iconv -f UTF-8 -t CP866)\n"},
      {"a drive without its variable, for two names on it", "STATDIR q:\\stat\\\r\nESTATNAME q:\\x.dat\r\n", old, 3,
       "STATDIR: Q:\\STAT\\ (as read)\nESTATNAME: Q:\\X.DAT (as read)\n"
       "data file: Q:\\X.DAT -> no host path: no such drive: ZORV_DRIVE_Q is not set (or empty)\n"
       "temporary file: Q:\\zorv_trf.tmp -> no host path: no such drive: ZORV_DRIVE_Q is not set (or empty)\n" +
           kAbsent +
           "hint: drive Q: has no host directory: set ZORV_DRIVE_Q to the directory it stands for "
           "(ZORV_DRIVE_Q=/srv/fido)\n"},
      {"a data file with a second name", "",
       [&](const fs::path& r) {
         old(r);
         // A rename changes one directory entry, so after a run STATECHO.DAT is the new file while
         // BACKUP.DAT still leads to the 420 old bytes. The hint counts 2 names, the data file's
         // own included.
         fs::create_hard_link(r / "STATECHO.DAT", r / "BACKUP.DAT");
       },
       1,
       kDefaults + kOldData + kNoTemporary + kWouldConvert +
           "hint: the data file has 2 names (hard links): a run replaces this name only, and the others keep the old "
           "layout\n"},
      {"a data file that is a symbolic link", "",
       [&](const fs::path& r) {
         WriteFile(r / "real.dat", OldRecord("A", 1) + OldRecord("B", 2));
         // The target is relative and so lies in the same directory as the link. That makes the
         // case a conversion with a hint; a link into another directory is refused, as a later
         // test shows.
         fs::create_symlink("real.dat", r / "STATECHO.DAT");
       },
       1,
       kDefaults + "data file: .\\STATECHO.DAT -> ./STATECHO.DAT (link to a regular file, 420 bytes)\n" +
           "layout: 420 bytes, old layout, 2 records of 210 bytes\n" + kNoTemporary + kWouldConvert +
           "hint: the data file is a symbolic link: a run replaces the link with the converted file, and the file it "
           "points to keeps the old layout; name that file itself in ESTATNAME to convert it\n"},
      {"the default name absent, ECHOSTAT.DAT beside it", "",
       [](const fs::path& r) { WriteFile(r / "echostat.dat", OldRecord("A", 1)); }, 3,
       kDefaults + "data file: .\\STATECHO.DAT -> ./STATECHO.DAT (nothing)\n" + kNoTemporary + kAbsent +
           "hint: the default data file STATECHO.DAT is absent, but echostat.dat stands beside it: if that is the "
           "statistics file, name it in zorv.cfg (ESTATNAME echostat.dat)\n"},
      {"a named data file absent, ECHOSTAT.DAT beside it: no hint", "ESTATNAME other.dat\r\n",
       [](const fs::path& r) { WriteFile(r / "ECHOSTAT.DAT", OldRecord("A", 1)); }, 3,
       "STATDIR: .\\ (the default: zorv.cfg does not set it)\nESTATNAME: OTHER.DAT (as read)\n"
       "data file: .\\OTHER.DAT -> ./OTHER.DAT (nothing)\n" +
           kNoTemporary + kAbsent},
  };
  // The checks inside mostly use EXPECT, so a case that fails is reported under its name and the
  // remaining ones still run.
  for (const Case& c : cases) Check(c);
}

// The way back, predicted as the way forward is: 1 only where the revert goes back.
TEST_F(DryRun, PredictsTheRevert) {
  // Two new records without data in the fields the old layout lacks, so going back loses nothing
  // and needs no --discard-new-fields.
  const std::string converted = NewRecord("A", 1) + NewRecord("B", 2);
  std::string used = converted;
  // The first record fills bytes 0 to 249, so offset 250 + 246 = 496 is byte 246 of the second.
  // One byte that is not zero is enough for the record to count as used, hence "1 record" and not
  // 2 in the expected decisions.
  used[250 + 246] = '\x01';  // the second record's Number7
  // Makes a prepare step for a given content. The content is captured by value because the step
  // runs later, inside Check, when a temporary passed here would be gone.
  const auto data = [](const std::string& content) {
    return [content](const fs::path& r) { WriteFile(r / "STATECHO.DAT", content); };
  };
  // The counterpart of kOldData for a converted file: 2 x 250 = 500 bytes. A revert turns it back
  // into 2 x 210 = 420.
  const std::string newData =
      "data file: .\\STATECHO.DAT -> ./STATECHO.DAT (regular file, 500 bytes)\n"
      "layout: 500 bytes, new layout, 2 records of 250 bytes\n";
  const std::vector<std::string> back = {"--revert"};
  // The same used file appears twice: without --discard-new-fields it is refused with status 3,
  // with it the status is 1 and the decision says how many records lose data. The last case shows
  // that a file fitting both layouts is read as old in both directions, so going back finds
  // nothing to do.
  const Case cases[] = {
      {"a converted file",
       "",
       data(converted),
       1,
       kDefaults + newData + kNoTemporary +
           "decision: would revert 2 records into 420 bytes (free space the run needs beside the data file, until "
           "the rename: this look cannot reserve it)\n",
       nullptr,
       {},
       kDosConsole,
       back},
      {"an old file",
       "",
       WriteOld,
       0,
       kDefaults + kOldData + kNoTemporary + "decision: already in the old layout; nothing to revert\n",
       nullptr,
       {},
       kDosConsole,
       back},
      {"data in the new fields",
       "",
       data(used),
       3,
       kDefaults + newData + kNoTemporary +
           "decision: 1 record holds data in the new fields, which the old layout has no room for; nothing "
           "changed (--discard-new-fields drops it)\n",
       nullptr,
       {},
       kDosConsole,
       back},
      {"data in the new fields, to be dropped",
       "",
       data(used),
       1,
       kDefaults + newData + kNoTemporary +
           "decision: would revert 2 records into 420 bytes, dropping the new fields' data of 1 record (free space the "
           "run needs beside the data file, until the rename: this look cannot reserve it)\n",
       nullptr,
       {},
       kDosConsole,
       {"--revert", "--discard-new-fields"}},
      {"25 old records of zeros, 21 new ones too",
       "",
       data(std::string(5250, '\0')),
       0,
       kDefaults +
           "data file: .\\STATECHO.DAT -> ./STATECHO.DAT (regular file, 5250 bytes)\n"
           "layout: 5250 bytes, either layout by its size, well formed as both; taken as 25 old records\n" +
           kNoTemporary +
           "decision: either layout by its size and content, taken as the old one, as a forward run takes it; "
           "nothing to revert\n",
       nullptr,
       {},
       kDosConsole,
       back},
  };
  for (const Case& c : cases) Check(c);
}

// As an unprivileged user, and where the host refuses what the run would do: the look
// asks what the run will meet, and answers 1 only where it converts.
TEST_F(DryRun, AsksWhatTheRunWillMeet) {
  // The cases give files to another user and run the converter as that user, which an ordinary
  // account cannot do.
  SKIP_UNLESS_NOBODY();
  // Hands the directory, the data file and zorv.cfg to nobody, so that the converter running as
  // nobody has full rights and each case can then take away the one right it is about. zorv.cfg is
  // already there, as Check writes it before prepare.
  const auto ownedByNobody = [](const fs::path& r) {
    WriteOld(r);
    ASSERT_EQ(chown(r.c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(chown((r / "STATECHO.DAT").c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(chown((r / "zorv.cfg").c_str(), kNobody, kNobody), 0);
  };
  // Only the first of kOldData's two lines: the size can be learned without opening the file, but
  // the layout needs its content, so a file that may not be read gets no layout line.
  const std::string nobodysData = "data file: .\\STATECHO.DAT -> ./STATECHO.DAT (regular file, 420 bytes)\n";
  const Case cases[] = {
      {"a data file nobody may read", "",
       [](const fs::path& r) {
         WriteOld(r);
         // The file keeps the owner that ran the test, so mode 0600 shuts nobody out from reading
         // it while its name and size stay visible.
         chmod((r / "STATECHO.DAT").c_str(), 0600);
       },
       3,
       kDefaults + nobodysData + kNoTemporary +
           "decision: the data file cannot be opened (Permission denied (opening it)), so the run says it is absent; "
           "nothing changed\n"
           "hint: the data file cannot be opened here: Permission denied; run as a user who may read it and write its "
           "directory\n",
       nullptr, AsNobody()},
      // Going back, a file that stands there and may not be read is refused with its
      // reason, never taken for absent.
      {"going back, a data file nobody may read",
       "",
       [](const fs::path& r) {
         WriteFile(r / "STATECHO.DAT", NewRecord("A", 1) + NewRecord("B", 2));
         // Same rights as in the case before, but the forward run reports such a file as absent
         // and the way back does not, so the decision lacks the words "so the run says it is
         // absent".
         chmod((r / "STATECHO.DAT").c_str(), 0600);
       },
       3,
       kDefaults + "data file: .\\STATECHO.DAT -> ./STATECHO.DAT (regular file, 500 bytes)\n" + kNoTemporary +
           "decision: the data file cannot be opened (Permission denied (opening it)); nothing changed\n"
           "hint: the data file cannot be opened here: Permission denied; run as a user who may read it and write its "
           "directory\n",
       nullptr,
       AsNobody(),
       kDosConsole,
       {"--revert"}},
      {"a directory nobody may write", "", WriteOld, 3,
       kDefaults + kOldData + kNoTemporary +
           "decision: the temporary file cannot be created (Permission denied (creating it)); nothing changed\n",
       nullptr, AsNobody()},
      {"another owner's data file in a sticky directory", "",
       [](const fs::path& r) {
         WriteOld(r);
         // Everyone may add entries here and everyone may write the data file, so the mode bits
         // alone would let the run through. It fails a step later: the new file has to get the
         // data file's owner, and only a privileged user can give a file away.
         chmod(r.c_str(), 01777);
         chmod((r / "STATECHO.DAT").c_str(), 0666);
       },
       3,
       kDefaults + kOldData + kNoTemporary +
           "decision: the temporary file cannot be created (Operation not permitted (giving it the data file's owner "
           "and group)); nothing changed\n",
       nullptr, AsNobody()},
      {"another user's stale temporary file in a sticky directory", "",
       [&](const fs::path& r) {
         ownedByNobody(r);
         WriteFile(r / "zorv_trf.tmp", "stale");
         chmod(r.c_str(), 01777);
         // Comes last because ownedByNobody has just given the directory to nobody, and the owner
         // of a sticky directory may remove entries of others. Returned to root, with the leftover
         // also root's, the directory leaves nobody neither exception.
         ASSERT_EQ(chown(r.c_str(), 0, 0), 0);
       },
       3,
       kDefaults + kOldData + "temporary file: .\\zorv_trf.tmp -> ./zorv_trf.tmp (regular file, 5 bytes)\n" +
           "decision: the temporary file cannot be created (the directory is sticky (mode +t): only the owner of an "
           "entry or of the directory may replace or remove it (removing a stale temporary file)); nothing changed\n",
       nullptr, AsNobody()},
      {"another user's FIFO at the temporary name in a sticky directory", "",
       [&](const fs::path& r) {
         ownedByNobody(r);
         // The sticky rule looks at who owns the entry, not at its kind, so a FIFO has to give the
         // same refusal as the regular file above.
         mkfifo((r / "zorv_trf.tmp").c_str(), 0644);
         chmod(r.c_str(), 01777);
         ASSERT_EQ(chown(r.c_str(), 0, 0), 0);
       },
       3,
       kDefaults + kOldData + "temporary file: .\\zorv_trf.tmp -> ./zorv_trf.tmp (FIFO)\n" +
           "decision: the temporary file cannot be created (the directory is sticky (mode +t): only the owner of an "
           "entry or of the directory may replace or remove it (removing a stale temporary file)); nothing changed\n",
       nullptr, AsNobody()},
      // The sticky rule's exceptions: the runner owns the entry, or the directory.
      {"the runner's own stale temporary file in another's sticky directory", "",
       [&](const fs::path& r) {
         ownedByNobody(r);
         WriteFile(r / "zorv_trf.tmp", "stale");
         // The entry now belongs to the runner, which is one of the two exceptions: the leftover
         // can be removed although the directory is root's, and the run converts.
         ASSERT_EQ(chown((r / "zorv_trf.tmp").c_str(), kNobody, kNobody), 0);
         chmod(r.c_str(), 01777);
         ASSERT_EQ(chown(r.c_str(), 0, 0), 0);
       },
       1,
       kDefaults + kOldData + "temporary file: .\\zorv_trf.tmp -> ./zorv_trf.tmp (regular file, 5 bytes)\n" +
           kWouldConvert,
       nullptr, AsNobody()},
      {"another's stale temporary file in the runner's own sticky directory", "",
       [&](const fs::path& r) {
         ownedByNobody(r);
         WriteFile(r / "zorv_trf.tmp", "stale");
         // Here the directory stays with nobody and only the leftover is root's, which is the
         // other exception. The difference from the refused case is the missing chown back to
         // root.
         chmod(r.c_str(), 01777);
       },
       1,
       kDefaults + kOldData + "temporary file: .\\zorv_trf.tmp -> ./zorv_trf.tmp (regular file, 5 bytes)\n" +
           kWouldConvert,
       nullptr, AsNobody()},
      {"a stale temporary file the run cannot open to ask", "",
       [&](const fs::path& r) {
         ownedByNobody(r);
         WriteFile(r / "zorv_trf.tmp", "stale");
         // The directory is the runner's, so removing the entry would be permitted. But a run
         // first opens a leftover to see whether another process holds it locked, and with mode 0
         // that question cannot be asked, so the file is left alone.
         chmod((r / "zorv_trf.tmp").c_str(), 0);
       },
       3,
       kDefaults + kOldData + "temporary file: .\\zorv_trf.tmp -> ./zorv_trf.tmp (regular file, 5 bytes)\n" +
           "decision: the temporary file is in the way (a file stands there that cannot be opened to see who holds "
           "it: Permission denied (opening a stale temporary file to see who holds it)); the run would leave it, and "
           "change nothing\n",
       nullptr, AsNobody()},
  };
  for (const Case& c : cases) Check(c);
}

// Flags that even root must obey: the run would write the whole new file and then fail
// to rename it; the look says so first.
TEST_F(DryRun, FilesAndDirectoriesThatMayNotChange) {
  // Setting these flags is reserved to a privileged user, and root is also the runner they have to
  // stop, as ordinary permissions would not.
  if (geteuid() != 0 || access("/usr/bin/chattr", X_OK) != 0)
    GTEST_SKIP() << "needs root and chattr (Debian: e2fsprogs)";
  // Makes a prepare step that sets one flag on one name. The files are written first, because a
  // directory that is already immutable would accept no new entry. The flag and the name are
  // copied, as the step is called later from Check.
  const auto chattr = [](const std::string& flag, const std::string& name) {
    return [=](const fs::path& r) {
      WriteOld(r);
      ASSERT_EQ(RunProgram("/usr/bin/chattr", r, {.arguments = {flag, name}}).status, 0) << "chattr " << flag;
    };
  };
  // The common start of the decisions where everything up to the rename works; each case adds its
  // reason in the parentheses. An append-only directory belongs here because it still accepts the
  // new temporary file and refuses only the replacing, while an immutable one already refuses the
  // creation.
  const std::string stopped = "decision: the run would stop with status 5 at Rename (";
  const Case cases[] = {
      {"an immutable data file", "", chattr("+i", "STATECHO.DAT"), 3,
       kDefaults + kOldData + kNoTemporary + stopped +
           "it is immutable (chattr +i): nothing may change it, not even root (replacing the data file))\n"},
      {"an append-only directory", "", chattr("+a", "."), 3,
       kDefaults + kOldData + kNoTemporary + stopped +
           "it is append-only (chattr +a): nothing in it may be replaced or removed (replacing the data file))\n"},
      {"an append-only data file", "", chattr("+a", "STATECHO.DAT"), 3,
       kDefaults + kOldData + kNoTemporary + stopped +
           "it is append-only (chattr +a): nothing in it may be replaced or removed (replacing the data file))\n"},
      {"an immutable directory", "", chattr("+i", "."), 3,
       kDefaults + kOldData + kNoTemporary +
           "decision: the temporary file cannot be created (Operation not permitted (creating it)); nothing changed\n"},
      // The directory's own flag is the reason where a stale temporary file would go first.
      {"an immutable directory with a stale temporary file", "",
       [](const fs::path& r) {
         WriteFile(r / "zorv_trf.tmp", "stale");
         WriteOld(r);
         // Set after both files are in place. The run would begin by removing the leftover, so the
         // refusal is expected at that step, with the directory's flag as the reason although the
         // leftover itself has none.
         ASSERT_EQ(RunProgram("/usr/bin/chattr", r, {.arguments = {"+i", "."}}).status, 0);
       },
       3,
       kDefaults + kOldData + "temporary file: .\\zorv_trf.tmp -> ./zorv_trf.tmp (regular file, 5 bytes)\n" +
           "decision: the temporary file cannot be created (it is immutable (chattr +i): nothing may change it, not "
           "even root (removing a stale temporary file)); nothing changed\n"},
  };
  for (const Case& c : cases) Check(c);
}

// A directory listing that fails is the operation's failure with the host's reason,
// never taken for a name DOS cannot hold.
TEST_F(DryRun, AListingThatFails) {
  SKIP_UNLESS_STRACE_WORKS();
  // The names on the host are in lower case while the configured ones are read in upper case, so
  // the exact path does not exist and the directory has to be listed to find a match. With
  // upper-case names the failing call might not matter.
  const auto lowerCase = [](const fs::path& r) { WriteFile(r / "stat" / "statecho.dat", OldRecord("A", 1)); };
  // strace makes the listing call fail with EIO in the look and in the real run alike. The reason
  // must show up in the lines for both files, and strace must stay silent, because Check accepts
  // nothing on standard error.
  const Case c{"getdents fails",
               "STATDIR stat\\\r\n",
               lowerCase,
               3,
               "STATDIR: STAT\\ (as read)\nESTATNAME: STATECHO.DAT (the default: zorv.cfg does not set it)\n"
               "data file: STAT\\STATECHO.DAT -> no host path: a directory on the way cannot be listed: Input/output "
               "error\n"
               "temporary file: STAT\\zorv_trf.tmp -> no host path: a directory on the way cannot be listed: "
               "Input/output error\n" +
                   kAbsent,
               nullptr,
               Traced({"-e", "trace=getdents64", "-e", "inject=getdents64:error=EIO"})};
  Check(c);
}

// The drive hint spells the variable as the program reads it, in every locale (in
// Turkish, toupper of i is not I); the report is then UTF-8 through and through.
TEST_F(DryRun, TheDriveVariableAsTheProgramSpellsIt) {
  if (access("/usr/bin/localedef", X_OK) != 0) GTEST_SKIP() << "localedef is not installed (Debian: libc-bin, locales)";
  // Kept apart from the case's directory, so the compiled locale is not part of the snapshots.
  Scratch locales;
  RunProgram("/usr/bin/localedef", locales.root,
             {.arguments = {"-i", "tr_TR", "-f", "UTF-8", (locales.root / "tr_TR.UTF-8").string()}});
  // Judged by whether the locale is there and not by the exit status of localedef, so a system
  // without the Turkish source skips the test and does not fail it.
  if (!fs::exists(locales.root / "tr_TR.UTF-8")) GTEST_SKIP() << "localedef could not make tr_TR.UTF-8";
  // The default console line does not fit here: the locale's codeset is UTF-8, so kUtf8Console is
  // expected and the preview is split at LF. LOCPATH leads the converter to the locale built
  // above.
  const Case c{"a drive i: in Turkish",
               "ESTATNAME i:\\x.dat\r\n",
               WriteOld,
               3,
               "STATDIR: .\\ (the default: zorv.cfg does not set it)\nESTATNAME: I:\\X.DAT (as read)\n"
               "data file: I:\\X.DAT -> no host path: no such drive: ZORV_DRIVE_I is not set (or empty)\n"
               "temporary file: I:\\zorv_trf.tmp -> no host path: no such drive: ZORV_DRIVE_I is not set (or empty)\n" +
                   kAbsent +
                   "hint: drive I: has no host directory: set ZORV_DRIVE_I to the directory it stands for "
                   "(ZORV_DRIVE_I=/srv/fido)\n",
               nullptr,
               {.environment = {"LOCPATH=" + locales.root.string()}, .locale = "tr_TR.UTF-8"},
               kUtf8Console};
  Check(c);
}

// A name longer than DOS hands on is cut, and the look says so.
TEST_F(DryRun, ANameCutAtItsLimit) {
  // 80 letters and ".DAT" make 84 characters, and the default STATDIR adds 2 for a total of 86.
  // The first 79 are those 2 and 77 letters, so the extension is lost completely, and the host
  // path in the report ends after the 77th letter.
  const std::string longName = std::string(80, 'A') + ".DAT";
  const std::string cut = ".\\" + longName.substr(0, 77);
  // The report shows the full name on the DOS side and the cut one on the host side, so the data
  // file is absent. The file WriteOld makes is only a bystander and must not be picked up.
  const Case c{"an ESTATNAME of 84 characters", "ESTATNAME " + longName + "\r\n", WriteOld, 3,
               "STATDIR: .\\ (the default: zorv.cfg does not set it)\nESTATNAME: " + longName + " (as read)\n" +
                   "data file: .\\" + longName + " -> ./" + longName.substr(0, 77) + " (nothing)\n" + kNoTemporary +
                   kAbsent +
                   "hint: the data file's name is 86 characters long: the run, as DOS did, uses its first 79 "
                   "only (" +
                   cut + "); give it a shorter name\n"};
  Check(c);
}

// What the look can know for certain before the first write it judges, and predicts
// the run's stop with its number: a file-size limit too small for the new file.
TEST_F(DryRun, AFileSizeLimitTooSmallForTheNewFile) {
  if (access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "needs prlimit (Debian: util-linux)";
  // Five old records are 5 x 210 = 1050 bytes and grow to 5 x 250 = 1250, the number both limits
  // below are chosen around.
  const auto fiveOld = [](const fs::path& r) { WriteFile(r / "STATECHO.DAT", OldFile(5)); };
  const std::string fiveOldData =
      "data file: .\\STATECHO.DAT -> ./STATECHO.DAT (regular file, 1050 bytes)\n"
      "layout: 1050 bytes, old layout, 5 records of 210 bytes\n";
  // Puts prlimit in front of the converter, so the limit holds for that process alone and not for
  // the test, which still has to write files of its own.
  const auto limited = [](const char* bytes) {
    return RunOptions{.prefix = {"/usr/bin/prlimit", std::string("--fsize=") + bytes, "--"}};
  };
  // With 1024 bytes four new records still fit, ending at 1000, but the fifth would end at 1250.
  // The second case sets the limit to exactly 1250 and must convert, which pins the comparison: a
  // file as large as the limit is allowed.
  const Case cases[] = {
      {"a file-size limit below the new file's 1250 bytes", "", fiveOld, 3,
       kDefaults + fiveOldData + kNoTemporary +
           "decision: the run would stop with status 101 at WriteRecord (File too large (writing))\n",
       nullptr, limited("1024")},
      {"a file-size limit that the new file fits", "", fiveOld, 1,
       kDefaults + fiveOldData + kNoTemporary +
           "decision: would convert 5 records into 1250 bytes (free space the run needs beside the data file, until "
           "the rename: this look cannot reserve it)\n",
       nullptr, limited("1250")},
  };
  for (const Case& c : cases) Check(c);
}

// A data file reached through a symbolic link into another directory, a private one,
// is left: the converted file would take the link's place, where the link's directory
// lets in people whom the private one kept out.
TEST_F(DryRun, ALinkIntoAnotherDirectory) {
  // Mode 0700 makes the target's directory private, while the link lies in the case's root. The
  // converted file would replace the link and so come to lie outside that directory.
  const auto linked = [](const fs::path& r) {
    WriteFile(r / "secret" / "data.dat", OldRecord("A", 1) + OldRecord("B", 2));
    chmod((r / "secret").c_str(), 0700);
    fs::create_symlink("secret/data.dat", r / "STATECHO.DAT");
  };
  // Decision and hint together, the same for both directions, since the refusal depends on where
  // the link leads and not on the layout.
  const std::string refused =
      "decision: the temporary file cannot be created (the data file's name is a symbolic link into another "
      "directory: the converted file would take the link's place, open to whom the link's directory lets in); "
      "nothing changed\n"
      "hint: the data file is a symbolic link into another directory, so a run leaves it: name the file it points to "
      "itself in ESTATNAME to convert it where it is\n";
  // Stops before the size, which each case adds together with its layout: 420 bytes forward, 500
  // back.
  const std::string data = "data file: .\\STATECHO.DAT -> ./STATECHO.DAT (link to a regular file, ";
  const Case cases[] = {
      {"forward", "", linked, 3,
       kDefaults + data + "420 bytes)\nlayout: 420 bytes, old layout, 2 records of 210 bytes\n" + kNoTemporary +
           refused},
      {"back",
       "",
       [](const fs::path& r) {
         WriteFile(r / "secret" / "data.dat", NewRecord("A", 1) + NewRecord("B", 2));
         chmod((r / "secret").c_str(), 0700);
         // The target takes a detour through main, so its text does not begin with the directory
         // it ends up in; the look still has to see that the file lies elsewhere. The link may be
         // made before main exists, but main is needed by the time the path is followed, as the
         // host resolves each part of it.
         fs::create_symlink("main/../secret/data.dat", r / "STATECHO.DAT");
         fs::create_directory(r / "main");
       },
       3,
       kDefaults + data + "500 bytes)\nlayout: 500 bytes, new layout, 2 records of 250 bytes\n" + kNoTemporary +
           refused,
       nullptr,
       {},
       kDosConsole,
       {"--revert"}},
  };
  for (const Case& c : cases) Check(c);
}

// The look asks its access questions as the effective user, as the run's steps are
// judged: a runner whose real user is another (a setuid install) is judged as itself.
TEST_F(DryRun, AsksAsTheEffectiveUser) {
  if (!CanRunAsNobody()) GTEST_SKIP() << "needs root and setpriv";
  // setpriv changes only the real user to 65534 and leaves the effective one root. A question put
  // with plain access() would be answered for the real user, who may not remove root's leftover
  // here, and the look would then wrongly refuse what the run does.
  const Case c{"root with nobody as its real user, a stale temporary file to remove",
               "",
               [](const fs::path& r) {
                 WriteOld(r);
                 WriteFile(r / "zorv_trf.tmp", "stale");
               },
               1,
               kDefaults + kOldData + "temporary file: .\\zorv_trf.tmp -> ./zorv_trf.tmp (regular file, 5 bytes)\n" +
                   kWouldConvert,
               nullptr,
               RunOptions{.prefix = {"/usr/bin/setpriv", "--ruid=65534", "--"}}};
  Check(c);
}

// A run by root converts only where root alone chooses the file: zorv.cfg and every
// directory on the way root's, and writable by root alone (a group write bit counts so
// only for root's group, a sticky directory of root's lets others add entries but not
// rename root's), else whoever may change them chooses which file root rewrites. Else
// a zorv.cfg counts as one that cannot be opened, and a directory refuses the temporary
// file, nothing changed, both ways; the look names who may change what, and the fix.
TEST_F(DryRun, RootConvertsOnlyWhereRootAloneChooses) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  // The start of the reason, shared by the refusal of zorv.cfg and that of a directory; each case
  // adds who may change what.
  const std::string others =
      "a run as root converts only where root alone chooses the file, and someone else may change what leads to it: ";
  // Builds the closing hint from the finding and the user to run as. The cases pass OWNER where
  // the entry belongs to root and only its mode is too open, as there is then no other owner to
  // name.
  const auto hint = [](const std::string& who, const std::string& owner) {
    return "hint: as root, a run converts only where root alone chooses the file, and " + who +
           ", who so could choose which file root rewrites: run it as that tree's owner (sudo -u " + owner +
           " zorv-convert), or make zorv.cfg and every directory on the way root's, writable by root alone\n";
  };
  // The complete body for a zorv.cfg that root must not follow. It has no STATDIR or data file
  // lines, because the look ends at the configuration just as it does when the file is missing.
  const auto noConfig = [&](const std::string& who, const std::string& owner) {
    return "decision: zorv.cfg cannot be opened (" + others + who + " (judging who may change it)); the run says so " +
           "and ends\n" + hint(who, owner);
  };
  // Only the end of a body: with zorv.cfg accepted, the data file and its layout are still
  // reported, and the refusal comes at the temporary file.
  const auto noTemporary = [&](const std::string& who, const std::string& owner) {
    return "decision: the temporary file cannot be created (" + others + who +
           " (judging who may change the way to it)); nothing changed\n" + hint(who, owner);
  };
  // Makes a prepare step that writes the old data file and then runs shell commands in the case's
  // directory. The commands may name zorv.cfg, which is there already, and are copied because the
  // step runs later.
  const auto shell = [](const std::string& commands) {
    return [commands](const fs::path& r) {
      WriteOld(r);
      Shell(commands, r);
    };
  };
  // The same with the data file in STAT, so that the case's root stays root's own and the
  // directory below it is the one being judged.
  const auto inStat = [](const std::string& commands) {
    return [commands](const fs::path& r) {
      WriteOld(r / "STAT");
      Shell(commands, r);
    };
  };
  const std::string inStatConfig = "STATDIR STAT\\\r\n";
  // Body of the cases with STATDIR, up to the decision. The spelling STAT has to match the
  // directory on the host, since the report shows both.
  const std::string inStatBody =
      "STATDIR: STAT\\ (as read)\n"
      "ESTATNAME: STATECHO.DAT (the default: zorv.cfg does not set it)\n"
      "data file: STAT\\STATECHO.DAT -> ./STAT/STATECHO.DAT (regular file, 420 bytes)\n"
      "layout: 420 bytes, old layout, 2 records of 210 bytes\n"
      "temporary file: STAT\\zorv_trf.tmp -> ./STAT/zorv_trf.tmp (nothing)\n";
  const std::string here = kDefaults + kOldData + kNoTemporary;
  const std::string newData =
      "data file: .\\STATECHO.DAT -> ./STATECHO.DAT (regular file, 500 bytes)\n"
      "layout: 500 bytes, new layout, 2 records of 250 bytes\n";
  // The cases stand in pairs around the limits of the rule: mode 664 or 775 is refused with the
  // group nogroup and accepted with root's group, and mode 777 is refused while 1777 on a
  // directory of root's is accepted. The last two repeat the refusals for the way back, once at
  // zorv.cfg and once at the directory.
  const Case cases[] = {
      {"zorv.cfg of another user", "", shell("chown nobody zorv.cfg"), 3,
       noConfig("zorv.cfg is owned by nobody", "nobody")},
      {"zorv.cfg that everyone may write", "", shell("chmod 666 zorv.cfg"), 3,
       noConfig("zorv.cfg may be written by everyone", "OWNER")},
      {"zorv.cfg that another group may write", "", shell("chgrp nogroup zorv.cfg && chmod 664 zorv.cfg"), 3,
       noConfig("zorv.cfg may be written by the group nogroup", "OWNER")},
      {"zorv.cfg that root's group may write", "", shell("chmod 664 zorv.cfg"), 1, here + kWouldConvert},
      {"a working directory of another user", "", shell("chown nobody ."), 3,
       here + noTemporary(". is owned by nobody", "nobody")},
      {"a working directory that everyone may write", "", shell("chmod 777 ."), 3,
       here + noTemporary(". may be written by everyone", "OWNER")},
      {"a sticky working directory of root's", "", shell("chmod 1777 ."), 1, here + kWouldConvert},
      {"a statistics directory of another user", inStatConfig, inStat("chown nobody STAT"), 3,
       inStatBody + noTemporary("STAT is owned by nobody", "nobody")},
      {"a statistics directory that another group may write", inStatConfig,
       inStat("chgrp nogroup STAT && chmod 775 STAT"), 3,
       inStatBody + noTemporary("STAT may be written by the group nogroup", "OWNER")},
      {"a statistics directory that root's group may write", inStatConfig, inStat("chmod 775 STAT"), 1,
       inStatBody + kWouldConvert},
      {"a link to it in a sticky directory, the link another user's", inStatConfig,
       [](const fs::path& r) {
         WriteOld(r / "real");
         // The -h matters: without it chown would follow the link and give away the directory
         // real. As it is, both directories pass, and the link's owner alone causes the refusal,
         // since in a sticky directory he may replace his own link and so lead root elsewhere.
         Shell("chmod 1777 . && ln -s real STAT && chown -h nobody STAT", r);
       },
       3, inStatBody + noTemporary("STAT is a symbolic link in a sticky directory, owned by nobody", "nobody")},
      {"back: zorv.cfg of another user",
       "",
       shell("chown nobody zorv.cfg"),
       3,
       noConfig("zorv.cfg is owned by nobody", "nobody"),
       nullptr,
       {},
       kDosConsole,
       {"--revert"}},
      {"back: a working directory of another user",
       "",
       [](const fs::path& r) {
         WriteFile(r / "STATECHO.DAT", NewRecord("A", 1) + NewRecord("B", 2));
         // Comes after the converted file is written, and -R is not used, so the file and zorv.cfg
         // stay root's and only the directory fails the rule.
         Shell("chown nobody .", r);
       },
       3,
       kDefaults + newData + kNoTemporary + noTemporary(". is owned by nobody", "nobody"),
       nullptr,
       {},
       kDosConsole,
       {"--revert"}},
  };
  for (const Case& c : cases) Check(c);
}

// The same for a drive's directory: the walk starts there, so it is judged too.
TEST_F(DryRun, RootOnADriveOfAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  // Written out without Check because the drive variable and the expected message both hold the
  // absolute path of the scratch directory, which a table entry cannot know beforehand.
  WriteFile(root / "zorv.cfg", "ESTATNAME C:\\STATECHO.DAT\r\n");
  WriteOld(root / "c");
  // Only the drive's own directory changes hands; the data file in it and the scratch directory
  // around it stay as they were, so the starting point of the walk is the single thing to object
  // to.
  Shell("chown nobody c", root);
  const Tree before = Snapshot(root);
  const RunOptions onDrive = {.environment = {"ZORV_DRIVE_C=" + (root / "c").string()}};
  RunOptions look = onDrive;
  look.arguments = {"--dry-run"};
  const RunResult report = Convert(look);
  EXPECT_EQ(report.status, 3) << report.out;
  // The hint has to give the host path, as the directory of a drive has no name of its own below
  // the working directory.
  EXPECT_NE(report.out.find("hint: as root, a run converts only where root alone chooses the file, and " +
                            (root / "c").string() + " is owned by nobody"),
            std::string::npos)
      << report.out;
  // The real run has no hints to give: it says only that the temporary file cannot be opened,
  // under its DOS name.
  EXPECT_EQ(Convert(onDrive).out, kTitle + CannotOpen("C:\\zorv_trf.tmp"));
  // One snapshot at the end covers both programs, as neither may have changed anything.
  EXPECT_EQ(Snapshot(root), before);
}

// Where the file system cannot make a file without a name (no O_TMPFILE), the look asks
// whether the directory may be written, as the effective user: here it may not, and the
// run cannot make its temporary file either.
TEST_F(DryRun, AFileSystemWithoutUnnamedFiles) {
  SKIP_UNLESS_STRACE_WORKS();
  SKIP_UNLESS_NOBODY();
  WriteFile(root / "zorv.cfg", "ESTATNAME STAT\\STATECHO.DAT\r\n");
  WriteFile(root / "STAT" / "STATECHO.DAT", OldRecord("A", 1) + OldRecord("B", 2));
  // The data file goes to nobody and STAT does not. The file can then be read and its owner kept,
  // and what remains to refuse is the creation of an entry in STAT.
  ASSERT_EQ(chown((root / "STAT" / "STATECHO.DAT").c_str(), kNobody, kNobody), 0);
  const Tree before = Snapshot(root);
  // The look's unnamed file is the seventh open at the directory, after the one that
  // holds it, the data file's three (the probe, the judging, the look's conversion) and
  // its listing's two (O_NOATIME, which another's directory refuses nobody, then
  // without); strace matches a path as the program spells it (STAT, ./STAT), and says so
  // on standard error, where the converter says nothing.
  const RunOptions options =
      Traced({"-P", "STAT", "-P", "./STAT", "-e", "trace=openat", "-e", "inject=openat:error=EOPNOTSUPP:when=7"},
             AsNobody({.arguments = {"--dry-run"}}));
  const RunResult report = RunProgram(kConverter, root, options);
  std::istringstream said(report.err);
  // strace notes the paths it was asked to match on standard error, so an empty stream cannot be
  // demanded here. Each line must start with that note, and anything else would come from the
  // converter.
  for (std::string line; std::getline(said, line);) EXPECT_EQ(line.rfind(kStrace + ": Requested path", 0), 0u) << line;
  EXPECT_EQ(report.status, 3) << report.out;
  // The injected error says only that unnamed files are not supported. The reason expected is the
  // one the real creation would meet, which shows that the look went on to ask about the directory
  // and did not report the injected error.
  EXPECT_NE(report.out.find("decision: the temporary file cannot be created (Permission denied (creating it)); "
                            "nothing changed\n"),
            std::string::npos)
      << report.out;
  // Runs without strace, so the refusal it meets is the directory's real permission and confirms
  // the prediction.
  const RunResult run = Convert(AsNobody());
  EXPECT_EQ(run.out, kTitle + CannotOpen("STAT\\zorv_trf.tmp"));
  EXPECT_EQ(Snapshot(root), before);
}

// Every step names its entry in the directory held since the data file was judged, so
// a drive's directory so deep that the temporary file's host path is longer than a path
// may be is no obstacle: the look and the run both convert there.
TEST_F(DryRun, ATemporaryPathLongerThanAHostPath) {
  // Directories made one below the other, each by a path relative to the one before.
  std::string drive = root.string();
  // The descriptor stands for the deepest directory made so far. Working relative to it keeps each
  // call short, whatever the length of the full path.
  int at = open(root.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(at, 0);
  // Up to 201 characters are added per round, the slash included, and the last name is shortened
  // to land on 4083. From 4040, for instance, the name gets 4083 - 4040 - 1 = 42 letters. With the
  // 13 characters of "/zorv_trf.tmp" that makes 4096, and the closing NUL goes over the limit.
  while (drive.size() < 4083) {
    const std::string component(std::min<std::size_t>(200, 4083 - drive.size() - 1), 'd');
    ASSERT_EQ(mkdirat(at, component.c_str(), 0755), 0) << drive.size();
    const int below = openat(at, component.c_str(), O_RDONLY | O_DIRECTORY);
    // The parent is no longer needed once the child is open, so only one descriptor is held at a
    // time however deep the tree gets.
    close(at);
    ASSERT_GE(below, 0);
    at = below;
    drive += "/" + component;
  }
  ASSERT_GE(drive.size() + std::string_view("/zorv_trf.tmp").size(), std::size_t{PATH_MAX});  // with its NUL, over
  const std::string old = OldRecord("A", 1);
  // The one-letter name keeps the data file's own path within the limit, 4083 + 2 characters, so
  // that only the temporary file's path is too long. It is created through the descriptor like the
  // directories.
  const int data = openat(at, "S", O_WRONLY | O_CREAT, 0644);
  ASSERT_EQ(write(data, old.data(), old.size()), static_cast<ssize_t>(old.size()));
  close(data);
  WriteFile(root / "zorv.cfg", "ESTATNAME C:\\S\r\n");
  const RunOptions onDrive = {.environment = {"ZORV_DRIVE_C=" + drive}};
  RunOptions look = onDrive;
  look.arguments = {"--dry-run"};
  const RunResult report = Convert(look);
  // The look has to agree that the conversion works here, although the temporary file's full path
  // could not be opened.
  EXPECT_EQ(report.status, 1) << report.out;
  const RunResult run = Convert(onDrive);
  EXPECT_EQ(run.out, kTitle + Converting("C:\\S"));
  std::array<char, 512> back{};
  const int reread = openat(at, "S", O_RDONLY);
  // The buffer is larger than one new record, so a count of 250 also shows that the file holds
  // nothing beyond it.
  EXPECT_EQ(read(reread, back.data(), back.size()), 250);
  close(reread);
  EXPECT_EQ(std::string(back.data(), 250), NewRecord("A", 1));
  // Asked relative to the descriptor, since the full path is too long for the question. Anything
  // but 0 means the entry is not there: the run has renamed its temporary file away.
  EXPECT_NE(faccessat(at, "zorv_trf.tmp", F_OK, 0), 0);
  close(at);
  // Too deep for a path: removed by rm, which walks it.
  RunProgram("/bin/rm", root, {.arguments = {"-rf", "--", "d" + std::string(199, 'd')}});
}

// A look changes nothing, not even an access time: zorv.cfg, a data file read whole for
// its layout, the directories looked up in. Each is set long before its last change,
// which a read under relatime would bring up to now.
TEST_F(DryRun, LeavesAccessTimesAsTheyWere) {
  if (geteuid() != 0) GTEST_SKIP() << "O_NOATIME on another's file needs root (CAP_FOWNER)";
  WriteFile(root / "zorv.cfg", "STATDIR stat\\\r\n");
  // 25 old records give the size that fits both layouts, so a look at the size or at the first
  // bytes would not do, and the file is read to its end.
  WriteFile(root / "STAT" / "STATECHO.DAT", OldFile(25));  // 5,250 bytes: read whole for its layout
  const std::vector<fs::path> read = {root / "zorv.cfg", root / "STAT" / "STATECHO.DAT", root, root / "STAT"};
  // Asking for the status does not count as an access, so the check does not disturb the time it
  // reads.
  const auto accessed = [](const fs::path& path) {
    struct stat status {};
    stat(path.c_str(), &status);
    return status.st_atim.tv_sec;
  };
  for (const fs::path& path : read) {
    // The first entry is the access time and the second the modification time. An access older
    // than the last change is the state in which even a relatime mount records the next read, so a
    // careless read by the look would show.
    const timespec times[2] = {{946684800, 0}, {0, UTIME_NOW}};  // accessed in 2000, changed now
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
  }
  const RunResult report = Convert({.arguments = {"--dry-run"}});
  ASSERT_EQ(report.status, 1) << report.out;
  for (const fs::path& path : read) EXPECT_EQ(accessed(path), 946684800) << path;
  // The run itself reads as any program does.
  ASSERT_EQ(Convert().status, 0);
  // The counterpart that gives the test its force: an ordinary read does move the time on this
  // file system, so the unchanged times above are due to the look. zorv.cfg serves for it because
  // a run reads it but does not replace it.
  EXPECT_NE(accessed(root / "zorv.cfg"), 946684800);
}

// Under another language or codeset the report stays English UTF-8, its reasons the
// host's English words; the preview of the run's lines is in the terminal's codeset.
TEST_F(DryRun, EnglishWhateverTheLocale) {
  SKIP_UNLESS_NOBODY();
  if (access("/usr/bin/localedef", X_OK) != 0) GTEST_SKIP() << "localedef is not installed (Debian: libc-bin, locales)";
  Scratch locales;
  // Both compiled from the same Russian source, so the language stays equal and only the codeset
  // differs between the two rounds.
  for (const char* charmap : {"UTF-8", "KOI8-R"}) {
    RunProgram(
        "/usr/bin/localedef", locales.root,
        {.arguments = {"-i", "ru_RU", "-f", charmap, (locales.root / (std::string("ru_RU.") + charmap)).string()}});
  }
  WriteFile(root / "zorv.cfg", "");
  WriteOld(root);
  // The refusal for nobody is wanted here: it puts a reason worded by the host into the report,
  // which is the text a translated C library would give in Russian.
  chmod((root / "STATECHO.DAT").c_str(), 0600);
  for (const char* locale : {"ru_RU.UTF-8", "ru_RU.KOI8-R"}) {
    if (!fs::exists(locales.root / locale)) GTEST_SKIP() << "localedef could not make " << locale;
    // LANGUAGE asks for Russian messages on top of the locale, so the English reason expected
    // below is not just the result of a missing setting.
    const RunOptions options =
        AsNobody({.environment = {"LOCPATH=" + locales.root.string(), "LANGUAGE=ru"}, .locale = locale});
    RunOptions look = options;
    // The short form of --dry-run, used here so that both spellings are covered.
    look.arguments = {"-n"};
    const RunResult report = RunProgram(kConverter, root, look);
    const std::size_t preview = report.out.find(kPrintHeading);
    ASSERT_NE(preview, std::string::npos) << report.out;
    // Everything before the preview is independent of the terminal. The two parts are checked
    // apart because under KOI8-R they are in different codesets.
    const std::string english = report.out.substr(0, preview);
    EXPECT_NE(english.find("(Permission denied (opening it))"), std::string::npos) << locale << ":\n" << english;
    std::string asCp866;
    // Used as a check of validity: the conversion succeeds only on well-formed UTF-8 whose
    // characters all exist in code page 866, so KOI8-R bytes in this part would make it fail.
    EXPECT_TRUE(cp866::FromUtf8(english, asCp866)) << locale << ": the report is not UTF-8";
    // The preview shows the lines as the run itself writes them here, without the line end.
    const RunResult run = RunProgram(kConverter, root, options);
    // Indents each line by two spaces and compares the bytes without any conversion, unlike
    // Preview, because the run and the look write to the same terminal codeset. Splitting at LF is
    // enough, as these locales use no CR.
    std::string shown;
    for (std::size_t at = 0; at < run.out.size();) {
      const std::size_t end = run.out.find('\n', at);
      shown += "  " + run.out.substr(at, end - at) + "\n";
      at = end + 1;
    }
    EXPECT_EQ(report.out.substr(preview + kPrintHeading.size()), shown) << locale;
  }
}

// A script asks by the status; a report that cannot be written is said on standard
// error, with the reason.
TEST_F(DryRun, AReportThatCannotBeWritten) {
  WriteFile(root / "zorv.cfg", "");
  WriteOld(root);
  // /dev/full accepts the open and fails each write for lack of space, so the failure comes only
  // once the report is sent out.
  const RunResult run = RunProgram(kConverter, root, {.arguments = {"-n"}, .output = Output::kDevFull});
  // Without the report the answer must not be 1, although the file beside it could be converted: a
  // script would otherwise take the failed look for a go-ahead.
  EXPECT_EQ(run.status, 3);
  EXPECT_EQ(run.err, "zorv-convert: standard output: No space left on device\n");
}

// The same name on the host, and a conversion the look leaves undone.
TEST_F(DryRun, ShowsHostPathsAndLeavesTheFileOld) {
  // The drive is a directory of the host given by absolute path, so the test builds its
  // expectations from the path and does not use the table.
  const fs::path drive = root / "c";
  WriteFile(drive / "fido" / "stat" / "statecho.dat", OldRecord("A", 1));
  WriteFile(root / "zorv.cfg", "STATDIR c:\\fido\\stat\\\r\n");
  const RunResult look =
      RunProgram(kConverter, root, {.arguments = {"--dry-run"}, .environment = {"ZORV_DRIVE_C=" + drive.string()}});
  // The setting is given in lower case and shown in upper case, as it was read; the host side
  // below keeps the spelling found on the disk.
  EXPECT_NE(look.out.find("STATDIR: C:\\FIDO\\STAT\\ (as read)\n"), std::string::npos) << look.out;
  // DOS name and host path differ in case and separators and still mean one file. For an entry
  // that exists, the host path has to give the real spelling, so that a user can paste it into a
  // shell.
  EXPECT_NE(look.out.find("data file: C:\\FIDO\\STAT\\STATECHO.DAT -> " + (drive / "fido/stat/statecho.dat").string() +
                          " (regular file, 210 bytes)"),
            std::string::npos)
      << look.out;
  // The directory part follows the spelling on the disk, while the file does not exist yet and so
  // keeps the name the run would create.
  EXPECT_NE(look.out.find("temporary file: C:\\FIDO\\STAT\\zorv_trf.tmp -> " +
                          (drive / "fido/stat/zorv_trf.tmp").string() + " (nothing)"),
            std::string::npos)
      << look.out;
  EXPECT_NE(look.out.find("console: a run here writes its lines in code page 866 with CR LF"), std::string::npos)
      << look.out;
  // The look announced a conversion, and the record must nevertheless still be the old one, byte
  // for byte.
  EXPECT_EQ(ReadFile(drive / "fido" / "stat" / "statecho.dat"), OldRecord("A", 1));
}

}  // namespace
}  // namespace zorv::testing
