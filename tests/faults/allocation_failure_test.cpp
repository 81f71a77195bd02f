// Every allocation of each shell and registration operation made to fail in turn: each run
// returns E_OUTOFMEMORY or the code its interface documents, leaves no handle, key, view, block,
// menu, string or byte of memory behind, and leaves the state its comments promise. The last
// run of each loop is the unhindered one and shows the whole result.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "handler/quillet.h"
#include "host/drop_list_data_object.h"
#include "host/handler_session.h"
#include "platform/reg_file.h"
#include "platform/testing.h"
#include "platform/this_module.h"
#include "registrar/registrar.h"
#include "registrar/script_parser.h"
#include "server/module.h"
#include "server/module_state.h"
#include "server/registration.h"
#include "tests/faults/allocation_failure.h"
#include "tests/handler/handler_fixture.h"
#include "tests/handler/test_registry.h"
#include "tests/handler/wide_text.h"

namespace {

namespace pt = platform::testing;
using namespace handlertest;
using testsupport::TempDir;
using testsupport::Wide;

constexpr HRESULT kNoMemory = static_cast<HRESULT>(0x80070008u);  // ERROR_NOT_ENOUGH_MEMORY

// What an operation may leave behind: the substitute's open objects and the live allocations.
struct Held {
  std::size_t Handles, Views, Keys, Blocks, Menus, Strings, TaskBlocks, Modules;
  std::int64_t Memory;
  bool operator==(const Held&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Held& h) {
  return out << "handles " << h.Handles << ", views " << h.Views << ", keys " << h.Keys << ", blocks "
             << h.Blocks << ", menus " << h.Menus << ", strings " << h.Strings << ", task blocks "
             << h.TaskBlocks << ", modules " << h.Modules << ", allocations " << h.Memory;
}

// The records that the substitute keeps for tests are emptied first: they are no leak.
Held Now() {
  pt::TakeReleaseLog();
  pt::TakeMessageBoxes();
  pt::TakeStartedCommandLines();
  return {pt::OpenHandleCount(), pt::MappedViewCount(), pt::OpenRegistryKeyCount(), pt::GlobalBlockCount(),
          pt::OpenMenuCount(), pt::LiveBStringCount(), pt::TaskMemBlockCount(), pt::LoadedModuleCount(),
          faults::LiveAllocations()};
}

bool Documented(HRESULT hr, std::initializer_list<HRESULT> others) {
  if (hr == E_OUTOFMEMORY) return true;
  for (HRESULT other : others) {
    if (hr == other) return true;
  }
  return false;
}

// A catalogue of three commands and a selection of a native image, a COM server and a managed
// image; process starts are recorded instead of spawned.
class HandlerFaults : public testing::Test {
protected:
  void SetUp() override {
    catalogue_.Add(W("1"), {Sz(std::nullopt, W("View")), Sz(W("HelpString"), W("Shows it")),
                            Sz(W("Command"), W("view.exe %*"))});
    catalogue_.Add(W("2"), {Sz(std::nullopt, W("Register")), Sz(W("HelpString"), W("Registers it")),
                            Sz(W("Command"), W("\"%SystemRoot%\\regsvr32.exe\" %1")), Dword(W("Type"), 2)});
    catalogue_.Add(W("3"), {Sz(std::nullopt, W("Inspect")), Sz(W("Command"), W("ildasm.exe %1 %2"))});
    paths_ = {Wide(WriteSample(dir_, KIND_NATIVE, "a.exe")), Wide(WriteSample(dir_, KIND_NATIVE | KIND_COM_SERVER, "b.dll")),
              Wide(WriteSample(dir_, KIND_MANAGED, "c.exe"))};
    data_ = std::make_unique<host::DropListDataObject>(paths_);
    pt::RecordProcessStarts(true);
  }
  void TearDown() override {
    pt::RecordProcessStarts(false);
    pt::ClearInjectedFailures();
  }

  // Runs `call` with its nth allocation failing (0: none); failed_ tells whether it did.
  template <typename Call>
  HRESULT Armed(std::size_t n, Call call) {
    faults::FailAllocation(n);
    const HRESULT hr = call();
    failed_ = faults::Disarm();
    return hr;
  }

  // For n = 1, 2, ...: a handler made outside the counted part, `prepare` run on it, then
  // `operation(handler, n)`, which runs its call through Armed and checks the result, until a
  // run needs fewer than n allocations. After each run the handler is released and nothing may
  // be left.
  template <typename Prepare, typename Operation>
  void EveryAllocation(Prepare prepare, Operation operation) {
    {
      // Once unhindered first, so that what is made once per process (statics) is made.
      Handler warm;
      prepare(warm);
      SCOPED_TRACE("unhindered");  // gtest's trace stack keeps its buffer from now on
      operation(warm, std::size_t{0});
    }
    const Held before = Now();
    for (std::size_t n = 1;; ++n) {
      SCOPED_TRACE("allocation " + std::to_string(n));
      failed_ = false;
      {
        Handler handler;
        prepare(handler);
        operation(handler, n);
      }
      EXPECT_EQ(Now(), before) << "left behind";
      if (!failed_) return;
      if (HasFatalFailure() || n > 100000) return;
    }
  }

  bool failed_ = false;
  const host::ScopedDisplayName name_;
  const TestCatalogue catalogue_;
  const TempDir dir_;
  std::vector<WString> paths_;
  std::unique_ptr<host::DropListDataObject> data_;
};

void Select(Handler& handler, IDataObject* data) {
  ASSERT_EQ(handler.Init()->Initialize(nullptr, data, nullptr), S_OK);
}

// The menu that the unhindered run builds, by position.
const std::vector<ShownItem> kFullMenu = {{100, "View"}, {101, "Register"}, {102, "Inspect"}};

TEST_F(HandlerFaults, InitializeLeavesFilesAsTheyWereWhenMemoryRunsOut) {
  EveryAllocation([](Handler&) {}, [&](Handler& handler, std::size_t n) {
    const HRESULT hr = Armed(n, [&] { return handler.Init()->Initialize(nullptr, data_.get(), nullptr); });
    // E_INVALIDARG: the data object could not render its list for lack of memory.
    EXPECT_TRUE(Documented(hr, {S_OK, E_INVALIDARG})) << std::hex << hr;
    const std::size_t expected = hr == S_OK ? 3 : 0;
    ASSERT_EQ(handler.Object->Files.size(), expected);
    if (hr == S_OK) {
      // Whole, kinds included: a file whose opening or mapping ran out of memory is no file
      // without a kind.
      const DWORD kinds[] = {KIND_NATIVE, KIND_NATIVE | KIND_COM_SERVER, KIND_MANAGED};
      for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(handler.Object->Files[i].Path, paths_[i]);
        EXPECT_EQ(handler.Object->Files[i].Kinds, kinds[i]) << i;
      }
    }
  });
}

TEST_F(HandlerFaults, QueryContextMenuFailsWholeOrKeepsTheItemsItInserted) {
  EveryAllocation([&](Handler& handler) { Select(handler, data_.get()); }, [&](Handler& handler, std::size_t n) {
    const host::PopupMenu menu;
    const HRESULT hr =
        Armed(n, [&] { return handler.Menu()->QueryContextMenu(menu.Handle, 0, 100, 200, CMF_NORMAL); });
    const std::vector<ShownItem> items = ItemsOf(menu.Handle);
    if (hr == 3) {
      EXPECT_EQ(items, kFullMenu);
      return;
    }
    // An insertion that failed keeps the items before it; they go in last to first.
    EXPECT_TRUE(Documented(hr, {kNoMemory})) << std::hex << hr;
    ASSERT_LE(items.size(), kFullMenu.size());
    EXPECT_TRUE(std::equal(items.begin(), items.end(), kFullMenu.end() - static_cast<std::ptrdiff_t>(items.size())));
    EXPECT_TRUE(hr == kNoMemory || items.empty());
  });
}

TEST_F(HandlerFaults, GetCommandStringGivesTheTextOrOutOfMemory) {
  EveryAllocation([&](Handler& handler) { Select(handler, data_.get()); }, [&](Handler& handler, std::size_t n) {
    for (const UINT type : {GCS_HELPTEXTW, GCS_HELPTEXTA}) {
      char buffer[64] = {'x', 'x'};
      const HRESULT hr = Armed(n, [&] { return handler.Menu()->GetCommandString(1, type, nullptr, buffer, 32); });
      if (hr == S_OK) {
        const std::string text = type == GCS_HELPTEXTW ? Shown(WStringView(reinterpret_cast<const WCHAR*>(buffer))) : buffer;
        EXPECT_EQ(text, "Registers it");
      } else {
        EXPECT_EQ(hr, E_OUTOFMEMORY);
      }
      if (failed_) return;
    }
  });
}

TEST_F(HandlerFaults, InvokeCommandStartsTheWholeLineOrNothing) {
  const std::string line = "\"view.exe\" \"" + Shown(paths_[0]) + "\" \"" + Shown(paths_[1]) + "\" \"" +
                           Shown(paths_[2]) + "\" ";
  EveryAllocation([&](Handler& handler) { Select(handler, data_.get()); }, [&](Handler& handler, std::size_t n) {
    CMINVOKECOMMANDINFO info{};
    info.cbSize = sizeof(info);
    info.lpVerb = nullptr;  // offset 0: view.exe %*
    const HRESULT hr = Armed(n, [&] { return handler.Menu()->InvokeCommand(&info); });
    const std::vector<WString> started = pt::TakeStartedCommandLines();
    if (hr == S_OK) {
      ASSERT_EQ(started.size(), 1u);
      EXPECT_EQ(Shown(WStringView(started[0].c_str())), line);
      return;
    }
    // The start itself may run short: its failure code, after the box (if it could be shown).
    EXPECT_TRUE(Documented(hr, {kNoMemory})) << std::hex << hr;
    EXPECT_TRUE(started.empty()) << "a failed launch started something";
  });
}
// The whole registry as .reg text.
std::string Registry() {
  const platform::regfile::Saved saved = platform::regfile::Save(platform::regfile::WholeRegistry());
  return saved.Error ? "save failed: " + saved.Error->Text() : saved.Bytes;
}

// Runs `call` for n = 1, 2, ... with its nth allocation failing until it needs fewer; `check`
// gets the result and whether the failure happened, and nothing may be left behind. `reset`
// puts back the starting state before each run (and before the baseline).
template <typename Reset, typename Call, typename Check>
void EveryServerAllocation(Reset reset, Call call, Check check) {
  reset();
  {
    SCOPED_TRACE("unhindered");  // gtest's trace stack keeps its buffer from now on
    call();  // unhindered once, for what is made once per process
  }
  reset();
  const Held before = Now();
  for (std::size_t n = 1;; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n));
    reset();
    faults::FailAllocation(n);
    const HRESULT hr = call();
    const bool failed = faults::Disarm();
    check(hr, failed);
    reset();
    EXPECT_EQ(Now(), before) << "left behind";
    if (!failed || testing::Test::HasFatalFailure() || n > 100000) return;
  }
}

class ServerFaults : public testing::Test {
protected:
  void SetUp() override { pt::SetModuleFileName(u"C:\\Program Files\\Lumbrisk\\lumbrisk.dll"); }
  void TearDown() override { pt::SetModuleFileName(u""); }
  const ModuleLifetime lifetime_{platform::ThisModule()};
};

TEST_F(ServerFaults, ClassObjectAndInstanceAreWholeOrAbsent) {
  EveryServerAllocation([] {}, [] {
    IClassFactory* factory = nullptr;
    HRESULT hr = DllGetClassObject(CLSID_Quillet, IID_IClassFactory, reinterpret_cast<void**>(&factory));
    if (FAILED(hr)) {
      EXPECT_EQ(factory, nullptr);
      return hr;
    }
    IContextMenu* menu = nullptr;
    hr = factory->CreateInstance(nullptr, IID_IContextMenu, reinterpret_cast<void**>(&menu));
    if (SUCCEEDED(hr)) {
      menu->Release();
    } else {
      EXPECT_EQ(menu, nullptr);
    }
    factory->Release();
    return hr;
  }, [](HRESULT hr, bool) {
    EXPECT_TRUE(Documented(hr, {S_OK})) << std::hex << hr;
    EXPECT_EQ(CurrentLockCount(), 0) << "a lock was kept";
  });
}

// A failed registration leaves nothing but whole root blocks of the script and the approved
// value: every key and value it leaves is one the unhindered registration writes, with the same
// data, and what was there before stays.
TEST_F(ServerFaults, RegistrationWritesOnlyWhatAWholeRegistrationWrites) {
  const auto reset = [] {
    pt::ResetRegistry();
    HKEY key = nullptr;
    ASSERT_EQ(::RegCreateKeyExW(HKEY_LOCAL_MACHINE, kApprovedKeyPath, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                                nullptr),
              ERROR_SUCCESS);
    ::RegCloseKey(key);
    WriteKey(HKEY_CLASSES_ROOT, W("exefile\\shell\\open\\command"), {Sz(std::nullopt, W("\"%1\" %*"))});
  };
  reset();
  const std::string fresh = Registry();
  ASSERT_EQ(DllRegisterServer(), S_OK);
  const std::string registered = Registry();
  const auto lines = [](const std::string& text) {
    std::vector<std::string> out;
    std::string current;
    for (const char c : text) {
      if (c == '\n') {
        out.push_back(current);
        current.clear();
      } else if (c != '\r' && c != '\0') {
        current += c;
      }
    }
    return out;
  };
  const std::vector<std::string> allowed = lines(registered);
  EveryServerAllocation(reset, [] { return DllRegisterServer(); }, [&](HRESULT hr, bool) {
    EXPECT_TRUE(Documented(hr, {S_OK, kNoMemory, static_cast<HRESULT>(0x8007000Eu)})) << std::hex << hr;
    const std::string now = Registry();
    if (hr == S_OK) {
      EXPECT_EQ(now, registered);
      return;
    }
    for (const std::string& line : lines(now)) {
      EXPECT_NE(std::find(allowed.begin(), allowed.end(), line), allowed.end()) << "not written by registration: " << line;
    }
    for (const std::string& line : lines(fresh)) {
      const std::vector<std::string> present = lines(now);
      EXPECT_NE(std::find(present.begin(), present.end(), line), present.end()) << "lost: " << line;
    }
  });
}

// The registry as the set of its entries: each key's header line, and each value line with the
// key it stands in.
std::set<std::string> Entries(const std::string& text) {
  std::set<std::string> entries;
  std::string key;
  std::string line;
  const auto take = [&] {
    if (line.empty()) return;
    if (line.front() == '[') {
      key = line;
      entries.insert(key);
    } else if (line.front() == '"' || line.front() == '@') {
      entries.insert(key + " " + line);
    }
    line.clear();
  };
  for (const char c : text) {
    if (c == '\n') {
      take();
    } else if (c != '\r' && c != '\0') {
      line += c;
    }
  }
  take();
  return entries;
}

// A registering run that fails is taken back: the registry is as it was. An unregistering run
// promises no taking back, only deletion: what it leaves is part of what was there, and holds
// everything that a whole unregistering run keeps (the NoRemove key).
TEST_F(ServerFaults, AFailedScriptRunTakesBackOrOnlyDeletes) {
  const WString script = WSTR("HKCU { NoRemove Software { ForceRemove Lumbrisk = s 'x' { val A = s 'a'  val B = d 7  Sub { val C = b 0102 } } } }");
  for (const bool registering : {true, false}) {
    SCOPED_TRACE(registering ? "registering" : "unregistering");
    const auto reset = [&] {
      pt::ResetRegistry();
      WriteKey(HKEY_CURRENT_USER, W("Software\\Other"), {Sz(W("Kept"), W("yes"))});
      if (!registering) {
        CRegScriptParser parser(nullptr);
        ASSERT_EQ(parser.RunScript(script.c_str(), true), S_OK);
      }
    };
    const auto run = [&] {
      CRegObject registrar;
      CRegScriptParser parser(&registrar);
      return parser.RunScript(script.c_str(), registering);
    };
    reset();
    const std::set<std::string> before = Entries(Registry());
    ASSERT_EQ(run(), S_OK);
    const std::set<std::string> whole = Entries(Registry());
    ASSERT_NE(whole, before);
    ASSERT_TRUE(whole.count("[HKEY_CURRENT_USER\\Software\\Other] \"Kept\"=\"yes\"") == 1);
    EveryServerAllocation(reset, run, [&](HRESULT hr, bool) {
      const std::set<std::string> now = Entries(Registry());
      if (hr == S_OK) {
        EXPECT_EQ(now, whole);
        return;
      }
      EXPECT_TRUE(Documented(hr, {kNoMemory})) << std::hex << hr;
      if (registering) {
        EXPECT_EQ(now, before) << "a failed registering run changed the registry";
        return;
      }
      for (const std::string& entry : now) EXPECT_EQ(before.count(entry), 1u) << "written: " << entry;
      for (const std::string& entry : whole) EXPECT_EQ(now.count(entry), 1u) << "deleted: " << entry;
    });
  }
}

}  // namespace
