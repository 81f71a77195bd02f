// HRESULT from a Win32 error code, the rule every boundary between a Win32 call and a COM-facing
// result uses.
#pragma once

#include "platform/win32.h"

// A code above 0 becomes a FACILITY_WIN32 failure; 0 and values that are negative as a signed
// 32-bit number (already HRESULTs) pass through unchanged.
constexpr HRESULT HResultFromWin32(DWORD code) {
  const auto value = static_cast<LONG>(code);
  return value > 0 ? static_cast<HRESULT>(0x80070000u | (code & 0xFFFFu)) : static_cast<HRESULT>(value);
}

inline HRESULT HResultFromLastError() { return HResultFromWin32(::GetLastError()); }
