#pragma once

#include <array>
#include <functional>
#include <memory>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "posix/console.h"
#include "posix/dos_names.h"
#include "posix/host_lookup.h"
#include "posix/listings.h"
#include "posix/pinned_directory.h"
#include "posix/write_behind.h"
#include "dos/dos_services.h"

namespace zorv::posix {

// The DOS services on this host: names mapped by MapDosName, failures numbered the
// DOS way with the host's own cause, console lines on standard output in the form
// chosen from the locale. They also answer a look's questions (HostLook).
struct PosixDosServices final : dos::DosServices, dos::HostLook {
  // A run's services, or a look's, which open files and list directories without
  // changing their access times where the process may (O_NOATIME).
  enum class Use { kRun, kLook };

  // Prepares the signals of a run (posix/signal_guard.h); a signal held back since the
  // replacement takes effect when these services are let go, at the end of the run.
  PosixDosServices(NameLookup lookup, ConsoleForm form, Use purpose = Use::kRun);
  ~PosixDosServices();  // lets the held directories go
  PosixDosServices(const PosixDosServices&) = delete;
  PosixDosServices& operator=(const PosixDosServices&) = delete;

  void Expect(const ShortText& name) override;
  dos::OpenResult OpenRead(const ShortText& name) override;
  dos::OpenResult OpenSettings(const ShortText& name) override;
  dos::Failure Lock(dos::FileHandle file) override;
  dos::OpenResult CreateReplacing(const ShortText& name, dos::FileHandle model) override;
  void Discard(dos::FileHandle temp) override;
  dos::ReadResult Read(dos::FileHandle file, std::span<std::byte> into) override;
  dos::Failure Write(dos::FileHandle file, std::span<const std::byte> bytes) override;
  dos::Failure FinishWrites() override;
  void Reserve(dos::FileHandle file, std::uint64_t size) override;
  dos::StatusResult Status(dos::FileHandle file) override;
  dos::StatusResult StatusOf(const ShortText& name) override;
  dos::Failure Sync(dos::FileHandle file) override;
  dos::Failure Close(dos::FileHandle file) override;
  dos::Failure StillNamed(const ShortText& name, dos::FileHandle file) override;
  dos::Failure Rename(const ShortText& from, const ShortText& to) override;
  dos::Failure SyncDirectoryOf(const ShortText& name, dos::FileHandle file) override;
  dos::Failure MakeDir(const ShortText& name) override;
  dos::Failure WriteLine(std::string_view line) override;
  dos::Failure ProbeReplacing(const ShortText& name, dos::FileHandle model) override;
  dos::Failure ProbeRename(const ShortText& dataName, dos::FileHandle data) override;
  dos::Failure ProbeRoom(const ShortText& name, std::uint64_t bytes) override;

  std::string DescribeConsole() override;
  bool ConsoleIsDos() override;
  dos::NameReport Describe(const ShortText& name, bool asDirectory) override;
  std::vector<std::string> EntriesOf(const ShortText& directory) override;
  std::string Rendered(std::string_view line) override;

 private:
  // A directory that holds files the run names, opened once and held to the end of the
  // run: every entry in it is named relative to it (posix/pinned_directory.h).
  struct HeldDirectory {
    std::string path;  // the host path it was reached by, as its listing is kept (CanonicalPath)
    PinnedDirectory pinned;
  };
  // A file's DOS name as the host names it: an entry of a held directory.
  struct Entry {
    const HeldDirectory* directory;
    std::string name;  // UTF-8, as the host spells it there
  };

  // The entry a file's DOS name is, or null with `why`. Mapped once a run and then
  // lent: the steps after the temporary file is made need no memory.
  const Entry* EntryOf(const ShortText& name, dos::Failure& why);
  const HeldDirectory* HeldDirectoryOf(std::string_view dosDirectory, dos::Failure& why);
  const HostName& Map(std::string_view dosName);

  NameLookup host;   // the host's own lookups
  NameLookup names;  // the same, each directory listed once a run
  // A run lists each directory it looks up at most once, and maps each name once. Every
  // entry the run makes, removes or renames is made through the listings, which so
  // follow the run's own changes.
  Listings listings;
  std::map<std::string, HostName, std::less<>> mappings;
  HostName unkept;  // a mapping that is not kept (a failed listing on the way)
  // By DOS name: the directories (as the name of a file in them spells them, so that
  // the data file and the temporary file beside it share one), and the files' entries.
  std::map<std::string, HeldDirectory, std::less<>> directories;
  std::map<std::string, Entry, std::less<>> entries;
  // Data files opened through a symbolic link into another directory than the link's.
  std::set<int> linkedAway;
  ConsoleForm console;
  // A console line in the console's form: had once, on the heap, as a run may be given a
  // tight stack, and the lines after the rename need no memory.
  std::unique_ptr<std::array<char, kRenderedLineLimit>> rendered;
  Use use;
  bool judgeWriters;           // a run by root: only where root alone chooses the file
  bool onDisk = true;          // the temporary file: not in memory, so worth reserving and writing behind
  std::uint64_t expected = 0;  // the bytes the temporary file will hold (Reserve)
  // The temporary file's writes, behind the run's own thread where that pays; every
  // other use of that file waits through it (Idle).
  WriteBehind writes;
  const Entry* temporary = nullptr;  // the entry the temporary file was made at
};

}  // namespace zorv::posix
