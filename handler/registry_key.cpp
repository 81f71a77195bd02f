#include "handler/registry_key.h"

#include <algorithm>

LONG CRegistryKey::Open(HKEY parent, LPCWSTR name, REGSAM access) {
  HKEY opened = nullptr;
  const LONG result = ::RegOpenKeyExW(parent, name, 0, access, &opened);
  if (result != ERROR_SUCCESS) return result;
  const LONG closed = Close();
  Key = opened;
  ViewBits = access & kViewMask;
  return closed;
}

LONG CRegistryKey::Close() {
  LONG result = ERROR_SUCCESS;
  if (Key != nullptr) {
    result = ::RegCloseKey(Key);
    Key = nullptr;
  }
  ViewBits = 0;
  return result;
}

LONG CRegistryKey::QueryString(LPCWSTR valueName, LPWSTR buffer, ULONG* count) const {
  // The registry is offered no more bytes than the buffer has, even for a count whose byte size
  // would not fit 32 bits.
  const DWORD offered = static_cast<DWORD>(std::min<ULONG>(*count, 0x7FFFFFFFu)) * sizeof(WCHAR);
  DWORD size = offered;
  *count = 0;
  DWORD type = REG_NONE;
  const LONG result = ::RegQueryValueExW(Key, valueName, nullptr, &type, reinterpret_cast<LPBYTE>(buffer), &size);
  if (result != ERROR_SUCCESS) return result;
  if (type != REG_SZ && type != REG_EXPAND_SZ) return static_cast<LONG>(ERROR_INVALID_DATA);
  if (size != 0) {
    // The registry stores whatever bytes it was given: text must come whole and NUL-terminated.
    if (size % sizeof(WCHAR) != 0 || size > offered || buffer[size / sizeof(WCHAR) - 1] != WSTR('\0')) {
      return static_cast<LONG>(ERROR_INVALID_DATA);
    }
  } else if (offered != 0) {  // a caller's buffer of no characters has no room for it
    buffer[0] = WSTR('\0');
  }
  *count = size / sizeof(WCHAR);
  return ERROR_SUCCESS;
}

LONG CRegistryKey::SetString(LPCWSTR valueName, LPCWSTR text) const {
  if (text == nullptr) return static_cast<LONG>(ERROR_INVALID_DATA);
  const auto size = static_cast<DWORD>((::lstrlenW(text) + 1) * sizeof(WCHAR));
  return ::RegSetValueExW(Key, valueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(text), size);
}
