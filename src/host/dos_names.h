#pragma once

#include <string>
#include <string_view>

#include "host/dos_services.h"

namespace zorv::host {

// Where a drive letter's files live on the host, or null when the drive does not exist.
using DriveDirectory = const char* (*)(char upperCaseLetter);

// The ZORV_DRIVE_<letter> environment variables; an empty one is no drive.
const char* DriveFromEnvironment(char upperCaseLetter);

struct HostName {
  DosError error = kNoError;
  std::string path;        // what the host calls the name, in UTF-8
  bool driveRoot = false;  // the name is a drive's own root, such as C: or C:\ .
};

// Maps a DOS name onto the host. C:\X is X in the drive's directory, \X is /X and
// anything else is relative to the current directory; backslash and slash separate;
// code page 866 becomes UTF-8. A component that does not exist with exactly that
// spelling takes the spelling of an existing entry that folds to the same upper case
// (the first such entry in byte order); one that matches nothing keeps its own.
// Names DOS could not hold (control bytes, " * ? < > | or a stray colon) are 3.
HostName MapDosName(std::string_view dosName, DriveDirectory drives);

}  // namespace zorv::host
