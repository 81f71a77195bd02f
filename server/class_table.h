// The class table: one row per class that the DLL serves (here only CQuillet), with its
// registration routine, its creators and its cached class factory.
#pragma once

#include <atomic>

#include "platform/win32.h"
#include "server/class_factory.h"
#include "server/critical_section.h"

// One component category of a class; a table of them ends with a null Category.
struct CategoryEntry {
  DWORD Kind;
  const GUID* Category;
};

using RegistrationRoutine = HRESULT (*)(BOOL doRegister);
using ClassDescriptionRoutine = const WCHAR* (*)();
using ClassCategoryRoutine = const CategoryEntry* (*)();
using ClassStartStopRoutine = void (*)(bool starting);

struct ClassEntry {
  const CLSID* ClassId;
  // Runs the class's registry script (registering when nonzero).
  RegistrationRoutine RegisterRoutine;
  FactoryCreatorRoutine FactoryCreator;
  InstanceCreatorRoutine InstanceCreator;
  // Holds one reference once made. Set once, under the table's lock; read by any thread without
  // it, so the pointer is published atomically.
  std::atomic<IUnknown*> CachedFactory;
  // An in-process server registers no class objects.
  DWORD RegistrationCookie;
  // Null: no description.
  ClassDescriptionRoutine DescriptionRoutine;
  // Null: no component categories.
  ClassCategoryRoutine CategoryRoutine;
  // Called with true when the module object is made and with false when it is destroyed.
  ClassStartStopRoutine ClassInitRoutine;
};

struct ClassTableRecord {
  // kClassTableInitSize once its lock is created; 0 before, after a failure and after Term.
  UINT InitSize;
  ClassEntry* First;
  ClassEntry* Last;
  CComCriticalSection ClassTableLock;

  // Creates the lock; E_OUTOFMEMORY (and InitSize left 0) when it cannot be made.
  HRESULT Init() noexcept;
  // Releases every cached factory (the table holds the last reference, so each is destroyed
  // without touching the module's locks) and deletes the lock. Nothing when not initialised.
  void Term() noexcept;

  // The first row that has a factory creator and the given class identifier; null when none.
  ClassEntry* Find(REFCLSID classId) noexcept;
};

inline constexpr UINT kClassTableInitSize = 40;

// The process's class table. Constant-initialised, so it is in place before any start-up code.
extern ClassTableRecord ClassTable;
