// The substitute's Win32 functions never throw, as the platform's never do: what the C++ library
// throws inside one (memory, a thread or a lock it cannot get) fails the call with the error
// Windows gives for the same shortage, and the call leaves nothing half done behind it.
#pragma once

#include <new>
#include <stdexcept>
#include <system_error>

#include "platform/portable/types.h"

namespace platform::portable {

// The Windows error for what `body` threw; call from a catch block only.
inline DWORD ErrorForCurrentException() noexcept {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  } catch (const std::length_error&) {
    return ERROR_NOT_ENOUGH_MEMORY;  // a string or list longer than memory can hold
  } catch (const std::system_error&) {
    return ERROR_NO_SYSTEM_RESOURCES;  // a thread or lock that the system would not give
  } catch (...) {
    return ERROR_GEN_FAILURE;
  }
}

// Runs `body` and returns its result; when it throws, sets the last error and returns `failure`.
// `body` must release what it acquired when it throws (its owners do).
template <typename Result, typename Body>
Result Win32Call(Result failure, Body&& body) noexcept {
  try {
    return body();
  } catch (...) {
    SetLastError(ErrorForCurrentException());
    return failure;
  }
}

}  // namespace platform::portable
