// Number text, GUID text and BSTRs of OLE; the string helpers, version, locale and locks that the
// server and the registrar use. The same tests run over the portable substitute and, cross-built,
// under Wine.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/win32.h"

namespace {

// Each case copies its text into a writable WString, because VarUI4FromStr takes a non-const
// pointer, and passes locale 0 and flags 0. The result starts as 0xDEAD so that any write on a
// failing case shows up.
TEST(VarUI4FromStr, ReadsNumberTextAsWindowsDoes) {
  constexpr HRESULT Ok = S_OK;
  constexpr HRESULT Mismatch = DISP_E_TYPEMISMATCH;
  constexpr HRESULT Overflow = DISP_E_OVERFLOW;
  struct Case {
    const WCHAR* Text;
    HRESULT Result;
    ULONG Value;
  };
  // Some worked cases. "1,2,3" gives 123 because a comma after a digit is skipped, while ",1" has
  // no digit before its comma. "15e-1" is 1.5 and rounds to 2. "4294967294.5" rounds to the even
  // 4294967294 and stays in range, but "4294967295.5" rounds up to 4294967296 and overflows. "5-"
  // and "(5)" read as negative five, so they overflow rather than mismatch.
  const Case cases[] = {
      {WSTR("0"), Ok, 0},
      {WSTR("4294967295"), Ok, 4294967295u},
      {WSTR("00000000000000000000000001"), Ok, 1},
      {WSTR(" \t12\r\n "), Ok, 12},
      {WSTR("+5"), Ok, 5},
      {WSTR("1,000"), Ok, 1000},
      {WSTR("1,2,3"), Ok, 123},
      {WSTR("$5"), Ok, 5},
      // Fractions round half to even.
      {WSTR("0.5"), Ok, 0},
      {WSTR("1.5"), Ok, 2},
      {WSTR("2.5"), Ok, 2},
      {WSTR("3.5"), Ok, 4},
      {WSTR(".5"), Ok, 0},
      {WSTR("1."), Ok, 1},
      {WSTR("4294967294.5"), Ok, 4294967294u},
      {WSTR("1e3"), Ok, 1000},
      {WSTR("1E+2"), Ok, 100},
      {WSTR("15e-1"), Ok, 2},
      {WSTR("1.5e1"), Ok, 15},
      {WSTR("&HFF"), Ok, 255},
      {WSTR("&hff"), Ok, 255},
      {WSTR("&HFFFFFFFF"), Ok, 4294967295u},
      {WSTR("&O17"), Ok, 15},
      // Negative zero is zero; anything below it is out of range.
      {WSTR("-0"), Ok, 0},
      {WSTR("-0.4"), Ok, 0},
      {WSTR("-0.6"), Overflow, 0},
      {WSTR("-1"), Overflow, 0},
      {WSTR("5-"), Overflow, 0},
      {WSTR("(5)"), Overflow, 0},
      {WSTR("4294967296"), Overflow, 0},
      {WSTR("4294967295.5"), Overflow, 0},
      {WSTR("99999999999999999999"), Overflow, 0},
      {WSTR("&H100000000"), Overflow, 0},
      {WSTR("&HFFFFFFFF0"), Overflow, 0},
      {WSTR(""), Mismatch, 0},
      {WSTR(" "), Mismatch, 0},
      {WSTR("12a"), Mismatch, 0},
      {WSTR("1 2"), Mismatch, 0},
      {WSTR("0x10"), Mismatch, 0},
      {WSTR("1.2.3"), Mismatch, 0},
      {WSTR(",1"), Mismatch, 0},
      {WSTR("1e"), Mismatch, 0},
      {WSTR("&H"), Mismatch, 0},
      {WSTR("&O8"), Mismatch, 0},
      {WSTR("&H-1"), Mismatch, 0},
      {WSTR("+"), Mismatch, 0},
      {WSTR("-"), Mismatch, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::ToUtf8(c.Text));
    WString text = c.Text;
    ULONG value = 0xDEADu;
    EXPECT_EQ(::VarUI4FromStr(text.data(), 0, 0, &value), c.Result);
    EXPECT_EQ(value, c.Result == Ok ? c.Value : 0xDEADu) << "a failure leaves the result alone";
  }
}

TEST(GuidText, IsTheBracedUpperCaseForm) {
  // The text has 38 characters, braces and hyphens included, so it needs a buffer of 39 with the
  // NUL. The returned count includes the NUL, and a capacity of 38 gives 0.
  const GUID guid = {0x01234567, 0x89AB, 0xCDEF, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};
  const WString expected = WSTR("{01234567-89AB-CDEF-0123-456789ABCDEF}");
  WCHAR buffer[64];
  EXPECT_EQ(::StringFromGUID2(guid, buffer, 38), 0) << "no room for the NUL";
  EXPECT_EQ(::StringFromGUID2(guid, buffer, 39), 39);
  EXPECT_EQ(WString(buffer), expected);
  LPOLESTR text = nullptr;
  // StringFromCLSID allocates its result, which is then released with CoTaskMemFree.
  ASSERT_EQ(::StringFromCLSID(guid, &text), S_OK);
  EXPECT_EQ(WString(text), expected);
  ::CoTaskMemFree(text);

  // The identifiers that the server asks for, with Windows' values.
  struct Case {
    const char* Name;
    // Held by reference to the library's constant; Name only labels the failure message.
    const GUID& Id;
    const WCHAR* Text;
  };
  const Case ids[] = {
      {"IID_IUnknown", IID_IUnknown, WSTR("{00000000-0000-0000-C000-000000000046}")},
      {"IID_IClassFactory", IID_IClassFactory, WSTR("{00000001-0000-0000-C000-000000000046}")},
      {"IID_IDataObject", IID_IDataObject, WSTR("{0000010E-0000-0000-C000-000000000046}")},
      {"IID_IShellExtInit", IID_IShellExtInit, WSTR("{000214E8-0000-0000-C000-000000000046}")},
      {"IID_IContextMenu", IID_IContextMenu, WSTR("{000214E4-0000-0000-C000-000000000046}")},
      {"IID_IGlobalInterfaceTable", IID_IGlobalInterfaceTable, WSTR("{00000146-0000-0000-C000-000000000046}")},
      {"CLSID_StdGlobalInterfaceTable", CLSID_StdGlobalInterfaceTable,
       WSTR("{00000323-0000-0000-C000-000000000046}")},
  };
  for (const Case& id : ids) {
    ASSERT_EQ(::StringFromGUID2(id.Id, buffer, 64), 39);
    EXPECT_EQ(WString(buffer), id.Text) << id.Name;
  }
}

TEST(SysAllocStringLen, CountsItsCharactersAndAlwaysEndsWithNul) {
  struct Case {
    const WCHAR* Text;
    UINT Length;
    WString Expected;
  };
  // The length decides the result. A shorter length cuts the text, an embedded NUL is copied like
  // any other character, and a null text gives that many zero characters.
  const Case cases[] = {
      {WSTR("Lumbrisk"), 8, WSTR("Lumbrisk")},
      {WSTR("Lumbrisk"), 4, WSTR("Lumb")},
      {WSTR("ab\0cd"), 5, WString(WSTR("ab\0cd"), 5)},
      {nullptr, 3, WString(3, WCHAR(0))},
      {WSTR(""), 0, WString()},
  };
  for (const Case& c : cases) {
    BSTR text = ::SysAllocStringLen(c.Text, c.Length);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(::SysStringLen(text), c.Length);
    // Reading Length + 1 characters checks both the content and the NUL that must follow it. This
    // covers the empty and embedded-NUL cases, where the text alone would not show the terminator.
    EXPECT_EQ(WString(text, c.Length + 1), c.Expected + WCHAR(0));
    ::SysFreeString(text);
  }
  BSTR whole = ::SysAllocString(WSTR("whole"));
  EXPECT_EQ(::SysStringLen(whole), 5u);
  ::SysFreeString(whole);
  // A null text yields a null BSTR, which SysStringLen reads as length 0 and SysFreeString
  // accepts.
  EXPECT_EQ(::SysAllocString(nullptr), nullptr);
  EXPECT_EQ(::SysStringLen(nullptr), 0u);
  ::SysFreeString(nullptr);
}

TEST(StringHelpers, StepAndCompareAsTheRegistrarNeeds) {
  const WCHAR* text = WSTR("a\u00E9");
  // Each of these characters is one UTF-16 unit, so CharNextW steps one unit at a time and stays
  // put on the NUL.
  EXPECT_EQ(::CharNextW(text), text + 1);
  EXPECT_EQ(::CharNextW(text + 1), text + 2);
  EXPECT_EQ(::CharNextW(text + 2), text + 2) << "the NUL stays";

  struct Case {
    const WCHAR* A;
    const WCHAR* B;
    bool Equal;
  };
  // Case folding reaches beyond ASCII (å with Å, ф with Ф) but does not match dotless ı with I,
  // and a prefix never equals the longer string. Each pair is also compared the other way round,
  // so the result cannot depend on argument order.
  const Case cases[] = {
      {WSTR("Module"), WSTR("MODULE"), true},
      {WSTR("\u00E5ngstr\u00F6m"), WSTR("\u00C5NGSTR\u00D6M"), true},
      {WSTR("\u0444"), WSTR("\u0424"), true},
      {WSTR(""), WSTR(""), true},
      {WSTR("Module"), WSTR("Modul"), false},
      {WSTR("Module"), WSTR("Modules"), false},
      {WSTR("\u0131"), WSTR("I"), false},
      {WSTR("a"), WSTR("b"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::ToUtf8(c.A) + " / " + platform::ToUtf8(c.B));
    EXPECT_EQ(::lstrcmpiW(c.A, c.B) == 0, c.Equal);
    EXPECT_EQ(::lstrcmpiW(c.B, c.A) == 0, c.Equal);
  }
  EXPECT_EQ(::lstrcmpW(WSTR("Module"), WSTR("Module")), 0);
  EXPECT_NE(::lstrcmpW(WSTR("Module"), WSTR("MODULE")), 0);
  // A null string orders before any string, and two nulls compare equal.
  EXPECT_LT(::lstrcmpiW(nullptr, WSTR("a")), 0);
  EXPECT_GT(::lstrcmpiW(WSTR("a"), nullptr), 0);
  EXPECT_EQ(::lstrcmpiW(nullptr, nullptr), 0);
}

TEST(SystemInformation, VersionAndThreadLocale) {
  OSVERSIONINFOW version{};
  version.dwOSVersionInfoSize = sizeof(version);
  ASSERT_NE(::GetVersionExW(&version), FALSE);
  EXPECT_EQ(version.dwPlatformId, static_cast<DWORD>(VER_PLATFORM_WIN32_NT));
  OSVERSIONINFOEXW extended{};
  extended.dwOSVersionInfoSize = sizeof(extended);
  EXPECT_NE(::GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(&extended)), FALSE);
  // The size field must be exactly one of the two structure sizes. Zero, 4 short of the base
  // structure and 4 over the extended one are all refused.
  for (DWORD size : {DWORD{0}, DWORD{sizeof(version) - 4}, DWORD{sizeof(extended) + 4}}) {
    version.dwOSVersionInfoSize = size;
    EXPECT_EQ(::GetVersionExW(&version), FALSE) << size;
  }

  // Each thread has its own locale; the defaults stand for English (United States) here.
  const LCID saved = ::GetThreadLocale();
  EXPECT_EQ(saved, 0x0409u);
  ASSERT_NE(::SetThreadLocale(LOCALE_SYSTEM_DEFAULT), FALSE);
  EXPECT_EQ(::GetThreadLocale(), 0x0409u);
  // The new thread reads the default rather than this thread's 0x0407, which shows the setting is
  // kept per thread.
  ASSERT_NE(::SetThreadLocale(0x0407), FALSE);
  LCID other = 0;
  std::thread([&] { other = ::GetThreadLocale(); }).join();
  EXPECT_EQ(other, 0x0409u);
  EXPECT_EQ(::GetThreadLocale(), 0x0407u);
  SetLastError(0);
  // A refused locale leaves the thread's current one in place.
  EXPECT_EQ(::SetThreadLocale(0x12345), FALSE);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(::GetThreadLocale(), 0x0407u);
  // Restores the saved locale so later tests on this thread read the default.
  ASSERT_NE(::SetThreadLocale(saved), FALSE);
}

TEST(Synchronisation, CountsAndLocksHoldUnderContention) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 20000;
  // Declared volatile LONG because the Interlocked functions take a pointer to volatile LONG.
  LONG volatile count = 0;
  CRITICAL_SECTION section;
  ASSERT_NE(::InitializeCriticalSectionAndSpinCount(&section, 0), FALSE);
  long guarded = 0;  // changed only under the lock, entered twice to show it is recursive
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        ::InterlockedIncrement(&count);
        ::EnterCriticalSection(&section);
        ::EnterCriticalSection(&section);
        // This is a plain read then write, so the total reaches 4 × 20000 = 80000 only if the
        // section keeps other threads out between the two steps.
        guarded = guarded + 1;
        ::LeaveCriticalSection(&section);
        ::LeaveCriticalSection(&section);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  ::DeleteCriticalSection(&section);
  EXPECT_EQ(count, kThreads * kRounds);
  EXPECT_EQ(guarded, kThreads * kRounds);
  // InterlockedDecrement returns the new value, 79999 here, and the following increment brings the
  // count back to 80000.
  EXPECT_EQ(::InterlockedDecrement(&count), kThreads * kRounds - 1) << "the new value";
  EXPECT_EQ(::InterlockedIncrement(&count), kThreads * kRounds);
}

}  // namespace
