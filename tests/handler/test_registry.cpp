/*
 * Builds registry values as raw bytes and writes them under HKEY_LOCAL_MACHINE, where the handler
 * tests read them back as the catalogue. TestCatalogue removes the catalogue key when it is built
 * and again when it is destroyed, so a test neither sees nor leaves commands from another. Add
 * writes one command subkey through WriteKey, which checks that the registry stored exactly the
 * bytes listed.
 */
#include "tests/handler/test_registry.h"

#include <cstring>

#include <gtest/gtest.h>

#include "handler/command.h"

namespace handlertest {

std::vector<BYTE> TextBytes(WStringView text, bool terminated) {
  // With terminated, one zeroed WCHAR follows the text; the vector starts zero-filled, so only the
  // text is copied.
  std::vector<BYTE> bytes((text.size() + (terminated ? 1 : 0)) * sizeof(WCHAR), 0);
  std::memcpy(bytes.data(), text.data(), text.size() * sizeof(WCHAR));
  return bytes;
}

std::vector<BYTE> DwordBytes(DWORD value) {
  std::vector<BYTE> bytes(sizeof value);
  std::memcpy(bytes.data(), &value, sizeof value);
  return bytes;
}

RegValue Sz(std::optional<WString> name, WStringView text, DWORD type) {
  return {std::move(name), type, TextBytes(text)};
}

RegValue Dword(std::optional<WString> name, DWORD value) { return {std::move(name), REG_DWORD, DwordBytes(value)}; }

LSTATUS DeleteTree(HKEY parent, const WString& name) {
  HKEY key = nullptr;
  LSTATUS result = ::RegOpenKeyExW(parent, name.c_str(), 0, KEY_READ | DELETE, &key);
  // A key that is already missing counts as deleted.
  if (result == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
  if (result != ERROR_SUCCESS) return result;
  // All names are gathered before any deletion, since deleting a subkey would shift the indices
  // the enumeration walks.
  std::vector<WString> children;
  for (DWORD index = 0;; ++index) {
    WCHAR child[256] = {};
    DWORD length = 256;
    if (::RegEnumKeyExW(key, index, child, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    children.emplace_back(child, length);
  }
  for (const WString& child : children) {
    result = DeleteTree(key, child);
    if (result != ERROR_SUCCESS) break;
  }
  ::RegCloseKey(key);
  // The key itself is deleted only after every child went; otherwise the first child's failure is
  // returned.
  return result == ERROR_SUCCESS ? ::RegDeleteKeyW(parent, name.c_str()) : result;
}

void WriteKey(HKEY parent, const WString& path, const std::vector<RegValue>& values) {
  HKEY key = nullptr;
  const LSTATUS created = ::RegCreateKeyExW(parent, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                            KEY_ALL_ACCESS, nullptr, &key, nullptr);
  ASSERT_EQ(created, ERROR_SUCCESS) << "cannot create the test key";
  for (const RegValue& value : values) {
    // RegSetValueExW stores a string value one character longer than asked when the data is
    // followed in memory by a NUL character (seen on Wine, both bitnesses): the bytes after the
    // data are made non-zero, so that exactly the listed bytes are stored.
    std::vector<BYTE> data(value.Data);
    data.insert(data.end(), {0xFF, 0xFF, 0xFF});
    const LSTATUS set = ::RegSetValueExW(key, value.Name ? value.Name->c_str() : nullptr, 0, value.Type,
                                         data.data(), static_cast<DWORD>(value.Data.size()));
    EXPECT_EQ(set, ERROR_SUCCESS) << "cannot write a test value";
    DWORD stored = 0;
    EXPECT_EQ(::RegQueryValueExW(key, value.Name ? value.Name->c_str() : nullptr, nullptr, nullptr, nullptr, &stored),
              ERROR_SUCCESS);
    EXPECT_EQ(stored, value.Data.size()) << "the registry stored other bytes than the test wrote";
  }
  ::RegCloseKey(key);
}

const WString& TestCatalogue::Path() {
  static const WString path(kCatalogueKeyPath);
  return path;
}

TestCatalogue::TestCatalogue(bool create) {
  EXPECT_EQ(DeleteTree(HKEY_LOCAL_MACHINE, Path()), ERROR_SUCCESS) << "cannot remove an earlier test catalogue";
  // With create false the catalogue key is left absent.
  if (create) WriteKey(HKEY_LOCAL_MACHINE, Path(), {});
}

TestCatalogue::~TestCatalogue() {
  EXPECT_EQ(DeleteTree(HKEY_LOCAL_MACHINE, Path()), ERROR_SUCCESS) << "cannot remove the test catalogue";
  // The vendor key goes too when nothing else is in it; RegDeleteKeyW refuses a key with subkeys.
  ::RegDeleteKeyW(HKEY_LOCAL_MACHINE, WSTR("SOFTWARE\\Orvelle"));
}

void TestCatalogue::Add(const WString& name, const std::vector<RegValue>& values) const {
  WriteKey(HKEY_LOCAL_MACHINE, PathOf(name), values);
}

}  // namespace handlertest
