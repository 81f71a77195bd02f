// Text helpers of kernel32 that the system uses: string length and environment expansion.
#pragma once

#include "platform/portable/types.h"

int lstrlenW(LPCWSTR text);
DWORD ExpandEnvironmentStringsW(LPCWSTR source, LPWSTR destination, DWORD size);
