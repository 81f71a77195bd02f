// Windows' error codes for a path that the POSIX file system refused, shared by the calls that
// take a file by name (loading a module, starting a program).
#pragma once

#include <string>

#include "platform/portable/types.h"

namespace platform::portable {

// ENOENT becomes ERROR_FILE_NOT_FOUND when the folder that should hold the file exists and
// ERROR_PATH_NOT_FOUND when it does not, as Windows tells the two apart.
DWORD Win32ErrorForPath(int error, const std::string& path);

}  // namespace platform::portable
