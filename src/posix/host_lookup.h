#pragma once

#include <functional>

#include "posix/dos_names.h"

namespace zorv::posix {

// The lookups of the name mapping on this host's file system, with the given drives.
NameLookup HostNameLookup(std::function<const char*(char)> driveDirectory);

}  // namespace zorv::posix
