#include "posix/host_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace zorv::posix {

HostOpen OpenHostFile(const std::string& path) {
  HostOpen opened;
  // Its kind before the open: opening a FIFO would release a writer waiting on it, and
  // opening a device can act on it.
  struct stat named {};
  if (stat(path.c_str(), &named) != 0) {
    opened.reason = std::strerror(errno);
    return opened;
  }
  if (!S_ISREG(named.st_mode)) {
    opened.reason = S_ISDIR(named.st_mode) ? std::strerror(EISDIR) : "not a regular file";
    return opened;
  }
  const int descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (descriptor < 0) {
    opened.reason = std::strerror(errno);
    return opened;
  }
  struct stat status {};
  if (fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode) || status.st_ino != named.st_ino ||
      status.st_dev != named.st_dev) {
    opened.reason = status.st_mode == 0 ? std::strerror(errno) : "replaced by something else while it was opened";
    close(descriptor);
    return opened;
  }
  fcntl(descriptor, F_SETFL, 0);
  opened.file.descriptor = descriptor;
  opened.size = static_cast<std::uint64_t>(status.st_size);
  return opened;
}

HostOpen SpoolStandardInput() {
  HostOpen spooled;
  // Closed, descriptor 0 would go to the spool file itself, read back as an empty input.
  if (fcntl(STDIN_FILENO, F_GETFD) < 0) {
    spooled.reason = std::string("standard input is closed: ") + std::strerror(errno);
    return spooled;
  }
  const char* base = std::getenv("TMPDIR");
  const std::string directory = base != nullptr && *base != '\0' ? base : "/tmp";
  // An unnamed file: nothing is left behind, whatever ends the process.
  const int descriptor = open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (descriptor < 0) {
    spooled.reason = std::string("cannot make a file to hold standard input in ") + directory + ": " + std::strerror(errno);
    return spooled;
  }
  std::array<char, 65536> buffer;
  for (;;) {
    const ssize_t got = read(STDIN_FILENO, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      if (got < 0) spooled.reason = std::strerror(errno);
      break;
    }
    for (ssize_t written = 0; written < got && spooled.reason.empty();) {
      const ssize_t put = write(descriptor, buffer.data() + written, static_cast<std::size_t>(got - written));
      if (put < 0 && errno != EINTR) spooled.reason = std::strerror(errno);
      if (put > 0) written += put;
    }
    if (!spooled.reason.empty()) break;
  }
  const off_t size = lseek(descriptor, 0, SEEK_CUR);
  if (spooled.reason.empty() && (size < 0 || lseek(descriptor, 0, SEEK_SET) != 0)) spooled.reason = std::strerror(errno);
  if (!spooled.reason.empty()) {
    close(descriptor);
    return spooled;
  }
  spooled.file.descriptor = descriptor;
  spooled.size = static_cast<std::uint64_t>(size);
  return spooled;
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
