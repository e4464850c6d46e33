#pragma once

#include "host/dos_services.h"

namespace zorv::host {

// The DOS services on this host: names mapped by MapDosName with the drives of the
// environment, failures numbered the DOS way, console lines on standard output.
struct PosixDosServices final : DosServices {
  OpenResult OpenRead(const ShortText& name) override;
  OpenResult CreateReplacing(const ShortText& name, FileHandle model) override;
  ReadResult Read(FileHandle file, std::span<std::byte> into) override;
  DosError Write(FileHandle file, std::span<const std::byte> bytes) override;
  void Reserve(FileHandle file, std::uint64_t size) override;
  SizeResult Size(FileHandle file) override;
  DosError Sync(FileHandle file) override;
  DosError Close(FileHandle file) override;
  DosError Rename(const ShortText& from, const ShortText& to) override;
  DosError SyncDirectoryOf(const ShortText& name) override;
  DosError MakeDir(const ShortText& name) override;
  DosError WriteLine(std::string_view line) override;
};

// A closed pipe or a file-size limit must come back as a failed write with its
// number, not end the process by a signal.
void IgnoreWriteSignals();

enum class Transfer { kRead, kWrite, kOther };

// The DOS number of a host failure; EIO depends on the direction of the transfer.
DosError FromErrno(int error, Transfer transfer);

}  // namespace zorv::host
