#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zorv::dos {

// Every failure is a DOS error, numbered as DOS numbered it: the stop report's number
// and the exit status.
enum class DosError : int {
  kNoError = 0,
  kFileNotFound = 2,
  kPathNotFound = 3,
  kTooManyOpenFiles = 4,
  kAccessDenied = 5,
  kInvalidHandle = 6,
  kOutOfMemory = 8,
  kInvalidDrive = 15,
  kNotSameDevice = 17,     // a rename across devices
  kSharingViolation = 32,  // another process holds the file
  kReadShort = 100,        // a record read short
  kWriteShort = 101,       // a write short, or the disk full
  kWriteProtected = 150,
  kWriteFault = 160,      // a device fault writing or syncing
  kReadFault = 161,       // a device fault reading
  kGeneralFailure = 162,  // any other failure
};

constexpr int NumberOf(DosError error) { return static_cast<int>(error); }

// Why a service failed, where the host's errno alone does not say it: a name that has
// no host path, or something the service found and refused.
enum class Cause : std::uint8_t {
  kNone,  // no failure
  kHost,  // the host refused: its errno and words say why
  kEmptyName,
  kNoSuchDrive,  // no ZORV_DRIVE_<drive>
  kNetworkName,  // \\SERVER\SHARE, which this host has not
  kCharacterDosCannotHold,
  kListingFailed,   // a directory on the way could not be listed: the errno says why
  kNamesDirectory,  // the name ends with a separator
  kNameTooLong,
  kNotRegularFile,  // a directory, FIFO, socket or device
  kReplacedWhileOpened,
  kLockedElsewhere,           // another process holds its lock
  kDirectoryInTheWay,         // a directory stands at the temporary name
  kTheDataFileItself,         // the temporary name is another name of the data file
  kTakenMeanwhile,            // another run made its temporary file there in the same instant
  kUnopenableStaleFile,       // a stale temporary file that cannot be opened to see who holds it
  kNothingWritten,            // a write that took nothing
  kImmutable,                 // the file or directory may not be changed (chattr +i)
  kAppendOnly,                // it may only be appended to (chattr +a)
  kStickyDirectory,           // a sticky directory, and the runner owns neither entry nor directory
  kTemporaryNameCut,          // the 79-character cut changes the temporary name's last component
  kLinkIntoAnotherDirectory,  // the data file's name is a symbolic link into another directory
  kReplacedMeanwhile,         // another file stands at the name now
  kOutOfMemory,               // an allocation of the program failed
  kOthersMayChange,           // a run by root, and another user may change the way to the file, or the file
  kOpenRefused,               // a regular file stands there, and the host refused to open it: its errno says why
};

// A failed service: the DOS error it answers with, why, the host's errno and its words
// (in English, whatever the locale), and what was being done. Made where the host
// answered, and carried back to whoever reports it: nothing is looked up afterwards,
// and nothing is guessed from the name.
struct Failure {
  DosError error = DosError::kNoError;
  Cause cause = Cause::kNone;
  int hostErrno = 0;       // 0 where the host gave none
  std::string hostWords;   // strerror of hostErrno, in English
  std::string_view doing;  // "opening", "listing a directory", ...: a text of the program's
  char drive = 0;          // for kNoSuchDrive: the letter, as the program upper-cases it
  std::string owner;       // for kOthersMayChange: the user who may, where one does

  Failure() = default;
  // A bare DOS error, where no more is known (a drive root that is not to be made, a
  // look that writes nothing, a test's fake).
  Failure(DosError dosError) : error(dosError), cause(dosError == DosError::kNoError ? Cause::kNone : Cause::kHost) {}
  Failure(DosError dosError, Cause why, std::string_view what = {}) : error(dosError), cause(why), doing(what) {}

  bool Failed() const { return error != DosError::kNoError; }
  bool operator==(DosError other) const { return error == other; }
};

// What the cause says, for a person, in English; empty for kHost, kOpenRefused and
// kNone, where the host's own words say it.
constexpr std::string_view CauseWords(Cause cause) {
  switch (cause) {
    case Cause::kNone:
    case Cause::kHost:
    case Cause::kOpenRefused: return {};
    case Cause::kEmptyName: return "an empty name";
    case Cause::kNoSuchDrive: return "no such drive";
    case Cause::kNetworkName: return "a network name, which this host has not";
    case Cause::kCharacterDosCannotHold:
      return "a name DOS cannot hold (a control character, one of \" * ? < > |, or a stray colon)";
    case Cause::kListingFailed: return "a directory on the way cannot be listed";
    case Cause::kNamesDirectory: return "ends with a separator, so it names a directory, never a file";
    case Cause::kNameTooLong: return "the name is too long for this host";
    case Cause::kNotRegularFile: return "not a regular file";
    case Cause::kReplacedWhileOpened: return "replaced by something else while it was opened";
    case Cause::kLockedElsewhere: return "another process holds it locked";
    case Cause::kDirectoryInTheWay: return "a directory stands there";
    case Cause::kTheDataFileItself: return "it is the data file itself, under another name";
    case Cause::kTakenMeanwhile: return "another run took the name in the same instant";
    case Cause::kUnopenableStaleFile: return "a file stands there that cannot be opened to see who holds it";
    case Cause::kNothingWritten: return "nothing could be written";
    case Cause::kImmutable: return "it is immutable (chattr +i): nothing may change it, not even root";
    case Cause::kAppendOnly: return "it is append-only (chattr +a): nothing in it may be replaced or removed";
    case Cause::kStickyDirectory:
      return "the directory is sticky (mode +t): only the owner of an entry or of the directory may replace or "
             "remove it";
    case Cause::kTemporaryNameCut:
      return "its name is longer than the 79 characters a file name may have, and the cut name is some other "
             "file's";
    case Cause::kLinkIntoAnotherDirectory:
      return "the data file's name is a symbolic link into another directory: the converted file would take the "
             "link's place, open to whom the link's directory lets in";
    case Cause::kReplacedMeanwhile: return "another file was put at its name meanwhile";
    case Cause::kOutOfMemory: return "out of memory";
    case Cause::kOthersMayChange:
      return "a run as root converts only where root alone chooses the file, and someone else may change what "
             "leads to it";
  }
  return {};
}

// Why it failed, for a person, in English: "Permission denied", "no such drive:
// ZORV_DRIVE_C is not set (or empty)", "DOS error 5" where nothing more is known.
inline std::string Words(const Failure& failure) {
  std::string words(CauseWords(failure.cause));
  if (failure.cause == Cause::kNoSuchDrive) {
    words += std::string(": ZORV_DRIVE_") + failure.drive + " is not set (or empty)";
  }
  if (!failure.hostWords.empty()) words += (words.empty() ? "" : ": ") + failure.hostWords;
  if (words.empty()) words = "DOS error " + std::to_string(NumberOf(failure.error));
  return words;
}

// The same, with what was being done: "Permission denied (opening it)".
inline std::string Describe(const Failure& failure) {
  std::string words = Words(failure);
  if (!failure.doing.empty()) words += " (" + std::string(failure.doing) + ")";
  return words;
}

}  // namespace zorv::dos
