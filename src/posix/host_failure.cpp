/*
 * Turns a host errno into the Failure the rest of the program reports. LastFailure takes the
 * current errno and hands it to HostFailure, which joins the DOS number from FromErrno with the
 * words from EnglishWords. It must therefore be called before anything else can change errno.
 */
#include "posix/host_failure.h"

#include <locale.h>

#include <cerrno>
#include <cstring>

namespace zorv::posix {

using dos::DosError;

DosError FromErrno(int error, Transfer transfer) {
  switch (error) {
    case 0: return DosError::kNoError;
    case ENOENT: return DosError::kFileNotFound;
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP: return DosError::kPathNotFound;
    case EMFILE:
    case ENFILE: return DosError::kTooManyOpenFiles;
    case EACCES:
    case EPERM:
    case EISDIR:
    case EEXIST:
    case ENOTEMPTY:
    case EBUSY:
    case ETXTBSY: return DosError::kAccessDenied;
    case EBADF: return DosError::kInvalidHandle;
    case ENOMEM: return DosError::kOutOfMemory;
    case EXDEV: return DosError::kNotSameDevice;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
    case EPIPE: return DosError::kWriteShort;
    case EROFS: return DosError::kWriteProtected;
    // A caller that leaves the transfer at its default, kOther, gets kGeneralFailure here.
    case EIO:
      return transfer == Transfer::kWrite  ? DosError::kWriteFault
             : transfer == Transfer::kRead ? DosError::kReadFault
                                           : DosError::kGeneralFailure;
    default: return DosError::kGeneralFailure;
  }
}

std::string EnglishWords(int error) {
  // Made once; a locale that cannot be made leaves the words in the process's locale.
  static const locale_t english = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  // Either call's text is copied into the returned string at once, so a later call that reuses the
  // buffer cannot change it.
  return english != static_cast<locale_t>(nullptr) ? strerror_l(error, english) : std::strerror(error);
}

dos::Failure HostFailure(int error, std::string_view doing, Transfer transfer) {
  dos::Failure failure(FromErrno(error, transfer), dos::Cause::kHost, doing);
  // Kept because the number alone loses detail: ENOSPC and EPIPE both become kWriteShort.
  failure.hostErrno = error;
  failure.hostWords = EnglishWords(error);
  return failure;
}

// errno is read as the argument is passed, before the allocations in HostFailure could overwrite
// it.
dos::Failure LastFailure(std::string_view doing, Transfer transfer) { return HostFailure(errno, doing, transfer); }

}  // namespace zorv::posix
