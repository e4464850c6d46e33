#pragma once

#include <functional>

#include "posix/dos_names.h"

namespace zorv::posix {

// The lookups of the name mapping on this host's file system, with the given drives;
// `quietly`, for a look, lists directories without changing their access times where
// the process may.
NameLookup HostNameLookup(std::function<const char*(char)> driveDirectory, bool quietly = false);

}  // namespace zorv::posix
