// Registration through Wine's regsvr32 in a fresh prefix, checked in the registry view of the
// DLL's (and this program's) bitness, with the other view untouched. Run by run-e2e, which
// copies the DLL to LUMBRISK_E2E_DLL and to LUMBRISK_E2E_QUOTE_DLL (a folder with apostrophes).
#include <windows.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/shell_standin.h"

namespace {

constexpr wchar_t kClassId[] = L"{6F1D3A52-8C47-4E9B-A2D5-3B7E0C91F4A8}";
constexpr wchar_t kApproved[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Shell Extensions\\Approved";
#if defined(_WIN64)
constexpr REGSAM kOwnView = KEY_WOW64_64KEY;
constexpr REGSAM kOtherView = KEY_WOW64_32KEY;
#else
constexpr REGSAM kOwnView = KEY_WOW64_32KEY;
constexpr REGSAM kOtherView = KEY_WOW64_64KEY;
#endif

std::wstring Env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::wstring() : e2e::Wide(value);
}

// A key with everything below it as lines "key PATH" and "value PATH NAME = TYPE:DATA", in
// enumeration order; nothing when the key is absent. Opened in `view` only.
void DumpKey(HKEY root, const std::wstring& rootName, const std::wstring& path, REGSAM view, std::string& out) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ | view, &key) != ERROR_SUCCESS) return;
  out += "key " + e2e::Utf8(rootName + L"\\" + path) + "\n";
  for (DWORD index = 0;; ++index) {
    wchar_t name[256];
    DWORD nameLength = 256;
    BYTE data[2048];
    DWORD size = sizeof(data);
    DWORD type = 0;
    if (RegEnumValueW(key, index, name, &nameLength, nullptr, &type, data, &size) != ERROR_SUCCESS) break;
    std::string text;
    if (type == REG_SZ) {
      text = "sz:" + e2e::Utf8(std::wstring(reinterpret_cast<const wchar_t*>(data), size / sizeof(wchar_t)));
      // The stored terminating NUL is shown, so a value without it or with two shows too.
      for (char& c : text) {
        if (c == '\0') c = '0';
      }
    } else {
      text = "type" + std::to_string(type);
    }
    out += "value " + e2e::Utf8(path) + " [" + e2e::Utf8(name) + "] = " + text + "\n";
  }
  std::vector<std::wstring> subkeys;
  for (DWORD index = 0;; ++index) {
    wchar_t name[256];
    DWORD length = 256;
    if (RegEnumKeyExW(key, index, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    subkeys.emplace_back(name);
  }
  RegCloseKey(key);
  for (const std::wstring& subkey : subkeys) DumpKey(root, rootName, path + L"\\" + subkey, view, out);
}

// Everything registration may touch. exefile only below ShellEx: the prefix has its own keys
// there, which registration leaves alone.
std::string Registration(REGSAM view) {
  std::string out;
  DumpKey(HKEY_CLASSES_ROOT, L"HKCR", std::wstring(L"CLSID\\") + kClassId, view, out);
  DumpKey(HKEY_CLASSES_ROOT, L"HKCR", L"dllfile", view, out);
  DumpKey(HKEY_CLASSES_ROOT, L"HKCR", L"exefile\\ShellEx", view, out);
  DumpKey(HKEY_LOCAL_MACHINE, L"HKLM", kApproved, view, out);
  return out;
}

std::string Registered(const std::wstring& dllPath) {
  const std::string id = e2e::Utf8(kClassId);
  const std::string clsid = "CLSID\\" + id;
  return "key HKCR\\" + clsid + "\n" +
         "value " + clsid + " [] = sz:Lumbrisk0\n" +
         "key HKCR\\" + clsid + "\\InprocServer32\n" +
         "value " + clsid + "\\InprocServer32 [] = sz:" + e2e::Utf8(dllPath) + "0\n" +
         "value " + clsid + "\\InprocServer32 [ThreadingModel] = sz:Apartment0\n" +
         "key HKCR\\dllfile\n"
         "key HKCR\\dllfile\\ShellEx\n"
         "key HKCR\\dllfile\\ShellEx\\ContextMenuHandlers\n"
         "key HKCR\\dllfile\\ShellEx\\ContextMenuHandlers\\Kestrane\n"
         "value dllfile\\ShellEx\\ContextMenuHandlers\\Kestrane [] = sz:" + id + "0\n" +
         "key HKCR\\exefile\\ShellEx\n"
         "key HKCR\\exefile\\ShellEx\\ContextMenuHandlers\n"
         "key HKCR\\exefile\\ShellEx\\ContextMenuHandlers\\Kestrane\n"
         "value exefile\\ShellEx\\ContextMenuHandlers\\Kestrane [] = sz:" + id + "0\n" +
         "key HKLM\\" + e2e::Utf8(kApproved) + "\n" +
         "value " + e2e::Utf8(kApproved) + " [" + id + "] = sz:Lumbrisk0\n";
}

// What unregistration leaves: the keys marked NoRemove, and the empty Approved key.
const std::string kUnregistered =
    "key HKCR\\dllfile\n"
    "key HKCR\\dllfile\\ShellEx\n"
    "key HKCR\\dllfile\\ShellEx\\ContextMenuHandlers\n"
    "key HKCR\\exefile\\ShellEx\n"
    "key HKCR\\exefile\\ShellEx\\ContextMenuHandlers\n"
    "key HKLM\\" + e2e::Utf8(kApproved) + "\n";

// Runs regsvr32 of this program's bitness (system32 is the 32-bit one for a 32-bit program) and
// returns its exit code.
DWORD Regsvr32(const std::wstring& options, const std::wstring& dll) {
  std::wstring line = L"regsvr32.exe /s " + options + (options.empty() ? L"" : L" ") + L"\"" + dll + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process{};
  // On a heavily loaded machine Wine now and then fails a start with ERROR_INTERNAL_ERROR before
  // regsvr32 runs at all; only that start is tried again, never anything regsvr32 did.
  BOOL started = FALSE;
  for (int attempt = 0; attempt < 3 && !started; ++attempt) {
    if (attempt > 0) Sleep(200);
    started = CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process);
    if (!started && GetLastError() != ERROR_INTERNAL_ERROR) break;
  }
  if (!started) {
    ADD_FAILURE() << "CreateProcessW regsvr32: " << GetLastError();
    return 0xFFFFFFFF;
  }
  WaitForSingleObject(process.hProcess, 60000);
  DWORD code = 0xFFFFFFFF;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return code;
}

// The DLL's own entry point, for the exact result code that regsvr32 only reports as exit 5.
HRESULT CallExport(const std::wstring& dll, const char* name) {
  HMODULE module = LoadLibraryW(dll.c_str());
  if (module == nullptr) return HRESULT_FROM_WIN32(GetLastError());
  using Entry = HRESULT(STDAPICALLTYPE*)();
  const auto entry = reinterpret_cast<Entry>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
  const HRESULT result = entry != nullptr ? entry() : E_NOTIMPL;
  FreeLibrary(module);
  return result;
}

class Regsvr32Test : public testing::Test {
protected:
  void SetUp() override {
    dll_ = Env("LUMBRISK_E2E_DLL");
    quoteDll_ = Env("LUMBRISK_E2E_QUOTE_DLL");
    ASSERT_FALSE(dll_.empty()) << "LUMBRISK_E2E_DLL is not set; run-e2e sets it";
    // Every case starts from a registration taken back, which leaves the NoRemove keys (a fresh
    // prefix has no dllfile key at all).
    ASSERT_EQ(Regsvr32(L"", dll_), 0u);
    ASSERT_EQ(Regsvr32(L"/u", dll_), 0u);
    ASSERT_EQ(Registration(kOwnView), kUnregistered);
  }
  void TearDown() override { Regsvr32(L"/u", dll_); }

  std::wstring dll_;
  std::wstring quoteDll_;
};

TEST_F(Regsvr32Test, RegistersExactlyTheEntriesInItsOwnView) {
  [[maybe_unused]] const std::string otherBefore = Registration(kOtherView);
  ASSERT_EQ(Regsvr32(L"", dll_), 0u);
  EXPECT_EQ(Registration(kOwnView), Registered(dll_));
  // The class key and the Approved value belong to the DLL's view; the handler keys under
  // dllfile and exefile are shared by both views, as on 64-bit Windows.
  std::string otherAfter = Registration(kOtherView);
  EXPECT_EQ(otherAfter.find(e2e::Utf8(std::wstring(L"CLSID\\") + kClassId)), std::string::npos) << otherAfter;
  EXPECT_EQ(otherAfter.find("[" + e2e::Utf8(kClassId) + "]"), std::string::npos) << otherAfter;
#if !defined(_WIN64)
  // Seen from the 64-bit view, what a 32-bit registration wrote under dllfile and exefile is
  // there too. (A 64-bit program that asks Wine for the 32-bit view of those keys is sent to
  // Wow6432Node instead, so the check runs one way only.)
  EXPECT_NE(otherAfter, otherBefore) << "the handler keys are shared by both views";
#endif
}

TEST_F(Regsvr32Test, RegisteringTwiceLeavesOneCopy) {
  ASSERT_EQ(Regsvr32(L"", dll_), 0u);
  ASSERT_EQ(Regsvr32(L"", dll_), 0u);
  EXPECT_EQ(Registration(kOwnView), Registered(dll_));
}

TEST_F(Regsvr32Test, UnregisteringLeavesOnlyTheNoRemoveKeys) {
  ASSERT_EQ(Regsvr32(L"", dll_), 0u);
  ASSERT_EQ(Regsvr32(L"/u", dll_), 0u);
  EXPECT_EQ(Registration(kOwnView), kUnregistered);
  // The classes key itself is NoRemove too.
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, L"CLSID", 0, KEY_READ | kOwnView, &key), ERROR_SUCCESS);
  RegCloseKey(key);
}

TEST_F(Regsvr32Test, InstallOptionsGoThroughDllInstall) {
  // regsvr32 /i calls DllRegisterServer and then DllInstall(TRUE); /u /i calls DllInstall(FALSE)
  // and DllUnregisterServer, and the second finds the approved value gone (0x80070002, exit 5)
  // after everything was removed; /n /i calls only DllInstall. The command-line text never
  // changes the outcome.
  struct Case {
    const wchar_t* Options;
    DWORD Exit;
    bool Registered;
  };
  const Case cases[] = {
      {L"/n /i", 0, true},
      {L"/u /n /i", 0, false},
      {L"/n /i:anything", 0, true},
      {L"/u /i:\"more text\"", 5, false},
      {L"/i", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(e2e::Utf8(c.Options));
    EXPECT_EQ(Regsvr32(c.Options, dll_), c.Exit);
    EXPECT_EQ(Registration(kOwnView), c.Registered ? Registered(dll_) : kUnregistered);
  }
}

TEST_F(Regsvr32Test, WithoutTheApprovedKeyNothingIsWritten) {
  ASSERT_EQ(RegDeleteKeyExW(HKEY_LOCAL_MACHINE, kApproved, kOwnView, 0), ERROR_SUCCESS);
  const std::string before = Registration(kOwnView);
  EXPECT_EQ(Regsvr32(L"", dll_), 5u);
  EXPECT_EQ(Regsvr32(L"/n /i", dll_), 5u);
  EXPECT_EQ(CallExport(dll_, "DllRegisterServer"), static_cast<HRESULT>(0x80070002));
  EXPECT_EQ(Registration(kOwnView), before);
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kApproved, 0, nullptr, 0, KEY_ALL_ACCESS | kOwnView, nullptr, &key,
                            nullptr),
            ERROR_SUCCESS);
  RegCloseKey(key);
}

TEST_F(Regsvr32Test, UnregisteringWithoutTheApprovedValueKeepsTheClass) {
  ASSERT_EQ(Regsvr32(L"", dll_), 0u);
  HKEY approved = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kApproved, 0, KEY_SET_VALUE | kOwnView, &approved), ERROR_SUCCESS);
  ASSERT_EQ(RegDeleteValueW(approved, kClassId), ERROR_SUCCESS);
  RegCloseKey(approved);
  const std::string before = Registration(kOwnView);
  EXPECT_EQ(Regsvr32(L"/u", dll_), 5u);
  EXPECT_EQ(CallExport(dll_, "DllUnregisterServer"), static_cast<HRESULT>(0x80070002));
  EXPECT_EQ(Registration(kOwnView), before);
  EXPECT_NE(before.find("InprocServer32"), std::string::npos);
  // Registered again, it can be removed as usual (TearDown).
  ASSERT_EQ(Regsvr32(L"", dll_), 0u);
}

TEST_F(Regsvr32Test, AnApostropheInThePathIsWrittenOnce) {
  ASSERT_FALSE(quoteDll_.empty()) << "LUMBRISK_E2E_QUOTE_DLL is not set";
  ASSERT_NE(quoteDll_.find(L'\''), std::wstring::npos);
  ASSERT_EQ(Regsvr32(L"", quoteDll_), 0u);
  EXPECT_EQ(Registration(kOwnView), Registered(quoteDll_));
  ASSERT_EQ(Regsvr32(L"/u", quoteDll_), 0u);
  EXPECT_EQ(Registration(kOwnView), kUnregistered);
}

}  // namespace
