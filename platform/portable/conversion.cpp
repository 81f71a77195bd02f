// Code-page conversion.
#include "platform/portable/conversion.h"

UINT GetACP() { return 1252; }

// Both conversions fail on every input, setting ERROR_INVALID_PARAMETER and returning 0, their
// failure value.
int MultiByteToWideChar(UINT, DWORD, LPCSTR, int, LPWSTR, int) {
  SetLastError(ERROR_INVALID_PARAMETER);
  return 0;
}

int WideCharToMultiByte(UINT, DWORD, LPCWSTR, int, LPSTR, int, LPCSTR, LPBOOL) {
  SetLastError(ERROR_INVALID_PARAMETER);
  return 0;
}
