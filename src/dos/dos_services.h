#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dos/failure.h"
#include "text/short_text.h"

namespace zorv::dos {

// The file and console services the program runs on, in the terms of the DOS it was
// written for: names are DOS names in code page 866 (drive prefix, backslashes, no
// case), and every failure is a Failure: a DOS error, numbered as DOS numbered it,
// with its cause. The logic above this interface acts on no host path and no errno;
// it only carries a failure's words to the user. A file name is handed on cut to its
// first 79 characters and a directory to be made to its first 127, as DOS did. The
// real services map names onto the host; tests supply their own.
inline constexpr std::size_t kFileNameLimit = 79;
inline constexpr std::size_t kDirNameLimit = 127;

struct FileHandle {
  int id = -1;
};

struct ReadResult {
  std::size_t count = 0;
  Failure error;
};

// What tells one version of a file from another: which file it is, its size, the time
// of its last change, which a program may set back, and the time its inode last
// changed, which no program can.
struct FileStatus {
  std::uint64_t size = 0;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t modifiedNanoseconds = 0;
  std::int64_t changedNanoseconds = 0;
  bool operator==(const FileStatus&) const = default;
};

struct StatusResult {
  FileStatus status;
  Failure error;
  // For a name: what stands at the name itself, the file or a link to it (its device
  // and inode; nothing where the services cannot tell the two apart).
  FileStatus entry = {};
};

struct OpenResult {
  FileHandle file;
  Failure error;
  FileStatus entry = {};  // what stood at the name itself as the file was opened through it, as above
};

// The services that only read or look: a look before a run may pass them on to the host.
struct DosReads {
  // The run will look `name` up, or make it: a directory listed to find it keeps what
  // it needs, and little else (a directory may hold millions of entries). Only a hint
  // for the memory a lookup takes; it touches nothing.
  virtual void Expect(const ShortText& name) = 0;

  // Opens an existing regular file for reading only, without waiting. Anything else
  // (a directory, device, FIFO or socket) is never opened and answers 5; a name that
  // ends with a separator answers 3. The directory that holds it is opened once, the
  // first time a name in it is used, and every later service names the entries in it
  // relative to that one directory, whatever is renamed or swapped on the way to it.
  virtual OpenResult OpenRead(const ShortText& name) = 0;

  // The same for a file whose words choose what the run changes (zorv.cfg): for a run
  // by root, only one that root alone chooses, by the rules of CreateReplacing; else 5.
  virtual OpenResult OpenSettings(const ShortText& name) = 0;

  // Takes an exclusive lock on an open file without waiting; 32 while another process
  // holds one. The lock lasts until the file is closed, and dies with its process.
  virtual Failure Lock(FileHandle file) = 0;

  // Fills `into` unless the end of the file comes first; `count` says how much arrived.
  virtual ReadResult Read(FileHandle file, std::span<std::byte> into) = 0;

  // The open file's size and identity.
  virtual StatusResult Status(FileHandle file) = 0;

  // The same for the file that `name` leads to now (through a link, if it is one), and
  // what stands at the name itself.
  virtual StatusResult StatusOf(const ShortText& name) = 0;

  // Whether `name` still names the open file `file` itself, not a link to it nor
  // another file: anyone who may write the directory can put a file of their own there.
  // 100 when it does not; another failure to ask answers its own number.
  virtual Failure StillNamed(const ShortText& name, FileHandle file) = 0;

  virtual Failure Close(FileHandle file) = 0;

  // For a look: what CreateReplacing(name, model) would answer now, without removing,
  // creating or locking anything that can be seen (a lock held elsewhere is tried and
  // let go at once; where the host can make a file that has no name, one is made and
  // given `model`'s access, to see that it can be, and let go).
  virtual Failure ProbeReplacing(const ShortText& name, FileHandle model) = 0;

  // For a look: what the rename of a new file over `dataName`, the open file `data`,
  // would meet (a file or directory that may not change, a sticky directory), without
  // changing anything.
  virtual Failure ProbeRename(const ShortText& dataName, FileHandle data) = 0;

  // For a look: whether a file of `bytes` bytes can be written at `name` now, by what is
  // certain already: the process's file-size limit, and the free space it may use there
  // (which others may still take or free meanwhile). The failure is the one the writes
  // would meet (EFBIG, ENOSPC).
  virtual Failure ProbeRoom(const ShortText& name, std::uint64_t bytes) = 0;

 protected:
  ~DosReads() = default;
};

// The services that change something: files, directories, the console. A look answers
// each of them itself.
struct DosWrites {
  // Creates `name` anew, exclusively and without following a link, as a locked file
  // with the access of the open file `model`: its permission bits, owner and group,
  // its access ACL and no other, and its extended attributes (those outside the
  // security namespace only where the process may set them). A stale entry at the name
  // is removed first; a regular file there that another process holds locked answers
  // 32, and `model`'s own file (under any of its names) or a directory answers 5; then
  // nothing is touched. An owner, group, ACL or security attribute that cannot be
  // given, or attributes that cannot be listed or read, fail the creation, and the new
  // file is gone again. Until the new file is renamed or discarded, a signal that ends the
  // process removes it. For a run by root, a directory on the way to `name` that someone
  // else may change refuses the creation (5): whoever may would choose which file root
  // rewrites.
  virtual OpenResult CreateReplacing(const ShortText& name, FileHandle model) = 0;

  // Removes the file CreateReplacing made, by the host name it was made under (its
  // name is not mapped again, which could fail or lead elsewhere now), while its lock
  // still keeps other runs off the name, and only while that name still leads to it;
  // then closes it. For a run that is stopping: nothing is answered.
  virtual void Discard(FileHandle temp) = 0;

  // Writes all of `bytes`; anything less is a failure (101 when nothing else is known).
  // The write may still be under way when this answers, so that the caller prepares the
  // next bytes meanwhile: `bytes` stay untouched until the next Write or FinishWrites,
  // and a failure is answered by this call or by that next one (a Write then writes
  // nothing). Sync, Close and Discard wait for it. On a disk, what is written starts on
  // its way there at once, so that a later Sync has little left to wait for.
  virtual Failure Write(FileHandle file, std::span<const std::byte> bytes) = 0;

  // Waits for the last Write to be done; answers its failure, if no call has yet.
  virtual Failure FinishWrites() = 0;

  // Sets aside room for a file that will grow to `size` bytes, without changing its
  // size, where that helps (on a disk, not in memory). Only a hint: a file system that
  // cannot do it is no failure.
  virtual void Reserve(FileHandle file, std::uint64_t size) = 0;

  // Puts the file's data on stable storage.
  virtual Failure Sync(FileHandle file) = 0;

  // Gives `from` the name `to` in one step, replacing what stood there. From this call
  // on, a signal that would end the process waits until the process ends by itself.
  virtual Failure Rename(const ShortText& from, const ShortText& to) = 0;

  // Puts on stable storage the directory entry of `name`, which names the open file
  // `file`. Where the directory cannot be opened, `file`'s whole file system is
  // synced instead.
  virtual Failure SyncDirectoryOf(const ShortText& name, FileHandle file) = 0;

  virtual Failure MakeDir(const ShortText& name) = 0;

  // Writes one console line (code page 866) to standard output at once, in the
  // console's form: as it is and ended by CR LF on a DOS console, else in the user's
  // encoding. Anything less than the whole line is a failure.
  virtual Failure WriteLine(std::string_view line) = 0;

 protected:
  ~DosWrites() = default;
};

struct DosServices : DosReads, DosWrites {
 protected:
  ~DosServices() = default;
};

// What the host makes of a DOS name, for a person to read: the host path and what
// stands there, or why the name has no host path.
struct NameReport {
  Failure unmapped;            // why the name has no host path; else no failure
  std::string hostPath;        // UTF-8, when mapped
  std::string what;            // "regular file, 1050 bytes", "directory", "FIFO", "nothing"
  bool isRegularFile = false;  // itself, or where its link leads
  bool isLink = false;         // a symbolic link stands at the name
  bool exists = false;
  std::uint64_t links = 0;  // the names a regular file has
};

// The questions of a look before a run, which a run never asks. Their answers are for a
// person, so they speak of host paths and the host's own words.
struct HostLook {
  // The form the console lines take here, and why.
  virtual std::string DescribeConsole() = 0;

  // Whether they are the DOS bytes (code page 866, CR LF), which a UTF-8 terminal garbles.
  virtual bool ConsoleIsDos() = 0;

  // What `name` is on the host, cut as a file name or as a directory to be made.
  virtual NameReport Describe(const ShortText& name, bool asDirectory) = 0;

  // The names of the entries of the directory that `directory` names, as the host
  // spells them; none where it cannot be listed.
  virtual std::vector<std::string> EntriesOf(const ShortText& directory) = 0;

  // A run's console line as it would reach this terminal, for a preview: in the
  // console's form, control bytes as pictures, no line end.
  virtual std::string Rendered(std::string_view line) = 0;

 protected:
  ~HostLook() = default;
};

// Services that pass every reading call on to `target`, and none that writes: a look
// built on it must say itself what it does with each writer, so that a writer added
// to DosWrites cannot reach the disk through a look unseen (the look fails to compile).
struct ForwardingReads : DosServices {
  DosServices& target;
  explicit ForwardingReads(DosServices& forwardTo) : target(forwardTo) {}

  void Expect(const ShortText& name) override { target.Expect(name); }
  OpenResult OpenRead(const ShortText& name) override { return target.OpenRead(name); }
  OpenResult OpenSettings(const ShortText& name) override { return target.OpenSettings(name); }
  Failure Lock(FileHandle file) override { return target.Lock(file); }
  ReadResult Read(FileHandle file, std::span<std::byte> into) override { return target.Read(file, into); }
  StatusResult Status(FileHandle file) override { return target.Status(file); }
  StatusResult StatusOf(const ShortText& name) override { return target.StatusOf(name); }
  Failure StillNamed(const ShortText& name, FileHandle file) override { return target.StillNamed(name, file); }
  Failure Close(FileHandle file) override { return target.Close(file); }
  Failure ProbeReplacing(const ShortText& name, FileHandle model) override {
    return target.ProbeReplacing(name, model);
  }
  Failure ProbeRename(const ShortText& dataName, FileHandle data) override {
    return target.ProbeRename(dataName, data);
  }
  Failure ProbeRoom(const ShortText& name, std::uint64_t bytes) override { return target.ProbeRoom(name, bytes); }

 protected:
  ~ForwardingReads() = default;
};

// An open file that the logic owns: closed by Close, whose failure the caller weighs,
// once however often it is called, or else, silently, when it goes out of scope (a run
// that is stopping already).
class OwnedFile {
 public:
  OwnedFile(DosServices& services, FileHandle file) : dos_(services), file_(file) {}
  ~OwnedFile() {
    if (open_) dos_.Close(file_);
  }
  OwnedFile(const OwnedFile&) = delete;
  OwnedFile& operator=(const OwnedFile&) = delete;

  Failure Close() {
    if (!open_) return {};
    open_ = false;
    return dos_.Close(file_);
  }

 private:
  DosServices& dos_;
  FileHandle file_;
  bool open_ = true;
};

}  // namespace zorv::dos
