// The module linked in: start-up and shutdown over the process-wide records, the class factory's
// reference counting against the module's lock count, and the two creators of a class table row
// with objects that fail in each way a real one could.
#include <new>

#include <gtest/gtest.h>

#include "platform/this_module.h"
#include "server/class_factory.h"
#include "server/class_id.h"
#include "server/class_table.h"
#include "server/module.h"
#include "server/module_state.h"

namespace {

// DllMain reason codes, with the values of the Windows DLL_PROCESS_DETACH, DLL_PROCESS_ATTACH and
// DLL_THREAD_ATTACH constants.
constexpr DWORD kProcessDetach = 0;
constexpr DWORD kProcessAttach = 1;
constexpr DWORD kThreadAttach = 2;

// ModuleLifetime starts the module when constructed and shuts it down when destroyed. The inner
// block lets the test inspect every record after shutdown.
TEST(StartUp, ReadiesEveryRecordAndShutdownUndoesThem) {
  {
    const ModuleLifetime lifetime(platform::ThisModule());
    EXPECT_FALSE(InitFailed);
    EXPECT_EQ(ClassTable.InitSize, kClassTableInitSize);
    EXPECT_EQ(Module.InitSize, kModuleInitSize);
    EXPECT_EQ(CurrentModule(), &Module);
    EXPECT_EQ(BaseModule.ResourceInstance, platform::ThisModule());
    ASSERT_NE(DisplayName, nullptr);
    // DisplayName is a BSTR. Its length comes from SysStringLen, so the comparison covers the
    // whole string.
    EXPECT_EQ(WString(DisplayName, ::SysStringLen(DisplayName)), WSTR("Lumbrisk"));
    EXPECT_EQ(DllMain(platform::ThisModule(), kProcessAttach, nullptr), TRUE);
    EXPECT_EQ(DllMain(platform::ThisModule(), kThreadAttach, nullptr), TRUE);

    IClassFactory* factory = nullptr;
    ASSERT_EQ(DllGetClassObject(CLSID_Quillet, IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);
    // The class table row caches the very object handed out, as its IUnknown.
    EXPECT_EQ(ClassTable.First->CachedFactory.load(), static_cast<IUnknown*>(factory));
    // Releasing ours leaves only the table's cached reference.
    factory->Release();
    EXPECT_EQ(DllMain(platform::ThisModule(), kProcessDetach, nullptr), TRUE);
  }
  EXPECT_EQ(ClassTable.InitSize, 0u);
  EXPECT_EQ(Module.InitSize, 0u);
  EXPECT_EQ(CurrentModule(), nullptr);
  EXPECT_EQ(DisplayName, nullptr);
  // Shutdown emptied the cache and released the factory, and no lock remains.
  EXPECT_EQ(ClassTable.First->CachedFactory.load(), nullptr);
  EXPECT_EQ(CurrentLockCount(), 0);
  // Without a module the table answers nothing.
  void* object = nullptr;
  // After shutdown the out-pointer is still cleared, with E_UNEXPECTED.
  EXPECT_EQ(DllGetClassObject(CLSID_Quillet, IID_IClassFactory, &object), E_UNEXPECTED);
  EXPECT_EQ(object, nullptr);
}

// Two start-ups in turn: each one makes its factory afresh, and each time the factory has the same
// reference count of 2.
TEST(StartUp, ASecondStartAfterShutdownBeginsAfresh) {
  const void* first = nullptr;
  for (int run = 0; run < 2; ++run) {
    const ModuleLifetime lifetime(platform::ThisModule());
    IClassFactory* factory = nullptr;
    ASSERT_EQ(DllGetClassObject(CLSID_Quillet, IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);
    // A fresh factory comes with the table's reference and ours.
    factory->AddRef();
    EXPECT_EQ(factory->Release(), 2u);
    // The address is kept only to check that the first run produced a factory.
    if (run == 0) first = factory;
    factory->Release();
  }
  EXPECT_NE(first, nullptr);
  EXPECT_EQ(CurrentLockCount(), 0);
}

// IncrementLock and DecrementLock return the new count, and DllCanUnloadNow reads that same module
// count.
TEST(ModuleObject, LockOperationsAreTheModuleCount) {
  const ModuleLifetime lifetime(platform::ThisModule());
  CModuleBase& module = Module;
  EXPECT_EQ(module.IncrementLock(), 1);
  EXPECT_EQ(module.IncrementLock(), 2);
  EXPECT_EQ(module.DecrementLock(), 1);
  EXPECT_EQ(module.CurrentLockCount(), 1);
  EXPECT_EQ(DllCanUnloadNow(), S_FALSE);
  EXPECT_EQ(module.DecrementLock(), 0);
  EXPECT_EQ(DllCanUnloadNow(), S_OK);
}

TEST(ModuleObject, GlobalInterfaceTable) {
  const ModuleLifetime lifetime(platform::ThisModule());
  // A null out-pointer is refused before any creation is tried.
  EXPECT_EQ(Module.ObtainGlobalInterfaceTable(nullptr), E_POINTER);
  IGlobalInterfaceTable* first = nullptr;
#if LUMBRISK_PORTABLE
  // No COM activation here: the creation's own failure comes back and nothing is kept.
  EXPECT_EQ(Module.ObtainGlobalInterfaceTable(&first), REGDB_E_CLASSNOTREG);
  EXPECT_EQ(first, nullptr);
  EXPECT_EQ(Module.GlobalInterfaceTable, nullptr);
#else
  // An apartment is needed on Windows for the table to be created.
  ASSERT_EQ(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
  IGlobalInterfaceTable* second = nullptr;
  ASSERT_EQ(Module.ObtainGlobalInterfaceTable(&first), S_OK);
  ASSERT_EQ(Module.ObtainGlobalInterfaceTable(&second), S_OK);
  EXPECT_NE(first, nullptr);
  // The second call returns the same table, cached in the module. Each call adds a reference that
  // its caller releases.
  EXPECT_EQ(first, second);
  EXPECT_EQ(Module.GlobalInterfaceTable, first);
  second->Release();
  first->Release();
  // Shutdown gives the module's own reference back; the apartment outlives it here.
  Module.Terminate();
  EXPECT_EQ(Module.GlobalInterfaceTable, nullptr);
  ::CoUninitialize();
#endif
}

// --- The factory's reference counting ---

// The real factory, counting its destructions.
struct CountedFactory : CComClassFactory {
  // Reset to 0 at the start of each test that reads it, since the count is shared across tests.
  static inline int Destroyed = 0;
  ~CountedFactory() override { ++Destroyed; }
};

// A creator that makes nothing. These tests never call CreateInstance, so its result is never
// used.
HRESULT NoInstance(IUnknown*, REFIID, void** object) {
  if (object != nullptr) *object = nullptr;
  return E_FAIL;
}

// With CComObjectCached, the first reference (the table's) holds no lock, and all further
// references hold one lock between them. Trace: at count 1 there are 0 locks; AddRef to 2, 3 or 4
// gives 1 lock; releasing back to 1 gives 0 locks; a later AddRef to 2 takes the lock again.
TEST(ClassFactory, OnlyReferencesBeyondTheTablesHoldTheModule) {
  CountedFactory::Destroyed = 0;
  IUnknown* table = nullptr;
  ASSERT_EQ(CreateClassFactory<CComObjectCached<CountedFactory>>(NoInstance, IID_IUnknown,
                                                                  reinterpret_cast<void**>(&table)),
            S_OK);
  EXPECT_EQ(CurrentLockCount(), 0);
  struct Step {
    bool AddRef;
    ULONG Count;
    LONG Locks;
  };
  const Step steps[] = {
      {true, 2, 1},  {true, 3, 1},  {true, 4, 1}, {false, 3, 1},
      {false, 2, 1}, {false, 1, 0}, {true, 2, 1}, {false, 1, 0},
  };
  for (const Step& step : steps) {
    EXPECT_EQ(step.AddRef ? table->AddRef() : table->Release(), step.Count);
    EXPECT_EQ(CurrentLockCount(), step.Locks);
  }
  EXPECT_EQ(CountedFactory::Destroyed, 0);
  // The last release, from 1 to 0, destroys the factory exactly once.
  EXPECT_EQ(table->Release(), 0u);
  EXPECT_EQ(CountedFactory::Destroyed, 1);
  EXPECT_EQ(CurrentLockCount(), 0);
}

// --- Creators, with objects that fail the way real ones can ---

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

// Holds a module lock for its life, as the handler does, and offers only IUnknown.
struct LockingObject : CComObjectRootEx<CComSingleThreadModel>, IUnknown {
  static inline int Live = 0;
  // Runs before any member of a derived class is built, so the lock and Live are already raised
  // when StarvedMember throws.
  LockingObject() {
    IncrementLock();
    ++Live;
  }
  virtual ~LockingObject() {
    --Live;
    DecrementLock();
  }
  // Only IUnknown is listed, so any other interface gives E_NOINTERFACE.
  static std::span<const CComObjectRootBase::InterfaceEntry> InterfaceTable() {
    static const CComObjectRootBase::InterfaceEntry table[] = {{&IID_IUnknown, ComFace<LockingObject, IUnknown>}};
    return table;
  }
};

// No memory for the object itself.
struct UnallocatableObject : LockingObject {
  // The nothrow form of new returns null, and the case table expects E_OUTOFMEMORY from it.
  static void* operator new(std::size_t, const std::nothrow_t&) noexcept { return nullptr; }
  static void operator delete(void* p) noexcept { ::operator delete(p); }
};

// No memory for a member, after the lock was taken.
struct StarvedMember {
  StarvedMember() { throw std::bad_alloc(); }
};
struct StarvedObject : LockingObject {
  // Its constructor throws after LockingObject's constructor has run. Unwinding through
  // ~LockingObject lowers Live and releases the lock, so the case ends with both at 0.
  StarvedMember Member;
};

struct UnallocatableFactory : CountedFactory {
  // Allocation of the factory fails the same way, for the factory creator's E_OUTOFMEMORY path.
  static void* operator new(std::size_t, const std::nothrow_t&) noexcept { return nullptr; }
  static void operator delete(void* p) noexcept { ::operator delete(p); }
};

#pragma GCC diagnostic pop

template <typename T>
HRESULT CreateThenDrop(REFIID iid) {
  // Any non-null value will do. A failed creation must overwrite it with null.
  void* object = &LockingObject::Live;
  const HRESULT result = CreateInstanceOf<T>(nullptr, iid, &object);
  if (result == S_OK) {
    // On success the only reference is dropped, which destroys the object and releases its lock.
    static_cast<IUnknown*>(object)->Release();
  } else {
    EXPECT_EQ(object, nullptr);
  }
  return result;
}

TEST(InstanceCreator, FailuresKeepNothingAndNoLock) {
  struct Case {
    const char* Name;
    HRESULT (*Create)(REFIID);
    const IID* Iid;
    HRESULT Expected;
  };
  const Case cases[] = {
      {"made and handed out", CreateThenDrop<LockingObject>, &IID_IUnknown, S_OK},
      {"a face it lacks", CreateThenDrop<LockingObject>, &IID_IContextMenu, E_NOINTERFACE},
      {"no memory for the object", CreateThenDrop<UnallocatableObject>, &IID_IUnknown, E_OUTOFMEMORY},
      {"no memory for a member", CreateThenDrop<StarvedObject>, &IID_IUnknown, E_OUTOFMEMORY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(c.Create(*c.Iid), c.Expected);
    EXPECT_EQ(LockingObject::Live, 0);
    // Checked per case, so a leaked lock is tied to the case named by SCOPED_TRACE.
    EXPECT_EQ(CurrentLockCount(), 0);
  }
  // The handler is never aggregated, whatever the caller asks for.
  LockingObject* outer = new CComObject<LockingObject>;
  outer->AddRef();
  void* object = outer;
  EXPECT_EQ(CreateInstanceOf<LockingObject>(outer, IID_IUnknown, &object), CLASS_E_NOAGGREGATION);
  EXPECT_EQ(object, nullptr);
  // With an outer and a null out-pointer, E_POINTER comes back instead of CLASS_E_NOAGGREGATION.
  EXPECT_EQ(CreateInstanceOf<LockingObject>(outer, IID_IUnknown, nullptr), E_POINTER);
  // Only outer is alive: neither refused call built an object.
  EXPECT_EQ(LockingObject::Live, 1);
  static_cast<IUnknown*>(outer)->Release();
  EXPECT_EQ(CurrentLockCount(), 0);
}

TEST(FactoryCreator, FailuresDestroyWhatWasMade) {
  CountedFactory::Destroyed = 0;
  void* object = &CountedFactory::Destroyed;
  // The factory is built, refuses IContextMenu, and is destroyed once.
  EXPECT_EQ(CreateClassFactory<CComObjectCached<CountedFactory>>(NoInstance, IID_IContextMenu, &object),
            E_NOINTERFACE);
  EXPECT_EQ(object, nullptr);
  EXPECT_EQ(CountedFactory::Destroyed, 1);
  // A null out-pointer is refused before construction, so Destroyed stays at 1.
  EXPECT_EQ(CreateClassFactory<CComObjectCached<CountedFactory>>(NoInstance, IID_IUnknown, nullptr), E_POINTER);
  EXPECT_EQ(CountedFactory::Destroyed, 1);  // nothing was made
  EXPECT_EQ(CreateClassFactory<CComObjectCached<UnallocatableFactory>>(NoInstance, IID_IUnknown, &object),
            E_OUTOFMEMORY);
  EXPECT_EQ(object, nullptr);
  EXPECT_EQ(CurrentLockCount(), 0);
}

}  // namespace
