// The reported system version, the thread's locale, and module notifications.
#include <atomic>
#include <cstring>

#include "platform/portable/fault_injection.h"
#include "platform/portable/system_info.h"

namespace platform::portable {
namespace {

constexpr LCID kEnglishUnitedStates = 0x0409;

std::atomic<DWORD> ReportedPlatformId{VER_PLATFORM_WIN32_NT};
thread_local LCID ThreadLocale = kEnglishUnitedStates;

}  // namespace
}  // namespace platform::portable

BOOL GetVersionExW(LPOSVERSIONINFOW info) {
  if (platform::portable::ShouldFail(platform::testing::Call::GetVersionExW)) return FALSE;
  if (info == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const DWORD size = info->dwOSVersionInfoSize;
  if (size != sizeof(OSVERSIONINFOW) && size != sizeof(OSVERSIONINFOEXW)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  info->dwMajorVersion = 6;
  info->dwMinorVersion = 1;
  info->dwBuildNumber = 7601;
  info->dwPlatformId = platform::portable::ReportedPlatformId.load();
  constexpr char16_t kServicePack[] = u"Service Pack 1";
  std::memset(info->szCSDVersion, 0, sizeof(info->szCSDVersion));
  std::memcpy(info->szCSDVersion, kServicePack, sizeof(kServicePack));
  if (size == sizeof(OSVERSIONINFOEXW)) {
    auto* extended = reinterpret_cast<OSVERSIONINFOEXW*>(info);
    extended->wServicePackMajor = 1;
    extended->wServicePackMinor = 0;
    extended->wSuiteMask = 0x0100;  // VER_SUITE_SINGLEUSERTS, as a workstation reports
    extended->wProductType = 1;     // VER_NT_WORKSTATION
    extended->wReserved = 0;
  }
  return TRUE;
}

LCID GetThreadLocale() { return platform::portable::ThreadLocale; }

// The default locales (and the neutral one, 0) stand for the one locale this system has, as
// Windows resolves them to the user's. Without locale tables, another LCID is taken when it has
// the default sort order and a primary language that fits in the numbers Windows uses (below
// 0x100); anything else fails with ERROR_INVALID_PARAMETER, as an unknown locale does.
BOOL SetThreadLocale(LCID locale) {
  if (locale == 0 || locale == LOCALE_SYSTEM_DEFAULT || locale == LOCALE_USER_DEFAULT) {
    locale = platform::portable::kEnglishUnitedStates;
  }
  const LCID primaryLanguage = locale & 0x3FF;
  if (primaryLanguage == 0 || primaryLanguage >= 0x100 || (locale >> 16) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  platform::portable::ThreadLocale = locale;
  return TRUE;
}

BOOL DisableThreadLibraryCalls(HMODULE) { return TRUE; }

namespace platform::testing {

void SetReportedPlatformId(DWORD platformId) { platform::portable::ReportedPlatformId = platformId; }

}  // namespace platform::testing
