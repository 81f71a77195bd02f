// Global memory, drop lists (DragQueryFileW) and ReleaseStgMedium with Windows' results. The same
// tests run over the portable substitute and, cross-built, under Wine.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform/win32.h"

namespace {

// Frees a block that a test still holds when it ends.
class Global {
public:
  explicit Global(HGLOBAL handle) : Handle(handle) {}
  ~Global() {
    if (Handle != nullptr) ::GlobalFree(Handle);
  }
  Global(const Global&) = delete;
  Global& operator=(const Global&) = delete;
  HGLOBAL Get() const { return Handle; }
  HGLOBAL Release() { return std::exchange(Handle, nullptr); }

private:
  HGLOBAL Handle;
};

TEST(GlobalMemory, FixedAndMoveableBlocksLockAsOnWindows) {
  Global fixed(::GlobalAlloc(GPTR, 16));
  ASSERT_NE(fixed.Get(), nullptr);
  EXPECT_EQ(::GlobalLock(fixed.Get()), fixed.Get()) << "a fixed block's handle is its address";
  EXPECT_EQ(::GlobalSize(fixed.Get()), 16u);
  EXPECT_EQ(::GlobalUnlock(fixed.Get()), TRUE);
  const auto* zeroed = static_cast<const unsigned char*>(static_cast<void*>(fixed.Get()));
  EXPECT_EQ(std::vector<unsigned char>(zeroed, zeroed + 16), std::vector<unsigned char>(16, 0));

  Global moveable(::GlobalAlloc(GHND, 8));
  ASSERT_NE(moveable.Get(), nullptr);
  auto* data = static_cast<unsigned char*>(::GlobalLock(moveable.Get()));
  ASSERT_NE(data, nullptr);
  EXPECT_NE(static_cast<void*>(data), moveable.Get());
  EXPECT_EQ(::GlobalLock(moveable.Get()), data) << "the data stays put while locked";
  data[7] = 0x5A;
  // Two locks: the first unlock leaves it locked, the second unlocks it, a third finds it unlocked.
  struct Step {
    BOOL Result;
    DWORD Error;
  };
  const Step steps[] = {{TRUE, 0}, {FALSE, NO_ERROR}, {FALSE, ERROR_NOT_LOCKED}};
  for (const Step& step : steps) {
    SetLastError(0);
    EXPECT_EQ(::GlobalUnlock(moveable.Get()), step.Result);
    EXPECT_EQ(GetLastError(), step.Error);
  }
  EXPECT_EQ(static_cast<unsigned char*>(::GlobalLock(moveable.Get()))[7], 0x5A);
  EXPECT_EQ(::GlobalFree(moveable.Release()), nullptr) << "a locked block is freed too";

  // A moveable block of 0 bytes has a handle but nothing to lock.
  Global empty(::GlobalAlloc(GMEM_MOVEABLE, 0));
  ASSERT_NE(empty.Get(), nullptr);
  SetLastError(0);
  EXPECT_EQ(::GlobalLock(empty.Get()), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_DISCARDED);
  EXPECT_EQ(::GlobalSize(empty.Get()), 0u);
}

// A drop list block as the shell builds one: the header, then the names, each with its NUL, and
// an empty name at the end.
HGLOBAL MakeDropList(const std::vector<WString>& names) {
  WString list;
  for (const WString& name : names) list += name + WCHAR(0);
  list += WCHAR(0);
  const SIZE_T size = sizeof(DROPFILES) + list.size() * sizeof(WCHAR);
  HGLOBAL block = ::GlobalAlloc(GHND, size);
  auto* header = static_cast<DROPFILES*>(::GlobalLock(block));
  header->pFiles = sizeof(DROPFILES);
  header->fWide = TRUE;
  std::memcpy(header + 1, list.data(), list.size() * sizeof(WCHAR));
  ::GlobalUnlock(block);
  return block;
}

HGLOBAL MakeAnsiDropList(const std::string& list) {
  HGLOBAL block = ::GlobalAlloc(GHND, sizeof(DROPFILES) + list.size());
  auto* header = static_cast<DROPFILES*>(::GlobalLock(block));
  header->pFiles = sizeof(DROPFILES);
  header->fWide = FALSE;
  std::memcpy(header + 1, list.data(), list.size());
  ::GlobalUnlock(block);
  return block;
}

constexpr UINT kCount = 0xFFFFFFFF;

TEST(DragQueryFileW, CountsCopiesAndCutsNames) {
  const WString first = WSTR("C:\\tools\\first one.exe");
  const WString second = WSTR("D:\\\u00E5ngstr\u00F6m\\second.dll");
  Global drop(MakeDropList({first, second}));
  const auto handle = static_cast<HDROP>(drop.Get());

  EXPECT_EQ(::DragQueryFileW(handle, kCount, nullptr, 0), 2u);
  WCHAR buffer[260];
  EXPECT_EQ(::DragQueryFileW(handle, kCount, buffer, 260), 2u) << "the count whatever the buffer";

  struct Case {
    UINT Index;
    UINT Capacity;
    UINT Result;
    WString Copied;
  };
  const Case cases[] = {
      {0, 260, static_cast<UINT>(first.size()), first},
      {1, 260, static_cast<UINT>(second.size()), second},
      {0, static_cast<UINT>(first.size() + 1), static_cast<UINT>(first.size()), first},
      {0, static_cast<UINT>(first.size()), static_cast<UINT>(first.size() - 1), first.substr(0, first.size() - 1)},
      {1, 5, 4, second.substr(0, 4)},
      {0, 1, 0, WString()},
      {2, 260, 0, WSTR("untouched")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "index " << c.Index << ", capacity " << c.Capacity);
    const WString untouched = WSTR("untouched");
    std::memcpy(buffer, untouched.c_str(), (untouched.size() + 1) * sizeof(WCHAR));
    EXPECT_EQ(::DragQueryFileW(handle, c.Index, buffer, c.Capacity), c.Result);
    EXPECT_EQ(WString(buffer), c.Copied);
  }
  // Without a buffer, or without room even for the NUL, the length of the name.
  EXPECT_EQ(::DragQueryFileW(handle, 1, nullptr, 0), second.size());
  EXPECT_EQ(::DragQueryFileW(handle, 0, buffer, 0), first.size());
  EXPECT_EQ(::DragQueryFileW(handle, 2, nullptr, 0), 0u);

#if LUMBRISK_PORTABLE
  // Windows' shell code steps over the first name before it looks for the list's end, so it has
  // no count for a list without names (Wine reads past the block); the substitute says 0.
  Global empty(MakeDropList({}));
  EXPECT_EQ(::DragQueryFileW(static_cast<HDROP>(empty.Get()), kCount, nullptr, 0), 0u);
#endif
}

TEST(DragQueryFileW, WidensAnAnsiListFromTheAnsiCodePage) {
  Global drop(MakeAnsiDropList(std::string("C:\\caf\xE9.exe\0\x80.dll\0\0", 19)));
  const auto handle = static_cast<HDROP>(drop.Get());
  EXPECT_EQ(::DragQueryFileW(handle, kCount, nullptr, 0), 2u);
  WCHAR buffer[32];
  EXPECT_EQ(::DragQueryFileW(handle, 0, buffer, 32), 11u);
  EXPECT_EQ(WString(buffer), WSTR("C:\\caf\u00E9.exe"));
  EXPECT_EQ(::DragQueryFileW(handle, 1, buffer, 32), 5u);
  EXPECT_EQ(WString(buffer), WSTR("\u20AC.dll"));
  EXPECT_EQ(::DragQueryFileW(handle, 0, buffer, 4), 3u);
  EXPECT_EQ(WString(buffer), WSTR("C:\\"));
}

// Counts its references, so that a test can see who released it. (Windows' IUnknown declares no
// destructor; objects are only ever deleted through their own class.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
class CountingUnknown : public IUnknown {
public:
  virtual ~CountingUnknown() = default;
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** object) override {
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++References; }
  ULONG STDMETHODCALLTYPE Release() override { return --References; }
  ULONG References = 1;
};
#pragma GCC diagnostic pop

TEST(ReleaseStgMedium, ReleasesTheOwnerInsteadOfFreeingTheBlock) {
  // The owner named in the medium is released, and the block stays for it to free.
  Global owned(::GlobalAlloc(GHND, 8));
  CountingUnknown owner;
  STGMEDIUM medium{};
  medium.tymed = TYMED_HGLOBAL;
  medium.hGlobal = owned.Get();
  medium.pUnkForRelease = &owner;
  ::ReleaseStgMedium(&medium);
  EXPECT_EQ(owner.References, 0u);
  EXPECT_EQ(::GlobalSize(owned.Get()), 8u) << "the block is the owner's to free";

  // Whatever the medium, its owner is released.
  STGMEDIUM none{};
  none.tymed = TYMED_NULL;
  none.pUnkForRelease = &owner;
  owner.References = 1;
  ::ReleaseStgMedium(&none);
  EXPECT_EQ(owner.References, 0u);
}

}  // namespace
