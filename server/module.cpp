/*
 * Implements the module object's start-up, shutdown and exported entry points over the
 * constant-initialised records. ModuleLifetime runs the steps in order: the base record's lock,
 * the class table's lock, the display name, then Module.Initialize, which runs each row's start
 * call. DllGetClassObject makes each class factory once, under the class table's lock, and caches
 * it in the row. DllCanUnloadNow reads the process-wide lock count that module_state keeps.
 */
#include "server/module.h"

#include <atomic>
#include <exception>

#include "server/class_table.h"
#include "server/module_state.h"
#include "server/registration.h"

namespace {

constexpr DWORD kProcessAttach = 1;  // DLL_PROCESS_ATTACH

// Set and cleared only by start-up and shutdown, when no other thread uses the DLL.
CModuleBase* Current = nullptr;

}  // namespace

constinit bool InitFailed = false;
constinit BaseModuleRecord BaseModule = {nullptr, nullptr, {}, {}};
constinit CQuilletModule Module;

CModuleBase* CurrentModule() { return Current; }

// --- Base module record ---

HRESULT BaseModuleRecord::Init(HINSTANCE module) noexcept {
  ModuleInstance = module;
  ResourceInstance = module;
  return ResourceLock.Init();
}

void BaseModuleRecord::Term() noexcept {
  ResourceLock.Term();
  ResourceInstances.clear();
  ResourceInstances.shrink_to_fit();
}

// --- Module object ---

CModuleBase::~CModuleBase() { Terminate(); }

// These forward to the process-wide count in module_state; the LockCount field is only zeroed.
LONG CModuleBase::IncrementLock() { return ::IncrementLock(); }
LONG CModuleBase::DecrementLock() { return ::DecrementLock(); }
LONG CModuleBase::CurrentLockCount() { return ::CurrentLockCount(); }

HRESULT CModuleBase::ObtainGlobalInterfaceTable(IGlobalInterfaceTable** table) {
  if (table == nullptr) return E_POINTER;
  *table = nullptr;
  // The plain field is read and set atomically, so concurrent first requests agree on a single
  // pointer.
  std::atomic_ref<IGlobalInterfaceTable*> shared(GlobalInterfaceTable);
  IGlobalInterfaceTable* existing = shared.load();
  if (existing == nullptr) {
    IGlobalInterfaceTable* made = nullptr;
    const HRESULT result = ::CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER,
                                              IID_IGlobalInterfaceTable, reinterpret_cast<void**>(&made));
    if (FAILED(result)) return result;
    // Two first requests on two threads may both create one; the second gives its own back, so
    // the module keeps exactly one reference.
    if (shared.compare_exchange_strong(existing, made)) {
      existing = made;
    } else {
      made->Release();
    }
  }
  // This reference is the caller's; the module's own is released in Terminate.
  existing->AddRef();
  *table = existing;
  return S_OK;
}

void CModuleBase::Initialize() noexcept {
  InitSize = 0;
  LockCount = 0;
  TermCallbacks = nullptr;
  GlobalInterfaceTable = nullptr;
  Current = this;
  // The module still becomes current, but InitSize stays 0, so Terminate skips its release steps.
  if (FAILED(StaticDataLock.Init())) {
    InitFailed = true;
    return;
  }
  InitSize = kModuleInitSize;
}

void CModuleBase::Terminate() noexcept {
  if (InitSize != 0) {
    for (TermCallbackEntry* entry = TermCallbacks; entry != nullptr;) {
      TermCallbackEntry* next = entry->Next;
      entry->Callback(entry->Data);
      delete entry;
      entry = next;
    }
    TermCallbacks = nullptr;
    if (GlobalInterfaceTable != nullptr) {
      GlobalInterfaceTable->Release();
      GlobalInterfaceTable = nullptr;
    }
    StaticDataLock.Term();
    InitSize = 0;
  }
  // Clears the current module only when it still points at this object.
  if (Current == this) Current = nullptr;
}

template <typename T>
void CModuleT<T>::Initialize() noexcept {
  CModuleBase::Initialize();
  for (ClassEntry* row = ClassTable.First; row != ClassTable.Last; ++row) {
    if (row->ClassInitRoutine != nullptr) row->ClassInitRoutine(true);
  }
  Made = true;
}

template <typename T>
void CModuleT<T>::Terminate() noexcept {
  // Made keeps stop calls matched to start calls, so the destructor's Terminate after shutdown
  // repeats none of them.
  if (Made) {
    for (ClassEntry* row = ClassTable.First; row != ClassTable.Last; ++row) {
      if (row->ClassInitRoutine != nullptr) row->ClassInitRoutine(false);
    }
    Made = false;
  }
  CModuleBase::Terminate();
}

// --- Entry points ---

template <typename T>
BOOL CDllModuleT<T>::DllMain(HINSTANCE instance, DWORD reason) {
  if (reason == kProcessAttach) {
    // No part of the system needs to hear of threads.
    ::DisableThreadLibraryCalls(instance);
    // A failure of any start-up step makes the loader's attach fail.
    if (InitFailed) return FALSE;
  }
  return TRUE;
}

template <typename T>
HRESULT CDllModuleT<T>::DllGetClassObject(REFCLSID classId, REFIID iid, void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  // E_UNEXPECTED when the class table's lock was never created.
  if (ClassTable.InitSize == 0) return E_UNEXPECTED;
  ClassEntry* row = ClassTable.Find(classId);
  if (row == nullptr) return CLASS_E_CLASSNOTAVAILABLE;

  HRESULT result = S_OK;
  IUnknown* factory = row->CachedFactory.load(std::memory_order_acquire);
  if (factory == nullptr) {
    // Test, lock, test again: threads that race here make one factory between them.
    const CComCritSecLock lock(ClassTable.ClassTableLock);
    // A relaxed load is enough here, since any store was made under this same lock.
    factory = row->CachedFactory.load(std::memory_order_relaxed);
    if (factory == nullptr) {
      // The factory is asked for IUnknown, and that reference stays with the row until
      // ClassTable.Term. For example, the first call leaves the factory at a count of 2: one for
      // the row, one for the caller.
      result = row->FactoryCreator(row->InstanceCreator, IID_IUnknown, reinterpret_cast<void**>(&factory));
      if (SUCCEEDED(result)) row->CachedFactory.store(factory, std::memory_order_release);
    }
  }
  if (factory != nullptr) result = factory->QueryInterface(iid, object);
  // A call that reports S_OK but hands back nothing is turned into CLASS_E_CLASSNOTAVAILABLE. A
  // failure from the factory creator or from QueryInterface is returned as it is.
  if (*object == nullptr && result == S_OK) return CLASS_E_CLASSNOTAVAILABLE;
  return result;
}

template <typename T>
HRESULT CDllModuleT<T>::DllCanUnloadNow() {
  // For example, a count of 2 gives S_FALSE, and the DLL stays loaded.
  return this->CurrentLockCount() == 0 ? S_OK : S_FALSE;
}

template class CModuleT<CQuilletModule>;
template class CDllModuleT<CQuilletModule>;

HRESULT CQuilletModule::AddStandardReplacements(IRegistrarBase* registrar) {
  return ::AddStandardReplacements(registrar);
}

// --- Start-up and shutdown ---

ModuleLifetime::ModuleLifetime(HINSTANCE module) noexcept {
  // Every step runs even after an earlier failure. Each shutdown step does nothing for what was
  // never made, so the destructor stays valid.
  InitFailed = false;
  if (FAILED(BaseModule.Init(module))) InitFailed = true;
  if (FAILED(ClassTable.Init())) InitFailed = true;
  try {
    LoadDisplayName();
  } catch (const CComException&) {
    // A DLL built from this source always carries the string; without it the load fails rather
    // than run with no display name (and with no exception left in flight).
    InitFailed = true;
  } catch (const std::exception&) {
    InitFailed = true;
  }
  // Runs even when InitFailed is set, so the rows' start calls are always matched at shutdown.
  Module.Initialize();
}

ModuleLifetime::~ModuleLifetime() {
  Module.Terminate();
  FreeDisplayName();
  ClassTable.Term();
  BaseModule.Term();
}

extern "C" BOOL STDAPICALLTYPE DllMain(HINSTANCE instance, DWORD reason, LPVOID /*reserved*/) {
  return Module.DllMain(instance, reason);
}

STDAPI DllGetClassObject(REFCLSID classId, REFIID iid, LPVOID* object) {
  return Module.DllGetClassObject(classId, iid, object);
}

STDAPI DllCanUnloadNow() { return Module.DllCanUnloadNow(); }
