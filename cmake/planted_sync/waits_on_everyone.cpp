// Planted for the check that no test waits on I/O that is not its own: it must fail here.
#include <unistd.h>

void SettleTheDisk() { sync(); }
