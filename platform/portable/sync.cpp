// Atomic counts and critical sections.
#include <atomic>

#include "platform/portable/fault_injection.h"
#include "platform/portable/sync.h"

namespace platform::portable {
namespace {

std::atomic<std::size_t> LiveSections{0};

std::recursive_mutex& MutexOf(LPCRITICAL_SECTION section) {
  return *std::launder(reinterpret_cast<std::recursive_mutex*>(section->Storage));
}

}  // namespace
}  // namespace platform::portable

using platform::portable::MutexOf;

// The count is a plain LONG that the system declares volatile, as Windows' signature has it; the
// atomic operation is what makes the change safe, not the qualifier.
LONG InterlockedIncrement(LONG volatile* value) {
  return std::atomic_ref<LONG>(*const_cast<LONG*>(value)).fetch_add(1) + 1;
}

LONG InterlockedDecrement(LONG volatile* value) {
  return std::atomic_ref<LONG>(*const_cast<LONG*>(value)).fetch_sub(1) - 1;
}

void InitializeCriticalSection(LPCRITICAL_SECTION section) {
  new (section->Storage) std::recursive_mutex();
  section->Initialized = true;
  ++platform::portable::LiveSections;
}

BOOL InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION section, DWORD) {
  if (platform::portable::ShouldFail(platform::testing::Call::InitializeCriticalSectionAndSpinCount)) {
    return FALSE;
  }
  InitializeCriticalSection(section);
  return TRUE;
}

void EnterCriticalSection(LPCRITICAL_SECTION section) { MutexOf(section).lock(); }

void LeaveCriticalSection(LPCRITICAL_SECTION section) { MutexOf(section).unlock(); }

// Deleting a section that was never initialised (or twice) does nothing, rather than destroying
// what is not there.
void DeleteCriticalSection(LPCRITICAL_SECTION section) {
  if (!section->Initialized) return;
  MutexOf(section).~recursive_mutex();
  section->Initialized = false;
  --platform::portable::LiveSections;
}

namespace platform::testing {

std::size_t LiveCriticalSectionCount() { return platform::portable::LiveSections.load(); }

}  // namespace platform::testing
