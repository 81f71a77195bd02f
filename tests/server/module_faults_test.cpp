// Start-up and the factory's creation when the system cannot make a lock or find the display
// name (failures injected into the portable substitute): the load is refused, DllGetClassObject
// reports the failure and tries again later, and shutdown still releases every lock and string.
#include <gtest/gtest.h>

#include "platform/testing.h"
#include "platform/this_module.h"
#include "server/class_id.h"
#include "server/class_table.h"
#include "server/module.h"
#include "server/module_state.h"

namespace {

using platform::testing::Call;
using platform::testing::FailCall;
using platform::testing::LiveCriticalSectionCount;

constexpr DWORD kProcessAttach = 1;

class StartUpFaults : public ::testing::Test {
protected:
  void TearDown() override { platform::testing::ClearInjectedFailures(); }
  const std::size_t LocksBefore = LiveCriticalSectionCount();
  const std::size_t StringsBefore = platform::testing::LiveBStringCount();
};

TEST_F(StartUpFaults, AnyStartUpLockFailingRefusesTheLoad) {
  struct Case {
    const char* Name;
    unsigned Skip;  // the locks are made in order: resource list, class table, module record
    UINT ClassTableSize;
    UINT ModuleSize;
    HRESULT ClassObject;
  };
  const Case cases[] = {
      {"resource list", 0, kClassTableInitSize, kModuleInitSize, S_OK},
      {"class table", 1, 0, kModuleInitSize, E_UNEXPECTED},
      {"module record", 2, kClassTableInitSize, 0, S_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    {
      FailCall(Call::InitializeCriticalSectionAndSpinCount, ERROR_NOT_ENOUGH_MEMORY, c.Skip);
      const ModuleLifetime lifetime(platform::ThisModule());
      platform::testing::ClearInjectedFailures();
      EXPECT_TRUE(InitFailed);
      EXPECT_EQ(DllMain(platform::ThisModule(), kProcessAttach, nullptr), FALSE);
      EXPECT_EQ(ClassTable.InitSize, c.ClassTableSize);
      EXPECT_EQ(Module.InitSize, c.ModuleSize);
      // The two other locks were made, and the display name loaded.
      EXPECT_EQ(LiveCriticalSectionCount(), LocksBefore + 2);
      EXPECT_NE(DisplayName, nullptr);
      IClassFactory* factory = nullptr;
      EXPECT_EQ(DllGetClassObject(CLSID_Quillet, IID_IClassFactory, reinterpret_cast<void**>(&factory)),
                c.ClassObject);
      if (factory != nullptr) factory->Release();
    }
    EXPECT_EQ(LiveCriticalSectionCount(), LocksBefore);
    EXPECT_EQ(platform::testing::LiveBStringCount(), StringsBefore);
    EXPECT_EQ(CurrentLockCount(), 0);
  }
  // The flag belongs to one start-up: the next one that succeeds clears it.
  const ModuleLifetime lifetime(platform::ThisModule());
  EXPECT_FALSE(InitFailed);
  EXPECT_EQ(DllMain(platform::ThisModule(), kProcessAttach, nullptr), TRUE);
}

TEST_F(StartUpFaults, NoDisplayNameRefusesTheLoad) {
  struct Case {
    const char* Name;
    Call Failing;
    DWORD Error;
  };
  const Case cases[] = {
      {"string block missing", Call::FindResourceW, ERROR_RESOURCE_NAME_NOT_FOUND},
      {"string block unloadable", Call::LoadResource, ERROR_NOT_ENOUGH_MEMORY},
      {"no memory for the string", Call::SysAllocStringLen, ERROR_NOT_ENOUGH_MEMORY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    {
      FailCall(c.Failing, c.Error);
      const ModuleLifetime lifetime(platform::ThisModule());
      platform::testing::ClearInjectedFailures();
      EXPECT_TRUE(InitFailed);
      EXPECT_EQ(DisplayName, nullptr);
      EXPECT_EQ(DllMain(platform::ThisModule(), kProcessAttach, nullptr), FALSE);
    }
    EXPECT_EQ(LiveCriticalSectionCount(), LocksBefore);
  }
}

TEST_F(StartUpFaults, FactoryLockFailureIsReportedAndTriedAgain) {
  const ModuleLifetime lifetime(platform::ThisModule());
  ASSERT_FALSE(InitFailed);
  const std::size_t started = LiveCriticalSectionCount();
  FailCall(Call::InitializeCriticalSectionAndSpinCount, ERROR_NOT_ENOUGH_MEMORY);
  int marker = 0;
  void* object = &marker;
  EXPECT_EQ(DllGetClassObject(CLSID_Quillet, IID_IClassFactory, &object), E_OUTOFMEMORY);
  EXPECT_EQ(object, nullptr);
  EXPECT_EQ(ClassTable.First->CachedFactory.load(), nullptr);
  EXPECT_EQ(LiveCriticalSectionCount(), started);
  EXPECT_EQ(CurrentLockCount(), 0);

  // The next call makes the factory, with its own lock.
  ASSERT_EQ(DllGetClassObject(CLSID_Quillet, IID_IClassFactory, &object), S_OK);
  EXPECT_EQ(LiveCriticalSectionCount(), started + 1);
  static_cast<IClassFactory*>(object)->Release();
}

TEST_F(StartUpFaults, ShutdownDestroysTheCachedFactory) {
  {
    const ModuleLifetime lifetime(platform::ThisModule());
    const std::size_t started = LiveCriticalSectionCount();
    IClassFactory* factory = nullptr;
    ASSERT_EQ(DllGetClassObject(CLSID_Quillet, IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);
    factory->Release();
    // Kept by the table, with the factory's own lock.
    EXPECT_EQ(LiveCriticalSectionCount(), started + 1);
  }
  EXPECT_EQ(LiveCriticalSectionCount(), LocksBefore);
}

}  // namespace
