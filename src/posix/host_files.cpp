#include "posix/host_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>

#include "posix/host_failure.h"
#include "posix/regular_files.h"

namespace zorv::posix {

HostOpen OpenHostFile(const std::string& path) {
  // A file replaced by a rename as it is opened is looked at again (OpenRegularFile):
  // one whole version is shown, never neither.
  OpenedFile opened = OpenRegularFile(path);
  HostOpen result;
  result.failure = std::move(opened.failure);
  if (!result.failure.Failed()) {
    result.file.descriptor = opened.descriptor;
    result.size = static_cast<std::uint64_t>(opened.status.st_size);
  }
  return result;
}

HostOpen SpoolStandardInput() {
  HostOpen spooled;
  // Closed, descriptor 0 would go to the spool file itself, read back as an empty input.
  if (fcntl(STDIN_FILENO, F_GETFD) < 0) {
    spooled.failure = LastFailure("standard input is closed");
    return spooled;
  }
  const char* base = std::getenv("TMPDIR");
  const std::string directory = base != nullptr && *base != '\0' ? base : "/tmp";
  // An unnamed file: nothing is left behind, whatever ends the process.
  const int descriptor = open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (descriptor < 0) {
    spooled.failure = LastFailure("making a file in TMPDIR to hold standard input");
    spooled.directory = directory;
    return spooled;
  }
  std::array<std::byte, 65536> buffer;
  for (;;) {
    Transferred got = ReadFull(STDIN_FILENO, buffer);
    if (got.failure.Failed()) {
      spooled.failure = std::move(got.failure);
      spooled.failure.doing = "reading standard input";
      break;
    }
    if (got.count == 0) break;
    if (dos::Failure put = WriteAll(descriptor, std::span(buffer).first(got.count)); put.Failed()) {
      spooled.failure = std::move(put);
      break;
    }
    if (got.count < buffer.size()) break;
  }
  const off_t size = lseek(descriptor, 0, SEEK_CUR);
  if (!spooled.failure.Failed() && (size < 0 || lseek(descriptor, 0, SEEK_SET) != 0)) {
    spooled.failure = LastFailure("rewinding the spool file");
  }
  if (spooled.failure.Failed()) {
    close(descriptor);
    return spooled;
  }
  spooled.file.descriptor = descriptor;
  spooled.size = static_cast<std::uint64_t>(size);
  return spooled;
}

HostRead ReadHostFile(HostFile file, std::span<std::byte> into) {
  Transferred got = ReadFull(file.descriptor, into);
  return {got.count, std::move(got.failure)};
}

dos::Failure RewindHostFile(HostFile file) {
  return lseek(file.descriptor, 0, SEEK_SET) == 0 ? dos::Failure{} : LastFailure("rewinding");
}

void CloseHostFile(HostFile file) { close(file.descriptor); }

}  // namespace zorv::posix
