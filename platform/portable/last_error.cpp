/*
 * Keeps the last error per thread, as Windows does; it starts at 0.
 */
#include "platform/portable/types.h"

namespace {
thread_local DWORD LastError = 0;
}

DWORD GetLastError() { return LastError; }
void SetLastError(DWORD error) { LastError = error; }
