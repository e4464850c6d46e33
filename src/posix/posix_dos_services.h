#pragma once

#include "posix/dos_names.h"
#include "dos/dos_services.h"

namespace zorv::host {

// The lookups of the name mapping on this host's file system, with the given drives.
NameLookup HostNameLookup(std::function<const char*(char)> driveDirectory);

// The DOS services on this host: names mapped by MapDosName, failures numbered the
// DOS way, console lines on standard output.
struct PosixDosServices final : DosServices {
  explicit PosixDosServices(NameLookup lookup) : names(std::move(lookup)) {}

  OpenResult OpenRead(const ShortText& name) override;
  DosError Lock(FileHandle file) override;
  OpenResult CreateReplacing(const ShortText& name, FileHandle model) override;
  ReadResult Read(FileHandle file, std::span<std::byte> into) override;
  DosError Write(FileHandle file, std::span<const std::byte> bytes) override;
  void Reserve(FileHandle file, std::uint64_t size) override;
  StatusResult Status(FileHandle file) override;
  StatusResult StatusOf(const ShortText& name) override;
  DosError Sync(FileHandle file) override;
  DosError Close(FileHandle file) override;
  DosError Rename(const ShortText& from, const ShortText& to) override;
  DosError Delete(const ShortText& name) override;
  DosError SyncDirectoryOf(const ShortText& name, FileHandle file) override;
  DosError MakeDir(const ShortText& name) override;
  DosError WriteLine(std::string_view line) override;
  NameReport Describe(const ShortText& name, bool asDirectory) override;
  DosError ProbeReplacing(const ShortText& name, FileHandle model) override;

 private:
  HostName MapFile(const ShortText& name) const;

  NameLookup names;
};

// Sets up the signals before a run. A closed pipe or a file-size limit must come back
// as a failed write with its number, not end the process. An interrupt, hang-up or
// termination removes the temporary file the run is writing, then ends the process
// as that signal does; once the data file is being replaced it waits for the end of
// the run instead.
void PrepareSignals();

// The end of the run: a signal held back since the replacement now takes effect.
void ReleaseHeldSignals();

enum class Transfer { kRead, kWrite, kOther };

// The DOS number of a host failure; EIO depends on the direction of the transfer.
DosError FromErrno(int error, Transfer transfer);

}  // namespace zorv::host
