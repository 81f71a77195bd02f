#include "server/module_state.h"

#include <atomic>

#include "platform/this_module.h"

namespace {

// Changed only through the interlocked calls; any thread of the host may take or give a lock.
LONG LockCount = 0;

// String resources come in blocks of 16, numbered from 1: string s is entry s % 16 of block
// s / 16 + 1.
constexpr UINT kStringsPerBlock = 16;

}  // namespace

BSTR DisplayName = nullptr;

LONG IncrementLock() { return InterlockedIncrement(&LockCount); }
LONG DecrementLock() { return InterlockedDecrement(&LockCount); }
// An atomic read: DllCanUnloadNow asks from whatever thread while others take and give locks.
LONG CurrentLockCount() { return std::atomic_ref<LONG>(LockCount).load(); }

std::optional<std::span<const WCHAR>> StringBlockEntry(const void* block, DWORD sizeInBytes,
                                                       UINT index) {
  if (block == nullptr || index >= kStringsPerBlock) return std::nullopt;
  // A trailing odd byte is no code unit.
  const std::size_t units = sizeInBytes / sizeof(WCHAR);
  const auto* words = static_cast<const WCHAR*>(block);
  std::size_t at = 0;
  for (UINT entry = 0; entry < index; ++entry) {
    if (at >= units) return std::nullopt;
    at += 1 + static_cast<std::size_t>(words[at]);
  }
  if (at >= units) return std::nullopt;
  const std::size_t count = words[at];
  // The text must lie inside the block as well, not just its count.
  if (count == 0 || count > units - at - 1) return std::nullopt;
  return std::span<const WCHAR>(words + at + 1, count);
}

void LoadDisplayName() {
  DisplayName = nullptr;
  const HMODULE module = platform::ThisModule();
  const UINT blockId = kDisplayNameStringId / kStringsPerBlock + 1;
  const UINT entry = kDisplayNameStringId % kStringsPerBlock;
  // A resource handle needs no release; a loaded resource stays for the module's lifetime.
  if (const HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(blockId), RT_STRING)) {
    if (const HGLOBAL loaded = LoadResource(module, found)) {
      if (const void* bytes = LockResource(loaded)) {
        if (const auto text = StringBlockEntry(bytes, SizeofResource(module, found), entry)) {
          DisplayName = SysAllocStringLen(text->data(), static_cast<UINT>(text->size()));
        }
      }
    }
  }
  if (DisplayName == nullptr) throw CComException(E_INVALIDARG);
}

void FreeDisplayName() {
  SysFreeString(DisplayName);
  DisplayName = nullptr;
}
