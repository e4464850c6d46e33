#include <unistd.h>  // POSIX outside posix/
