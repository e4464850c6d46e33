#pragma once

#include <optional>

#include "dos/dos_services.h"
#include "text/short_text.h"

// How the data file is replaced. The data file is the only copy of years of statistics,
// so at every moment its name must hold the whole old file or the whole new one, and
// a second run, or a program that writes the file meanwhile, must not change that.
//
//   Lock     The data file is locked (flock, without waiting) at the open that judges
//            its layout and again at the open that converts it, each time to its close.
//            A run that finds it locked is busy and changes nothing. Between the two
//            opens another run may have converted the file, so the second open must find
//            the very file judged (device, inode, size, modification and change time),
//            through the very entry judged (the file itself, or the same link), else busy.
//            The directory that holds the data file is opened once, at the first open,
//            and every name below is an entry of it (see DosReads::OpenRead).
//   Create   zorv_trf.tmp, beside the data file, is made anew and exclusively, never
//            through a link, and locked at once. What stood at that name is removed
//            first, unless it is a file that a live run holds locked (busy), a directory
//            or the data file itself under another name: then the run says it cannot
//            open the temporary file and ends, nothing changed. So it does where the
//            temporary name is cut at 79 characters (it would name some other file),
//            and where the data file's name is a link into another directory. The new file takes the
//            data file's access: permission bits, owner, group, ACL and attributes.
//   Write    Every record is converted into it (or, going back, cut and counted, the
//            records with data in the new fields; the way may then refuse and
//            Abandon, which removes the temporary file); the data file is only read.
//   Commit   1. The temporary file is synced to stable storage.
//            2. The data file must still be the one judged, under its name, with its
//               size, modification and change times, and the entry at the name the one
//               judged (a link swapped in, or out, is another): else another program
//               changed it during the run, and the run stops (100) before replacing what
//               that program wrote. And the temporary name must still lead to the run's own
//               file, not one that someone put there: else the run stops (100), and
//               removes nothing, since nothing at that name is its own any more.
//            3. The temporary file is renamed over the data file in one step. Before,
//               the name holds the old file; after, the synced new one. From here on,
//               an interrupt waits for the end of the run. The name must then lead to
//               the run's own file: someone who may write the directory can have put
//               another at the temporary name in the last instant, and the run then
//               stops (100) rather than report a conversion it did not make.
//            4. The directory is synced, so that the rename itself survives a crash (or,
//               where the directory cannot be opened, its whole file system).
//            5. The temporary file is closed: its lock kept other runs off its name
//               until it had the data file's.
//            6. Only then is the data file closed. Its last reference frees the old
//               blocks, and a file system without a journal frees (and may discard)
//               them at once: closed before step 4, a crash could find the directory on
//               disk still naming a file whose content is gone.
//   Abandon  Any stop before the rename (a failed operation, a changed data file, an
//            interrupt) removes the temporary file, so that a full disk is left as it
//            was found; removed before it is closed, while its lock still keeps other
//            runs off the name, and only while the name still leads to it. A failed rename leaves both files and says
//            the data file could not be replaced.
//
//   The states, as Replacement codes them:
//
//     idle --OpenToJudge--> judging --Judged--> idle --Begin--> opened --> writing
//     idle --Probe (a look)--> opened --> probed                 (nothing made)
//     writing --Commit: the rename is tried--> rename tried --directory synced--> committed
//     writing --a stop before the rename--> abandoned
//     writing --Abandon: the way refuses what it copied--> idle (the temporary file removed)
//     writing --another file at the temporary name--> temporary lost (closed, nothing removed)
//     rename tried --the rename fails--> both files kept
//   refused:   cannot open, busy, changed, or no temporary file, at any open: nothing
//              made; the data file, where it opened, is closed by CloseUnbegun
//              (strictly, after the run has said why) or by the destructor.
//   abandoned: the temporary file removed, the data file closed (the destructor).
//   both kept: after the rename was tried, a stop closes both files and removes
//              neither.
//
// One Replacement, and so one temporary file, at a time in a process: the host's
// signal guard remembers one temporary name to remove.

namespace zorv {

// The temporary file's name: zorv_trf.tmp in the data file's directory.
ShortText TemporaryNameFor(const ShortText& dataName);

// Why a replacement could not go on; nothing has been changed. Each is an ending of the
// run (see Ending in way.h).
enum class Refusal {
  kCannotOpen,            // the data file does not open
  kBusy,                  // another process holds it, or it is no longer the file judged
  kTemporaryHeld,         // a live run holds the temporary file
  kTemporaryUnavailable,  // the temporary file cannot be made
};

// What stands in the replacement's way: the refusal, and the failure behind it.
struct Obstacle {
  Refusal refusal;
  dos::Failure failure;  // why, where a service failed; none for a file that changed between opens
};

// What the run says when the rename fails and both files stay.
using SayRenameFailed = void (*)(dos::DosServices& dos, const ShortText& dataName);

// The "cannot delete" message (ReportError's kind 2): the data file could not be replaced.
void ReportCannotReplace(dos::DosServices& dos, const ShortText& dataName);

// The replacement of one data file, from the open that judges its layout to the rename,
// as drawn above. Whatever way the run leaves it, the destructor abandons what is
// unfinished: a temporary file not yet renamed is removed, files still open are closed.
class Replacement {
 public:
  Replacement(dos::DosServices& services, const ShortText& dataName,
              SayRenameFailed sayRenameFailed = ReportCannotReplace);
  ~Replacement();
  Replacement(const Replacement&) = delete;
  Replacement& operator=(const Replacement&) = delete;

  // Opens the data file and locks it, to judge its layout by reading Data().
  std::optional<Obstacle> OpenToJudge();
  // The layout is judged: the data file is closed (strictly), and `status` is what the
  // conversion must find.
  void Judged(const dos::FileStatus& status);

  // Opens and locks the data file again, checks that it is the file judged, and makes
  // the temporary file, locked, with the data file's access.
  std::optional<Obstacle> Begin();
  // The same for a look: asks what making the temporary file, and the rename, would
  // meet, and makes nothing. CloseUnbegun follows.
  std::optional<Obstacle> Probe();
  // For a look, after Probe: stops as the record loop would where a new file of `bytes`
  // bytes certainly cannot be written (the file-size limit, the free space now).
  void ProbeWriting(std::uint64_t bytes);
  // For a look, after Probe: stops as Commit would where the rename would fail, having
  // said so as the run says it.
  void ProbeCommit();
  // Closes the data file of a refused or probed replacement; a failure stops the run.
  void CloseUnbegun();

  // Gives the replacement up before the rename, by the run's own choice: the temporary
  // file removed, then the data file closed (a failure stops the run).
  void Abandon();

  // Steps 1 to 6 of the commit: afterwards the data file's name holds the new file and
  // both files are closed. A failed step stops the run.
  void Commit();

  dos::FileHandle Data() const { return data_; }
  dos::FileHandle Temp() const { return temp_; }

 private:
  enum class State { kIdle, kJudging, kOpened, kProbed, kWriting, kTemporaryLost, kRenameTried, kCommitted };

  std::optional<Obstacle> OpenLocked(State opened);
  std::optional<Obstacle> Reopen();
  bool StillTheFileJudged();

  dos::DosServices& dos_;
  SayRenameFailed sayRenameFailed_;
  ShortText dataName_;
  ShortText tempName_;
  dos::FileHandle data_;
  dos::FileHandle temp_;
  dos::FileStatus judged_;
  dos::FileStatus judgedEntry_;  // what stood at the data file's name as it was judged
  State state_ = State::kIdle;
};

}  // namespace zorv
