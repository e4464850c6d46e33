// Planted by a test with LD_PRELOAD: fsync throws what no code of the program expects,
// so that the exception escapes to std::terminate while the temporary file is being
// made durable. The program's last word must then name no memory failure.
#include <stdexcept>

extern "C" int fsync(int) { throw std::runtime_error("planted in fsync"); }
