/*
 * Keeps one process-wide map, guarded by a mutex, from handle numbers to shared kernel objects.
 * AddHandle hands out 4, 8, 12 and so on in order and never reuses a number, so a closed handle
 * stays unknown rather than naming a later object. ReserveHandle stores a null entry that
 * FillHandle fills later. LookupHandle and RemoveHandle give null for an unknown number, and
 * removal and RemoveAllHandles let objects be destroyed only after the lock is released.
 */
#include "platform/portable/kernel_objects.h"

#include <cstdint>
#include <map>

#include "platform/portable/fault_injection.h"

namespace platform::portable {
namespace {

struct HandleTable {
  std::mutex Lock;
  std::map<std::uintptr_t, std::shared_ptr<KernelObject>> Objects;
  // Starting at 4 and stepping by 4 keeps every handle nonzero, so it is never null.
  std::uintptr_t Next = 4;
};

HandleTable& Table() {
  static HandleTable table;
  return table;
}

}  // namespace

HANDLE AddHandle(std::shared_ptr<KernelObject> object) {
  HandleTable& table = Table();
  std::lock_guard guard(table.Lock);
  const std::uintptr_t value = table.Next;
  table.Next += 4;
  table.Objects.emplace(value, std::move(object));
  return reinterpret_cast<HANDLE>(value);
}

HANDLE ReserveHandle() { return AddHandle(nullptr); }

void FillHandle(HANDLE handle, std::shared_ptr<KernelObject> object) noexcept {
  HandleTable& table = Table();
  std::lock_guard guard(table.Lock);
  auto it = table.Objects.find(reinterpret_cast<std::uintptr_t>(handle));
  // An unknown handle is ignored; moving a shared_ptr cannot throw, which keeps this noexcept.
  if (it != table.Objects.end()) it->second = std::move(object);
}

std::shared_ptr<KernelObject> LookupHandle(HANDLE handle) {
  HandleTable& table = Table();
  std::lock_guard guard(table.Lock);
  auto it = table.Objects.find(reinterpret_cast<std::uintptr_t>(handle));
  return it == table.Objects.end() ? nullptr : it->second;
}

std::shared_ptr<KernelObject> RemoveHandle(HANDLE handle) {
  HandleTable& table = Table();
  std::lock_guard guard(table.Lock);
  auto it = table.Objects.find(reinterpret_cast<std::uintptr_t>(handle));
  if (it == table.Objects.end()) return nullptr;
  // The object leaves in the return value, so if this was its last reference it is destroyed in
  // the caller, after the lock is released.
  std::shared_ptr<KernelObject> object = std::move(it->second);
  table.Objects.erase(it);
  return object;
}

std::size_t HandleCount() {
  HandleTable& table = Table();
  std::lock_guard guard(table.Lock);
  return table.Objects.size();
}

void RemoveAllHandles() {
  HandleTable& table = Table();
  std::map<std::uintptr_t, std::shared_ptr<KernelObject>> doomed;
  {
    std::lock_guard guard(table.Lock);
    // The objects end up in `doomed` and are destroyed when the function returns, outside the
    // lock, so a destructor that calls back into the table does not lock the non-recursive mutex
    // twice.
    doomed.swap(table.Objects);
  }
}

}  // namespace platform::portable
