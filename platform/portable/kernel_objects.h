// The substitute's table of kernel handles. A HANDLE is a small number (a multiple of 4, as on
// Windows, never null and never INVALID_HANDLE_VALUE) that names an object in this table.
#pragma once

#include <memory>
#include <mutex>

#include "platform/portable/types.h"

namespace platform::portable {

class KernelObject {
public:
  virtual ~KernelObject() = default;
  // Name used in the release log ("file", "mapping", ...).
  virtual const char* KindName() const = 0;
};

HANDLE AddHandle(std::shared_ptr<KernelObject> object);
// A handle whose table entry exists but names nothing yet (LookupHandle gives null), so that a
// call can take every allocation before an effect it cannot take back, then fill the entry with
// FillHandle (which cannot fail) or give it back with RemoveHandle. Throws std::bad_alloc.
HANDLE ReserveHandle();
void FillHandle(HANDLE handle, std::shared_ptr<KernelObject> object) noexcept;
// The object behind a handle, or null (with nothing else changed) for an unknown handle.
std::shared_ptr<KernelObject> LookupHandle(HANDLE handle);
// Removes the handle; returns the object it named, or null for an unknown handle.
std::shared_ptr<KernelObject> RemoveHandle(HANDLE handle);

std::size_t HandleCount();
// Drops every handle (tests only); objects close what they hold when the last reference goes.
void RemoveAllHandles();

template <typename T>
std::shared_ptr<T> LookupHandleAs(HANDLE handle) {
  return std::dynamic_pointer_cast<T>(LookupHandle(handle));
}

}  // namespace platform::portable
