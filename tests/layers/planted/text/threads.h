#pragma once

#include <pthread.h>  // no C++ standard header, and not POSIX by the old list
