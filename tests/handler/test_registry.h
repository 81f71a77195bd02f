// The configuration key, owned by one test: the test writes its commands there through the Win32
// registry calls, and the key is gone again when the test ends. Under Wine that is the test
// prefix's registry (a 32-bit test sees the WOW6432Node view, like the handler it tests); on
// portable, the substitute.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/win32.h"

namespace handlertest {

// One value to write: a name (nullopt for the default value), a type and the exact bytes.
struct RegValue {
  std::optional<WString> Name;
  DWORD Type = REG_NONE;
  std::vector<BYTE> Data;
};

// A string's UTF-16 bytes, with its terminating NUL unless `terminated` is false.
std::vector<BYTE> TextBytes(WStringView text, bool terminated = true);
std::vector<BYTE> DwordBytes(DWORD value);

RegValue Sz(std::optional<WString> name, WStringView text, DWORD type = REG_SZ);
RegValue Dword(std::optional<WString> name, DWORD value);

// Removes a key and everything below it; a key that is not there is no error.
LSTATUS DeleteTree(HKEY parent, const WString& name);

// Writes `values` into the key `path` below `parent`, creating it as needed.
void WriteKey(HKEY parent, const WString& path, const std::vector<RegValue>& values);

class TestCatalogue {
public:
  // Removes whatever an earlier run left; creates the (empty) configuration key when `create`.
  explicit TestCatalogue(bool create = true);
  ~TestCatalogue();
  TestCatalogue(const TestCatalogue&) = delete;
  TestCatalogue& operator=(const TestCatalogue&) = delete;

  // Adds one command subkey with the given values.
  void Add(const WString& name, const std::vector<RegValue>& values) const;
  // The configuration key's path below HKEY_LOCAL_MACHINE, and a command subkey's.
  static const WString& Path();
  static WString PathOf(const WString& command) { return Path() + WSTR("\\") + command; }
};

}  // namespace handlertest
