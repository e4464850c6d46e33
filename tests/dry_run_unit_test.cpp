// The dry run's decision and hints over the in-memory services, which answer the look's
// questions too: one row a decision or a hint, each where it applies and nowhere else.
// The binary's own table (dry_run_test.cpp) binds the same report to the real run.
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "converter/dry_run.h"
#include "expected.h"
#include "fake_dos.h"

namespace zorv {
namespace {

using testing::FakeDos;
using Fault = FakeDos::Fault;
using Call = FakeDos::Call;
using dos::Cause;
using dos::DosError;

// Checks the text and the status that DryRun returns, one table row for each state of the
// configuration, the data file and the temporary file. A row sets up a fresh fake through its
// config text and its prepare function. One shared loop then runs the look and compares the
// decision line, the hint lines and the status. The loop also checks that the look closed what it
// opened, made no directories and, unless the row itself changes the data file midway, left the
// files as they were. A second test covers the one failure that yields no report: an allocation
// failure must come out of DryRun as an exception.
const std::string kData = ".\\STATECHO.DAT";
// The second test matches this name as part of a call's text, "ProbeRoom " and then the path, so
// it must be spelled exactly as the look passes it.
const std::string kTemp = ".\\zorv_trf.tmp";

// The rows fill these fields by position, so a new field belongs at the end, with a default, or
// every row after it shifts. Trailing fields that a row leaves out keep the defaults given here.
struct Row {
  const char* what;
  // The empty default still puts a zorv.cfg in place, one without any lines, so the default data
  // file name applies and the row can work on kData.
  std::string config = "";                          // "-": no zorv.cfg
  // Runs before the files are copied for comparison, so what it writes counts as the starting
  // state. A hook it leaves in onCall fires later, while the look is running. Null leaves the fake
  // with zorv.cfg at most.
  std::function<void(FakeDos&)> prepare = nullptr;  // files, faults, reports
  // The loop dereferences this without a check, so a row must name kForward or kBack and not pass
  // null.
  const Way* way = &kForward;
  RunChoices choices = {};
  std::string decision = "";            // the decision line's words
  // Compared as a whole list, so a row that leaves this empty asserts that the report gives no
  // hint at all.
  std::vector<std::string> hints = {};  // every hint line's words, in order
  // The rows expect 1 where the run would convert or revert, 0 where the file already suits the
  // direction asked for, and 3 for everything else: an absent file, a busy one, a refusal or a
  // predicted stop.
  int status = 3;
  // Lifts the check that the files are unchanged, because in such a row the hook edits the data
  // file during the look. A row that alters only the inode number does not need it, as that is
  // kept apart from the file contents.
  bool changedByAnother = false;  // the data file, by another process while the look runs
};

// The report's lines that begin with `heading`, without it.
std::vector<std::string> Lines(const std::string& report, const std::string& heading) {
  std::vector<std::string> found;
  std::istringstream lines(report);
  for (std::string line; std::getline(lines, line);) {
    // Searching backwards from position 0 can match only at the start of the line, so this is a
    // prefix test. A heading in the middle of a line does not count. With the heading "hint: ",
    // the line "hint: abc" yields "abc".
    if (line.rfind(heading, 0) == 0) found.push_back(line.substr(heading.size()));
  }
  return found;
}

// Two records of the old layout, 210 bytes each, make the 420 bytes that other rows mention.
void Old(FakeDos& dos) { dos.files[kData] = testing::OldFile(2); }
// Two records of 250 bytes, 500 in all, with nothing in the new fields, so going back loses no
// data unless a row sets a byte there itself.
void New(FakeDos& dos) { dos.files[kData] = testing::NewRecord("A", 1) + testing::NewRecord("B", 2); }

// What the host says stands at the data file's name.
dos::NameReport Standing(const std::string& what, bool regular, bool link = false, std::uint64_t links = 1) {
  dos::NameReport report;
  report.hostPath = kData;
  report.what = what;
  report.isRegularFile = regular;
  report.isLink = link;
  report.exists = true;
  // A name that is no regular file reports 0 links whatever the caller passed, so the directory
  // row cannot look like a file of several names.
  report.links = regular ? links : 0;
  return report;
}

TEST(DryRunReport, OneDecisionOrHintARow) {
  // Two old records of 210 bytes become two of 250, hence 500 bytes. The link rows expect the same
  // words, since a hint there comes on top of the decision and does not replace it.
  const std::string wouldConvert =
      "would convert 2 records into 500 bytes (free space the run needs beside the data file, until the rename: "
      "this look cannot reserve it)";
  // Each row that uses this adds the status, the step of the real run that would fail, and the DOS
  // error.
  const std::string stopped = "the run would stop with status ";
  const Row rows[] = {
      {"no zorv.cfg", "-", nullptr, &kForward, {}, "zorv.cfg cannot be opened (DOS error 2); the run says so and ends"},
      {"an old file", "", Old, &kForward, {}, wouldConvert, {}, 1},
      {"absent", "", nullptr, &kForward, {}, "the data file is absent; nothing to convert"},
      {"absent, going back", "", nullptr, &kBack, {}, "the data file is absent; nothing to revert"},
      {"a directory at the name",
       "",
       [](FakeDos& dos) { dos.reports[kData] = Standing("directory", false); },
       &kForward,
       {},
       "the data file is not a regular file, so it counts as absent; nothing to convert"},
      {"a file that does not open",
       "",
       [](FakeDos& dos) {
         Old(dos);
         // Without a skip the very first open fails, and the run takes that for an absent file.
         // The next row fails one open later and expects different words.
         dos.faults.push_back({.call = Call::kOpenRead, .name = kData, .error = DosError::kAccessDenied});
       },
       &kForward,
       {},
       "the data file cannot be opened (DOS error 5), so the run says it is absent; nothing changed",
       {"the data file cannot be opened here: DOS error 5; run as a user who may read it and write its directory"}},
      {"opens for the probe, not for the layout test",
       "",
       [](FakeDos& dos) {
         Old(dos);
         // The skip lets the first open succeed, so the fault meets the second one, the layout
         // test. By then the file is known to exist, so the decision no longer says absent.
         dos.faults.push_back({.call = Call::kOpenRead, .name = kData, .skip = 1, .error = DosError::kAccessDenied});
       },
       &kForward,
       {},
       "the data file cannot be opened (DOS error 5); nothing changed",
       {"the data file cannot be opened here: DOS error 5; run as a user who may read it and write its directory"}},
      {"in the new layout",
       "",
       [](FakeDos& dos) { dos.files[kData] = testing::AlreadyConverted(); },
       &kForward,
       {},
       "already in the new layout; nothing to do",
       {},
       0},
      {"in neither layout",
       "",
       [](FakeDos& dos) { dos.files[kData] = std::string(211, 'x'); },
       &kForward,
       {},
       "not a whole number of records of either layout; left alone",
       {"the run would say the conversion seems done already, but a size that fits neither layout may mean a file "
        "cut short or damaged: look at it (zorv-statdump --summary) before the analyzer does"}},
      {"old, going back", "", Old, &kBack, {}, "already in the old layout; nothing to revert", {}, 0},
      {"either, going back",
       "",
       [](FakeDos& dos) { dos.files[kData] = std::string(5250, '\0'); },
       &kBack,
       {},
       "either layout by its size and content, taken as the old one, as a forward run takes it; nothing to revert",
       {},
       0},
      {"locked by another process",
       "",
       [](FakeDos& dos) {
         Old(dos);
         // The cause, not the error code, makes this a busy file with a hint about the holder. The
         // row after it fails the same call without a cause and gets the plain DOS error and no
         // hint.
         dos.faults.push_back({.call = Call::kLock,
                               .name = kData,
                               .error = DosError::kSharingViolation,
                               .cause = Cause::kLockedElsewhere});
       },
       &kForward,
       {},
       "busy: another process holds the data file locked; nothing changed",
       {"some process holds a lock on the data file: another run, or any program that locks it (such as flock(1)); "
        "fuser -v on the file shows which, and the run can go on once it lets go"}},
      {"a lock that fails",
       "",
       [](FakeDos& dos) {
         Old(dos);
         dos.faults.push_back({.call = Call::kLock, .name = kData, .error = DosError::kGeneralFailure});
       },
       &kForward,
       {},
       "the data file cannot be locked (DOS error 162); nothing changed"},
      {"changed between the two opens",
       "",
       [](FakeDos& dos) {
         Old(dos);
         // The hook captures this counter by value and is mutable, so the count lives on inside
         // the hook after prepare has returned.
         int opens = 0;
         dos.onCall = [opens](FakeDos& now, const std::string& call) mutable {
           // The first open is the probe, the second the layout test and the third the conversion.
           // Changing the inode number at the third makes the name lead to another file than the
           // one judged, while the contents stay equal.
           if (call == "OpenRead " + kData && ++opens == 3) now.inodes[kData] += 1000;
         };
       },
       &kForward,
       {},
       "busy: the data file changed between the layout test and the conversion; nothing changed"},
      {"a temporary file another process holds",
       "",
       [](FakeDos& dos) {
         Old(dos);
         dos.faults.push_back(
             {.call = Call::kProbeReplacing, .error = DosError::kSharingViolation, .cause = Cause::kLockedElsewhere});
       },
       &kForward,
       {},
       "busy: another process holds the temporary file locked; nothing changed",
       {"some process holds a lock on the temporary file: another run, or any program that locks it (such as "
        "flock(1)); fuser -v on the file shows which, and the run can go on once it lets go"}},
      {"a stale temporary file that cannot be opened",
       "",
       [](FakeDos& dos) {
         Old(dos);
         // Same call and same error as in the row before. Only the cause differs, and it turns
         // "busy" into "in the way", without a hint.
         dos.faults.push_back({.call = Call::kProbeReplacing,
                               .error = DosError::kSharingViolation,
                               .cause = Cause::kUnopenableStaleFile});
       },
       &kForward,
       {},
       "the temporary file is in the way (a file stands there that cannot be opened to see who holds it); the run "
       "would leave it, and change nothing"},
      {"a temporary file that cannot be made",
       "",
       [](FakeDos& dos) {
         Old(dos);
         dos.faults.push_back({.call = Call::kProbeReplacing, .error = DosError::kAccessDenied});
       },
       &kForward,
       {},
       "the temporary file cannot be created (DOS error 5); nothing changed"},
      {"a link into another directory",
       "",
       [](FakeDos& dos) {
         Old(dos);
         // The error is the access denial of the row before, but the cause replaces the DOS error
         // in the decision with an explanation and adds a hint.
         dos.faults.push_back({.call = Call::kProbeReplacing,
                               .error = DosError::kAccessDenied,
                               .cause = Cause::kLinkIntoAnotherDirectory});
       },
       &kForward,
       {},
       "the temporary file cannot be created (the data file's name is a symbolic link into another directory: the "
       "converted file would take the link's place, open to whom the link's directory lets in); nothing changed",
       {"the data file is a symbolic link into another directory, so a run leaves it: name the file it points to "
        "itself in ESTATNAME to convert it where it is"}},
      {"no room for the new file",
       "",
       [](FakeDos& dos) {
         Old(dos);
         // A shortage found by the room probe is reported as the stop the real run would meet when
         // writing, status 101 at WriteRecord.
         dos.faults.push_back({.call = Call::kProbeRoom, .error = DosError::kWriteShort});
       },
       &kForward,
       {},
       stopped + "101 at WriteRecord (DOS error 101)"},
      {"a rename that would be refused",
       "",
       [](FakeDos& dos) {
         Old(dos);
         dos.faults.push_back({.call = Call::kProbeRename, .error = DosError::kAccessDenied});
       },
       &kForward,
       {},
       stopped + "5 at Rename (DOS error 5)"},
      {"new, going back",
       "",
       New,
       &kBack,
       {},
       "would revert 2 records into 420 bytes (free space the run needs beside the data file, until the rename: this "
       "look cannot reserve it)",
       {},
       1},
      {"data in the new fields, going back",
       "",
       [](FakeDos& dos) {
         New(dos);
         // Offset 249 is the last byte of the first 250-byte record, beyond the 210 bytes the old
         // layout keeps. One record therefore holds data that going back would lose, and the look
         // refuses.
         dos.files[kData][249] = '\x01';
       },
       &kBack,
       {},
       "1 record holds data in the new fields, which the old layout has no room for; nothing changed "
       "(--discard-new-fields drops it)"},
      {"data in the new fields, dropped",
       "",
       [](FakeDos& dos) {
         New(dos);
         dos.files[kData][249] = '\x01';
         // Offset 499 is the last byte of the second record, so both records now lose data and the
         // decision must count 2.
         dos.files[kData][499] = '\x01';
       },
       &kBack,
       {.discardNewFields = true},
       "would revert 2 records into 420 bytes, dropping the new fields' data of 2 records (free space the run needs "
       "beside the data file, until the rename: this look cannot reserve it)",
       {},
       1},
      // The count reads what the run would read: a file that changes size after it was
      // judged is counted as it is now.
      {"cut short while counted, going back",
       "",
       [](FakeDos& dos) {
         New(dos);
         dos.onCall = [](FakeDos& now, const std::string& call) {
           // The cut waits for the room probe, after the layout was judged. Made earlier, 375
           // bytes would fit neither layout, being no multiple of 210 or 250. Made here, the count
           // reads one whole record and then 125 bytes of the next, which gives error 100.
           if (call.rfind("ProbeRoom", 0) == 0) now.files[kData].resize(375);
         };
       },
       &kBack,
       {},
       stopped + "100 at ReadRecord (DOS error 100)",
       {},
       3,
       true},
      {"grown while counted, going back",
       "",
       [](FakeDos& dos) {
         New(dos);
         dos.onCall = [](FakeDos& now, const std::string& call) {
           // The size test lets the file grow only once, from 500 to 750 bytes, however often the
           // room is probed. Offset 749 is the last byte of the added third record, so the refusal
           // proves that the count read past the original end.
           if (call.rfind("ProbeRoom", 0) == 0 && now.files[kData].size() == 500) {
             now.files[kData] += testing::NewRecord("C", 3);
             now.files[kData][749] = '\x01';
           }
         };
       },
       &kBack,
       {},
       "1 record holds data in the new fields, which the old layout has no room for; nothing changed "
       "(--discard-new-fields drops it)",
       {},
       3,
       true},
      // Hints: each where its mistake shows.
      {"a STATDIR after a bare line feed",
       "; the statistics\nSTATDIR X\\\r\n",
       nullptr,
       &kForward,
       {},
       "the data file is absent; nothing to convert",
       {"zorv.cfg has line feeds without carriage returns (Unix line ends): a line ends only at CR, so a STATDIR or "
        "ESTATNAME after one is read as part of the line before, and lost; save it with CR LF line ends (unix2dos "
        "zorv.cfg, from Debian's dos2unix package)"}},
      {"a STATDIR without its separator",
       "STATDIR STAT\r\n",
       nullptr,
       &kForward,
       {},
       "the data file is absent; nothing to convert",
       {"STATDIR STAT does not end in a separator, so the data file sought is STATSTATECHO.DAT; end it with \\ (or "
        "/)"}},
      {"UTF-8 in a name",
       "STATDIR #\xC3\xA9t\xC3\xA9\\\r\n",
       nullptr,
       &kForward,
       {},
       "the data file is absent; nothing to convert",
       {"STATDIR holds bytes that look like UTF-8 (read as code page 866 they are ├йt├й\\): zorv.cfg is read in code "
        "page 866; save it so (iconv -f UTF-8 -t CP866)"}},
      {"a drive without its variable",
       "STATDIR Q:\\STAT\\\r\n",
       nullptr,
       &kForward,
       {},
       "the data file is absent; nothing to convert",
       {"drive Q: has no host directory: set ZORV_DRIVE_Q to the directory it stands for (ZORV_DRIVE_Q=/srv/fido)"}},
      {"a name longer than DOS hands on",
       "ESTATNAME " + std::string(80, 'A') + "\r\n",
       nullptr,
       &kForward,
       {},
       "the data file is absent; nothing to convert",
       {"the data file's name is 82 characters long: the run, as DOS did, uses its first 79 only (.\\" +
        std::string(77, 'A') + "); give it a shorter name"}},
      {"a data file of two names",
       "",
       [](FakeDos& dos) {
         Old(dos);
         dos.reports[kData] = Standing("regular file, 420 bytes", true, false, 2);
       },
       &kForward,
       {},
       wouldConvert,
       {"the data file has 2 names (hard links): a run replaces this name only, and the others keep the old layout"},
       1},
      {"a data file that is a symbolic link",
       "",
       [](FakeDos& dos) {
         Old(dos);
         dos.reports[kData] = Standing("link to a regular file, 420 bytes", true, true);
       },
       &kForward,
       {},
       wouldConvert,
       {"the data file is a symbolic link: a run replaces the link with the converted file, and the file it points to "
        "keeps the old layout; name that file itself in ESTATNAME to convert it"},
       1},
      {"ECHOSTAT.DAT beside an absent default",
       "",
       [](FakeDos& dos) { dos.files[".\\echostat.dat"] = testing::OldFile(1); },
       &kForward,
       {},
       "the data file is absent; nothing to convert",
       {"the default data file STATECHO.DAT is absent, but echostat.dat stands beside it: if that is the statistics "
        "file, name it in zorv.cfg (ESTATNAME echostat.dat)"}},
      {"ECHOSTAT.DAT beside a named one: no hint",
       "ESTATNAME X.DAT\r\n",
       [](FakeDos& dos) { dos.files[".\\echostat.dat"] = testing::OldFile(1); },
       &kForward,
       {},
       "the data file is absent; nothing to convert"},
  };
  for (const Row& row : rows) {
    FakeDos dos;
    if (row.config != "-") dos.files["zorv.cfg"] = row.config;
    if (row.prepare) row.prepare(dos);
    // Copied after prepare and before the look, so a later difference comes from the look or from
    // a hook that ran during it.
    const auto before = dos.files;
    // One fake serves both parameters, so a row's files, faults and hooks apply whichever of the
    // two the look asks.
    const DryRunReport report = DryRun(dos, dos, *row.way, row.choices);
    // Comparing with a list of exactly one entry also fails when the report has no decision line
    // or more than one.
    EXPECT_EQ(Lines(report.text, "decision: "), std::vector<std::string>{row.decision}) << row.what << "\n"
                                                                                        << report.text;
    EXPECT_EQ(Lines(report.text, "hint: "), row.hints) << row.what << "\n" << report.text;
    EXPECT_EQ(report.status, row.status) << row.what;
    if (!row.changedByAnother) {
      EXPECT_EQ(dos.files, before) << row.what << ": a look changed a file";
    }
    EXPECT_TRUE(dos.AllClosed()) << row.what;
    EXPECT_TRUE(dos.madeDirs.empty()) << row.what;
  }
}

// A look that runs out of memory predicts nothing: it needs more than the run, so its
// own shortage is not the run's. It has one form, the program's "out of memory" on
// standard error (status 3), whatever step it ran out at; never a preview of a stop.
TEST(DryRunReport, ALookShortOfMemoryPredictsNothing) {
  // One point lies early, at the opening of the data file, and one late, at the room probe for the
  // temporary file, when more is already open.
  for (const std::string& at : {"OpenRead " + kData, "ProbeRoom " + kTemp}) {
    FakeDos dos;
    dos.files["zorv.cfg"] = "";
    Old(dos);
    dos.onCall = [at](FakeDos&, const std::string& call) {
      // The text must match exactly. If a call were renamed, nothing would throw and EXPECT_THROW
      // would fail, so an outdated string cannot pass unnoticed.
      if (call == at) throw std::bad_alloc();
    };
    EXPECT_THROW(DryRun(dos, dos, kForward, {}), std::bad_alloc) << at;
    // The exception leaves DryRun in the middle of its work, so this holds only if whatever was
    // open is closed while the stack unwinds.
    EXPECT_TRUE(dos.AllClosed()) << at;
  }
}

}  // namespace
}  // namespace zorv
