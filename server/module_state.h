// Process-wide state that the handler, the COM server and registration share: the module's lock
// count, the display name from the string table, and the exception type that carries an HRESULT.
#pragma once

#include <optional>
#include <span>

#include "platform/win32.h"

// The one exception type of the server's own code; it carries one HRESULT and nothing else.
class CComException {
public:
  explicit CComException(HRESULT hr) noexcept : m_hr(hr) {}
  HRESULT Result() const noexcept { return m_hr; }
  operator HRESULT() const noexcept { return m_hr; }

private:
  HRESULT m_hr;
};

// The lock count keeps the DLL loaded while anything outside holds on to it. Any thread of the
// host may change it, so it changes only atomically; nothing checks it for going below 0.
LONG IncrementLock();
LONG DecrementLock();
LONG CurrentLockCount();

// The display name, string 100 of the module's string table ("Lumbrisk"). Null before
// LoadDisplayName and after FreeDisplayName; only read in between.
extern BSTR DisplayName;

// The string number that holds the display name.
inline constexpr UINT kDisplayNameStringId = 100;

// Loads DisplayName from the module's own string table; throws CComException(E_INVALIDARG) when
// the string is missing, empty, beyond the end of its block, or cannot be allocated.
void LoadDisplayName();
// Frees DisplayName (null is allowed) and sets it to null.
void FreeDisplayName();

// Entry `index` (0 to 15) of one string table block of `sizeInBytes` bytes: a count n and the n
// code units after it. Every entry up to it must start inside the block and entry `index` must
// fit in it; otherwise, or when the entry is empty, there is no text.
std::optional<std::span<const WCHAR>> StringBlockEntry(const void* block, DWORD sizeInBytes,
                                                       UINT index);
