// The module: what the DLL sets up when a process loads it and tears down when the process
// unloads it. The records live in static storage and are constant-initialised, so they exist
// before any code runs; ModuleLifetime runs the start-up steps over them in order and the
// shutdown steps in the reverse order. The DLL holds one ModuleLifetime as its only static object
// with a constructor (server/dll_module.cpp); a program that links the system in makes its own.
#pragma once

#include <vector>

#include "platform/win32.h"
#include "server/critical_section.h"

struct IRegistrarBase;

// Set when a start-up lock could not be made (or the display name could not be loaded); DllMain
// then refuses the load. False at load.
extern bool InitFailed;

// The DLL's own instance, where every resource comes from, and a list of further resource
// instances that stays empty.
struct BaseModuleRecord {
  HINSTANCE ModuleInstance;
  HINSTANCE ResourceInstance;
  std::vector<HINSTANCE> ResourceInstances;
  CComCriticalSection ResourceLock;

  HRESULT Init(HINSTANCE module) noexcept;
  void Term() noexcept;
};
extern BaseModuleRecord BaseModule;

// A termination callback; the list stays empty in this system.
struct TermCallbackEntry {
  void (*Callback)(void* data);
  void* Data;
  TermCallbackEntry* Next;
};

// The module record proper.
struct ModuleRecord {
  // kModuleInitSize once initialised; 0 when its lock could not be created, and after Terminate.
  UINT InitSize;
  // Not used: the lock count is kept with the rest of the module state (server/module_state.h).
  LONG LockCount;
  TermCallbackEntry* TermCallbacks;
  CComCriticalSection StaticDataLock;
};

inline constexpr UINT kModuleInitSize = 36;

// The SDK's interfaces declare no destructor; the module is only destroyed as itself.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

// The module object's operations, in their slot order. Its storage is static; the object counts
// as made from Initialize to Terminate, which start-up and shutdown call.
class CModuleBase : public ModuleRecord {
public:
  constexpr CModuleBase() : ModuleRecord{0, 0, nullptr, {}} {}
  CModuleBase(const CModuleBase&) = delete;
  CModuleBase& operator=(const CModuleBase&) = delete;
  // Terminates the module if shutdown has not.
  virtual ~CModuleBase();

  virtual LONG IncrementLock();
  virtual LONG DecrementLock();
  virtual LONG CurrentLockCount();
  // The process's global interface table, made on first request; the caller gets a reference.
  virtual HRESULT ObtainGlobalInterfaceTable(IGlobalInterfaceTable** table);
  // Adds the registry script's standard variables.
  virtual HRESULT AddStandardReplacements(IRegistrarBase* registrar) = 0;

  // Clears the fields, becomes the current module and creates StaticDataLock (InitFailed when it
  // cannot be made).
  void Initialize() noexcept;
  // Runs the termination callbacks, releases the global interface table and deletes the lock, if
  // initialised; stops being the current module.
  void Terminate() noexcept;

  IGlobalInterfaceTable* GlobalInterfaceTable = nullptr;
};

// Adds the class table rows' start and stop calls around the module's own.
template <typename T>
class CModuleT : public CModuleBase {
public:
  constexpr CModuleT() = default;
  ~CModuleT() override { Terminate(); }

  void Initialize() noexcept;
  void Terminate() noexcept;

private:
  bool Made = false;
};

// The DLL's entry points as operations of the module object.
template <typename T>
class CDllModuleT : public CModuleT<T> {
public:
  constexpr CDllModuleT() = default;

  BOOL DllMain(HINSTANCE instance, DWORD reason);
  HRESULT DllGetClassObject(REFCLSID classId, REFIID iid, void** object);
  HRESULT DllCanUnloadNow();
};

struct CQuilletModule : public CDllModuleT<CQuilletModule> {
  constexpr CQuilletModule() = default;
  // Forwards to the registration code.
  HRESULT AddStandardReplacements(IRegistrarBase* registrar) override;
};

#pragma GCC diagnostic pop

// The one module object of the process, and the current module (itself while initialised, null
// otherwise).
extern CQuilletModule Module;
CModuleBase* CurrentModule();

// Start-up in its constructor, shutdown in its destructor:
//   1. the base module record (its lock),      4'. the module object is terminated,
//   2. the class table (its lock),              3'. DisplayName is freed,
//   3. DisplayName from string 100,             2'. the class table is terminated (cached factory
//   4. the module object is initialised.            released), 1'. the base module record.
// Only one may exist at a time. `module` is the instance that resources are loaded from.
class ModuleLifetime {
public:
  explicit ModuleLifetime(HINSTANCE module) noexcept;
  ~ModuleLifetime();
  ModuleLifetime(const ModuleLifetime&) = delete;
  ModuleLifetime& operator=(const ModuleLifetime&) = delete;
};

// The exported entry points of the module; DllMain is the DLL's, the other two are exported.
extern "C" BOOL STDAPICALLTYPE DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved);
STDAPI DllGetClassObject(REFCLSID classId, REFIID iid, LPVOID* object);
STDAPI DllCanUnloadNow();
