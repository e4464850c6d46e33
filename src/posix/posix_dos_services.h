#pragma once

#include "posix/console.h"
#include "posix/dos_names.h"
#include "posix/host_lookup.h"
#include "dos/dos_services.h"

namespace zorv::posix {

// The DOS services on this host: names mapped by MapDosName, failures numbered the
// DOS way with the host's own cause, console lines on standard output in the form
// chosen from the locale. They also answer a look's questions (HostLook).
struct PosixDosServices final : dos::DosServices, dos::HostLook {
  // Prepares the signals of a run (posix/signal_guard.h); a signal held back since the
  // replacement takes effect when these services are let go, at the end of the run.
  PosixDosServices(NameLookup lookup, ConsoleForm form);
  ~PosixDosServices();
  PosixDosServices(const PosixDosServices&) = delete;
  PosixDosServices& operator=(const PosixDosServices&) = delete;

  dos::OpenResult OpenRead(const ShortText& name) override;
  dos::Failure Lock(dos::FileHandle file) override;
  dos::OpenResult CreateReplacing(const ShortText& name, dos::FileHandle model) override;
  void Discard(dos::FileHandle temp) override;
  dos::ReadResult Read(dos::FileHandle file, std::span<std::byte> into) override;
  dos::Failure Write(dos::FileHandle file, std::span<const std::byte> bytes) override;
  void Reserve(dos::FileHandle file, std::uint64_t size) override;
  dos::StatusResult Status(dos::FileHandle file) override;
  dos::StatusResult StatusOf(const ShortText& name) override;
  dos::Failure Sync(dos::FileHandle file) override;
  dos::Failure Close(dos::FileHandle file) override;
  dos::Failure Rename(const ShortText& from, const ShortText& to) override;
  dos::Failure SyncDirectoryOf(const ShortText& name, dos::FileHandle file) override;
  dos::Failure MakeDir(const ShortText& name) override;
  dos::Failure WriteLine(std::string_view line) override;
  dos::Failure ProbeReplacing(const ShortText& name, dos::FileHandle model) override;
  dos::Failure ProbeRename(const ShortText& dataName, dos::FileHandle data) override;

  std::string DescribeConsole() override;
  bool ConsoleIsDos() override;
  dos::NameReport Describe(const ShortText& name, bool asDirectory) override;
  std::vector<std::string> EntriesOf(const ShortText& directory) override;
  std::string Rendered(std::string_view line) override;

 private:
  HostName MapFile(const ShortText& name) const;

  NameLookup names;
  ConsoleForm console;
  bool onDisk = true;  // the temporary file: not in memory, so worth reserving and writing behind
};

}  // namespace zorv::posix
