#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "dos/failure.h"

namespace zorv::posix {

// Files named by host paths, as Unix tools name them: no drive, no case lookup, no
// cut. A failure carries its cause and the host's words, as the converter's do.
struct HostFile {
  int descriptor = -1;
};

struct HostOpen {
  HostFile file;
  std::uint64_t size = 0;
  dos::Failure failure;
  std::string directory;  // for standard input: the directory it could not be held in
};

// Opens a regular file for reading, and takes its size. Anything else, or a file that
// cannot be opened, answers its failure; a FIFO, socket or device is never opened.
HostOpen OpenHostFile(const std::string& path);

// Standard input, read to its end into an unnamed temporary file, which is opened at
// its start: so that its size is known, as a file's, without holding it in memory. A
// closed standard input is a failure, never an empty one.
HostOpen SpoolStandardInput();

struct HostRead {
  std::size_t count = 0;
  dos::Failure failure;
};

// Fills `into` unless the end of the file comes first.
HostRead ReadHostFile(HostFile file, std::span<std::byte> into);

// Back to the first byte.
dos::Failure RewindHostFile(HostFile file);

void CloseHostFile(HostFile file);

// An open host file, closed once it goes out of scope, as dos::OwnedFile closes the
// converter's.
class OwnedHostFile {
 public:
  explicit OwnedHostFile(HostFile file) : file_(file) {}
  ~OwnedHostFile() { CloseHostFile(file_); }
  OwnedHostFile(const OwnedHostFile&) = delete;
  OwnedHostFile& operator=(const OwnedHostFile&) = delete;

 private:
  HostFile file_;
};

}  // namespace zorv::posix
