// Global memory blocks. Every block lives in one table, so that a stale or made-up handle is
// refused instead of followed (Windows takes any plausible address for a fixed block and
// returns it), and tests can see that nothing is left behind.
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>

#include "platform/portable/fault_injection.h"
#include "platform/portable/memory.h"
#include "platform/portable/win32_call.h"

namespace platform::portable {
namespace {

// Blocks without GMEM_ZEROINIT are filled with this, so that code relying on zeroed memory it
// did not ask for shows up in tests rather than by chance.
constexpr unsigned char kUninitialisedFill = 0xCD;

// A moveable block's handle is never a heap address: heap blocks are aligned to 8 or more,
// these handles are 4 past such a multiple.
constexpr std::uintptr_t kFirstMoveableHandle = 0x10004;
constexpr std::uintptr_t kMoveableHandleStep = 8;

struct Block {
  std::unique_ptr<unsigned char[]> Data;
  SIZE_T Size = 0;
  bool Moveable = false;
  unsigned LockCount = 0;
  BlockCursor Cursor;
};

struct GlobalTable {
  std::mutex Lock;
  std::map<HGLOBAL, Block> Blocks;
  std::uintptr_t NextMoveable = kFirstMoveableHandle;
};

GlobalTable& Table() {
  static GlobalTable table;
  return table;
}

}  // namespace
}  // namespace platform::portable

using platform::portable::Table;

HGLOBAL GlobalAlloc(UINT flags, SIZE_T bytes) {
  if (platform::portable::ShouldFail(platform::testing::Call::GlobalAlloc)) return nullptr;
  return platform::portable::Win32Call<HGLOBAL>(nullptr, [&]() -> HGLOBAL {
    platform::portable::Block block;
    // A block of 0 bytes still gets an address of its own.
    block.Data.reset(new (std::nothrow) unsigned char[bytes == 0 ? 1 : bytes]);
    if (!block.Data) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return nullptr;
    }
    std::memset(block.Data.get(), (flags & GMEM_ZEROINIT) != 0 ? 0 : platform::portable::kUninitialisedFill,
                bytes == 0 ? 1 : bytes);
    block.Size = bytes;
    block.Moveable = (flags & GMEM_MOVEABLE) != 0;
    auto& table = Table();
    std::lock_guard guard(table.Lock);
    HGLOBAL handle;
    if (block.Moveable) {
      handle = reinterpret_cast<HGLOBAL>(table.NextMoveable);
      table.NextMoveable += platform::portable::kMoveableHandleStep;
    } else {
      handle = block.Data.get();
    }
    table.Blocks.emplace(handle, std::move(block));
    return handle;
  });
}

LPVOID GlobalLock(HGLOBAL memory) {
  if (platform::portable::ShouldFail(platform::testing::Call::GlobalLock)) return nullptr;
  auto& table = Table();
  std::lock_guard guard(table.Lock);
  const auto it = table.Blocks.find(memory);
  if (it == table.Blocks.end()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  platform::portable::Block& block = it->second;
  // A moveable block of 0 bytes is born discarded: it has a handle but no memory to lock.
  if (block.Moveable && block.Size == 0) {
    SetLastError(ERROR_DISCARDED);
    return nullptr;
  }
  if (block.Moveable) {
    // Windows keeps the count in a byte and stops it at 255.
    if (block.LockCount < 0xFF) ++block.LockCount;
    // The caller may write through the pointer: what a reader found may no longer hold.
    block.Cursor = {};
  }
  return block.Data.get();
}

// Windows: TRUE while a moveable block stays locked; FALSE with NO_ERROR when the count reaches
// 0, FALSE with ERROR_NOT_LOCKED when it was 0 already. A fixed block is never locked: TRUE.
BOOL GlobalUnlock(HGLOBAL memory) {
  auto& table = Table();
  std::lock_guard guard(table.Lock);
  const auto it = table.Blocks.find(memory);
  if (it == table.Blocks.end()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  platform::portable::Block& block = it->second;
  if (!block.Moveable) return TRUE;
  if (block.LockCount == 0) {
    SetLastError(ERROR_NOT_LOCKED);
    return FALSE;
  }
  if (--block.LockCount > 0) return TRUE;
  SetLastError(NO_ERROR);
  return FALSE;
}

// A locked block is freed as well, as Windows does.
HGLOBAL GlobalFree(HGLOBAL memory) {
  auto& table = Table();
  std::lock_guard guard(table.Lock);
  if (table.Blocks.erase(memory) == 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return memory;
  }
  return nullptr;
}

SIZE_T GlobalSize(HGLOBAL memory) {
  auto& table = Table();
  std::lock_guard guard(table.Lock);
  const auto it = table.Blocks.find(memory);
  if (it == table.Blocks.end()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  return it->second.Size;
}

bool platform::portable::ReadBlock(HGLOBAL memory, BlockReader& reader) {
  auto& table = Table();
  std::lock_guard guard(table.Lock);
  const auto it = table.Blocks.find(memory);
  if (it == table.Blocks.end()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  Block& block = it->second;
  if (block.Moveable && block.Size == 0) {
    SetLastError(ERROR_DISCARDED);
    return false;
  }
  BlockCursor fresh;
  reader.Read(block.Data.get(), block.Size, block.Moveable ? block.Cursor : fresh);
  return true;
}

namespace platform::testing {

std::size_t GlobalBlockCount() {
  auto& table = Table();
  std::lock_guard guard(table.Lock);
  return table.Blocks.size();
}

}  // namespace platform::testing
