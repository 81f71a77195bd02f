// Self-registration against the portable registry: each case is the registry before, the calls,
// the result and the registry after, as .reg text. Windows' own behaviour is shown by the
// end-to-end run (tests/e2e), where regsvr32 registers the real DLL.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/reg_file.h"
#include "platform/testing.h"
#include "platform/this_module.h"
#include "platform/win32.h"
#include "server/module.h"
#include "server/module_state.h"
#include "server/registration.h"

namespace {

namespace pt = platform::testing;
using platform::regfile::Subtree;

constexpr char kHeader[] = "Windows Registry Editor Version 5.00\n\n";
constexpr char kApprovedKey[] =
    "[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows\\CurrentVersion\\Shell Extensions\\Approved]\n";
constexpr char kClassId[] = "{6F1D3A52-8C47-4E9B-A2D5-3B7E0C91F4A8}";
constexpr WCHAR kDllPath[] = u"C:\\Program Files\\Lumbrisk\\lumbrisk.dll";

// The registry text of what registration may touch, in one fixed order: the class key, the
// dllfile and exefile trees, the Approved key. Keys that are not there are left out.
std::string Snapshot() {
  const std::vector<Subtree> subtrees = {
      {HKEY_CLASSES_ROOT, u"CLSID\\{6F1D3A52-8C47-4E9B-A2D5-3B7E0C91F4A8}"},
      {HKEY_CLASSES_ROOT, u"dllfile"},
      {HKEY_CLASSES_ROOT, u"exefile"},
      {HKEY_LOCAL_MACHINE, kApprovedKeyPath},
  };
  const platform::regfile::Saved saved = platform::regfile::Save(subtrees);
  if (saved.Error) return "save failed: " + saved.Error->Text();
  // UTF-16LE after a byte-order mark; shown as UTF-8 without carriage returns.
  WString text(reinterpret_cast<const WCHAR*>(saved.Bytes.data() + 2), (saved.Bytes.size() - 2) / 2);
  std::string out;
  for (const char c : platform::ToUtf8(text)) {
    if (c != '\r') out += c;
  }
  return out;
}

// Every key and value of the whole registry, to show that a failed call wrote nothing.
std::string WholeRegistry() {
  const platform::regfile::Saved saved = platform::regfile::Save(platform::regfile::WholeRegistry());
  return saved.Error ? "save failed: " + saved.Error->Text() : saved.Bytes;
}

std::string Escaped(const std::string& path) {
  std::string out;
  for (const char c : path) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// The registry that registration leaves with the DLL at `dllPath` (UTF-8).
std::string Registered(const std::string& dllPath, bool approved = true) {
  const std::string id = kClassId;
  return std::string(kHeader) +
         "[HKEY_CLASSES_ROOT\\CLSID\\" + id + "]\n@=\"Lumbrisk\"\n\n" +
         "[HKEY_CLASSES_ROOT\\CLSID\\" + id + "\\InprocServer32]\n@=\"" + Escaped(dllPath) +
         "\"\n\"ThreadingModel\"=\"Apartment\"\n\n" +
         "[HKEY_CLASSES_ROOT\\dllfile]\n\n"
         "[HKEY_CLASSES_ROOT\\dllfile\\ShellEx]\n\n"
         "[HKEY_CLASSES_ROOT\\dllfile\\ShellEx\\ContextMenuHandlers]\n\n"
         "[HKEY_CLASSES_ROOT\\dllfile\\ShellEx\\ContextMenuHandlers\\Kestrane]\n@=\"" + id + "\"\n\n" +
         "[HKEY_CLASSES_ROOT\\exefile]\n\n"
         "[HKEY_CLASSES_ROOT\\exefile\\ShellEx]\n\n"
         "[HKEY_CLASSES_ROOT\\exefile\\ShellEx\\ContextMenuHandlers]\n\n"
         "[HKEY_CLASSES_ROOT\\exefile\\ShellEx\\ContextMenuHandlers\\Kestrane]\n@=\"" + id + "\"\n\n" +
         (approved ? std::string(kApprovedKey) + "\"" + id + "\"=\"Lumbrisk\"\n\n" : std::string(kApprovedKey) + "\n");
}

// What unregistration leaves: the NoRemove keys and the Approved key without our value.
const std::string kUnregistered = std::string(kHeader) +
                                  "[HKEY_CLASSES_ROOT\\dllfile]\n\n"
                                  "[HKEY_CLASSES_ROOT\\dllfile\\ShellEx]\n\n"
                                  "[HKEY_CLASSES_ROOT\\dllfile\\ShellEx\\ContextMenuHandlers]\n\n"
                                  "[HKEY_CLASSES_ROOT\\exefile]\n\n"
                                  "[HKEY_CLASSES_ROOT\\exefile\\ShellEx]\n\n"
                                  "[HKEY_CLASSES_ROOT\\exefile\\ShellEx\\ContextMenuHandlers]\n\n" +
                                  kApprovedKey + "\n";

const std::string kFresh = std::string(kHeader) + kApprovedKey + "\n";
// What a registration whose class walk failed leaves: the script's block is taken back, the
// approved value stays for DllInstall's unregistration to remove.
const std::string kApprovedOnly =
    std::string(kHeader) + kApprovedKey + "\"" + kClassId + "\"=\"Lumbrisk\"\n\n";

void CreateApprovedKey() {
  HKEY key = nullptr;
  ASSERT_EQ(::RegCreateKeyExW(HKEY_LOCAL_MACHINE, kApprovedKeyPath, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                              nullptr),
            ERROR_SUCCESS);
  ::RegCloseKey(key);
}

void DeleteApprovedValue() {
  HKEY key = nullptr;
  ASSERT_EQ(::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kApprovedKeyPath, 0, KEY_SET_VALUE, &key), ERROR_SUCCESS);
  ASSERT_EQ(::RegDeleteValueW(key, u"{6F1D3A52-8C47-4E9B-A2D5-3B7E0C91F4A8}"), ERROR_SUCCESS);
  ::RegCloseKey(key);
}

// A started module (its display name loaded), a registry with the empty Approved key that every
// NT system has, and the DLL's path. Every case ends with no key, task memory block or BSTR
// beyond the module's own left behind.
class RegistrationTest : public testing::Test {
protected:
  void SetUp() override {
    pt::ResetRegistry();
    CreateApprovedKey();
    pt::SetModuleFileName(kDllPath);
    ASSERT_NE(DisplayName, nullptr);
    strings_ = pt::LiveBStringCount();
  }
  void TearDown() override {
    pt::ClearInjectedFailures();
    pt::SetReportedPlatformId(VER_PLATFORM_WIN32_NT);
    pt::SetModuleFileName(u"");
    EXPECT_EQ(pt::OpenRegistryKeyCount(), 0u);
    EXPECT_EQ(pt::TaskMemBlockCount(), 0u);
    EXPECT_EQ(pt::LiveBStringCount(), strings_);
    EXPECT_EQ(pt::LoadedModuleCount(), 0u);
  }

  ModuleLifetime lifetime_{platform::ThisModule()};
  std::size_t strings_ = 0;
};

TEST_F(RegistrationTest, RegisterWritesTheClassTheHandlersAndTheApprovedValue) {
  EXPECT_EQ(Snapshot(), kFresh);
  ASSERT_EQ(DllRegisterServer(), S_OK);
  EXPECT_EQ(Snapshot(), Registered("C:\\Program Files\\Lumbrisk\\lumbrisk.dll"));
  // Again: the ForceRemove keys are deleted and written anew, so there is still one copy.
  ASSERT_EQ(DllRegisterServer(), S_OK);
  EXPECT_EQ(Snapshot(), Registered("C:\\Program Files\\Lumbrisk\\lumbrisk.dll"));
}

TEST_F(RegistrationTest, UnregisterLeavesTheNoRemoveKeys) {
  ASSERT_EQ(DllRegisterServer(), S_OK);
  ASSERT_EQ(DllUnregisterServer(), S_OK);
  EXPECT_EQ(Snapshot(), kUnregistered);
}

TEST_F(RegistrationTest, KeysOfOthersUnderTheSharedKeysSurvive) {
  ASSERT_FALSE(platform::regfile::Load("Windows Registry Editor Version 5.00\n"
                                       "[HKEY_CLASSES_ROOT\\exefile\\shell\\open\\command]\n@=\"\\\"%1\\\" %*\"\n"
                                       "[HKEY_CLASSES_ROOT\\exefile\\ShellEx\\ContextMenuHandlers\\Other]\n"
                                       "@=\"{00000000-0000-0000-0000-000000000001}\"\n"));
  ASSERT_EQ(DllRegisterServer(), S_OK);
  ASSERT_EQ(DllUnregisterServer(), S_OK);
  EXPECT_NE(Snapshot().find("[HKEY_CLASSES_ROOT\\exefile\\shell\\open\\command]\n@=\"\\\"%1\\\" %*\"\n"),
            std::string::npos);
  EXPECT_NE(Snapshot().find("ContextMenuHandlers\\Other]"), std::string::npos);
  EXPECT_EQ(Snapshot().find("Kestrane"), std::string::npos);
}

// The approved-list step fails before anything else happens: the registry is exactly as before
// (for registration, the whole registry), the script did not run and the locale was not touched.
TEST_F(RegistrationTest, ApprovedListFailuresStopEarly) {
  struct Case {
    const char* Name;
    bool RegisteredBefore;
    void (*Prepare)();
    HRESULT (*Call)();
    HRESULT Expected;
  };
  const Case cases[] = {
      {"register, Approved key missing", false,
       [] { ASSERT_EQ(::RegDeleteKeyW(HKEY_LOCAL_MACHINE, kApprovedKeyPath), ERROR_SUCCESS); }, DllRegisterServer,
       static_cast<HRESULT>(0x80070002)},
      {"register, Approved key read-only", false,
       [] { ASSERT_EQ(pt::SetKeyAccess(HKEY_LOCAL_MACHINE, kApprovedKeyPath, pt::KeyAccess::ReadOnly), 0); },
       DllRegisterServer, static_cast<HRESULT>(0x80070005)},
      {"register, writing the value fails", false,
       [] { pt::FailCall(pt::Call::RegSetValueExW, ERROR_ACCESS_DENIED); }, DllRegisterServer,
       static_cast<HRESULT>(0x80070005)},
      {"unregister, Approved value already gone", true, DeleteApprovedValue, DllUnregisterServer,
       static_cast<HRESULT>(0x80070002)},
      {"unregister, Approved key missing", true,
       [] {
         DeleteApprovedValue();
         ASSERT_EQ(::RegDeleteKeyW(HKEY_LOCAL_MACHINE, kApprovedKeyPath), ERROR_SUCCESS);
       },
       DllUnregisterServer, static_cast<HRESULT>(0x80070002)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    pt::ResetRegistry();
    CreateApprovedKey();
    if (c.RegisteredBefore) {
      ASSERT_EQ(DllRegisterServer(), S_OK);
    }
    c.Prepare();
    const std::string before = WholeRegistry();
    ::SetThreadLocale(0x0407);
    EXPECT_EQ(c.Call(), c.Expected);
    pt::ClearInjectedFailures();
    EXPECT_EQ(WholeRegistry(), before);
    EXPECT_EQ(::GetThreadLocale(), 0x0407u);
  }
}

// Without the NT platform (or without an answer from GetVersionExW) the approved list is neither
// read nor written: registration goes straight to the script, even with no Approved key at all.
TEST_F(RegistrationTest, NotNtSkipsTheApprovedList) {
  struct Case {
    const char* Name;
    void (*NotNt)();
  };
  const Case cases[] = {
      {"platform id 1", [] { pt::SetReportedPlatformId(VER_PLATFORM_WIN32_WINDOWS); }},
      {"GetVersionExW fails", [] { pt::FailCall(pt::Call::GetVersionExW, ERROR_INVALID_PARAMETER); }},
  };
  const std::string registered = Registered("C:\\Program Files\\Lumbrisk\\lumbrisk.dll");
  const std::string registeredWithoutApproved = registered.substr(0, registered.find(kApprovedKey));
  const std::string unregisteredWithoutApproved = kUnregistered.substr(0, kUnregistered.find(kApprovedKey));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    pt::ResetRegistry();
    c.NotNt();
    EXPECT_EQ(DllRegisterServer(), S_OK);
    EXPECT_EQ(Snapshot(), registeredWithoutApproved);
    c.NotNt();
    EXPECT_EQ(DllUnregisterServer(), S_OK);
    EXPECT_EQ(Snapshot(), unregisteredWithoutApproved);
    pt::ClearInjectedFailures();
    pt::SetReportedPlatformId(VER_PLATFORM_WIN32_NT);
  }
}

TEST_F(RegistrationTest, ApostrophesInTheModulePathAreWrittenOnce) {
  const WCHAR* const paths[] = {
      u"C:\\O'Brien's Tools\\lumbrisk.dll",
      u"C:\\''\\'''.dll",
      u"C:\\Dossier r\u00e9serv\u00e9\\l'\u00e9t\u00e9.dll",
  };
  for (const WCHAR* path : paths) {
    SCOPED_TRACE(platform::ToUtf8(path));
    pt::ResetRegistry();
    CreateApprovedKey();
    pt::SetModuleFileName(path);
    ASSERT_EQ(DllRegisterServer(), S_OK);
    EXPECT_EQ(Snapshot(), Registered(platform::ToUtf8(path)));
    ASSERT_EQ(DllUnregisterServer(), S_OK);
    EXPECT_EQ(Snapshot(), kUnregistered);
  }
}

// A path of 259 characters fits the 260-character buffer with its NUL, doubled or not; one of
// 260 or more does not, and registration then fails with ERROR_INSUFFICIENT_BUFFER.
TEST_F(RegistrationTest, ModulePathLengths) {
  const WString folder = u"C:\\";
  const WString suffix = u".dll";
  struct Case {
    std::size_t Length;
    WCHAR Fill;
    HRESULT Expected;
  };
  const Case cases[] = {
      {259, u'a', S_OK},
      {259, u'\'', S_OK},  // every apostrophe doubled: 508 of them still fit the 520
      {260, u'a', static_cast<HRESULT>(0x8007007A)},
      {400, u'a', static_cast<HRESULT>(0x8007007A)},
  };
  for (const Case& c : cases) {
    const WString path = folder + WString(c.Length - folder.size() - suffix.size(), c.Fill) + suffix;
    SCOPED_TRACE(platform::ToUtf8(path));
    pt::ResetRegistry();
    CreateApprovedKey();
    pt::SetModuleFileName(path);
    EXPECT_EQ(DllRegisterServer(), c.Expected);
    if (c.Expected == S_OK) {
      EXPECT_EQ(Snapshot(), Registered(platform::ToUtf8(path)));
    } else {
      EXPECT_EQ(Snapshot(), kApprovedOnly) << "only the approved value stays";
    }
  }
}

// Failures inside the class walk: the result is the failing call's, the thread's locale comes
// back, COM's class-identifier string is freed, and nothing but the approved value is left.
TEST_F(RegistrationTest, FailuresInTheClassWalk) {
  struct Case {
    const char* Name;
    pt::Call Call;
    DWORD Error;
    unsigned Skip;
    HRESULT Expected;
  };
  const Case cases[] = {
      {"StringFromCLSID has no memory", pt::Call::CoTaskMemAlloc, ERROR_OUTOFMEMORY, 0, E_OUTOFMEMORY},
      {"GetModuleFileNameW fails", pt::Call::GetModuleFileNameW, ERROR_ACCESS_DENIED, 0,
       static_cast<HRESULT>(0x80070005)},
      {"a key of the script cannot be created", pt::Call::RegCreateKeyExW, ERROR_ACCESS_DENIED, 3,
       static_cast<HRESULT>(0x80070005)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    pt::ResetRegistry();
    CreateApprovedKey();
    ::SetThreadLocale(0x0411);
    pt::FailCall(c.Call, c.Error, c.Skip);
    EXPECT_EQ(DllRegisterServer(), c.Expected);
    pt::ClearInjectedFailures();
    EXPECT_EQ(::GetThreadLocale(), 0x0411u);
    EXPECT_EQ(Snapshot(), kApprovedOnly);
    EXPECT_EQ(pt::TaskMemBlockCount(), 0u);
  }
}

// DllInstall: registration, and unregistration after a failed one; the command line never
// matters, null included.
TEST_F(RegistrationTest, DllInstall) {
  const WCHAR* const commandLines[] = {nullptr, u"", u"anything at all", u"/u"};
  for (const WCHAR* commandLine : commandLines) {
    SCOPED_TRACE(commandLine == nullptr ? "null" : platform::ToUtf8(commandLine));
    pt::ResetRegistry();
    CreateApprovedKey();
    EXPECT_EQ(DllInstall(TRUE, commandLine), S_OK);
    EXPECT_EQ(Snapshot(), Registered("C:\\Program Files\\Lumbrisk\\lumbrisk.dll"));
    EXPECT_EQ(DllInstall(FALSE, commandLine), S_OK);
    EXPECT_EQ(Snapshot(), kUnregistered);
    // Unregistering what is not registered reports the missing Approved value.
    EXPECT_EQ(DllInstall(FALSE, commandLine), static_cast<HRESULT>(0x80070002));

    // A registration that fails in its script is unregistered, approved value included; its own
    // failure is the result.
    pt::ResetRegistry();
    CreateApprovedKey();
    pt::FailCall(pt::Call::RegCreateKeyExW, ERROR_ACCESS_DENIED, 5);
    EXPECT_EQ(DllInstall(TRUE, commandLine), static_cast<HRESULT>(0x80070005));
    pt::ClearInjectedFailures();
    const std::string after = Snapshot();
    EXPECT_EQ(after.find("Kestrane"), std::string::npos) << after;
    EXPECT_EQ(after.find(kClassId), std::string::npos) << after;

    // With no Approved key, registration fails at once and so does the unregistration after it.
    pt::ResetRegistry();
    EXPECT_EQ(DllInstall(TRUE, commandLine), static_cast<HRESULT>(0x80070002));
    EXPECT_EQ(Snapshot(), std::string(kHeader));
  }
}

}  // namespace
