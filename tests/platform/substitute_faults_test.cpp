// The portable substitute's own side of memory, drop lists, menus, locks, BSTRs, GUID text and
// the system version: leaks seen through its counts, injected failures, handles it refuses, and
// the few places where it is stricter than Wine on purpose.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "platform/testing.h"
#include "platform/win32.h"

namespace {

using platform::testing::Call;

// Fixture that takes the substitute's live counts of global blocks, menus, BSTRs, task memory and
// critical sections before each test. It expects each count unchanged afterwards, so a test that
// leaks any of them fails in TearDown.
class SubstituteTest : public testing::Test {
protected:
  void SetUp() override {
    Blocks = platform::testing::GlobalBlockCount();
    Menus = platform::testing::OpenMenuCount();
    Strings = platform::testing::LiveBStringCount();
    TaskBlocks = platform::testing::TaskMemBlockCount();
    Sections = platform::testing::LiveCriticalSectionCount();
  }
  void TearDown() override {
    // Armed failures and the platform id are reset before the counts are compared, so a failure
    // left armed or a changed platform id cannot reach the next test.
    platform::testing::ClearInjectedFailures();
    platform::testing::SetReportedPlatformId(VER_PLATFORM_WIN32_NT);
    EXPECT_EQ(platform::testing::GlobalBlockCount(), Blocks) << "global blocks left behind";
    EXPECT_EQ(platform::testing::OpenMenuCount(), Menus) << "menus left behind";
    EXPECT_EQ(platform::testing::LiveBStringCount(), Strings) << "BSTRs left behind";
    EXPECT_EQ(platform::testing::TaskMemBlockCount(), TaskBlocks) << "task memory left behind";
    EXPECT_EQ(platform::testing::LiveCriticalSectionCount(), Sections) << "critical sections left behind";
  }

  // Counts taken in SetUp; TearDown expects each to be back to exactly this value.
  std::size_t Blocks = 0;
  std::size_t Menus = 0;
  std::size_t Strings = 0;
  std::size_t TaskBlocks = 0;
  std::size_t Sections = 0;
};

TEST_F(SubstituteTest, GlobalMemoryRefusesUnknownHandlesAndInjectedFailures) {
  HGLOBAL block = ::GlobalAlloc(GMEM_MOVEABLE, 4);
  ASSERT_NE(block, nullptr);
  // GlobalFree returns null on success; the freed handle is then the first bad handle below.
  ASSERT_EQ(::GlobalFree(block), nullptr);
  int local = 0;
  // A freed handle, a made-up one and an address that no block has are all refused.
  for (HGLOBAL bad : {block, reinterpret_cast<HGLOBAL>(0x12340), static_cast<HGLOBAL>(&local)}) {
    SetLastError(0);
    EXPECT_EQ(::GlobalLock(bad), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(::GlobalSize(bad), 0u);
    EXPECT_EQ(::GlobalUnlock(bad), FALSE);
    // On refusal GlobalFree hands back the handle it was given instead of null.
    EXPECT_EQ(::GlobalFree(bad), bad);
  }

  platform::testing::FailCall(Call::GlobalAlloc, ERROR_NOT_ENOUGH_MEMORY);
  SetLastError(0);
  EXPECT_EQ(::GlobalAlloc(GHND, 4), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);

  block = ::GlobalAlloc(GHND, 4);
  // The injected lock failure leaves the block's lock count at zero, so the unlock that follows
  // fails with ERROR_NOT_LOCKED.
  platform::testing::FailCall(Call::GlobalLock, ERROR_INVALID_HANDLE);
  EXPECT_EQ(::GlobalLock(block), nullptr);
  EXPECT_EQ(::GlobalUnlock(block), FALSE) << "the failed lock counted nothing";
  EXPECT_EQ(GetLastError(), ERROR_NOT_LOCKED);

  // ReleaseStgMedium frees a block that no object owns.
  STGMEDIUM medium{};
  // Value-initialisation leaves pUnkForRelease null, so ReleaseStgMedium frees the block itself;
  // without this, TearDown would count one block too many.
  medium.tymed = TYMED_HGLOBAL;
  medium.hGlobal = block;
  ::ReleaseStgMedium(&medium);
}

// A drop list block of exactly `size` bytes, with the given header and the bytes after it.
HGLOBAL RawDropList(DWORD offset, BOOL wide, const std::string& names, SIZE_T size) {
  // GHND zero-fills, so a block shorter than the header holds only the header's first bytes.
  HGLOBAL block = ::GlobalAlloc(GHND, size);
  auto* data = static_cast<unsigned char*>(::GlobalLock(block));
  DROPFILES header{};
  header.pFiles = offset;
  header.fWide = wide;
  std::memcpy(data, &header, std::min<SIZE_T>(sizeof(header), size));
  // Names are cut at the block's end, which is how the cases drop trailing NULs or split a UTF-16
  // character.
  if (size > sizeof(header)) std::memcpy(data + sizeof(header), names.data(), std::min(names.size(), size - sizeof(header)));
  ::GlobalUnlock(block);
  return block;
}

std::string WideBytes(const std::u16string& text) {
  // Takes the UTF-16 units as raw bytes, two per unit, in the host's byte order; the explicit
  // length keeps embedded NULs.
  return std::string(reinterpret_cast<const char*>(text.data()), text.size() * 2);
}

TEST_F(SubstituteTest, DropListsAreReadOnlyWithinTheirBlock) {
  constexpr DWORD kHeader = sizeof(DROPFILES);
  // 13 units: "a.exe" and its NUL (6), "b.dll" and its NUL (6), and the NUL of the empty name that
  // ends the list (1), so 26 bytes.
  const std::string twoWide = WideBytes(std::u16string(u"a.exe\0b.dll\0\0", 13));
  struct Case {
    const char* Name;
    DWORD Offset;
    BOOL Wide;
    std::string Names;
    SIZE_T Size;
    UINT Count;
  };
  // Worked sizes for the 26 name bytes: minus 2 drops only the closing empty name and still reads
  // two names; minus 4 also drops b.dll's NUL, leaving one; 13 bytes ends halfway through the 'b'
  // unit, again leaving one.
  const Case cases[] = {
      {"whole list", kHeader, TRUE, twoWide, kHeader + twoWide.size(), 2},
      {"names past the block", 4096, TRUE, twoWide, kHeader + twoWide.size(), 0},
      {"names start at the block's end", kHeader + static_cast<DWORD>(twoWide.size()), TRUE, twoWide,
       kHeader + twoWide.size(), 0},
      {"list without its empty name", kHeader, TRUE, twoWide, kHeader + twoWide.size() - 2, 2},
      {"last name without its NUL", kHeader, TRUE, twoWide, kHeader + twoWide.size() - 4, 1},
      {"half a character at the end", kHeader, TRUE, twoWide, kHeader + 13, 1},
      {"shorter than its header", kHeader, TRUE, "", kHeader - 1, 0},
      {"ANSI name without its NUL", kHeader, FALSE, std::string("a.exe\0b.dll", 11), kHeader + 11, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    HGLOBAL block = RawDropList(c.Offset, c.Wide, c.Names, c.Size);
    ASSERT_NE(block, nullptr);
    const auto drop = static_cast<HDROP>(block);
    // An index of 0xFFFFFFFF asks DragQueryFileW for the number of names instead of one name.
    EXPECT_EQ(::DragQueryFileW(drop, 0xFFFFFFFF, nullptr, 0), c.Count);
    WCHAR name[16];
    // An index equal to the count is one past the last name, so the result is 0.
    EXPECT_EQ(::DragQueryFileW(drop, c.Count, name, 16), 0u) << "nothing past the list";
    if (c.Count > 0) {
      // The result is the length in characters without the NUL: 5 for "a.exe".
      EXPECT_EQ(::DragQueryFileW(drop, 0, name, 16), 5u);
      EXPECT_EQ(WString(name), WSTR("a.exe"));
    }
    ::GlobalFree(block);
  }
  EXPECT_EQ(::DragQueryFileW(reinterpret_cast<HDROP>(0x12340), 0xFFFFFFFF, nullptr, 0), 0u) << "not a block";
}

TEST_F(SubstituteTest, MenusRefuseBadHandlesAndStopAtAnInjectedFailure) {
  HMENU menu = ::CreatePopupMenu();
  ASSERT_NE(::InsertMenuW(menu, 0, MF_BYPOSITION, 1, WSTR("one")), FALSE);
  // As the expectations show, one more insert succeeds after arming, and the insert after that
  // fails with the injected error.
  platform::testing::FailCall(Call::InsertMenuW, ERROR_NOT_ENOUGH_MEMORY, 1);
  EXPECT_NE(::InsertMenuW(menu, 1, MF_BYPOSITION, 2, WSTR("two")), FALSE);
  SetLastError(0);
  EXPECT_EQ(::InsertMenuW(menu, 2, MF_BYPOSITION, 3, WSTR("three")), FALSE);
  EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
  // The failed insert added nothing: only "one" and "two" remain.
  EXPECT_EQ(::GetMenuItemCount(menu), 2);

  // A menu that holds itself as a pop-up is searched and destroyed without looping.
  ASSERT_NE(::InsertMenuW(menu, 0, MF_BYPOSITION | MF_POPUP, reinterpret_cast<UINT_PTR>(menu), WSTR("self")), FALSE);
  // No item has command 77, so the search must pass through the self-holding pop-up and still
  // return 0xFFFFFFFF, the not-found result.
  EXPECT_EQ(::GetMenuState(menu, 77, MF_BYCOMMAND), 0xFFFFFFFFu);
  // The menu must be freed once despite holding itself, or TearDown's open-menu count would
  // differ.
  ASSERT_NE(::DestroyMenu(menu), FALSE);

  // Windows sets ERROR_INVALID_MENU_HANDLE for a destroyed or made-up menu (Wine leaves the error).
  for (HMENU bad : {menu, reinterpret_cast<HMENU>(0x12340), static_cast<HMENU>(nullptr)}) {
    SetLastError(0);
    EXPECT_EQ(::InsertMenuW(bad, 0, MF_BYPOSITION, 1, WSTR("x")), FALSE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_MENU_HANDLE);
    EXPECT_EQ(::GetMenuItemCount(bad), -1);
    EXPECT_EQ(::DestroyMenu(bad), FALSE);
  }
  // A pop-up that is not a menu is refused, and nothing is inserted.
  HMENU other = ::CreateMenu();
  // The pop-up handle passed here names no menu.
  EXPECT_EQ(::InsertMenuW(other, 0, MF_BYPOSITION | MF_POPUP, 0x12340, WSTR("x")), FALSE);
  EXPECT_EQ(::GetMenuItemCount(other), 0);
  ::DestroyMenu(other);
}

TEST_F(SubstituteTest, AllocationsFailCleanly) {
  CRITICAL_SECTION section;
  platform::testing::FailCall(Call::InitializeCriticalSectionAndSpinCount, ERROR_NOT_ENOUGH_MEMORY);
  SetLastError(0);
  EXPECT_EQ(::InitializeCriticalSectionAndSpinCount(&section, 0), FALSE);
  EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
  // Once the armed failure has been used, a real initialization succeeds and adds exactly one live
  // section.
  ASSERT_NE(::InitializeCriticalSectionAndSpinCount(&section, 4000), FALSE);
  EXPECT_EQ(platform::testing::LiveCriticalSectionCount(), Sections + 1) << "only the one that was made";
  ::DeleteCriticalSection(&section);
  ::DeleteCriticalSection(&section);  // a second delete finds nothing to destroy

  platform::testing::FailCall(Call::SysAllocStringLen, ERROR_OUTOFMEMORY);
  EXPECT_EQ(::SysAllocStringLen(WSTR("x"), 1), nullptr);
  // Armed again because the previous call used the failure; SysAllocString is expected to fail
  // through the same SysAllocStringLen failure.
  platform::testing::FailCall(Call::SysAllocStringLen, ERROR_OUTOFMEMORY);
  EXPECT_EQ(::SysAllocString(WSTR("x")), nullptr);
  // 0xFFFFFFFF characters at 2 bytes each exceeds 32 bits, so this is refused with no failure
  // armed.
  EXPECT_EQ(::SysAllocStringLen(nullptr, 0xFFFFFFFFu), nullptr) << "a byte length past 32 bits";
  WCHAR foreign[] = WSTR("not a BSTR");
  ::SysFreeString(foreign);  // not one of ours: ignored

  const GUID guid = {0x01234567, 0x89AB, 0xCDEF, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};
  // `text` starts at unrelated storage, so the check below shows that StringFromCLSID writes null
  // on failure instead of leaving the old pointer.
  LPOLESTR text = reinterpret_cast<LPOLESTR>(&section);
  platform::testing::FailCall(Call::CoTaskMemAlloc, ERROR_OUTOFMEMORY);
  // The GUID text is allocated with CoTaskMemAlloc, so failing that call makes StringFromCLSID
  // return E_OUTOFMEMORY.
  EXPECT_EQ(::StringFromCLSID(guid, &text), E_OUTOFMEMORY);
  EXPECT_EQ(text, nullptr);
  ::CoTaskMemFree(foreign);  // not one of ours: ignored
  ::CoTaskMemFree(nullptr);
}

TEST_F(SubstituteTest, VersionActivationAndStricterRules) {
  OSVERSIONINFOW version{};
  version.dwOSVersionInfoSize = sizeof(version);
  ASSERT_NE(::GetVersionExW(&version), FALSE);
  EXPECT_EQ(version.dwMajorVersion, 6u);
  EXPECT_EQ(version.dwMinorVersion, 1u);
  EXPECT_EQ(version.dwBuildNumber, 7601u);
  // The reported platform id is set by the test; TearDown puts it back to VER_PLATFORM_WIN32_NT.
  platform::testing::SetReportedPlatformId(VER_PLATFORM_WIN32_WINDOWS);
  ASSERT_NE(::GetVersionExW(&version), FALSE);
  EXPECT_EQ(version.dwPlatformId, VER_PLATFORM_WIN32_WINDOWS);
  platform::testing::FailCall(Call::GetVersionExW, ERROR_GEN_FAILURE);
  EXPECT_EQ(::GetVersionExW(&version), FALSE);
  EXPECT_EQ(GetLastError(), ERROR_GEN_FAILURE);
  // A size field of 0 is too small for OSVERSIONINFOW and is refused with
  // ERROR_INSUFFICIENT_BUFFER.
  version.dwOSVersionInfoSize = 0;
  EXPECT_EQ(::GetVersionExW(&version), FALSE);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);

  // `object` starts non-null so the test can see CoCreateInstance set it to null when the class is
  // not registered.
  void* object = &version;
  EXPECT_EQ(::CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER,
                               IID_IGlobalInterfaceTable, &object),
            REGDB_E_CLASSNOTREG);
  EXPECT_EQ(object, nullptr);
  // With a null output pointer the call returns E_POINTER.
  EXPECT_EQ(::CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER,
                               IID_IGlobalInterfaceTable, nullptr),
            E_POINTER);
  EXPECT_EQ(::DisableThreadLibraryCalls(nullptr), TRUE);

  // Windows' documented rules that Wine does not keep: UTF-8 takes no default character and no
  // other flags.
  char out[8];
  // Passing a non-null `used` pointer with CP_UTF8 is refused with ERROR_INVALID_PARAMETER.
  BOOL used = FALSE;
  SetLastError(0);
  EXPECT_EQ(::WideCharToMultiByte(CP_UTF8, 0, WSTR("a"), -1, out, 8, nullptr, &used), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(::WideCharToMultiByte(CP_UTF8, WC_NO_BEST_FIT_CHARS, WSTR("a"), -1, out, 8, nullptr, nullptr), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_FLAGS);
  WCHAR wide[8];
  EXPECT_EQ(::MultiByteToWideChar(CP_UTF8, MB_PRECOMPOSED, "a", -1, wide, 8), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_FLAGS);

  // A minus sign before hexadecimal digits counts (Windows drops it), and null text steps nowhere.
  WString negativeHex = WSTR("-&H1");
  ULONG value = 7;
  // "-&H1" reads as hex 1 negated, which an unsigned 32-bit result cannot hold, hence
  // DISP_E_OVERFLOW; "-&H0" stays zero and succeeds.
  EXPECT_EQ(::VarUI4FromStr(negativeHex.data(), 0, 0, &value), DISP_E_OVERFLOW);
  WString zeroHex = WSTR("-&H0");
  EXPECT_EQ(::VarUI4FromStr(zeroHex.data(), 0, 0, &value), S_OK);
  EXPECT_EQ(value, 0u);
  EXPECT_EQ(::CharNextW(nullptr), nullptr);
}

}  // namespace
