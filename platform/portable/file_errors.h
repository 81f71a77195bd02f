// Windows' error codes for a path that the POSIX file system refused, shared by the calls that
// take a file by name (loading a module, starting a program).
#pragma once

#include <string>

#include "platform/portable/types.h"

namespace platform::portable {

// A missing file is ERROR_FILE_NOT_FOUND whether or not its folder exists: loading a module or
// starting a program searches for the file and says so for both (Wine shows it; CreateFileW, in
// files.cpp, tells the two apart).
DWORD Win32ErrorForPath(int error);

}  // namespace platform::portable
