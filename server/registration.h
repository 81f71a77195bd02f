// Self-registration: the approved-extension value and the class table's registry script, behind
// the exported DllRegisterServer, DllUnregisterServer and DllInstall.
#pragma once

#include <optional>

#include "platform/win32.h"

struct IRegistrarBase;

// The exported entry points. A registration tool calls them; none lets an exception out.
STDAPI DllRegisterServer();
STDAPI DllUnregisterServer();
// `install` nonzero registers (and unregisters again when that fails); `cmdLine` is ignored,
// null included.
STDAPI DllInstall(BOOL install, LPCWSTR cmdLine);

// The registry key under HKEY_LOCAL_MACHINE that lists the shell extensions an administrator
// allows. It is only ever opened, never created.
inline constexpr const WCHAR* kApprovedKeyPath =
    WSTR("Software\\Microsoft\\Windows\\CurrentVersion\\Shell Extensions\\Approved");

// Whether GetVersionExW answers with the NT platform id; false when it fails.
bool IsNtPlatform();

// The one value written under the approved-extensions key: the braced class identifier as its
// name, the display name as its data. Lives for the approved-list step of one call.
struct ApprovedEntry {
  // Builds the entry for CLSID_Quillet and DisplayName; throws std::bad_alloc without memory.
  static ApprovedEntry ForQuillet();

  WString ValueName;
  // Nothing when there is no display name; the write is then refused with error 13.
  std::optional<WString> ValueData;
};

// Both return S_OK at once on a platform that is not NT.
HRESULT AddToApprovedList(const ApprovedEntry& entry);
HRESULT RemoveFromApprovedList(const ApprovedEntry& entry);

// Walk the class table: each row's registry script, then its component categories (none here);
// unregistration in the reverse order per row. Both stop at the first failure.
HRESULT RegisterClasses();
HRESULT UnregisterClasses();

// The CQuillet row's RegisterRoutine: the script of resource 202 ("REGISTRY") run with the
// standard variables, the module path as "Module" and "Module_Raw".
HRESULT RunRegistrationScript(BOOL doRegister);

// "CLSID_Kestrane", "PROJNAME" and "APPID", in that order. The module object's slot 5 forwards here.
HRESULT AddStandardReplacements(IRegistrarBase* registrar);
