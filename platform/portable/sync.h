// Atomic counts and critical sections of kernel32.
#pragma once

#include <mutex>

#include "platform/portable/types.h"

LONG InterlockedIncrement(LONG volatile* value);
LONG InterlockedDecrement(LONG volatile* value);

// A recursive lock that the system embeds in its own data. Like Windows', it must stay where it
// was initialised until it is deleted.
struct CRITICAL_SECTION {
  alignas(std::recursive_mutex) unsigned char Storage[sizeof(std::recursive_mutex)];
  bool Initialized;
};
using LPCRITICAL_SECTION = CRITICAL_SECTION*;

void InitializeCriticalSection(LPCRITICAL_SECTION section);
// FALSE with the thread's last error set when the lock could not be made.
BOOL InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION section, DWORD spinCount);
void EnterCriticalSection(LPCRITICAL_SECTION section);
void LeaveCriticalSection(LPCRITICAL_SECTION section);
void DeleteCriticalSection(LPCRITICAL_SECTION section);
