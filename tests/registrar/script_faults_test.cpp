// Failing registry and module calls under a running script, injected into the portable
// substitute: the result is the failing call's code, the walk stops where it failed, a failed
// root block is taken back, and no key or module stays open.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/hresult.h"
#include "platform/testing.h"
#include "registrar/script_parser.h"
#include "registrar/script_runner.h"
#include "tests/registrar/script_registry.h"
#include "tests/support/temp_dir.h"

namespace {

namespace pt = platform::testing;
using registrartest::Hex;
using registrartest::InTestKey;
using registrartest::RegText;
using registrartest::ScriptKeys;

constexpr HRESULT kAccessDenied = static_cast<HRESULT>(0x80070005);

struct FaultCase {
  const char* Name;
  RegText Before;
  std::string Body;
  bool Registering;
  pt::Call Call;
  DWORD Error;
  unsigned Skip;
  HRESULT Result;
  RegText After;
};

TEST(ScriptFaults, AFailingCallStopsTheWalkWithItsCode) {
  const std::string tree = "A = s 'a'\n{\nB\n{\nval v = s 'b'\n}\nC\n}";
  const FaultCase cases[] = {
      // Registering: the failed root block is taken back, so nothing of it stays.
      {"first key not created", "", tree, true, pt::Call::RegCreateKeyExW, ERROR_ACCESS_DENIED, 0, kAccessDenied, ""},
      {"a nested key not created", "", tree, true, pt::Call::RegCreateKeyExW, ERROR_ACCESS_DENIED, 1, kAccessDenied,
       ""},
      {"a value not written", "", tree, true, pt::Call::RegSetValueExW, ERROR_ACCESS_DENIED, 1, kAccessDenied, ""},
      // What was there before the run stays, named in the block or not.
      {"a key that was there stays", "[T\\A\\C]\n", tree, true, pt::Call::RegSetValueExW, ERROR_ACCESS_DENIED, 0,
       kAccessDenied, "[T\\A\\C]\n"},
      {"an overwritten value gets its data back", "[T\\A]\n\"v\"=\"old\"\n\"w\"=\"kept\"\n",
       "NoRemove A\n{\nval v = s 'new'\nval w = s 'changed'\n}", true, pt::Call::RegSetValueExW, ERROR_ACCESS_DENIED, 1,
       kAccessDenied, "[T\\A]\n\"v\"=\"old\"\n\"w\"=\"kept\"\n"},
      {"a tree taken by ForceRemove comes back", "[T\\A]\n\"v\"=\"old\"\n[T\\A\\Sub]\n",
       "ForceRemove A = s 'a'\n{\nB\n}", true, pt::Call::RegCreateKeyExW, ERROR_ACCESS_DENIED, 1, kAccessDenied,
       "[T\\A]\n\"v\"=\"old\"\n[T\\A\\Sub]\n"},
      // ForceRemove deletes nothing that it could not put back: a tree it cannot read whole stays
      // and is written into.
      {"a tree not read whole is not deleted", "[T\\A]\n\"v\"=\"old\"\n[T\\A\\Sub]\n",
       "ForceRemove A = s 'a'\n{\nB\n}", true, pt::Call::RegEnumValueW, ERROR_ACCESS_DENIED, 0, S_OK,
       "[T\\A]\n@=\"a\"\n\"v\"=\"old\"\n[T\\A\\B]\n[T\\A\\Sub]\n"},
      // A value that cannot be read before it is overwritten could not be put back: the block
      // fails there.
      {"a value not read before it is overwritten", "[T\\A]\n\"v\"=\"old\"\n", "NoRemove A\n{\nval v = s 'new'\n}",
       true, pt::Call::RegQueryValueExW, ERROR_ACCESS_DENIED, 0, kAccessDenied, "[T\\A]\n\"v\"=\"old\"\n"},
      {"a NoRemove key that was there stays", "[T\\A]\n", "NoRemove A\n{\nB = s 'x'\n}", true,
       pt::Call::RegSetValueExW, ERROR_ACCESS_DENIED, 0, kAccessDenied, "[T\\A]\n"},
      // Unregistering stops at the failure; what was deleted before it stays deleted.
      {"the innermost key not deleted", "[T\\A\\B]\n[T\\A\\C]\n", "A\n{\nB\nC\n}", false, pt::Call::RegDeleteKeyExW,
       ERROR_ACCESS_DENIED, 0, kAccessDenied, "[T\\A\\B]\n[T\\A\\C]\n"},
      {"the second key not deleted", "[T\\A\\B]\n[T\\A\\C]\n", "A\n{\nB\nC\n}", false, pt::Call::RegDeleteKeyExW,
       ERROR_ACCESS_DENIED, 1, kAccessDenied, "[T\\A\\C]\n"},
      {"a value not deleted", "[T\\A]\n\"v\"=\"1\"\n\"w\"=\"2\"\n", "A\n{\nval v = s '1'\nval w = s '2'\n}", false,
       pt::Call::RegDeleteValueW, ERROR_ACCESS_DENIED, 1, kAccessDenied, "[T\\A]\n\"w\"=\"2\"\n"},
      {"a value already gone is no error", "[T\\A]\n", "A\n{\nval v = s '1'\n}", false, pt::Call::RegDeleteValueW,
       ERROR_FILE_NOT_FOUND, 0, S_OK, ""},
      // The parent opened again for writing before a value goes (after Software, the test key and
      // A were opened to read): its failure is the result.
      {"the parent not opened for writing", "[T\\A]\n\"v\"=\"1\"\n", "A\n{\nval v = s '1'\n}", false,
       pt::Call::RegOpenKeyExW, ERROR_ACCESS_DENIED, 3, kAccessDenied, "[T\\A]\n\"v\"=\"1\"\n"},
  };
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const ScriptKeys keys("Faults");  // emptied afresh
    keys.Load(c.Before);
    pt::FailCall(c.Call, c.Error, c.Skip);
    const HRESULT result = registrartest::Run(keys, InTestKey(c.Body), c.Registering);
    pt::ClearInjectedFailures();
    EXPECT_EQ(Hex(result), Hex(c.Result));
    EXPECT_EQ(keys.Dump(), keys.Expected(c.After));
    EXPECT_EQ(pt::OpenRegistryKeyCount(), 0u);
  }
}

// A script read from a module's REGISTRY resource: 8-bit text in the ANSI code page, widened
// before it runs; a module or resource that cannot be had gives the last error.
TEST(ScriptFaults, ResourceScripts) {
  const testsupport::TempDir dir;
  const std::filesystem::path module = dir.Write("module.dll", {'M', 'Z'});
  const WString path = platform::FromUtf8(module.string());
  const ScriptKeys keys("Resource");
  CRegObject registrar;
  ASSERT_EQ(registrar.AddVariable(WSTR("TESTKEY"), keys.Name().c_str()), S_OK);
  const pt::ResourceModule resources(
      path, {{0, WSTR("REGISTRY"), 202, {}, InTestKey("Caf\xE9 = s 'x'")}, {0, WSTR("REGISTRY"), 203, {}, "HKCU"}});

  struct Case {
    const char* Name;
    std::optional<pt::Call> Call;
    UINT Id;
    HRESULT Result;
  };
  const Case cases[] = {
      {"the module not loaded", pt::Call::LoadLibraryExW, 202, kAccessDenied},
      {"the resource not found", pt::Call::FindResourceW, 202, kAccessDenied},
      {"the resource not loaded", pt::Call::LoadResource, 202, kAccessDenied},
      {"no such resource", std::nullopt, 204, HResultFromWin32(ERROR_RESOURCE_NAME_NOT_FOUND)},
      {"a script that fails", std::nullopt, 203, DISP_E_EXCEPTION},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    if (c.Call) pt::FailCall(*c.Call, ERROR_ACCESS_DENIED);
    EXPECT_EQ(Hex(RunResourceScript(registrar, path.c_str(), c.Id, WSTR("REGISTRY"), true)), Hex(c.Result));
    pt::ClearInjectedFailures();
    EXPECT_EQ(keys.Dump(), keys.Expected(""));
    EXPECT_EQ(pt::LoadedModuleCount(), 0u);
  }
  EXPECT_EQ(Hex(RunResourceScript(registrar, (path + WSTR("x")).c_str(), 202, WSTR("REGISTRY"), true)),
            Hex(HResultFromWin32(ERROR_FILE_NOT_FOUND)));

  // Windows-1252's e with an acute accent arrives as U+00E9.
  ASSERT_EQ(RunResourceScript(registrar, path.c_str(), 202, WSTR("REGISTRY"), true), S_OK);
  EXPECT_EQ(keys.Dump(), keys.Expected("[T\\Caf\xC3\xA9]\n@=\"x\"\n"));
  EXPECT_EQ(pt::LoadedModuleCount(), 0u);
  EXPECT_EQ(pt::OpenRegistryKeyCount(), 0u);
}

}  // namespace
