// HRESULT from a Win32 error code, the rule every boundary between a Win32 call and a COM-facing
// result uses.
#pragma once

#include <new>

#include "platform/win32.h"

// A code above 0 becomes a FACILITY_WIN32 failure; 0 and values that are negative as a signed
// 32-bit number (already HRESULTs) pass through unchanged.
constexpr HRESULT HResultFromWin32(DWORD code) {
  const auto value = static_cast<LONG>(code);
  return value > 0 ? static_cast<HRESULT>(0x80070000u | (code & 0xFFFFu)) : static_cast<HRESULT>(value);
}

inline HRESULT HResultFromLastError() { return HResultFromWin32(::GetLastError()); }

// For a call that reported failure: its last error as an HRESULT, or E_FAIL when it left the
// last error at 0, which would otherwise read as S_OK.
inline HRESULT HResultFromFailedCall() {
  const HRESULT result = HResultFromLastError();
  return FAILED(result) ? result : E_FAIL;
}

// For a Win32 call whose failure otherwise just means "nothing there": a call that ran out of
// memory says nothing of the kind, so it is raised as std::bad_alloc and the operation fails as
// a whole (with E_OUTOFMEMORY) instead of going on with something missing.
inline void ThrowIfOutOfMemory(DWORD error) {
  if (error == ERROR_NOT_ENOUGH_MEMORY || error == ERROR_OUTOFMEMORY) throw std::bad_alloc();
}
