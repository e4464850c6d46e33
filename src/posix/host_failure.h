#pragma once

#include <string>
#include <string_view>

#include "dos/failure.h"

namespace zorv::posix {

enum class Transfer { kRead, kWrite, kOther };

// The DOS number of a host failure; EIO depends on the direction of the transfer.
dos::DosError FromErrno(int error, Transfer transfer);

// strerror's words for `error`, in English whatever the locale (LANGUAGE and
// LC_MESSAGES would translate them; a report of this program's is English).
std::string EnglishWords(int error);

// The failure the host answered with `error` while `doing` something: numbered the DOS
// way, its errno and words kept.
dos::Failure HostFailure(int error, std::string_view doing, Transfer transfer = Transfer::kOther);

// The same for errno, as a call that just failed left it.
dos::Failure LastFailure(std::string_view doing, Transfer transfer = Transfer::kOther);

}  // namespace zorv::posix
