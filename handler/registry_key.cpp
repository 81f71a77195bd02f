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

LONG CRegistryKey::Create(HKEY parent, LPCWSTR name) {
  HKEY created = nullptr;
  const LONG result = ::RegCreateKeyExW(parent, name, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_READ | KEY_WRITE,
                                        nullptr, &created, nullptr);
  if (result != ERROR_SUCCESS) return result;
  const LONG closed = Close();
  Key = created;
  ViewBits = 0;
  return closed;
}

LONG CRegistryKey::SetMultiString(LPCWSTR valueName, LPCWSTR list) const {
  if (list == nullptr) return static_cast<LONG>(ERROR_INVALID_DATA);
  std::size_t units = 0;
  for (LPCWSTR text = list;;) {
    const auto length = static_cast<std::size_t>(::lstrlenW(text));
    units += length + 1;
    if (length == 0) break;
    text += length + 1;
  }
  if (units > 0x7FFFFFFFu / sizeof(WCHAR)) return static_cast<LONG>(ERROR_INVALID_DATA);
  return ::RegSetValueExW(Key, valueName, 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(list),
                          static_cast<DWORD>(units * sizeof(WCHAR)));
}

bool CRegistryKey::HasSubkeys() const {
  DWORD subkeys = 0;
  const LONG result = ::RegQueryInfoKeyW(Key, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, nullptr,
                                         nullptr, nullptr, nullptr, nullptr);
  return result == ERROR_SUCCESS && subkeys > 0;
}

namespace {

using DeleteKeyExFunction = LSTATUS(WINAPI*)(HKEY, LPCWSTR, REGSAM, DWORD);

// RegDeleteKeyExW is missing before Windows XP x64 / Vista, so it is looked up rather than
// imported: a DLL that imports it would not load at all there.
DeleteKeyExFunction FindDeleteKeyEx() {
  const HMODULE advapi = ::GetModuleHandleW(WSTR("Advapi32.dll"));
  if (advapi == nullptr) return nullptr;
  const FARPROC found = ::GetProcAddress(advapi, "RegDeleteKeyExW");
  // Through the generic function type, which GCC lets convert to any other.
  return reinterpret_cast<DeleteKeyExFunction>(reinterpret_cast<void (*)()>(found));
}

}  // namespace

LONG CRegistryKey::DeleteSubkey(LPCWSTR name) const {
  // Looked up on the first call and remembered, found or not, for the life of the process.
  static const DeleteKeyExFunction deleteKeyEx = FindDeleteKeyEx();
  if (deleteKeyEx != nullptr) return deleteKeyEx(Key, name, ViewBits, 0);
  return ::RegDeleteKeyW(Key, name);
}

LONG CRegistryKey::DeleteKeyTree(LPCWSTR name) const {
  CRegistryKey opened;
  const LONG result = opened.Open(Key, name, KEY_READ | KEY_WRITE | ViewBits);
  if (result != ERROR_SUCCESS) return result;
  for (;;) {
    WCHAR subkey[256];
    DWORD length = 256;
    if (::RegEnumKeyExW(opened.Key, 0, subkey, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    const LONG deleted = opened.DeleteKeyTree(subkey);
    if (deleted != ERROR_SUCCESS) return deleted;
  }
  opened.Close();
  return DeleteSubkey(name);
}
