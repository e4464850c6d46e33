#pragma once

#include "posix/console.h"
#include "posix/dos_names.h"
#include "dos/dos_services.h"

namespace zorv::posix {

// The lookups of the name mapping on this host's file system, with the given drives.
NameLookup HostNameLookup(std::function<const char*(char)> driveDirectory);

// The DOS services on this host: names mapped by MapDosName, failures numbered the
// DOS way, console lines on standard output in the form chosen from the locale.
struct PosixDosServices final : dos::DosServices {
  // Sets up the signals for a run: a closed pipe or a file-size limit comes back as a
  // failed write with its number instead of ending the process; every signal
  // that would end the process and can be caught (an interrupt, a hang-up, kill, a
  // timer, a CPU limit) removes the temporary file being written, then ends the
  // process as that signal does, and once the data file is being replaced it waits:
  // until these services are let go at the end of the run.
  PosixDosServices(NameLookup lookup, ConsoleForm form);
  ~PosixDosServices();
  PosixDosServices(const PosixDosServices&) = delete;
  PosixDosServices& operator=(const PosixDosServices&) = delete;

  dos::OpenResult OpenRead(const ShortText& name) override;
  dos::DosError Lock(dos::FileHandle file) override;
  dos::OpenResult CreateReplacing(const ShortText& name, dos::FileHandle model) override;
  void Discard(dos::FileHandle temp) override;
  dos::ReadResult Read(dos::FileHandle file, std::span<std::byte> into) override;
  dos::DosError Write(dos::FileHandle file, std::span<const std::byte> bytes) override;
  void Reserve(dos::FileHandle file, std::uint64_t size) override;
  dos::StatusResult Status(dos::FileHandle file) override;
  dos::StatusResult StatusOf(const ShortText& name) override;
  dos::DosError Sync(dos::FileHandle file) override;
  dos::DosError Close(dos::FileHandle file) override;
  dos::DosError Rename(const ShortText& from, const ShortText& to) override;
  dos::DosError SyncDirectoryOf(const ShortText& name, dos::FileHandle file) override;
  dos::DosError MakeDir(const ShortText& name) override;
  dos::DosError WriteLine(std::string_view line) override;
  std::string DescribeConsole() override;
  dos::NameReport Describe(const ShortText& name, bool asDirectory) override;
  dos::DosError ProbeReplacing(const ShortText& name, dos::FileHandle model) override;
  dos::HostReason LastHostReason() override;

 private:
  HostName MapFile(const ShortText& name) const;

  NameLookup names;
  ConsoleForm console;
  bool onDisk = true;  // the temporary file: not in memory, so worth reserving and writing behind
};

enum class Transfer { kRead, kWrite, kOther };

// The DOS number of a host failure; EIO depends on the direction of the transfer.
dos::DosError FromErrno(int error, Transfer transfer);

}  // namespace zorv::posix
