/*
 * Maps an errno from a refused path to the Win32 error a caller sees; any errno not listed becomes
 * ERROR_GEN_FAILURE.
 */
#include "platform/portable/file_errors.h"

#include <cerrno>

namespace platform::portable {

DWORD Win32ErrorForPath(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR: return ERROR_FILE_NOT_FOUND;
    // A folder given where a file was expected (EISDIR) is reported as access denied.
    case EACCES:
    case EPERM:
    case EISDIR: return ERROR_ACCESS_DENIED;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case ELOOP: return ERROR_CANT_RESOLVE_FILENAME;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    default: return ERROR_GEN_FAILURE;
  }
}

}  // namespace platform::portable
