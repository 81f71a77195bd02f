#include "server/registration.h"

#include <new>

#include "common/hresult.h"
#include "handler/registry_key.h"
#include "server/class_id.h"
#include "server/class_table.h"
#include "server/module.h"
#include "server/module_state.h"
#include "registrar/registrar.h"
#include "registrar/script_runner.h"

namespace {

constexpr LCID kSystemDefaultLocale = 0x0800;  // LOCALE_SYSTEM_DEFAULT
constexpr DWORD kPlatformNt = 2;               // VER_PLATFORM_WIN32_NT
constexpr UINT kScriptResourceId = 202;
constexpr DWORD kPathCapacity = 260;
// Room for a path of kPathCapacity characters with every one of them doubled.
constexpr DWORD kEscapedCapacity = 2 * kPathCapacity;

// Runs the class table walk under the system's default locale, so that the script's 8-bit text is
// read the same whatever locale the registering thread had; the caller's locale comes back on
// every way out.
class SystemLocaleScope {
public:
  SystemLocaleScope() : saved_(::GetThreadLocale()) { ::SetThreadLocale(kSystemDefaultLocale); }
  SystemLocaleScope(const SystemLocaleScope&) = delete;
  SystemLocaleScope& operator=(const SystemLocaleScope&) = delete;
  ~SystemLocaleScope() { ::SetThreadLocale(saved_); }

private:
  LCID saved_;
};

// Owns a string that COM allocated (StringFromCLSID).
class CoTaskString {
public:
  CoTaskString() = default;
  CoTaskString(const CoTaskString&) = delete;
  CoTaskString& operator=(const CoTaskString&) = delete;
  ~CoTaskString() { ::CoTaskMemFree(Text); }

  LPOLESTR Text = nullptr;
};

// The path doubled apostrophe for apostrophe, so that it survives inside a quoted script string,
// where two apostrophes stand for one. Stops at a full buffer rather than cut a doubled pair.
WString EscapeApostrophes(const WCHAR* path) {
  WString escaped;
  escaped.reserve(kEscapedCapacity);
  for (const WCHAR* p = path; *p != WSTR('\0'); ++p) {
    const std::size_t needed = *p == WSTR('\'') ? 2 : 1;
    if (escaped.size() + needed > kEscapedCapacity - 1) break;  // one place kept for the NUL
    escaped.append(needed, *p);
  }
  return escaped;
}

// Component categories of a row. No class of this DLL has any (its routine is null or gives an
// empty table), which writes and deletes nothing; categories would need the shell's category
// manager, which this DLL never asks for, so a table with entries is refused.
HRESULT RegisterCategories(ClassCategoryRoutine routine) {
  if (routine == nullptr) return S_OK;
  const CategoryEntry* table = routine();
  if (table == nullptr || table->Category == nullptr) return S_OK;
  return E_NOTIMPL;
}

HRESULT RegisterRow(const ClassEntry& row) {
  const HRESULT result = row.RegisterRoutine(TRUE);
  if (FAILED(result)) return result;
  return RegisterCategories(row.CategoryRoutine);
}

HRESULT UnregisterRow(const ClassEntry& row) {
  const HRESULT result = RegisterCategories(row.CategoryRoutine);
  if (FAILED(result)) return result;
  return row.RegisterRoutine(FALSE);
}

}  // namespace

bool IsNtPlatform() {
  OSVERSIONINFOW version{};
  version.dwOSVersionInfoSize = sizeof(OSVERSIONINFOW);
  static_assert(sizeof(OSVERSIONINFOW) == 276);
  if (!::GetVersionExW(&version)) return false;
  return version.dwPlatformId == kPlatformNt;
}

ApprovedEntry ApprovedEntry::ForQuillet() {
  ApprovedEntry entry;
  WCHAR name[64];
  const int length = ::StringFromGUID2(CLSID_Quillet, name, 64);
  // A 64-character buffer always holds the 39 characters of a braced GUID.
  entry.ValueName.assign(name, length > 0 ? static_cast<std::size_t>(length - 1) : 0);
  if (DisplayName != nullptr) entry.ValueData.emplace(DisplayName, ::SysStringLen(DisplayName));
  return entry;
}

HRESULT AddToApprovedList(const ApprovedEntry& entry) {
  if (!IsNtPlatform()) return S_OK;
  CRegistryKey key;
  LONG error = key.Open(HKEY_LOCAL_MACHINE, kApprovedKeyPath, KEY_SET_VALUE);
  if (error != ERROR_SUCCESS) return HResultFromWin32(static_cast<DWORD>(error));
  error = key.SetString(entry.ValueName.c_str(), entry.ValueData ? entry.ValueData->c_str() : nullptr);
  const LONG closed = key.Close();
  if (error == ERROR_SUCCESS) error = closed;
  return HResultFromWin32(static_cast<DWORD>(error));
}

HRESULT RemoveFromApprovedList(const ApprovedEntry& entry) {
  if (!IsNtPlatform()) return S_OK;
  CRegistryKey key;
  LONG error = key.Open(HKEY_LOCAL_MACHINE, kApprovedKeyPath, KEY_SET_VALUE);
  if (error != ERROR_SUCCESS) return HResultFromWin32(static_cast<DWORD>(error));
  error = ::RegDeleteValueW(key.Key, entry.ValueName.c_str());
  const LONG closed = key.Close();
  if (error == ERROR_SUCCESS) error = closed;
  return HResultFromWin32(static_cast<DWORD>(error));
}

HRESULT RegisterClasses() {
  HRESULT result = S_OK;
  for (const ClassEntry* row = ClassTable.First; row != ClassTable.Last; ++row) {
    if (row->ClassId == nullptr || row->RegisterRoutine == nullptr) continue;  // an empty row
    result = RegisterRow(*row);
    if (FAILED(result)) return result;
  }
  return result;
}

HRESULT UnregisterClasses() {
  HRESULT result = S_OK;
  for (const ClassEntry* row = ClassTable.First; row != ClassTable.Last; ++row) {
    if (row->ClassId == nullptr || row->RegisterRoutine == nullptr) continue;  // an empty row
    result = UnregisterRow(*row);
    if (FAILED(result)) return result;
  }
  return result;
}

HRESULT AddStandardReplacements(IRegistrarBase* registrar) {
  CoTaskString classId;
  HRESULT result = ::StringFromCLSID(CLSID_Quillet, &classId.Text);
  if (FAILED(result)) return result;
  result = registrar->AddVariable(WSTR("CLSID_Kestrane"), classId.Text);
  if (SUCCEEDED(result)) result = registrar->AddVariable(WSTR("PROJNAME"), DisplayName);
  if (FAILED(result)) return result;
  return registrar->AddVariable(WSTR("APPID"), WSTR(""));
}

HRESULT RunRegistrationScript(BOOL doRegister) {
  CRegObject registrar;
  HRESULT result = Module.AddStandardReplacements(&registrar);
  if (FAILED(result)) return result;

  WCHAR path[kPathCapacity];
  const DWORD length = ::GetModuleFileNameW(BaseModule.ModuleInstance, path, kPathCapacity);
  if (length == 0) return HResultFromFailedCall();
  if (length == kPathCapacity) return HResultFromWin32(ERROR_INSUFFICIENT_BUFFER);

  const WString escaped = EscapeApostrophes(path);
  result = registrar.AddVariable(WSTR("Module"), escaped.c_str());
  if (SUCCEEDED(result)) result = registrar.AddVariable(WSTR("Module_Raw"), escaped.c_str());
  if (FAILED(result)) return result;
  return RunResourceScript(registrar, path, kScriptResourceId, WSTR("REGISTRY"), doRegister);
}

STDAPI DllRegisterServer() {
  try {
    {
      const ApprovedEntry entry = ApprovedEntry::ForQuillet();
      const HRESULT approved = AddToApprovedList(entry);
      if (FAILED(approved)) return approved;
    }
    // A failed class walk keeps the approved value: the script runner has taken back its own
    // block, and DllInstall's unregistration (which needs the value to get past its first step)
    // removes the rest.
    const SystemLocaleScope locale;
    return RegisterClasses();
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (const CComException& error) {
    return error.Result();
  }
}

STDAPI DllUnregisterServer() {
  try {
    HRESULT result;
    {
      const ApprovedEntry entry = ApprovedEntry::ForQuillet();
      result = RemoveFromApprovedList(entry);
    }
    if (FAILED(result)) return result;
    const SystemLocaleScope locale;
    result = UnregisterClasses();
    return SUCCEEDED(result) ? S_OK : result;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (const CComException& error) {
    return error.Result();
  }
}

STDAPI DllInstall(BOOL install, LPCWSTR /*cmdLine*/) {
  if (!install) return DllUnregisterServer();
  const HRESULT result = DllRegisterServer();
  if (FAILED(result)) DllUnregisterServer();
  return result;
}
