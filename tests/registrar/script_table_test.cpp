// Registry scripts applied to the registry: each case is a script, the registry before, the mode,
// and the registry after with the result. The same table runs over the portable registry and,
// cross-built, over Wine's real one, below HKCU\Software\LumbriskScriptTable<bits>.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "registrar/script_parser.h"
#include "tests/registrar/script_registry.h"

namespace {

using registrartest::Hex;
using registrartest::InTestKey;
using registrartest::RegText;
using registrartest::ScriptKeys;

constexpr bool Register = true;
constexpr bool Unregister = false;

struct Case {
  const char* Name;
  RegText Before;
  std::string Script;  // complete; bodies go through InTestKey
  bool Registering;
  HRESULT Result;
  RegText After;
};

// The DLL's own script, its HKCR root block turned into the block of the key under test.
std::string DllScript() {
  std::ifstream file(LUMBRISK_SCRIPT_FILE, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text.rfind("HKCR\r\n{", 0), 0u) << "the script file should start with its HKCR block";
  return "HKCU\r\n{\r\nNoRemove Software\r\n{\r\nNoRemove %TESTKEY%\r\n" + text.substr(4) + "}\r\n}\r\n";
}

const std::vector<std::pair<std::string, std::string>> kDllVariables = {
    {"CLSID_Kestrane", "{0C1D2E3F-4A5B-6C7D-8E9F-A0B1C2D3E4F5}"},
    {"PROJNAME", "Lumbrisk"},
    {"APPID", ""},
    {"Module", "C:\\Program Files\\O''Brien\\lumbrisk.dll"},
    {"Module_Raw", "C:\\Program Files\\O''Brien\\lumbrisk.dll"},
};

const RegText kRegistered = R"(
[T\CLSID\{0C1D2E3F-4A5B-6C7D-8E9F-A0B1C2D3E4F5}]
@="Lumbrisk"
[T\CLSID\{0C1D2E3F-4A5B-6C7D-8E9F-A0B1C2D3E4F5}\InprocServer32]
@="C:\\Program Files\\O'Brien\\lumbrisk.dll"
"ThreadingModel"="Apartment"
[T\dllfile\ShellEx\ContextMenuHandlers\Kestrane]
@="{0C1D2E3F-4A5B-6C7D-8E9F-A0B1C2D3E4F5}"
[T\exefile\ShellEx\ContextMenuHandlers\Kestrane]
@="{0C1D2E3F-4A5B-6C7D-8E9F-A0B1C2D3E4F5}"
)";

const RegText kUnregistered = R"(
[T\CLSID]
[T\dllfile\ShellEx\ContextMenuHandlers]
[T\exefile\ShellEx\ContextMenuHandlers]
)";

// `levels` keys named k nested in one another, each as a block: the body of a script whose blocks
// are three levels deeper (HKCU, Software and the key under test).
std::string Nested(int levels) {
  std::string script;
  for (int i = 0; i < levels; ++i) script += "k {\n";
  for (int i = 0; i < levels; ++i) script += "}\n";
  return script;
}

// The same nesting with each block after a value entry: "k val a = s 'x' {" names the key k,
// writes a to the enclosing key, and the block that follows belongs to k.
std::string NestedAfterValues(int levels) {
  std::string script;
  for (int i = 0; i < levels; ++i) script += "k val a = s 'x' {\n";
  for (int i = 0; i < levels; ++i) script += "}\n";
  return script;
}

RegText NestedKeysWithValues(int levels) {
  RegText text = "[T]\n\"a\"=\"x\"\n";
  std::string path = "[T";
  for (int i = 0; i < levels; ++i) {
    path += "\\k";
    text += path + "]\n" + (i + 1 < levels ? "\"a\"=\"x\"\n" : "");
  }
  return text;
}

RegText NestedKeys(int levels) {
  RegText text;
  std::string path = "[T";
  for (int i = 0; i < levels; ++i) {
    path += "\\k";
    text += path + "]\n";
  }
  return text;
}

std::string Repeat(char c, std::size_t count) { return std::string(count, c); }

std::string Utf16Hex(const std::u16string& text) {
  std::string hex;
  const char* digits = "0123456789abcdef";
  for (const char16_t c : text) {
    for (const unsigned byte : {static_cast<unsigned>(c & 0xFFu), static_cast<unsigned>(c >> 8u)}) {
      if (!hex.empty()) hex += ",";
      hex += digits[byte >> 4];
      hex += digits[byte & 15];
    }
  }
  return hex;
}

std::vector<Case> Cases() {
  const std::string dll = DllScript();
  // The deepest script allowed, and one level more; their blocks count the three outer ones.
  const int deepest = registrar::kMaxBlockDepth - 3;
  std::string hex300;
  RegText bytes300 = "[T\\V]\n\"b\"=hex:";
  for (int i = 0; i < 300; ++i) {
    hex300 += "a5";
    bytes300 += i == 0 ? "a5" : ",a5";
  }
  bytes300 += "\n";

  return {
      // --- The DLL's own script -------------------------------------------------------------
      {"DllRegisters", "", dll, Register, S_OK, kRegistered},
      {"DllRegisteredTwiceHasOneOfEach",
       kRegistered + R"(
[T\CLSID\{0C1D2E3F-4A5B-6C7D-8E9F-A0B1C2D3E4F5}]
"Stale"="old"
[T\CLSID\{0C1D2E3F-4A5B-6C7D-8E9F-A0B1C2D3E4F5}\InprocServer32\Old]
[T\CLSID\{0C1D2E3F-4A5B-6C7D-8E9F-A0B1C2D3E4F5}\LocalServer32]
@="x.exe"
[T\CLSID\{11111111-2222-3333-4444-555555555555}]
@="Neighbour"
[T\exefile\ShellEx\ContextMenuHandlers\Kestrane\Sub]
[T\exefile\ShellEx\ContextMenuHandlers\Other]
@="{other}"
)",
       dll, Register, S_OK,
       kRegistered + R"(
[T\CLSID\{11111111-2222-3333-4444-555555555555}]
@="Neighbour"
[T\exefile\ShellEx\ContextMenuHandlers\Other]
@="{other}"
)"},
      {"DllUnregistersDownToTheNoRemoveKeys", kRegistered, dll, Unregister, S_OK, kUnregistered},
      {"DllUnregisterKeepsNeighbours",
       kRegistered + R"(
[T\CLSID\{11111111-2222-3333-4444-555555555555}]
[T\dllfile]
@="DLL file"
[T\dllfile\shell\open]
)",
       dll, Unregister, S_OK,
       kUnregistered + R"(
[T\CLSID\{11111111-2222-3333-4444-555555555555}]
[T\dllfile]
@="DLL file"
[T\dllfile\shell\open]
)"},
      {"DllUnregisterWithTheClassKeyGone",
       R"(
[T\CLSID]
[T\dllfile\ShellEx\ContextMenuHandlers\Kestrane]
@="{0C1D2E3F-4A5B-6C7D-8E9F-A0B1C2D3E4F5}"
[T\exefile\ShellEx\ContextMenuHandlers\Kestrane]
)",
       dll, Unregister, S_OK, kUnregistered},
      {"DllUnregisterWithNothingThere", "", dll, Unregister, S_OK, ""},
      {"DllUnregisterKeepsAClassKeyThatGainedASubkey",
       kRegistered + R"(
[T\CLSID\{0C1D2E3F-4A5B-6C7D-8E9F-A0B1C2D3E4F5}\Extra]
)",
       dll, Unregister, S_OK,
       kUnregistered + R"(
[T\CLSID\{0C1D2E3F-4A5B-6C7D-8E9F-A0B1C2D3E4F5}]
@="Lumbrisk"
[T\CLSID\{0C1D2E3F-4A5B-6C7D-8E9F-A0B1C2D3E4F5}\Extra]
)"},

      // --- Modifiers ---------------------------------------------------------------------------
      {"UnregisterDeletesKeysWithValuesButNotWithSubkeys",
       R"(
[T\A]
"v"="1"
[T\A\B]
"w"="2"
[T\A\C]
[T\D]
"x"=dword:00000001
)",
       InTestKey("A\n{\nB\n}\nD = s 'ignored'\nMissing\n{\nDeeper\n{\nval x = s 'y'\n}\n}"), Unregister, S_OK,
       R"(
[T\A]
"v"="1"
[T\A\C]
)"},
      {"ForceRemoveOfAProtectedNameDeletesNothing",
       R"(
[T\CLSID\Old]
"kept"="yes"
[T\Software\Old]
)",
       InTestKey("ForceRemove CLSID = s 'x'\n{\nval v = d 5\n}\nForceRemove sOfTwArE\n{\nNew\n}"), Register, S_OK,
       R"(
[T\CLSID]
@="x"
"v"=dword:00000005
[T\CLSID\Old]
"kept"="yes"
[T\Software\New]
[T\Software\Old]
)"},
      {"ForceRemoveRewritesAnUnprotectedKey",
       R"(
[T\K]
@="old"
"w"="old"
[T\K\Old\Deep]
)",
       InTestKey("ForceRemove K = s 'new'\n{\nval v = s 'a'\nSub\n}\nForceRemove Fresh"), Register, S_OK,
       R"(
[T\K]
@="new"
"v"="a"
[T\K\Sub]
[T\Fresh]
)"},
      {"DeleteRemovesATreeAndMakesNothing",
       R"(
[T\D]
"v"="1"
[T\D\Sub\Deeper]
[T\SAM\Kept]
[T\Stays]
)",
       InTestKey("Delete D = s 'not written'\nDelete Missing\nDelete SAM\nStays"), Register, S_OK,
       R"(
[T\SAM\Kept]
[T\Stays]
)"},
      {"DeleteWhenUnregisteringIsAPlainKeyEntry",
       R"(
[T\D]
"v"="1"
[T\E\Sub]
[T\SAM]
)",
       InTestKey("Delete D\nForceRemove E\nForceRemove SAM"), Unregister, S_OK, R"(
[T\E\Sub]
)"},
      {"NoRemoveValueAndAbsentValueWhenUnregistering",
       R"(
[T\K]
"a"="1"
"b"="2"
"c"="3"
)",
       InTestKey("NoRemove K\n{\nval a = s 'x'\nNoRemove val b = s 'y'\nval missing = s 'z'\n}"), Unregister, S_OK,
       R"(
[T\K]
"b"="2"
"c"="3"
)"},

      // --- Values ------------------------------------------------------------------------------
      {"StringValues", "",
       InTestKey("V = s 'It''s {not} a block'\n{\nval 'with space' = s ''\nval u = s 'Grüße'\n"
                 "val 'a\\b' = s %PERCENT%\n}"),
       Register, S_OK,
       R"(
[T\V]
@="It's {not} a block"
"with space"=""
"u"="Grüße"
"a\\b"="100%"
)"},
      {"MultiStringValues", "",
       InTestKey("V\n{\nval two = m 'one\\0two'\nval cut = m 'one\\0\\0two'\nval empty = m ''\n"
                 "val tail = m 'a\\0'\nval slash = m 'a\\\\0'\n}"),
       Register, S_OK,
       "[T\\V]\n\"two\"=hex(7):" + Utf16Hex(std::u16string(u"one\0two\0\0", 9)) + "\n\"cut\"=hex(7):" +
           Utf16Hex(std::u16string(u"one\0\0", 5)) + "\n\"empty\"=hex(7):00,00\n\"tail\"=hex(7):" +
           Utf16Hex(std::u16string(u"a\0\0", 3)) + "\n\"slash\"=hex(7):" + Utf16Hex(std::u16string(u"a\\\0\0", 4)) +
           "\n"},
      {"NumberValues", "",
       InTestKey("V = d 7\n{\nval max = d 4294967295\nval zero = d '0'\nval plain = d 123\n}"), Register, S_OK,
       R"(
[T\V]
@=dword:00000007
"max"=dword:ffffffff
"zero"=dword:00000000
"plain"=dword:0000007b
)"},
      {"BinaryValues", "",
       InTestKey("V = b 0A1b\n{\nval bad = b 0G\nval none = b ''\nval long = b " + hex300 +
                 "\n}\nNoRemove V\n{\nval b = b " + hex300 + "\n}"),
       Register, S_OK,
       bytes300 + R"(
[T\V]
@=hex:0a,1b
"bad"=hex:00
"none"=hex:
"long"=hex:)" + bytes300.substr(bytes300.find(':') + 1)},
      {"OddBinaryFailsAndTheBlockIsTakenBack", "[T\\K]\n\"old\"=\"1\"\n",
       InTestKey("NoRemove K\n{\nval a = s 'x'\nval b = b abc\n}\nLater"), Register, E_FAIL, "[T\\K]\n\"old\"=\"1\"\n"},
      // Text that converts to no 32-bit number writes 0 and the script goes on.
      {"NumberThatIsNoNumberWritesZero", "", InTestKey("N = d 'ten'\n{\nval after = s 'x'\n}"), Register, S_OK,
       "[T\\N]\n@=dword:00000000\n\"after\"=\"x\"\n"},
      {"NumberTooLargeWritesZero", "", InTestKey("N\n{\nval v = d 4294967296\nval w = d -1\n}"), Register, S_OK,
       "[T\\N]\n\"v\"=dword:00000000\n\"w\"=dword:00000000\n"},
      {"UnknownTypeLetter", "", InTestKey("N = q 'z'"), Register, DISP_E_EXCEPTION, ""},

      // --- Rollback ----------------------------------------------------------------------------
      // A block that fails while it runs is taken back to the registry it met: what the run
      // created goes, what it overwrote gets its old data back, and what it never reached stays.
      {"FailedBlockKeepsWhatWasThere",
       R"(
[T\Old]
@="keep"
"v"="1"
[T\Old\Sub]
"s"=dword:00000002
[T\Later]
"pre"="existing"
)",
       InTestKey("Old = s 'new'\n{\nval v = s 'changed'\nval n = s 'new'\nNew\n{\nval x = s 'y'\n}\n"
                 "Sub = s 'default'\n{\nval s = d 3\n}\nval V = b '123'\n}\nLater = s 'x'"),
       Register, E_FAIL, R"(
[T\Old]
@="keep"
"v"="1"
[T\Old\Sub]
"s"=dword:00000002
[T\Later]
"pre"="existing"
)"},
      // ForceRemove and Delete took trees away before the failure: they come back whole.
      {"FailedBlockPutsBackDeletedTrees",
       R"(
[T\F]
@="old"
"a"="1"
[T\F\Deep\Deeper]
"d"=dword:00000002
[T\D\Sub]
"m"=hex(7):61,00,00,00,00,00
)",
       InTestKey("ForceRemove F = s 'new'\n{\nval b = s '2'\nDeep\n}\nDelete D\nZ = b 1"), Register, E_FAIL, R"(
[T\F]
@="old"
"a"="1"
[T\F\Deep\Deeper]
"d"=dword:00000002
[T\D\Sub]
"m"=hex(7):61,00,00,00,00,00
)"},
      // Key names match without regard to case; the tree comes back under its own spelling.
      {"FailedBlockPutsBackADeletedTreeUnderItsOwnSpelling", "[T\\Mixed]\n\"a\"=\"1\"\n[T\\Mixed\\Sub]\n",
       InTestKey("ForceRemove MIXED\n{\nval b = s '2'\n}\nZ = b 1"), Register, E_FAIL,
       "[T\\Mixed]\n\"a\"=\"1\"\n[T\\Mixed\\Sub]\n"},
      // Taken back last change first: P's value is written twice, P's tree is taken away with a
      // key the run made in it, and P is made anew.
      {"FailedBlockIsTakenBackLastChangeFirst", "[T\\P]\n\"p\"=\"old\"\n",
       InTestKey("P\n{\nval p = s 'run1'\nA\n{\nval x = d 1\n}\n}\nForceRemove P = s 'd'\n{\nval p = s 'run2'\n}\n"
                 "Z = b 1"),
       Register, E_FAIL, "[T\\P]\n\"p\"=\"old\"\n"},
      {"EarlierRootBlocksStayRegistered", "",
       InTestKey("First = s '1'") + InTestKey("Second = s '2'\nThird\n{\nval v = b 123\n}"), Register, E_FAIL,
       "[T\\First]\n@=\"1\"\n"},

      // --- Syntax --------------------------------------------------------------------------------
      {"EmptyScriptDoesNothing", "[T\\A]\n", "", Register, S_OK, "[T\\A]\n"},
      {"BlanksAfterTheLastRootBlock", "", InTestKey("A") + " \t\r\n  \n", Register, S_OK, "[T\\A]\n"},
      {"BlanksOnly", "", " \t\r\n ", Register, DISP_E_EXCEPTION, ""},
      {"UnknownRootKey", "", "HKXX\n{\n}\n", Register, DISP_E_EXCEPTION, ""},
      {"RootKeyAtTheEnd", "", InTestKey("A") + "HKCU", Register, DISP_E_EXCEPTION, "[T\\A]\n"},
      {"RootKeyWithoutABrace", "", "HKEY_CURRENT_USER Software", Register, DISP_E_EXCEPTION, ""},
      {"BackslashInAKeyName", "", InTestKey("A\nB\\C"), Register, DISP_E_EXCEPTION, ""},
      // An empty name would make the registry act on the parent: a NoRemove key and its tree
      // would go.
      {"EmptyNameAfterForceRemove", "[T\\A\\Kept]\n", InTestKey("NoRemove A\n{\nForceRemove ''\n}"), Register,
       DISP_E_EXCEPTION, "[T\\A\\Kept]\n"},
      {"EmptyKeyNameWhenUnregistering", "[T\\A]\n", InTestKey("NoRemove A\n{\n''\n}"), Unregister,
       DISP_E_EXCEPTION, "[T\\A]\n"},
      {"BackslashInAKeyNameWhenUnregistering", "[T\\A]\n", InTestKey("A\nB\\C"), Unregister, DISP_E_EXCEPTION,
       "[T\\A]\n"},
      {"BackslashAfterForceRemove", "[T\\A\\B]\n", InTestKey("ForceRemove A\\B"), Register, DISP_E_EXCEPTION,
       "[T\\A\\B]\n"},
      // A root block is read whole before any of it is applied: a syntax error anywhere in it
      // writes nothing of it, and nothing that was there goes.
      {"ValWithoutEquals", "", InTestKey("A\n{\nval x s 'y'\n}"), Register, DISP_E_EXCEPTION, ""},
      {"UnterminatedQuote", "[T\\A]\n@=\"kept\"\n", InTestKey("B\nA = s 'open"), Register, DISP_E_EXCEPTION,
       "[T\\A]\n@=\"kept\"\n"},
      {"BlockCutShort", "", "HKCU { NoRemove Software { NoRemove %TESTKEY% { A = s 'a'  B = s 'b'", Register,
       DISP_E_EXCEPTION, ""},
      {"BlockCutShortWhenUnregistering", "[T\\A]\n[T\\B]\n", "HKCU { NoRemove Software { NoRemove %TESTKEY% { A  B",
       Unregister, DISP_E_EXCEPTION, "[T\\A]\n[T\\B]\n"},
      {"UnknownTypeAfterWrites",
       "[T\\Old]\n\"o\"=\"1\"\n[T\\Old\\Sub]\n",
       InTestKey("Fresh = s 'new'\nBroken = q 'x'\nOld = s 'old'"), Register, DISP_E_EXCEPTION,
       "[T\\Old]\n\"o\"=\"1\"\n[T\\Old\\Sub]\n"},
      // Unregistering reads a block under an absent key only for its syntax, but still whole.
      {"SyntaxErrorUnderAnAbsentKeyWhenUnregistering", "[T\\A]\n",
       InTestKey("Missing\n{\nval x s 'y'\n}\nA"), Unregister, DISP_E_EXCEPTION, "[T\\A]\n"},
      {"MissingClosingBrace", "", "HKCU\n{\nNoRemove Software\n{\nNoRemove %TESTKEY%\n{\nA\n}\n}\n", Register,
       DISP_E_EXCEPTION, ""},
      {"UnknownVariable", "", InTestKey("%NOPE%"), Register, DISP_E_EXCEPTION, ""},
      {"VariableNameTooLong", "", InTestKey("%" + Repeat('V', 32) + "%"), Register, E_FAIL, ""},
      {"LonePercentSign", "", InTestKey("A = s '100%'"), Register, DISP_E_EXCEPTION, ""},
      {"TokenTooLong", "", InTestKey("A = s '" + Repeat('x', 4095) + "'"), Register, DISP_E_EXCEPTION, ""},
      {"LongestToken", "", InTestKey("A = s '" + Repeat('x', 4094) + "'"), Register, S_OK,
       "[T\\A]\n@=\"" + Repeat('x', 4094) + "\"\n"},

      // --- Depth ---------------------------------------------------------------------------------
      {"DeepestNesting", "", InTestKey(Nested(deepest)), Register, S_OK, NestedKeys(deepest)},
      {"DeepestNestingUnregistered", NestedKeys(deepest), InTestKey(Nested(deepest)), Unregister, S_OK, ""},
      {"TooDeepIsRefusedBeforeAnything", "[T\\Before]\n", InTestKey("Before\nAfter\n" + Nested(deepest + 1)),
       Register, DISP_E_EXCEPTION, "[T\\Before]\n"},
      {"TooDeepIsRefusedWhenUnregistering", "[T\\Before]\n", InTestKey("Before\n" + Nested(deepest + 1)),
       Unregister, DISP_E_EXCEPTION, "[T\\Before]\n"},
      {"DeepestNestingAfterValues", "", InTestKey(NestedAfterValues(deepest)), Register, S_OK,
       NestedKeysWithValues(deepest)},
      // Blocks after value entries count as well: none of the keys above the limit are made.
      {"TooDeepAfterValues", "[T\\Before]\n", InTestKey(NestedAfterValues(deepest + 1)), Register, DISP_E_EXCEPTION,
       "[T\\Before]\n"},
      {"FarTooDeepAfterValues", "", InTestKey(NestedAfterValues(140)), Register, DISP_E_EXCEPTION, ""},
      {"FarTooDeep", "[T\\Before]\n", InTestKey("Before\n" + Nested(100000)), Register, DISP_E_EXCEPTION,
       "[T\\Before]\n"},
  };
}

class ScriptTable : public testing::TestWithParam<Case> {};

TEST_P(ScriptTable, LeavesTheRegistryAsExpected) {
  const Case& c = GetParam();
  const ScriptKeys keys("Table");
  keys.Load(c.Before);
  const std::vector<std::pair<std::string, std::string>> variables = [&] {
    auto list = kDllVariables;
    list.emplace_back("PERCENT", "'100%'");
    return list;
  }();
  EXPECT_EQ(Hex(registrartest::Run(keys, c.Script, c.Registering, variables)), Hex(c.Result));
  EXPECT_EQ(keys.Dump(), keys.Expected(c.After));
}

INSTANTIATE_TEST_SUITE_P(Scripts, ScriptTable, testing::ValuesIn(Cases()),
                         [](const testing::TestParamInfo<Case>& param) { return std::string(param.param.Name); });

}  // namespace
