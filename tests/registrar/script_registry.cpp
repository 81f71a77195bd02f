/*
 * Builds and reads back a registry key of the test's own below HKCU\Software. The ScriptKeys
 * constructor removes the test and expected keys and creates the test key empty. Load writes .reg
 * text into it with each "[T" turned into the key's full path. Expected loads the wanted state
 * into a second key and dumps it through the same walk as Dump, so both sides of a comparison
 * share one format. Run gives a fresh registrar TESTKEY and runs the script.
 */
#include "tests/registrar/script_registry.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include <gtest/gtest.h>

#include "handler/registry_key.h"
#include "platform/reg_file.h"
#include "registrar/script_parser.h"

namespace registrartest {
namespace {

namespace regfile = platform::regfile;

std::string U(WStringView text) { return platform::ToUtf8(text); }

// A missing key counts as deleted. Children are removed by enumerating index 0 again and again,
// since each deletion shifts the rest down. Any enumeration failure ends the loop, and
// RegDeleteKeyW then reports the outcome.
LSTATUS DeleteTree(HKEY parent, const WString& name) {
  CRegistryKey key;
  LSTATUS result = ::RegOpenKeyExW(parent, name.c_str(), 0, KEY_READ | DELETE, &key.Key);
  if (result == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
  if (result != ERROR_SUCCESS) return result;
  for (;;) {
    WCHAR child[256] = {};
    DWORD length = 256;
    if (::RegEnumKeyExW(key.Key, 0, child, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    result = DeleteTree(key.Key, WString(child, length));
    if (result != ERROR_SUCCESS) return result;
  }
  return ::RegDeleteKeyW(parent, name.c_str());
}

std::string HexBytes(const std::vector<BYTE>& bytes) {
  std::string text;
  char cell[4];
  for (const BYTE b : bytes) {
    std::snprintf(cell, sizeof cell, "%02x", b);
    text += cell;
  }
  return text;
}

// Values come first, sorted by their quoted name, with the default value shown as "@". Subkeys
// follow in enumeration order, each indented two more spaces. An ASSERT here returns from this
// level only, which leaves a shorter dump that then fails the comparison.
void DumpKey(HKEY key, const std::string& indent, std::string& out) {
  std::vector<std::pair<std::string, std::string>> values;
  // On the heap: the dump recurses once per nesting level of the deepest scripts.
  std::vector<WCHAR> valueName(16384);
  for (DWORD index = 0;; ++index) {
    WCHAR* const name = valueName.data();
    DWORD nameLength = 16384;
    DWORD type = 0;
    DWORD size = 0;
    // This first call passes no data buffer and only learns the data size.
    if (::RegEnumValueW(key, index, name, &nameLength, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) break;
    std::vector<BYTE> data(size + 2);
    DWORD dataSize = static_cast<DWORD>(data.size());
    // Reset because the first call overwrote it with the name's length.
    nameLength = 16384;
    ASSERT_EQ(::RegEnumValueW(key, index, name, &nameLength, nullptr, &type, data.data(), &dataSize), 0);
    // Trims to the size actually returned, so the two slack bytes do not show in the dump.
    data.resize(dataSize);
    values.emplace_back(nameLength == 0 ? "@" : "\"" + U(WStringView(name, nameLength)) + "\"",
                        "type " + std::to_string(type) + " [" + HexBytes(data) + "]");
  }
  std::sort(values.begin(), values.end());
  for (const auto& [name, data] : values) out += indent + "  " + name + " = " + data + "\n";
  for (DWORD index = 0;; ++index) {
    WCHAR name[256];
    DWORD length = 256;
    if (::RegEnumKeyExW(key, index, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    const WString child(name, length);
    out += indent + "[" + U(child) + "]\n";
    CRegistryKey sub;
    ASSERT_EQ(::RegOpenKeyExW(key, child.c_str(), 0, KEY_READ, &sub.Key), 0) << U(child);
    DumpKey(sub.Key, indent + "  ", out);
  }
}

std::string DumpOf(const WString& name) {
  CRegistryKey key;
  const WString path = WSTR("Software\\") + name;
  // An absent key dumps as "(absent)", which differs from the empty text of a key that exists but
  // holds nothing.
  if (::RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_READ, &key.Key) != ERROR_SUCCESS) return "(absent)\n";
  std::string out;
  DumpKey(key.Key, "", out);
  return out;
}

// Replaces every "[T" with the key's path, so "[T\A]" becomes
// "[HKEY_CURRENT_USER\Software\<name>\A]", then adds the header in front.
void LoadInto(const WString& name, const RegText& text) {
  const std::string root = "[HKEY_CURRENT_USER\\Software\\" + U(name);
  std::string file = "Windows Registry Editor Version 5.00\n\n";
  std::size_t from = 0;
  for (std::size_t at = text.find("[T"); at != std::string::npos; at = text.find("[T", from)) {
    file += text.substr(from, at - from) + root;
    from = at + 2;
  }
  file += text.substr(from);
  const auto problem = regfile::Load(file);
  ASSERT_FALSE(problem) << problem->Text() << "\n" << file;
}

// The pointer width in the name keeps 32- and 64-bit builds apart: tag "Table" on a 64-bit build
// gives "LumbriskScriptTable64".
WString KeyName(const std::string& tag, const char* suffix) {
  return platform::FromUtf8("LumbriskScript" + tag + std::to_string(sizeof(void*) * 8) + suffix);
}

}  // namespace

ScriptKeys::ScriptKeys(const std::string& tag) : TestName(KeyName(tag, "")), ExpectedName(KeyName(tag, "Expected")) {
  EXPECT_EQ(DeleteTree(HKEY_CURRENT_USER, WSTR("Software\\") + TestName), 0);
  EXPECT_EQ(DeleteTree(HKEY_CURRENT_USER, WSTR("Software\\") + ExpectedName), 0);
  LoadInto(TestName, "[T]\n");
}

ScriptKeys::~ScriptKeys() {
  DeleteTree(HKEY_CURRENT_USER, WSTR("Software\\") + TestName);
  DeleteTree(HKEY_CURRENT_USER, WSTR("Software\\") + ExpectedName);
}

void ScriptKeys::Load(const RegText& before) const { LoadInto(TestName, before); }

std::string ScriptKeys::Dump() const { return DumpOf(TestName); }

// The previous expected state is removed first, so keys from an earlier call cannot linger. The
// leading "[T]" makes the key exist even for an empty state, which then dumps as "" rather than
// "(absent)".
std::string ScriptKeys::Expected(const RegText& after) const {
  DeleteTree(HKEY_CURRENT_USER, WSTR("Software\\") + ExpectedName);
  LoadInto(ExpectedName, "[T]\n" + after);
  return DumpOf(ExpectedName);
}

std::string InTestKey(const std::string& body) {
  return "HKCU\r\n{\r\n\tNoRemove Software\r\n\t{\r\n\t\tNoRemove %TESTKEY%\r\n\t\t{\r\n" + body +
         "\r\n\t\t}\r\n\t}\r\n}\r\n";
}

// TESTKEY is added before the caller's pairs. Because the first of a name wins, a pair also named
// TESTKEY cannot redirect the script.
HRESULT Run(const ScriptKeys& keys, const std::string& script, bool registering,
            const std::vector<std::pair<std::string, std::string>>& variables) {
  CRegObject registrar;
  EXPECT_EQ(registrar.AddVariable(WSTR("TESTKEY"), keys.Name().c_str()), S_OK);
  for (const auto& [name, value] : variables) {
    EXPECT_EQ(registrar.AddVariable(platform::FromUtf8(name).c_str(), platform::FromUtf8(value).c_str()), S_OK);
  }
  CRegScriptParser parser(&registrar);
  return parser.RunScript(platform::FromUtf8(script).c_str(), registering);
}

std::string Hex(HRESULT result) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(result));
  return text;
}

}  // namespace registrartest
