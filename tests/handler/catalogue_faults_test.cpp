// Failures that only the portable substitute can inject into the registry and environment calls:
// each one leaves fewer commands or emptier fields, never a crash, and every key that the
// catalogue opened is closed again.
#include <gtest/gtest.h>

#include <new>
#include <string>
#include <vector>

#include "handler/command.h"
#include "platform/testing.h"
#include "tests/handler/key_access.h"
#include "tests/handler/test_registry.h"
#include "tests/handler/wide_text.h"

namespace {

using namespace handlertest;
using platform::testing::Call;
using platform::testing::ClearInjectedFailures;
using platform::testing::FailCall;
using platform::testing::OpenRegistryKeyCount;
using platform::testing::ResetRegistry;

// Starts and ends every test with an empty substitute registry and no armed failure, so a failure
// that one test arms, or a key it leaves open, cannot reach the next test.
class CatalogueFaults : public ::testing::Test {
protected:
  void SetUp() override {
    ResetRegistry();
    ClearInjectedFailures();
  }
  void TearDown() override {
    ClearInjectedFailures();
    ResetRegistry();
  }
};

// Three commands, A to C, each with every value; a summary of one command per string.
void WriteThreeCommands(const TestCatalogue& catalogue) {
  for (const char* name : {"A", "B", "C"}) {
    // The default value, written with no name, is the menu text; the Command value splits into the
    // program tool.exe and the arguments %1, which is the split Intact expects.
    catalogue.Add(W(name), {Sz(std::nullopt, W(std::string("menu ") + name)), Sz(W("HelpString"), W("help")),
                            Sz(W("Command"), W("tool.exe %1")), Dword(W("Type"), KIND_NATIVE)});
  }
}

// Puts every field that a fault can empty on one line, so each case compares whole commands as one
// list of strings; as the expected strings show, Shown writes a NUL as \0, so a field that kept
// its terminator differs from one that is empty.
std::string Summary(const Command& command) {
  return Shown(command.KeyName) + " menu=" + Shown(command.MenuText) + " help=" + Shown(command.HelpText) +
         " program=" + Shown(command.Template.Program) + " args=" + Shown(command.Template.Arguments) +
         " kinds=" + std::to_string(command.Kinds);
}

// A command from WriteThreeCommands that no fault reached: menu, help and arguments keep their
// NUL, the program has none, and kinds is 1, the KIND_NATIVE written as Type.
std::string Intact(const char* name) {
  return std::string(name) + " menu=menu " + name + R"(\0 help=help\0 program=tool.exe args=%1\0 kinds=1)";
}

TEST_F(CatalogueFaults, EachFailingCallLeavesFewerCommandsOrEmptierFields) {
  // Skip is how many calls of the Failing kind pass before the one that fails, and only that call
  // fails: RegOpenKeyExW with Skip 3 passes the configuration key, A and B, fails C, and the other
  // commands still load.
  struct Case {
    const char* Name;
    Call Failing;
    // The enumeration cases show that ERROR_MORE_DATA, a name too long for the buffer, ends the
    // listing like any other error, keeping the commands read before it.
    DWORD Error;
    // With four queries per command, RegQueryValueExW Skip 5 lands on B's default value (A takes 0
    // to 3, B's help is 4) and Skip 10 on C's Command; one expansion per command puts
    // ExpandEnvironmentStringsW Skip 1 on B.
    unsigned Skip;
    std::vector<std::string> Catalogue;
    // RegCloseKey Skip 0 is A's close and Skip 3 the fourth close, after A, B and C, so the
    // configuration key is closed last; either failed close leaves exactly one key counted open.
    std::size_t KeysLeftOpen = 0;
  };
  // ReadCommand queries HelpString, the default value, Command, then Type.
  const Case cases[] = {
      {"configuration key", Call::RegOpenKeyExW, ERROR_ACCESS_DENIED, 0, {}},
      {"first subkey", Call::RegOpenKeyExW, ERROR_ACCESS_DENIED, 1, {Intact("B"), Intact("C")}},
      {"third subkey", Call::RegOpenKeyExW, ERROR_FILE_NOT_FOUND, 3, {Intact("A"), Intact("B")}},
      {"first enumeration", Call::RegEnumKeyExW, ERROR_ACCESS_DENIED, 0, {}},
      {"a name that does not fit", Call::RegEnumKeyExW, ERROR_MORE_DATA, 1, {Intact("A")}},
      {"any other error ends the list", Call::RegEnumKeyExW, ERROR_INVALID_HANDLE, 2, {Intact("A"), Intact("B")}},
      {"help text", Call::RegQueryValueExW, ERROR_ACCESS_DENIED, 0,
       {R"(A menu=menu A\0 help= program=tool.exe args=%1\0 kinds=1)", Intact("B"), Intact("C")}},
      {"menu text", Call::RegQueryValueExW, ERROR_ACCESS_DENIED, 5,
       {Intact("A"), R"(B menu= help=help\0 program=tool.exe args=%1\0 kinds=1)", Intact("C")}},
      {"command", Call::RegQueryValueExW, ERROR_FILE_NOT_FOUND, 10,
       {Intact("A"), Intact("B"), R"(C menu=menu C\0 help=help\0 program= args= kinds=1)"}},
      {"type", Call::RegQueryValueExW, ERROR_MORE_DATA, 3,
       {R"(A menu=menu A\0 help=help\0 program=tool.exe args=%1\0 kinds=7)", Intact("B"), Intact("C")}},
      {"environment expansion", Call::ExpandEnvironmentStringsW, ERROR_INVALID_PARAMETER, 1,
       {Intact("A"), R"(B menu=menu B\0 help=help\0 program= args= kinds=1)", Intact("C")}},
      // A close that fails leaves its key open in the registry; the catalogue is not affected.
      {"closing a subkey", Call::RegCloseKey, ERROR_INVALID_HANDLE, 0, {Intact("A"), Intact("B"), Intact("C")}, 1},
      {"closing the configuration key", Call::RegCloseKey, ERROR_INVALID_HANDLE, 3,
       {Intact("A"), Intact("B"), Intact("C")}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // Each case starts from a fresh registry, since the case before may have left a key open on
    // purpose.
    ResetRegistry();
    const TestCatalogue catalogue;
    WriteThreeCommands(catalogue);
    // Counted after the writes, so only keys that the load leaves open change the count.
    const std::size_t keysBefore = OpenRegistryKeyCount();

    // Armed after the writes, so the setup's own registry calls are never the ones that fail.
    FailCall(c.Failing, c.Error, c.Skip);
    CommandCatalogue loaded;
    LoadCatalogue(loaded);
    // Cleared before the checks, so a failure that the load never reached cannot hit the next
    // case's setup.
    ClearInjectedFailures();

    std::vector<std::string> summaries;
    for (const Command& command : loaded) summaries.push_back(Summary(command));
    EXPECT_EQ(summaries, c.Catalogue);
    EXPECT_EQ(OpenRegistryKeyCount(), keysBefore + c.KeysLeftOpen);
  }
}

TEST_F(CatalogueFaults, UnreadableConfigurationKeyGivesAnEmptyCatalogue) {
  const TestCatalogue catalogue;
  WriteThreeCommands(catalogue);
  // The configuration key exists but is locked against reading, so the open is really denied
  // rather than failed by injection.
  const UnreadableKey locked(TestCatalogue::Path());
  ASSERT_EQ(locked.Result(), ERROR_SUCCESS);
  CommandCatalogue loaded;
  LoadCatalogue(loaded);
  EXPECT_TRUE(loaded.empty());
  // Even a load that stops at its first open leaves no key behind.
  EXPECT_EQ(OpenRegistryKeyCount(), 0u);
}

TEST_F(CatalogueFaults, LoadingClosesEveryKeyItOpened) {
  const TestCatalogue catalogue;
  WriteThreeCommands(catalogue);
  // Only B is locked: A and C load, and the denied open of B adds no key.
  const UnreadableKey locked(TestCatalogue::PathOf(W("B")));
  ASSERT_EQ(OpenRegistryKeyCount(), 0u);
  CommandCatalogue loaded;
  LoadCatalogue(loaded);
  EXPECT_EQ(loaded.size(), 2u);
  EXPECT_EQ(OpenRegistryKeyCount(), 0u);
}

TEST_F(CatalogueFaults, RegistryKeyOwnerClosesWhatItHolds) {
  const TestCatalogue catalogue;
  WriteThreeCommands(catalogue);
  const WString a = TestCatalogue::PathOf(W("A"));
  const WString b = TestCatalogue::PathOf(W("B"));
  {
    CRegistryKey key;
    ASSERT_EQ(key.Open(HKEY_LOCAL_MACHINE, a.c_str(), KEY_READ), ERROR_SUCCESS);
    // Opening again on an owner that holds A closes A first.
    ASSERT_EQ(key.Open(HKEY_LOCAL_MACHINE, b.c_str(), KEY_READ), ERROR_SUCCESS);
    EXPECT_EQ(OpenRegistryKeyCount(), 1u) << "the key held before is closed";
    // The missing subkey fails to open and the owner keeps B, so the count stays at one.
    EXPECT_NE(key.Open(HKEY_LOCAL_MACHINE, (b + WSTR("\\missing")).c_str(), KEY_READ), ERROR_SUCCESS);
    EXPECT_EQ(OpenRegistryKeyCount(), 1u);
  }
  EXPECT_EQ(OpenRegistryKeyCount(), 0u) << "destroying the owner closes its key";
}

TEST_F(CatalogueFaults, FailingCloseIsReportedAndTheKeyLetGo) {
  const TestCatalogue catalogue;
  WriteThreeCommands(catalogue);
  CRegistryKey key;
  ASSERT_EQ(key.Open(HKEY_LOCAL_MACHINE, TestCatalogue::PathOf(W("A")).c_str(), KEY_READ | KEY_WOW64_32KEY),
            ERROR_SUCCESS);

  // Open succeeds but reports the close of the key held before.
  FailCall(Call::RegCloseKey, ERROR_INVALID_HANDLE);
  // The open of B succeeds but the close of A fails, and Open returns that close's error while
  // holding B.
  EXPECT_EQ(key.Open(HKEY_LOCAL_MACHINE, TestCatalogue::PathOf(W("B")).c_str(), KEY_READ | KEY_WOW64_64KEY),
            static_cast<LONG>(ERROR_INVALID_HANDLE));
  EXPECT_NE(key.Key, nullptr);
  // 0x100 is the KEY_WOW64_64KEY of the second request; the first request's KEY_WOW64_32KEY went
  // with A.
  EXPECT_EQ(key.ViewBits, 0x100u);
  // The default value reads as B's menu text, so the key held is B.
  EXPECT_EQ(Shown(ReadStringValue(key, nullptr)), R"(menu B\0)");

  FailCall(Call::RegCloseKey, ERROR_INVALID_HANDLE);
  // Close reports the failure but still lets go of the key and clears the view bits, so the next
  // Close has nothing to do.
  EXPECT_EQ(key.Close(), static_cast<LONG>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(key.Key, nullptr);
  EXPECT_EQ(key.ViewBits, 0u);
  EXPECT_EQ(key.Close(), ERROR_SUCCESS) << "nothing held any more";
}

// Running out of memory in any registry or expansion call says nothing of the catalogue: the
// load throws, so the handler fails with E_OUTOFMEMORY and loads again next time, rather than keep
// a catalogue with commands or fields missing for good.
TEST_F(CatalogueFaults, OutOfMemoryInAnyCallFailsTheLoad) {
  const Call calls[] = {Call::RegOpenKeyExW, Call::RegEnumKeyExW, Call::RegQueryValueExW,
                        Call::ExpandEnvironmentStringsW};
  for (const Call call : calls) {
    // Both Win32 codes for running out of memory must turn into std::bad_alloc.
    for (const DWORD error : {DWORD{ERROR_NOT_ENOUGH_MEMORY}, DWORD{ERROR_OUTOFMEMORY}}) {
      SCOPED_TRACE(static_cast<int>(call));
      ResetRegistry();
      const TestCatalogue catalogue;
      WriteThreeCommands(catalogue);
      const std::size_t keysBefore = OpenRegistryKeyCount();
      FailCall(call, error);
      CommandCatalogue loaded;
      // The load throws instead of returning a catalogue with commands or fields missing.
      EXPECT_THROW(LoadCatalogue(loaded), std::bad_alloc);
      ClearInjectedFailures();
      // Keys opened before the throw are closed as it unwinds.
      EXPECT_EQ(OpenRegistryKeyCount(), keysBefore) << "every key closed";
    }
  }
}

TEST_F(CatalogueFaults, FailedEnvironmentExpansionEmptiesTheTemplate) {
  FailCall(Call::ExpandEnvironmentStringsW, ERROR_INVALID_PARAMETER);
  CommandTemplate parsed;
  // The text passed to Parse carries its NUL, as a value read by ReadStringValue does.
  parsed.Parse(W(R"("C:\tools\view.exe" %*\0)"));
  EXPECT_EQ(parsed.Program.size(), 0u);
  EXPECT_EQ(parsed.Arguments.size(), 0u) << "the arguments are lost with the program";
  // With both parts empty, Expand writes a quoted empty program and a space; x never appears,
  // since the %* that would take it went with the arguments.
  EXPECT_EQ(Shown(parsed.Expand(std::vector<WString>{W("x")})), R"("" )");
}

}  // namespace
