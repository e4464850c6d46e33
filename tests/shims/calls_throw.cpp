// Planted by a test with LD_PRELOAD: a call throws what no code of the program expects,
// so that the exception escapes to std::terminate. The call is fsync (while the temporary
// file is being made durable) unless ZORV_THROWS_IN names another: read (zorv-statdump,
// which only reads) or renameat (the rename tried, its outcome unknown). The program's
// last word must then name no memory failure.
// A fortified libc defines read inline in its headers: this file defines it itself.
#undef _FORTIFY_SOURCE
#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace {

void ThrowIfPlanted(const char* call) {
  const char* named = std::getenv("ZORV_THROWS_IN");
  if (std::strcmp(named != nullptr ? named : "fsync", call) == 0) throw std::runtime_error(call);
}

template <typename Call>
Call Real(const char* name) {
  return reinterpret_cast<Call>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int fsync(int descriptor) {
  static const auto real = Real<int (*)(int)>("fsync");
  ThrowIfPlanted("fsync");
  return real(descriptor);
}

extern "C" int renameat(int fromDirectory, const char* from, int toDirectory, const char* to) {
  static const auto real = Real<int (*)(int, const char*, int, const char*)>("renameat");
  ThrowIfPlanted("renameat");
  return real(fromDirectory, from, toDirectory, to);
}

extern "C" ssize_t read(int descriptor, void* into, size_t length) {
  static const auto real = Real<ssize_t (*)(int, void*, size_t)>("read");
  ThrowIfPlanted("read");
  return real(descriptor, into, length);
}
