// The exported entry points as a shell uses them: the cached class factory, the lock count that
// DllCanUnloadNow reports, the refusals that must leave no lock behind, and a handler obtained
// this way building a real menu. On Windows through the real DLL, elsewhere the linked system.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/drop_list_data_object.h"
#include "image/pe_image.h"
#include "server/class_id.h"
#include "tests/handler/test_registry.h"
#include "tests/server/server_under_test.h"
#include "tests/support/temp_dir.h"

namespace {

using servertest::Ref;
using servertest::ServerUnderTest;

// {0C4F6E2A-1B7D-4F35-9A60-8E2D3C5B7A19}: no class of ours.
constexpr CLSID kOtherClass = {0x0C4F6E2A, 0x1B7D, 0x4F35, {0x9A, 0x60, 0x8E, 0x2D, 0x3C, 0x5B, 0x7A, 0x19}};

// An outer object that must never be called: aggregation is refused before anything touches it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
struct UntouchedOuter final : IUnknown {
  // Counts every call of any method. The final check that it is 0 shows that refused aggregation
  // never queried, AddRef'd or Released the outer.
  int Calls = 0;
  // Even an unexpected call clears the out-pointer and refuses, so the test cannot pick up a stray
  // interface.
  STDMETHODIMP QueryInterface(REFIID, void** object) override {
    ++Calls;
    if (object != nullptr) *object = nullptr;
    return E_NOINTERFACE;
  }
  // AddRef and Release only count. The object lives on the stack, so nothing is ever freed.
  STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(++Calls); }
  STDMETHODIMP_(ULONG) Release() override { return static_cast<ULONG>(++Calls); }
};
#pragma GCC diagnostic pop

// Two IClassFactory requests and one IUnknown request must all return one pointer. The factory is
// cached, and its IUnknown is the IClassFactory pointer itself.
TEST(ClassObject, SameFactoryEveryTimeAndOneIdentity) {
  const ServerUnderTest server;
  Ref<IClassFactory> first;
  Ref<IClassFactory> second;
  Ref<IUnknown> unknown;
  ASSERT_EQ(server.GetClassObject(CLSID_Quillet, IID_IClassFactory, first.Out()), S_OK);
  ASSERT_EQ(server.GetClassObject(CLSID_Quillet, IID_IClassFactory, second.Out()), S_OK);
  ASSERT_EQ(server.GetClassObject(CLSID_Quillet, IID_IUnknown, unknown.Out()), S_OK);
  ASSERT_NE(first.Get(), nullptr);
  EXPECT_EQ(first.Get(), second.Get());
  EXPECT_EQ(static_cast<IUnknown*>(first.Get()), unknown.Get());
  // The factory answers its own two faces and nothing else.
  Ref<IUnknown> face;
  // Out() releases whatever face held before, so reusing face for the refused query below does not
  // leak the IUnknown reference.
  EXPECT_EQ(first->QueryInterface(IID_IUnknown, face.Out()), S_OK);
  EXPECT_EQ(face.Get(), unknown.Get());
  EXPECT_EQ(first->QueryInterface(IID_IContextMenu, face.Out()), E_NOINTERFACE);
  EXPECT_EQ(face.Get(), nullptr);
}

// Each refusal must null a given out-pointer and leave CanUnloadNow at S_OK, meaning the failed
// call left no lock.
TEST(ClassObject, RefusalsLeaveNullAndNoLock) {
  struct Case {
    const char* Name;
    const CLSID* Class;
    const IID* Iid;
    bool NullOut;
    HRESULT Expected;
  };
  // The last row fixes the order of checks: a null out-pointer gives E_POINTER even for a foreign
  // class, so the pointer is checked before the class.
  const Case cases[] = {
      {"another class", &kOtherClass, &IID_IClassFactory, false, CLASS_E_CLASSNOTAVAILABLE},
      {"another class, IUnknown", &kOtherClass, &IID_IUnknown, false, CLASS_E_CLASSNOTAVAILABLE},
      {"a face the factory lacks", &CLSID_Quillet, &IID_IContextMenu, false, E_NOINTERFACE},
      {"no out-pointer", &CLSID_Quillet, &IID_IClassFactory, true, E_POINTER},
      {"no out-pointer, another class", &kOtherClass, &IID_IClassFactory, true, E_POINTER},
  };
  const ServerUnderTest server;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    int marker = 0;
    void* object = &marker;  // anything but null: the call must clear it
    // With NullOut, nullptr is passed instead of &object, so object keeps &marker and is not
    // checked.
    EXPECT_EQ(server.GetClassObject(*c.Class, *c.Iid, c.NullOut ? nullptr : &object), c.Expected);
    if (!c.NullOut) {
      EXPECT_EQ(object, nullptr);
    }
    // Checked after every case, so the first refusal that leaks a lock is the one named by
    // SCOPED_TRACE.
    EXPECT_EQ(server.CanUnloadNow(), S_OK);
  }
}

// A refused interface must not drop the cached factory. After the only outside reference is
// released and a refused request is made, a new request still returns the same address.
TEST(ClassObject, RefusedFaceKeepsTheFactoryCached) {
  const ServerUnderTest server;
  Ref<IClassFactory> before;
  ASSERT_EQ(server.GetClassObject(CLSID_Quillet, IID_IClassFactory, before.Out()), S_OK);
  // Only the raw address is kept, for comparison. Reset gives the reference back, so only the
  // table holds the factory during the refused call.
  const void* address = before.Get();
  before.Reset();
  Ref<IContextMenu> refused;
  EXPECT_EQ(server.GetClassObject(CLSID_Quillet, IID_IContextMenu, refused.Out()), E_NOINTERFACE);
  Ref<IClassFactory> after;
  ASSERT_EQ(server.GetClassObject(CLSID_Quillet, IID_IClassFactory, after.Out()), S_OK);
  EXPECT_EQ(after.Get(), address);
}

// Any number of outside references to the factory hold one module lock between them, not one lock
// each.
TEST(LockCount, FactoryReferencesHoldOneLockTogether) {
  const ServerUnderTest server;
  EXPECT_EQ(server.CanUnloadNow(), S_OK);
  Ref<IClassFactory> first;
  ASSERT_EQ(server.GetClassObject(CLSID_Quillet, IID_IClassFactory, first.Out()), S_OK);
  EXPECT_EQ(server.CanUnloadNow(), S_FALSE);
  Ref<IClassFactory> second;
  ASSERT_EQ(server.GetClassObject(CLSID_Quillet, IID_IClassFactory, second.Out()), S_OK);
  first->AddRef();
  // AddRef takes the count to 4, and Release returns the count left after it.
  EXPECT_EQ(first->Release(), 3u);  // the table's reference and our two
  first.Reset();
  // second is still outstanding, so the module stays locked.
  EXPECT_EQ(server.CanUnloadNow(), S_FALSE);
  second.Reset();
  // Only the table's own reference remains, and it holds no lock.
  EXPECT_EQ(server.CanUnloadNow(), S_OK);
}

// LockServer locks are counted per call and live apart from references to the factory.
TEST(LockCount, LockServerCountsEachCall) {
  const ServerUnderTest server;
  Ref<IClassFactory> factory;
  ASSERT_EQ(server.GetClassObject(CLSID_Quillet, IID_IClassFactory, factory.Out()), S_OK);
  EXPECT_EQ(factory->LockServer(TRUE), S_OK);
  EXPECT_EQ(factory->LockServer(7), S_OK);  // any nonzero flag locks
  // Two locks minus one leaves one, so CanUnloadNow still reports S_FALSE after the factory
  // reference is gone.
  EXPECT_EQ(factory->LockServer(FALSE), S_OK);
  factory.Reset();
  EXPECT_EQ(server.CanUnloadNow(), S_FALSE);
  // Locks outlive the references: take the factory again to give the last one back.
  ASSERT_EQ(server.GetClassObject(CLSID_Quillet, IID_IClassFactory, factory.Out()), S_OK);
  // The count is module-wide, so unlocking through a newly obtained reference removes the lock
  // taken through the old one.
  EXPECT_EQ(factory->LockServer(FALSE), S_OK);
  factory.Reset();
  EXPECT_EQ(server.CanUnloadNow(), S_OK);
}

TEST(LockCount, EveryLiveHandlerHoldsALock) {
  const ServerUnderTest server;
  Ref<IClassFactory> factory;
  ASSERT_EQ(server.GetClassObject(CLSID_Quillet, IID_IClassFactory, factory.Out()), S_OK);
  Ref<IContextMenu> one;
  Ref<IShellExtInit> two;
  // A null outer means no aggregation. These are two separate handler objects, asked for different
  // interfaces.
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_IContextMenu, one.Out()), S_OK);
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_IShellExtInit, two.Out()), S_OK);
  // With the factory released, the two handlers alone keep the module locked.
  factory.Reset();
  EXPECT_EQ(server.CanUnloadNow(), S_FALSE);
  // A new handler comes with exactly the one reference handed out.
  EXPECT_EQ(one->AddRef(), 2u);
  EXPECT_EQ(one->Release(), 1u);
  one.Reset();
  // two is still alive, so one handler's lock remains.
  EXPECT_EQ(server.CanUnloadNow(), S_FALSE);
  // Another face of the same object keeps it alive.
  Ref<IContextMenu> menu;
  // menu is a second reference to the object behind two. Releasing two therefore leaves that
  // object, and its lock, alive.
  ASSERT_EQ(two->QueryInterface(IID_IContextMenu, menu.Out()), S_OK);
  two.Reset();
  EXPECT_EQ(server.CanUnloadNow(), S_FALSE);
  menu.Reset();
  EXPECT_EQ(server.CanUnloadNow(), S_OK);
}

// The same rules as the class-object refusals, now for CreateInstance. The out-pointer is nulled,
// no lock remains, and the outer is never touched.
TEST(CreateInstance, RefusalsLeaveNullAndNoLock) {
  struct Case {
    const char* Name;
    bool Outer;
    const IID* Iid;
    bool NullOut;
    HRESULT Expected;
  };
  const Case cases[] = {
      {"aggregated, IUnknown", true, &IID_IUnknown, false, CLASS_E_NOAGGREGATION},
      {"aggregated, IContextMenu", true, &IID_IContextMenu, false, CLASS_E_NOAGGREGATION},
      {"a face the handler lacks", false, &IID_IClassFactory, false, E_NOINTERFACE},
      {"no out-pointer", false, &IID_IContextMenu, true, E_POINTER},
      {"no out-pointer, aggregated", true, &IID_IUnknown, true, E_POINTER},
  };
  const ServerUnderTest server;
  UntouchedOuter outer;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    {
      // A fresh factory reference per case, released at the inner brace, so the check below sees
      // only a lock the refused call might have leaked.
      Ref<IClassFactory> factory;
      ASSERT_EQ(server.GetClassObject(CLSID_Quillet, IID_IClassFactory, factory.Out()), S_OK);
      // Preset to a non-null value, the outer's address, so the test can see the call clear it.
      void* object = &outer;
      EXPECT_EQ(factory->CreateInstance(c.Outer ? &outer : nullptr, *c.Iid, c.NullOut ? nullptr : &object),
                c.Expected);
      if (!c.NullOut) {
      EXPECT_EQ(object, nullptr);
    }
    }
    EXPECT_EQ(server.CanUnloadNow(), S_OK);
  }
  EXPECT_EQ(outer.Calls, 0);
}

// The catalogue of the menu test: one command per kind, in enumeration order.
void WriteCatalogue(const handlertest::TestCatalogue& catalogue) {
  using handlertest::Dword;
  using handlertest::Sz;
  // The value with no name holds the text the menu shows, as the expected items "Headers" and
  // "Register" confirm. Type selects the kind.
  catalogue.Add(WSTR("a-native"), {Sz(std::nullopt, WSTR("Headers")), Sz(WSTR("HelpString"), WSTR("Show the headers")),
                                   Sz(WSTR("Command"), WSTR("viewer.exe %1")), Dword(WSTR("Type"), KIND_NATIVE)});
  catalogue.Add(WSTR("b-server"), {Sz(std::nullopt, WSTR("Register")), Sz(WSTR("Command"), WSTR("regsvr32.exe %*")),
                                   Dword(WSTR("Type"), KIND_COM_SERVER)});
  // With the fixture files this command adds no item, yet QueryContextMenu below still counts it,
  // returning 3.
  catalogue.Add(WSTR("c-managed"), {Sz(std::nullopt, WSTR("Disassemble")), Sz(WSTR("Command"), WSTR("ildasm.exe %1")),
                                    Dword(WSTR("Type"), KIND_MANAGED)});
}

// One menu entry as read back from a popup. The defaulted == lets a whole vector be compared with
// the expected list.
struct MenuItem {
  UINT Id;
  WString Text;
  bool operator==(const MenuItem&) const = default;
};

// Walks the popup by position. The text goes into a zeroed 128-character buffer, so longer text is
// cut and an entry without a string reads as empty.
std::vector<MenuItem> ItemsOf(HMENU menu) {
  std::vector<MenuItem> items;
  const int count = ::GetMenuItemCount(menu);
  for (int position = 0; position < count; ++position) {
    WCHAR text[128] = {};
    ::GetMenuStringW(menu, static_cast<UINT>(position), text, 128, MF_BYPOSITION);
    items.push_back({::GetMenuItemID(menu, position), text});
  }
  return items;
}

// Lets gtest describe a MenuItem in failure messages. It prints the identifier and the text length
// rather than the text.
void PrintTo(const MenuItem& item, std::ostream* out) {
  *out << item.Id << " (" << item.Text.size() << " characters)";
}

TEST(Handler, ObtainedThroughTheFactoryBuildsTheMenuForRealFiles) {
  const handlertest::TestCatalogue catalogue;
  WriteCatalogue(catalogue);
  const std::filesystem::path fixtures = LUMBRISK_FIXTURE_DIR;
  struct Case {
    const char* Name;
    std::vector<const char*> Files;
    std::vector<MenuItem> Expected;
  };
  // The native command appears for every case, while the server command appears only when a DLL is
  // selected. Identifiers start at idCmdFirst 1, so "Register" is 2.
  const Case cases[] = {
      {"a COM server", {"com_server_i686.dll"}, {{1, WSTR("Headers")}, {2, WSTR("Register")}}},
      {"a program", {"program_x86_64.exe"}, {{1, WSTR("Headers")}}},
      {"both", {"program_i686.exe", "com_server_x86_64.dll"}, {{1, WSTR("Headers")}, {2, WSTR("Register")}}},
  };
  const ServerUnderTest server;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    std::vector<WString> paths;
    for (const char* file : c.Files) paths.push_back(testsupport::Wide(fixtures / file));
    // Declared before the inner block, so every handler reference is released at the closing brace
    // before selection is destroyed.
    host::DropListDataObject selection(paths);
    {
      Ref<IShellExtInit> init;
      // The handler is obtained as IShellExtInit, initialized with the selection, and then the
      // same object is asked for IContextMenu.
      ASSERT_EQ(server.CreateHandler(IID_IShellExtInit, init.Out()), S_OK);
      ASSERT_EQ(init->Initialize(nullptr, &selection, nullptr), S_OK);
      Ref<IContextMenu> menu;
      ASSERT_EQ(init->QueryInterface(IID_IContextMenu, menu.Out()), S_OK);
      const HMENU popup = ::CreatePopupMenu();
      ASSERT_NE(popup, nullptr);
      // Three commands claim three identifiers, whether or not each got an item.
      EXPECT_EQ(menu->QueryContextMenu(popup, 0, 1, 0x7FFF, CMF_NORMAL), 3);
      EXPECT_EQ(ItemsOf(popup), c.Expected);
      ::DestroyMenu(popup);
      // menu and init are still held here, so the handler's lock keeps the module from unloading.
      EXPECT_EQ(server.CanUnloadNow(), S_FALSE);
    }
    // Leaving the block released both references, which dropped the handler's last lock.
    EXPECT_EQ(server.CanUnloadNow(), S_OK);
  }
}

}  // namespace
