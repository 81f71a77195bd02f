// The owner of one open registry key.
#pragma once

#include "platform/win32.h"

class CRegistryKey {
public:
  // The registry-view bits of an access mask (KEY_WOW64_64KEY, KEY_WOW64_32KEY).
  static constexpr REGSAM kViewMask = 0x300;

  CRegistryKey() = default;
  CRegistryKey(const CRegistryKey&) = delete;
  CRegistryKey& operator=(const CRegistryKey&) = delete;
  ~CRegistryKey() { Close(); }

  // Opens `name` below `parent` with `access`. On failure returns the error and keeps the key held
  // before; on success closes that key first and returns the result of that close.
  LONG Open(HKEY parent, LPCWSTR name, REGSAM access);

  // Closes the key if one is held; returns RegCloseKey's result, or 0 when nothing was held.
  LONG Close();

  // Reads a REG_SZ or REG_EXPAND_SZ value (null name: the default value) into `buffer` of *count
  // characters. On success *count is the number of characters stored, the value's terminating NUL
  // included. A value of another type, of an odd byte size or without a final NUL gives
  // ERROR_INVALID_DATA; *count is then 0.
  LONG QueryString(LPCWSTR valueName, LPWSTR buffer, ULONG* count) const;

  // Writes `text` and its terminating NUL as a REG_SZ value; a null text gives ERROR_INVALID_DATA.
  LONG SetString(LPCWSTR valueName, LPCWSTR text) const;

  // Creates (or opens, when it exists) `name` below `parent`: non-volatile, read and write
  // access. On success the key held before is closed and the result is that close's; ViewBits
  // becomes 0.
  LONG Create(HKEY parent, LPCWSTR name);

  // Writes a REG_MULTI_SZ value from a list of NUL-terminated strings ended by an empty one. The
  // size counts the strings up to and including the first empty one. A null list gives
  // ERROR_INVALID_DATA.
  LONG SetMultiString(LPCWSTR valueName, LPCWSTR list) const;

  // True when the key can be asked and has at least one subkey.
  bool HasSubkeys() const;

  // Deletes the subkey `name`, which must have no subkeys of its own, with its values, in the
  // registry view of ViewBits. RegDeleteKeyExW where advapi32 has it (looked up once per
  // process), else RegDeleteKeyW.
  LONG DeleteSubkey(LPCWSTR name) const;

  // Deletes the subkey `name` with everything below it, leaves first. Stops at the first key
  // that cannot be opened or deleted and returns its error; what was deleted stays deleted.
  LONG DeleteKeyTree(LPCWSTR name) const;

  HKEY Key = nullptr;
  DWORD ViewBits = 0;
};
