#include "platform/portable/file_errors.h"

#include <cerrno>
#include <sys/stat.h>

namespace platform::portable {

DWORD Win32ErrorForPath(int error, const std::string& path) {
  switch (error) {
    case ENOENT: {
      const auto slash = path.find_last_of('/');
      const std::string parent =
          slash == std::string::npos ? std::string(".") : path.substr(0, slash == 0 ? 1 : slash);
      struct stat info {};
      if (::stat(parent.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return ERROR_FILE_NOT_FOUND;
      return ERROR_PATH_NOT_FOUND;
    }
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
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
