// Owner of one critical section. Creating one can fail (out of memory), so creation is a step of
// its own that reports a result, and destruction deletes only what was created.
#pragma once

#include "platform/win32.h"

class CComCriticalSection {
public:
  constexpr CComCriticalSection() = default;
  CComCriticalSection(const CComCriticalSection&) = delete;
  CComCriticalSection& operator=(const CComCriticalSection&) = delete;
  ~CComCriticalSection() { Term(); }

  // E_OUTOFMEMORY when the system could not make the lock; S_OK (and nothing done) when it is
  // already created.
  HRESULT Init() noexcept {
    if (Created) return S_OK;
    // The variant that reports failure: plain InitializeCriticalSection can only raise.
    if (!::InitializeCriticalSectionAndSpinCount(&Section, 0)) return E_OUTOFMEMORY;
    Created = true;
    return S_OK;
  }

  void Term() noexcept {
    if (!Created) return;
    ::DeleteCriticalSection(&Section);
    Created = false;
  }

  // Only for a created lock.
  void Lock() noexcept { ::EnterCriticalSection(&Section); }
  void Unlock() noexcept { ::LeaveCriticalSection(&Section); }

  bool IsCreated() const noexcept { return Created; }

private:
  CRITICAL_SECTION Section{};
  bool Created = false;
};

// Holds a created lock for one scope.
class CComCritSecLock {
public:
  explicit CComCritSecLock(CComCriticalSection& lock) noexcept : Held(lock) { Held.Lock(); }
  CComCritSecLock(const CComCritSecLock&) = delete;
  CComCritSecLock& operator=(const CComCritSecLock&) = delete;
  ~CComCritSecLock() { Held.Unlock(); }

private:
  CComCriticalSection& Held;
};
