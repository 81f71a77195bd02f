// The command catalogue as the handler loads it from HKEY_LOCAL_MACHINE\SOFTWARE\Orvelle\Kestrane.
// Each test writes its own commands through the Win32 registry calls and removes them again, so
// the same tests run against the real registry under Wine and against the substitute.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "handler/command.h"
#include "tests/handler/environment.h"
#include "tests/handler/key_access.h"
#include "tests/handler/test_registry.h"
#include "tests/handler/wide_text.h"

namespace {

using namespace handlertest;

// Linear search on the exact KeyName; returns null when no command has that name, so callers check
// before use.
const Command* Find(const CommandCatalogue& catalogue, const std::string& name) {
  const auto found = std::find_if(catalogue.begin(), catalogue.end(),
                                  [&](const Command& command) { return command.KeyName == W(name); });
  return found == catalogue.end() ? nullptr : &*found;
}

std::vector<std::string> Names(const CommandCatalogue& catalogue) {
  std::vector<std::string> names;
  for (const Command& command : catalogue) names.push_back(Shown(command.KeyName));
  return names;
}

// The subkey names in the order RegEnumKeyExW reports them.
std::vector<std::string> EnumeratedNames() {
  std::vector<std::string> names;
  HKEY key = nullptr;
  // A missing configuration key gives an empty list rather than a failed test here.
  if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, TestCatalogue::Path().c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
    return names;
  }
  for (DWORD index = 0;; ++index) {
    // 256 characters hold the longest key name, 255, and its NUL; length goes in as the buffer
    // size in characters and comes back as the name's length without the NUL.
    WCHAR name[256] = {};
    DWORD length = 256;
    // Any result but success ends the loop, ERROR_NO_MORE_ITEMS after the last subkey included.
    if (::RegEnumKeyExW(key, index, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    names.push_back(Shown(WStringView(name, length)));
  }
  ::RegCloseKey(key);
  return names;
}

// Loads into a fresh catalogue and hands it back, so each test sees only what this load found.
CommandCatalogue Load() {
  CommandCatalogue catalogue;
  LoadCatalogue(catalogue);
  return catalogue;
}

TEST(LoadCatalogue, NoConfigurationKeyGivesAnEmptyCatalogue) {
  const TestCatalogue absent(false);
  EXPECT_TRUE(Load().empty());
}

TEST(LoadCatalogue, EmptyConfigurationKeyGivesAnEmptyCatalogue) {
  const TestCatalogue empty;
  EXPECT_TRUE(Load().empty());
}

TEST(LoadCatalogue, CommandsInEnumerationOrderWithTheirValues) {
  const TestCatalogue catalogue;
  catalogue.Add(W("Zeta"), {Sz(std::nullopt, W("Show headers")), Sz(W("HelpString"), W("Native headers")),
                            Sz(W("Command"), W("dumpbin.exe /headers %1")), Dword(W("Type"), KIND_NATIVE)});
  // A quoted program: the quotes are dropped from Program, and Arguments keep the space that
  // follows them, as alpha's checks show.
  catalogue.Add(W("alpha"), {Sz(std::nullopt, W("Register")), Sz(W("Command"), W(R"("C:\Win\regsvr32.exe" %*)")),
                             Dword(W("Type"), KIND_COM_SERVER)});
  // Only a Command value: no menu, no help, no Type, and a program with no arguments.
  catalogue.Add(W("Beta é"), {Sz(W("Command"), W("view.exe"))});

  const CommandCatalogue loaded = Load();
  // Windows enumerates subkeys sorted by name without regard to case, whatever the order of
  // creation; the catalogue takes them in that order.
  EXPECT_EQ(EnumeratedNames(), (std::vector<std::string>{"alpha", "Beta é", "Zeta"}));
  // ASSERT, so the three indices below name the commands in enumeration order.
  ASSERT_EQ(Names(loaded), EnumeratedNames());

  const Command& alpha = loaded[0];
  EXPECT_EQ(alpha.Kinds, KIND_COM_SERVER);
  EXPECT_EQ(Shown(alpha.MenuText), R"(Register\0)");
  // No HelpString value gives an empty field, not the lone NUL that an empty value gives.
  EXPECT_EQ(Shown(alpha.HelpText), "");
  EXPECT_EQ(Shown(alpha.Template.Program), R"(C:\Win\regsvr32.exe)");
  // After a quoted program the separating space stays in Arguments, as in " %*" here, while zeta's
  // unquoted program leaves "/headers %1" with no leading space.
  EXPECT_EQ(Shown(alpha.Template.Arguments), R"( %*\0)");

  const Command& beta = loaded[1];
  // No Type value gives every kind.
  EXPECT_EQ(beta.Kinds, kAllKinds);
  EXPECT_EQ(Shown(beta.MenuText), "");
  EXPECT_EQ(Shown(beta.Template.Program), "view.exe");
  // A command with no arguments gets an empty Arguments, without the NUL that present argument
  // text keeps.
  EXPECT_EQ(Shown(beta.Template.Arguments), "");

  const Command& zeta = loaded[2];
  EXPECT_EQ(zeta.Kinds, KIND_NATIVE);
  EXPECT_EQ(Shown(zeta.MenuText), R"(Show headers\0)");
  EXPECT_EQ(Shown(zeta.HelpText), R"(Native headers\0)");
  EXPECT_EQ(Shown(zeta.Template.Program), "dumpbin.exe");
  EXPECT_EQ(Shown(zeta.Template.Arguments), R"(/headers %1\0)");
}

TEST(LoadCatalogue, SubkeyThatCannotBeOpenedIsSkipped) {
  const TestCatalogue catalogue;
  catalogue.Add(W("First"), {Sz(std::nullopt, W("one"))});
  catalogue.Add(W("Second"), {Sz(std::nullopt, W("two"))});
  catalogue.Add(W("Third"), {Sz(std::nullopt, W("three"))});
  // Second is locked against reading after it was written.
  const UnreadableKey second(TestCatalogue::PathOf(W("Second")));
  ASSERT_EQ(second.Result(), ERROR_SUCCESS);
  // Still listed by its parent, but not to be opened for reading.
  EXPECT_EQ(EnumeratedNames(), (std::vector<std::string>{"First", "Second", "Third"}));

  const CommandCatalogue loaded = Load();
  // The locked subkey is left out and the others keep their order.
  ASSERT_EQ(Names(loaded), (std::vector<std::string>{"First", "Third"}));
  EXPECT_EQ(Shown(loaded[0].MenuText), R"(one\0)");
  EXPECT_EQ(Shown(loaded[1].MenuText), R"(three\0)");
}

TEST(CRegistryKey, DeniedOpenKeepsTheKeyHeldBefore) {
  const TestCatalogue catalogue;
  catalogue.Add(W("Open"), {Sz(W("V"), W("readable"))});
  catalogue.Add(W("Locked"), {});
  const UnreadableKey locked(TestCatalogue::PathOf(W("Locked")));
  ASSERT_EQ(locked.Result(), ERROR_SUCCESS);
  CRegistryKey key;
  // The view bit of this program's own view, where the test wrote its keys.
  const REGSAM ownView = sizeof(void*) == 4 ? KEY_WOW64_32KEY : KEY_WOW64_64KEY;
  ASSERT_EQ(key.Open(HKEY_LOCAL_MACHINE, TestCatalogue::PathOf(W("Open")).c_str(), KEY_READ | ownView),
            ERROR_SUCCESS);
  // The handle held before the denied open, to compare with after it.
  const HKEY held = key.Key;
  EXPECT_EQ(key.Open(HKEY_LOCAL_MACHINE, TestCatalogue::PathOf(W("Locked")).c_str(), KEY_READ),
            static_cast<LONG>(ERROR_ACCESS_DENIED));
  // A denied open changes neither the handle nor the view bits, which stay those of the held open.
  EXPECT_EQ(key.Key, held);
  EXPECT_EQ(key.ViewBits, ownView);
  EXPECT_EQ(Shown(ReadStringValue(key, WSTR("V"))), R"(readable\0)");
}

TEST(LoadCatalogue, OnlyDirectSubkeysAreCommands) {
  const TestCatalogue catalogue;
  catalogue.Add(W("Tool"), {Sz(std::nullopt, W("Tool"))});
  // Nested is a subkey of Tool, not of the configuration key, so enumeration never reaches it.
  catalogue.Add(W("Tool\\Nested"), {Sz(std::nullopt, W("Nested")), Sz(W("Command"), W("nested.exe"))});
  EXPECT_EQ(Names(Load()), std::vector<std::string>{"Tool"});
}

TEST(LoadCatalogue, SubkeyWithoutValuesIsACommandForEveryKind) {
  const TestCatalogue catalogue;
  catalogue.Add(W("Bare"), {});
  const CommandCatalogue loaded = Load();
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0].Kinds, kAllKinds);
  // KeyName is the subkey's name with no NUL, unlike the string values.
  EXPECT_EQ(loaded[0].KeyName.size(), 4u);
  EXPECT_EQ(loaded[0].MenuText.size(), 0u);  // the menu shows the subkey's name
  EXPECT_EQ(loaded[0].HelpText.size(), 0u);
  EXPECT_EQ(loaded[0].Template.Program.size(), 0u);
  EXPECT_EQ(loaded[0].Template.Arguments.size(), 0u);
}

TEST(LoadCatalogue, CommandOfTypeZeroKeepsItsOffsetButNeverApplies) {
  const TestCatalogue catalogue;
  // Type 0 shares no bit with any file kind.
  catalogue.Add(W("A never"), {Dword(W("Type"), 0)});
  catalogue.Add(W("B native"), {Dword(W("Type"), KIND_NATIVE)});
  const CommandCatalogue loaded = Load();
  // It still takes its place in the list.
  ASSERT_EQ(Names(loaded), (std::vector<std::string>{"A never", "B native"}));
  // File kinds 1, 3, 4 and 6 between them set each of the bits 1, 2 and 4, so only a mask with
  // none of those bits misses them all.
  const std::vector<SelectedFile> everyKind = {{W("n"), 1}, {W("c"), 3}, {W("m"), 4}, {W("mc"), 6}};
  EXPECT_FALSE(loaded[0].AppliesToAny(everyKind));
  EXPECT_TRUE(loaded[1].AppliesToAny(everyKind));
}

TEST(LoadCatalogue, StringValuesOfACommand) {
  // SystemRoot is set for this test, so the expanded program does not depend on the machine.
  const ScopedVariable systemRoot("SystemRoot", "C:\\Windows");
  const TestCatalogue catalogue;
  // An empty default value, help text longer than the 32766 characters ReadStringValue accepts,
  // and a REG_EXPAND_SZ command.
  catalogue.Add(W("Edges"), {Sz(std::nullopt, W("")), Sz(W("HelpString"), WString(40000, WSTR('h'))),
                             Sz(W("Command"), W(R"(%SystemRoot%\view.exe /t:%SystemRoot% %1)"), REG_EXPAND_SZ)});
  const CommandCatalogue loaded = Load();
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(Shown(loaded[0].MenuText), R"(\0)") << "an empty default value keeps its NUL";
  EXPECT_EQ(loaded[0].HelpText.size(), 0u) << "help text of 40000 characters";
  // A REG_EXPAND_SZ command is read like REG_SZ: only the program gets its references expanded.
  EXPECT_EQ(Shown(loaded[0].Template.Program), R"(C:\Windows\view.exe)");
  // The reference in the arguments stays as written.
  EXPECT_EQ(Shown(loaded[0].Template.Arguments), R"(/t:%SystemRoot% %1\0)");
}

TEST(LoadCatalogue, KindMaskFromType) {
  struct Case {
    const char* Name;
    std::optional<RegValue> Type;
    DWORD Kinds;
  };
  const WString type = W("Type");
  // Only a REG_DWORD of exactly four bytes sets the mask, taken whole, so 0 and bits outside 1, 2
  // and 4 are kept; any other type or size gives 7, every kind, as a missing value does.
  const Case cases[] = {
      {"missing", std::nullopt, 7},
      {"REG_DWORD 2", Dword(type, 2), 2},
      {"REG_DWORD 0", Dword(type, 0), 0},
      {"REG_DWORD with only other bits", Dword(type, 0xFFFFFFF8u), 0xFFFFFFF8u},
      {"REG_QWORD 2", RegValue{type, REG_QWORD, {2, 0, 0, 0, 0, 0, 0, 0}}, 7},
      {"REG_BINARY of four bytes", RegValue{type, REG_BINARY, {2, 0, 0, 0}}, 7},
      {"REG_DWORD_BIG_ENDIAN", RegValue{type, REG_DWORD_BIG_ENDIAN, {0, 0, 0, 2}}, 7},
      {"REG_SZ", Sz(type, W("2")), 7},
      {"REG_DWORD of five bytes", RegValue{type, REG_DWORD, {2, 0, 0, 0, 0}}, 7},
      // A REG_DWORD is four bytes; a shorter one is damaged, and its missing bytes are not guessed.
      {"REG_DWORD of two bytes", RegValue{type, REG_DWORD, {2, 0}}, 7},
      {"REG_DWORD of no bytes", RegValue{type, REG_DWORD, {}}, 7},
  };
  // All cases sit side by side as subkeys named after the case and come from one load; Find
  // matches by name because enumeration sorts them.
  const TestCatalogue catalogue;
  for (const Case& c : cases) {
    std::vector<RegValue> values;
    if (c.Type) values.push_back(*c.Type);
    catalogue.Add(W(c.Name), values);
  }
  const CommandCatalogue loaded = Load();
  // Every case is a command, whatever its Type.
  ASSERT_EQ(loaded.size(), std::size(cases));
  for (const Case& c : cases) {
    const Command* command = Find(loaded, c.Name);
    ASSERT_NE(command, nullptr) << c.Name;
    EXPECT_EQ(command->Kinds, c.Kinds) << c.Name;
  }
}

TEST(LoadCatalogue, TypeTwoAppliesOnlyToComServers) {
  const TestCatalogue catalogue;
  catalogue.Add(W("Register"), {Dword(W("Type"), KIND_COM_SERVER)});
  const CommandCatalogue loaded = Load();
  ASSERT_EQ(loaded.size(), 1u);
  // Mask 2 against file kinds: 3 and 6 have bit 2 set and 0, 1 and 4 do not, so 6 & 2 = 2 applies
  // and 4 & 2 = 0 does not.
  const std::map<DWORD, bool> applies = {{0, false}, {1, false}, {3, true}, {4, false}, {6, true}};
  for (const auto& [kinds, expected] : applies) {
    EXPECT_EQ(loaded[0].AppliesTo(SelectedFile{W("x.dll"), kinds}), expected) << "file kinds " << kinds;
  }
}

TEST(ReadStringValue, WhatReadsAsText) {
  struct Case {
    const char* Name;
    std::optional<RegValue> Value;  // written as "V"
    std::string Text;               // what is read
  };
  const WString v = W("V");
  // "ab" and its NUL are six bytes; one more makes seven, which holds no whole WCHAR.
  std::vector<BYTE> oddSize = TextBytes(W("ab"));
  oddSize.push_back(0);
  const WString longest(0x7FFE, WSTR('x'));  // 32766 characters and the NUL: 0xFFFE bytes
  // Text reads only from a REG_SZ or REG_EXPAND_SZ of even size, ending in NUL and of at most
  // 0xFFFE bytes, with any NUL inside kept and nothing expanded; everything else reads as empty.
  const Case cases[] = {
      {"REG_SZ", Sz(v, W("abc")), R"(abc\0)"},
      {"REG_EXPAND_SZ, not expanded", Sz(v, W("%SystemRoot%\\x"), REG_EXPAND_SZ), R"(%SystemRoot%\x\0)"},
      {"empty text: the NUL alone", Sz(v, W("")), R"(\0)"},
      {"no data at all", RegValue{v, REG_SZ, {}}, ""},
      {"no terminating NUL", RegValue{v, REG_SZ, TextBytes(W("abc"), false)}, ""},
      {"odd byte size", RegValue{v, REG_SZ, oddSize}, ""},
      {"a NUL inside is kept", RegValue{v, REG_SZ, TextBytes(W(R"(a\0b)"))}, R"(a\0b\0)"},
      {"REG_MULTI_SZ", RegValue{v, REG_MULTI_SZ, TextBytes(W(R"(a\0b\0)"))}, ""},
      {"REG_BINARY holding text", RegValue{v, REG_BINARY, TextBytes(W("abc"))}, ""},
      {"REG_DWORD", Dword(v, 0x00610062), ""},
      {"missing", std::nullopt, ""},
      {"32766 characters", Sz(v, longest), Shown(longest) + R"(\0)"},
      {"32767 characters", Sz(v, longest + WSTR('x')), ""},
      {"40000 characters", Sz(v, WString(40000, WSTR('x'))), ""},
  };
  const TestCatalogue catalogue;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const WString name = W(c.Name);
    // Each case gets its own subkey, so a missing value is really missing and not left over from
    // another case.
    catalogue.Add(name, c.Value ? std::vector<RegValue>{*c.Value} : std::vector<RegValue>{});
    // A fresh owner per case closes its key when the iteration ends.
    CRegistryKey key;
    ASSERT_EQ(key.Open(HKEY_LOCAL_MACHINE, TestCatalogue::PathOf(name).c_str(), KEY_READ), ERROR_SUCCESS);
    EXPECT_EQ(Shown(ReadStringValue(key, v.c_str())), c.Text);
  }
}

TEST(ReadStringValue, NullNameReadsTheDefaultValue) {
  const TestCatalogue catalogue;
  catalogue.Add(W("Named"), {Sz(std::nullopt, W("default")), Sz(W("Other"), W("other"))});
  CRegistryKey key;
  ASSERT_EQ(key.Open(HKEY_LOCAL_MACHINE, TestCatalogue::PathOf(W("Named")).c_str(), KEY_READ), ERROR_SUCCESS);
  // A null name and an empty name both reach the default value, as RegQueryValueExW treats them.
  EXPECT_EQ(Shown(ReadStringValue(key, nullptr)), R"(default\0)");
  EXPECT_EQ(Shown(ReadStringValue(key, WSTR(""))), R"(default\0)");
}

TEST(CommandAppliesTo, KindMasksShareABit) {
  struct Case {
    DWORD Mask;
    std::vector<DWORD> Files;
    bool Applies;
  };
  // A command applies when its mask and a file's kinds share a bit: mask 4 with kinds 6 (4 & 6 =
  // 4) applies, mask 7 with kinds 0 does not, and an empty selection never applies.
  const Case cases[] = {
      {1, {0, 4, 1}, true},
      {2, {0, 4, 1}, false},
      {1, {}, false},
      {7, {0}, false},
      {0, {1, 3, 4, 6}, false},
      {0xFFFFFFF8u, {1, 3, 4, 6}, false},
      {4, {3, 6}, true},
      {2, {1, 1, 6}, true},
  };
  for (const Case& c : cases) {
    Command command;
    command.Kinds = c.Mask;
    std::vector<SelectedFile> files;
    for (const DWORD kinds : c.Files) files.push_back({W("f"), kinds});
    EXPECT_EQ(command.AppliesToAny(files), c.Applies) << "mask " << c.Mask << ", " << files.size() << " files";
    // AppliesToAny must agree with AppliesTo tried file by file.
    const bool any = std::any_of(files.begin(), files.end(), [&](const SelectedFile& f) { return command.AppliesTo(f); });
    EXPECT_EQ(any, c.Applies);
  }
}

TEST(CRegistryKey, FailedOpenKeepsTheKeyHeldBefore) {
  const TestCatalogue catalogue;
  catalogue.Add(W("Held"), {Sz(W("V"), W("still readable"))});
  CRegistryKey key;
  ASSERT_EQ(key.Open(HKEY_LOCAL_MACHINE, TestCatalogue::PathOf(W("Held")).c_str(), KEY_READ), ERROR_SUCCESS);
  const HKEY held = key.Key;
  // The failed open asks for the 32-bit view.
  EXPECT_EQ(key.Open(HKEY_LOCAL_MACHINE, TestCatalogue::PathOf(W("Missing")).c_str(), KEY_READ | KEY_WOW64_32KEY),
            static_cast<LONG>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(key.Key, held);
  // ViewBits stays 0 from the held open, not the 0x200 that the failed request carried.
  EXPECT_EQ(key.ViewBits, 0u);
  EXPECT_EQ(Shown(ReadStringValue(key, WSTR("V"))), R"(still readable\0)");
}

TEST(CRegistryKey, OpenRecordsTheViewBitsAndCloseClearsThem) {
  CRegistryKey key;
  // Close with nothing held succeeds and does nothing.
  EXPECT_EQ(key.Close(), ERROR_SUCCESS) << "nothing held";
  EXPECT_EQ(key.Key, nullptr);
  // SOFTWARE exists in both registry views, so each open succeeds on either bitness.
  struct Case {
    REGSAM Access;
    DWORD ViewBits;
  };
  // ViewBits keeps only the view bit of the access mask, 0x200 for KEY_WOW64_32KEY, 0x100 for
  // KEY_WOW64_64KEY and 0 for neither, whatever the other rights; each open replaces the one
  // before without a Close.
  for (const Case& c : {Case{KEY_READ | KEY_WOW64_32KEY, 0x200}, Case{KEY_READ | KEY_WOW64_64KEY, 0x100},
                        Case{KEY_READ, 0}, Case{KEY_QUERY_VALUE | KEY_WOW64_32KEY, 0x200}}) {
    EXPECT_EQ(key.Open(HKEY_LOCAL_MACHINE, WSTR("SOFTWARE"), c.Access), ERROR_SUCCESS);
    EXPECT_NE(key.Key, nullptr);
    EXPECT_EQ(key.ViewBits, c.ViewBits) << "access " << std::hex << c.Access;
  }
  EXPECT_EQ(key.Close(), ERROR_SUCCESS);
  EXPECT_EQ(key.Key, nullptr);
  EXPECT_EQ(key.ViewBits, 0u);
}

TEST(CRegistryKey, QueryStringReportsWhyAValueIsNotText) {
  const TestCatalogue catalogue;
  catalogue.Add(W("Values"), {Sz(W("Text"), W("abcd")), Dword(W("Number"), 1),
                              RegValue{W("Unterminated"), REG_SZ, TextBytes(W("ab"), false)},
                              RegValue{W("Empty"), REG_EXPAND_SZ, {}}});
  CRegistryKey key;
  ASSERT_EQ(key.Open(HKEY_LOCAL_MACHINE, TestCatalogue::PathOf(W("Values")).c_str(), KEY_READ), ERROR_SUCCESS);
  struct Case {
    const char* Name;
    ULONG Count;
    LONG Result;
    ULONG CountAfter;
  };
  // Count is in WCHARs including the NUL: "abcd" needs 5, so 16 and 5 succeed with 5 while 4 gives
  // ERROR_MORE_DATA; a DWORD or unterminated text is ERROR_INVALID_DATA; an empty REG_EXPAND_SZ
  // succeeds with 0; each failure sets the count to 0.
  const Case cases[] = {
      {"Text", 16, ERROR_SUCCESS, 5},
      {"Text", 5, ERROR_SUCCESS, 5},
      {"Text", 4, static_cast<LONG>(ERROR_MORE_DATA), 0},
      {"Number", 16, static_cast<LONG>(ERROR_INVALID_DATA), 0},
      {"Unterminated", 16, static_cast<LONG>(ERROR_INVALID_DATA), 0},
      {"Missing", 16, static_cast<LONG>(ERROR_FILE_NOT_FOUND), 0},
      {"Empty", 16, ERROR_SUCCESS, 0},
  };
  for (const Case& c : cases) {
    // Filled with '?' so the check below sees which characters QueryString wrote.
    std::vector<WCHAR> buffer(16, WSTR('?'));
    ULONG count = c.Count;
    EXPECT_EQ(key.QueryString(W(c.Name).c_str(), buffer.data(), &count), c.Result) << c.Name << " " << c.Count;
    EXPECT_EQ(count, c.CountAfter) << c.Name << " " << c.Count;
    if (c.Result == ERROR_SUCCESS) {
      // At least one character is checked, so even the empty value with a count of 0 must leave a
      // NUL in the first place.
      EXPECT_EQ(Shown(WStringView(buffer.data(), std::max<ULONG>(count, 1))),
                c.CountAfter == 0 ? std::string(R"(\0)") : std::string(R"(abcd\0)"))
          << c.Name;
    }
  }
}

TEST(CRegistryKey, SetStringWritesTextWithItsNul) {
  const TestCatalogue catalogue;
  catalogue.Add(W("Target"), {});
  CRegistryKey key;
  ASSERT_EQ(key.Open(HKEY_LOCAL_MACHINE, TestCatalogue::PathOf(W("Target")).c_str(), KEY_READ | KEY_SET_VALUE),
            ERROR_SUCCESS);
  // Null text is refused and nothing is written, as the Null case below finds no value.
  EXPECT_EQ(key.SetString(WSTR("Null"), nullptr), static_cast<LONG>(ERROR_INVALID_DATA));
  EXPECT_EQ(key.SetString(WSTR("Text"), WSTR("héllo")), ERROR_SUCCESS);
  // A null name writes the default value.
  EXPECT_EQ(key.SetString(nullptr, WSTR("")), ERROR_SUCCESS);

  struct Case {
    const WCHAR* Name;
    LONG Result;
    DWORD Type;
    std::vector<BYTE> Data;
  };
  const Case cases[] = {
      {WSTR("Null"), static_cast<LONG>(ERROR_FILE_NOT_FOUND), REG_NONE, {}},
      {WSTR("Text"), ERROR_SUCCESS, REG_SZ, TextBytes(W("héllo"))},
      {nullptr, ERROR_SUCCESS, REG_SZ, TextBytes(W(""))},
  };
  for (const Case& c : cases) {
    // 64 bytes hold the longest expected data, héllo and its NUL in twelve bytes.
    BYTE data[64] = {};
    DWORD size = sizeof data;
    DWORD type = REG_NONE;
    EXPECT_EQ(::RegQueryValueExW(key.Key, c.Name, nullptr, &type, data, &size), c.Result);
    // A missing value has no type or data to compare.
    if (c.Result != ERROR_SUCCESS) continue;
    EXPECT_EQ(type, c.Type);
    // The stored size covers the NUL, so even the empty text is two bytes.
    EXPECT_EQ(std::vector<BYTE>(data, data + size), c.Data);
  }
}

}  // namespace
