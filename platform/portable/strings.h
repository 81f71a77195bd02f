// Text helpers of kernel32 that the system uses: string length and environment expansion.
#pragma once

#include "platform/portable/types.h"

int lstrlenW(LPCWSTR text);
DWORD ExpandEnvironmentStringsW(LPCWSTR source, LPWSTR destination, DWORD size);

// The next character: one UTF-16 code unit on, except at the terminating NUL, where it stays.
LPWSTR CharNextW(LPCWSTR text);
// Case-insensitive and case-sensitive comparison, <0, 0 or >0; a null string sorts first.
int lstrcmpiW(LPCWSTR a, LPCWSTR b);
int lstrcmpW(LPCWSTR a, LPCWSTR b);
