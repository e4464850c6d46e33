#include "posix/host_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zorv::posix {

HostOpen OpenHostFile(const std::string& path) {
  HostOpen opened;
  // Without waiting: a FIFO is refused below, not waited on.
  const int descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (descriptor < 0) {
    opened.reason = std::strerror(errno);
    return opened;
  }
  struct stat status {};
  if (fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
    opened.reason = S_ISDIR(status.st_mode) ? std::strerror(EISDIR) : status.st_mode != 0 ? "not a regular file"
                                                                                          : std::strerror(errno);
    close(descriptor);
    return opened;
  }
  fcntl(descriptor, F_SETFL, 0);
  opened.file.descriptor = descriptor;
  opened.size = static_cast<std::uint64_t>(status.st_size);
  return opened;
}

HostRead ReadHostFile(HostFile file, std::span<std::byte> into) {
  HostRead result;
  while (result.count < into.size()) {
    const ssize_t got = read(file.descriptor, into.data() + result.count, into.size() - result.count);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      result.reason = std::strerror(errno);
      break;
    }
    if (got == 0) break;
    result.count += static_cast<std::size_t>(got);
  }
  return result;
}

std::string RewindHostFile(HostFile file) {
  return lseek(file.descriptor, 0, SEEK_SET) == 0 ? std::string() : std::string(std::strerror(errno));
}

void CloseHostFile(HostFile file) { close(file.descriptor); }

}  // namespace zorv::posix
