// Hooks into the portable substitute that only tests use: the table of open handles and views,
// a log of the release calls, and failures injected into chosen calls.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/win32.h"

namespace platform::testing {

enum class Call {
  CreateFileW,
  GetFileSize,
  CreateFileMappingW,
  MapViewOfFileEx,
  UnmapViewOfFile,
  CloseHandle,
};

// Handles (files and mappings) and views that are open now.
std::size_t OpenHandleCount();
std::size_t MappedViewCount();

// Makes a later call of `call` fail with `error`: the first `skip` calls go through, the next
// one fails without doing anything. A failed release therefore leaves its resource open; use
// ReleaseEverything to clean up after such a test.
void FailCall(Call call, DWORD error, unsigned skip = 0);
void ClearInjectedFailures();

// Every call of UnmapViewOfFile and CloseHandle since the last take, in order, as
// "UnmapViewOfFile", "CloseHandle file" or "CloseHandle mapping" (an unknown handle is
// "CloseHandle invalid"), with " failed" appended when the call failed.
std::vector<std::string> TakeReleaseLog();

// Unmaps every view and closes every handle, without logging.
void ReleaseEverything();

}  // namespace platform::testing
