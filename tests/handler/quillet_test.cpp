// The handler object through its COM interfaces, as Explorer drives it: a real drop list in
// global memory, a real popup menu, the catalogue written into the registry. The same tests run
// on the portable build and under Wine.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "handler/quillet.h"
#include "host/drop_list_data_object.h"
#include "host/handler_session.h"
#include "server/module_state.h"
#include "tests/handler/handler_fixture.h"
#include "tests/handler/test_registry.h"
#include "tests/handler/wide_text.h"

namespace {

using namespace handlertest;
using testsupport::TempDir;
using testsupport::Wide;

// The result expected from GetCommandString whenever the help text had to be cut to fit the
// buffer, as in the cases with capacities 4 and 1 below.
constexpr HRESULT kTextCut = static_cast<HRESULT>(0x8007007Au);

// A command as the test writes it: menu text (nullopt: no default value), help text (nullopt:
// none) and kind mask (nullopt: no "Type").
struct CommandSpec {
  // The subkey name under the catalogue; it is also the menu text when MenuText is nullopt, as the
  // menu case with a missing text expects.
  std::string Key;
  std::optional<std::string> MenuText;
  std::optional<std::string> HelpText;
  std::optional<DWORD> Type;
};

// Writes each command as its own subkey, in vector order, and the menu cases expect their items in
// that same order. Every command gets the same Command value, so cases differ only in the optional
// values.
void Write(const TestCatalogue& catalogue, const std::vector<CommandSpec>& commands) {
  for (const CommandSpec& command : commands) {
    std::vector<RegValue> values{Sz(W("Command"), W("view.exe %*"))};
    // A nullopt name writes the key's default value, which the handler shows as the menu text.
    if (command.MenuText) values.push_back(Sz(std::nullopt, W(*command.MenuText)));
    if (command.HelpText) values.push_back(Sz(W("HelpString"), W(*command.HelpText)));
    // Without a Type the command shows for a file of any nonzero kind mask, but not for a file of
    // kind 0, as the menu cases expect.
    if (command.Type) values.push_back(Dword(W("Type"), *command.Type));
    catalogue.Add(W(command.Key), values);
  }
}

// Files of the given kinds in a scratch folder, in that order.
std::vector<WString> Selection(const TempDir& dir, const std::vector<DWORD>& kinds) {
  // Each file is named by its index, so two files of the same kind still get distinct paths and
  // the handler's order can be checked against this vector.
  std::vector<WString> paths;
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    paths.push_back(Wide(WriteSample(dir, kinds[i], "file" + std::to_string(i) + ".bin")));
  }
  return paths;
}

// Both faces are distinct pointers into one object; IUnknown must come back as the IShellExtInit
// face, so every query for IUnknown yields the same identity.
TEST(HandlerObject, AnswersItsTwoInterfacesAndIUnknownWithTheFirst) {
  Handler handler;
  IUnknown* const initFace = static_cast<IShellExtInit*>(handler.Object);
  IUnknown* const menuFace = static_cast<IContextMenu*>(handler.Object);
  ASSERT_NE(initFace, menuFace);
  struct Case {
    const char* Name;
    const IID* Iid;
    HRESULT Result;
    IUnknown* Face;
  } const cases[] = {
      {"IUnknown", &IID_IUnknown, S_OK, initFace},
      {"IShellExtInit", &IID_IShellExtInit, S_OK, initFace},
      {"IContextMenu", &IID_IContextMenu, S_OK, menuFace},
      {"IDataObject", &IID_IDataObject, E_NOINTERFACE, nullptr},
      {"IClassFactory", &IID_IClassFactory, E_NOINTERFACE, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // Starting from a non-null value proves that a failed query writes null into the out pointer
    // instead of leaving it untouched.
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(handler.Init()->QueryInterface(*c.Iid, &out), c.Result);
    EXPECT_EQ(out, c.Face);
    // Every pointer handed out carries one reference: the count is then 2, back to 1 after.
    if (c.Face != nullptr) {
      EXPECT_EQ(c.Face->Release(), 1u);
    }
  }
  // A null out pointer is refused with E_POINTER and nothing is written through it.
  EXPECT_EQ(handler.Menu()->QueryInterface(IID_IContextMenu, nullptr), E_POINTER);
}

TEST(HandlerObject, HoldsOneModuleLockFromConstructionToTheLastRelease) {
  const LONG before = CurrentLockCount();
  // The object starts at count 0, as a class factory creates it, yet the module lock is already
  // taken; the successful QueryInterface then brings the count to 1, so AddRef returns 2.
  auto* object = new CComObject<CQuillet>;
  EXPECT_EQ(CurrentLockCount(), before + 1);
  IContextMenu* menu = nullptr;
  ASSERT_EQ(object->QueryInterface(IID_IContextMenu, reinterpret_cast<void**>(&menu)), S_OK);
  EXPECT_EQ(menu->AddRef(), 2u);
  EXPECT_EQ(menu->Release(), 1u);
  EXPECT_EQ(CurrentLockCount(), before + 1);
  // The last Release destroys the object, and the module lock must go with it.
  EXPECT_EQ(menu->Release(), 0u);
  EXPECT_EQ(CurrentLockCount(), before);

  // The factory deletes an object whose QueryInterface failed while its count is still 0.
  auto* unused = new CComObject<CQuillet>;
  void* out = nullptr;
  EXPECT_EQ(unused->QueryInterface(IID_IDataObject, &out), E_NOINTERFACE);
  // Deleting directly is the path for an object never handed out; its destructor still has to give
  // the lock back.
  delete unused;
  EXPECT_EQ(CurrentLockCount(), before);
}

// A second Initialize appends to the files already held instead of replacing them, and each file
// keeps the kind mask it was found with.
TEST(Initialize, KeepsEveryPathInOrderWithItsKindsAndAppendsASecondSelection) {
  const TempDir dir;
  // Kind 0 is a file the handler recognises as none of the kinds, yet it is still kept in the
  // list.
  const std::vector<WString> first = Selection(dir, {KIND_NATIVE, KIND_MANAGED, 0});
  const std::vector<WString> second = {Wide(WriteSample(dir, KIND_NATIVE | KIND_COM_SERVER, "server.dll")),
                                       Wide(dir.Path() / "no such file.exe")};
  Handler handler;
  ASSERT_EQ(handler.Select(first), S_OK);
  ASSERT_EQ(handler.Select(second), S_OK);
  const std::vector<std::pair<WString, DWORD>> expected = {
      {first[0], KIND_NATIVE}, {first[1], KIND_MANAGED}, {first[2], 0},
      {second[0], KIND_NATIVE | KIND_COM_SERVER}, {second[1], 0}};
  ASSERT_EQ(handler.Object->Files.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // Compared through Shown so that both sides print as narrow text when a path differs.
    EXPECT_EQ(Shown(handler.Object->Files[i].Path), Shown(expected[i].first)) << i;
    EXPECT_EQ(handler.Object->Files[i].Kinds, expected[i].second) << i;
  }
}

TEST(Initialize, RefusesADataObjectWithoutFilesAndKeepsWhatItHad) {
  const TempDir dir;
  Handler handler;
  ASSERT_EQ(handler.Select(Selection(dir, {KIND_NATIVE})), S_OK);

#if LUMBRISK_PORTABLE
  // A list without names has no count on Windows (see the drop-list tests): substitute only.
  EXPECT_EQ(handler.Select({}), E_INVALIDARG);
#endif
  // The data object holds a name, but its GetData is made to fail, so the handler never gets a
  // drop list to read.
  host::DropListDataObject noList({Wide(dir.Path() / "a.exe")});
  noList.GetDataFailure = DV_E_FORMATETC;
  // Initialize must fail with E_INVALIDARG and leave the one file from the first selection in
  // place.
  EXPECT_EQ(handler.Init()->Initialize(nullptr, &noList, nullptr), E_INVALIDARG);
  EXPECT_EQ(handler.Object->Files.size(), 1u);
}

TEST(Initialize, CutsAPathLongerThan259CharactersTo259) {
  const TempDir dir;
  // The folder, a backslash, then x up to 300 characters: well past the 259 the handler keeps.
  WString path = Wide(dir.Path()) + WSTR("\\");
  while (path.size() < 300) path += WSTR('x');
  Handler handler;
  ASSERT_EQ(handler.Select({path}), S_OK);
  ASSERT_EQ(handler.Object->Files.size(), 1u);
  // Only the first 259 characters are stored; the cut path is compared and it gets kind mask 0.
  EXPECT_EQ(Shown(handler.Object->Files[0].Path), Shown(path.substr(0, 259)));
  EXPECT_EQ(handler.Object->Files[0].Kinds, 0u);
}

// First and Last are the identifier range passed to QueryContextMenu. Result is its expected
// return, which counts the catalogue commands that fit the range, not the items actually inserted.
struct MenuCase {
  const char* Name;
  std::vector<CommandSpec> Commands;
  std::vector<DWORD> Selected;
  UINT First;
  UINT Last;
  UINT Flags;
  HRESULT Result;
  std::vector<ShownItem> Items;  // the handler's items, at positions 1 onwards
};

TEST(QueryContextMenu, InsertsTheApplicableCommandsInCatalogueOrderAtTheGivenPosition) {
  // Every command here applies to all kinds, so with a native file the cases differ only in range
  // and flags.
  const std::vector<CommandSpec> three = {
      {"1", "One", "", std::nullopt}, {"2", "Two", "", std::nullopt}, {"3", "Three", "", std::nullopt}};
  // Only the middle command matches a native file, and it gets identifier 101, the one its
  // catalogue position gives, not 100.
  const std::vector<CommandSpec> middleOnly = {
      {"1", "One", "", KIND_MANAGED}, {"2", "Two", "", KIND_NATIVE}, {"3", "Three", "", KIND_MANAGED}};
  const std::vector<CommandSpec> five = {{"1", "One", "", std::nullopt}, {"2", "Two", "", std::nullopt},
                                         {"3", "Three", "", std::nullopt}, {"4", "Four", "", std::nullopt},
                                         {"5", "Five", "", std::nullopt}};
  // Result is min(commands, Last - First + 1), or 0 for a default-only request. Five commands in
  // 10..11 claim 2; three in 10..9 claim 0; three in 0xFFFFFFFE..0xFFFFFFFF claim 2 and stop at
  // the largest identifier. A kindless file still claims 3 while getting no items.
  const MenuCase cases[] = {
      {"all three apply", three, {KIND_NATIVE}, 100, 0x7FFF, CMF_NORMAL, 3,
       {{100, "One"}, {101, "Two"}, {102, "Three"}}},
      {"only the middle one applies", middleOnly, {KIND_NATIVE}, 100, 0x7FFF, CMF_NORMAL, 3, {{101, "Two"}}},
      {"range for two of five", five, {KIND_NATIVE}, 10, 11, CMF_NORMAL, 2, {{10, "One"}, {11, "Two"}}},
      {"range for none", three, {KIND_NATIVE}, 10, 9, CMF_NORMAL, 0, {}},
      {"range ending at the largest identifier", three, {KIND_NATIVE}, 0xFFFFFFFE, 0xFFFFFFFF, CMF_NORMAL, 2,
       {{0xFFFFFFFE, "One"}, {0xFFFFFFFF, "Two"}}},
      {"managed file, native-only and all-kinds commands",
       {{"1", "Native", "", KIND_NATIVE}, {"2", "Any", "", std::nullopt}}, {KIND_MANAGED}, 1, 0x7FFF, CMF_NORMAL, 2,
       {{2, "Any"}}},
      {"a file without kinds gets nothing", three, {0}, 1, 0x7FFF, CMF_NORMAL, 3, {}},
      {"empty menu text stays empty, a missing one is the key name",
       {{"1 empty", "", "", std::nullopt}, {"2 missing", std::nullopt, "", std::nullopt}}, {KIND_NATIVE}, 1, 0x7FFF,
       CMF_NORMAL, 2, {{1, ""}, {2, "2 missing"}}},
      {"default-only request", three, {KIND_NATIVE}, 1, 0x7FFF, CMF_DEFAULTONLY, 0, {}},
      {"other flag bits are ignored", three, {KIND_NATIVE}, 1, 0x7FFF, 0x10 | 0x100, 3,
       {{1, "One"}, {2, "Two"}, {3, "Three"}}},
      {"no catalogue", {}, {KIND_NATIVE}, 1, 0x7FFF, CMF_NORMAL, 0, {}},
  };
  for (const MenuCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // A fresh catalogue, folder and handler for each case, so a catalogue loaded by an earlier
    // case cannot carry over.
    const TestCatalogue catalogue;
    Write(catalogue, c.Commands);
    const TempDir dir;
    Handler handler;
    ASSERT_EQ(handler.Select(Selection(dir, c.Selected)), S_OK);
    const host::PopupMenu menu;
    ASSERT_NE(menu.Handle, nullptr);
    // Items already in the menu: the handler's go in between them, at position 1.
    ASSERT_TRUE(InsertMenuW(menu.Handle, 0, MF_BYPOSITION, 0x9000, WSTR("before")));
    ASSERT_TRUE(InsertMenuW(menu.Handle, 1, MF_BYPOSITION, 0x9001, WSTR("after")));
    // Index 1 puts the handler's first item between the two existing ones.
    EXPECT_EQ(handler.Menu()->QueryContextMenu(menu.Handle, 1, c.First, c.Last, c.Flags), c.Result);
    std::vector<ShownItem> expected{{0x9000, "before"}};
    expected.insert(expected.end(), c.Items.begin(), c.Items.end());
    expected.push_back({0x9001, "after"});
    // The whole menu is compared, so both the insertion position and the survival of the
    // neighbouring items are checked.
    EXPECT_EQ(ItemsOf(menu.Handle), expected);
  }
}

// With no files selected nothing applies, yet the return value still counts both catalogue
// commands in the range.
TEST(QueryContextMenu, WithoutInitializeInsertsNothingButClaimsTheCatalogue) {
  const TestCatalogue catalogue;
  Write(catalogue, {{"1", "One", "", std::nullopt}, {"2", "Two", "", std::nullopt}});
  Handler handler;
  const host::PopupMenu menu;
  EXPECT_EQ(handler.Menu()->QueryContextMenu(menu.Handle, 0, 1, 0x7FFF, CMF_NORMAL), 2);
  EXPECT_EQ(GetMenuItemCount(menu.Handle), 0);
}

// The registry is read at the first request that needs it and never again: a default-only request
// reads nothing, and a command added after the first load never shows.
TEST(QueryContextMenu, ReadsTheCatalogueOnceAndNotForADefaultOnlyRequest) {
  const TestCatalogue catalogue;
  const TempDir dir;
  Handler handler;
  ASSERT_EQ(handler.Select(Selection(dir, {KIND_NATIVE})), S_OK);
  {
    const host::PopupMenu menu;
    // A default-only request inserts nothing and must not load the catalogue; had it loaded the
    // still empty key, command 1 would never appear below.
    EXPECT_EQ(handler.Menu()->QueryContextMenu(menu.Handle, 0, 1, 0x7FFF, CMF_DEFAULTONLY), 0);
  }
  Write(catalogue, {{"1", "One", "", std::nullopt}});
  {
    const host::PopupMenu menu;
    // The first normal request is the load, so command 1, written just before it, shows.
    EXPECT_EQ(handler.Menu()->QueryContextMenu(menu.Handle, 0, 1, 0x7FFF, CMF_NORMAL), 1);
    EXPECT_EQ(ItemsOf(menu.Handle), (std::vector<ShownItem>{{1, "One"}}));
  }
  Write(catalogue, {{"2", "Two", "", std::nullopt}});
  {
    const host::PopupMenu menu;
    // Command 2 is now in the registry, but the loaded list is kept, so the menu still has one
    // item.
    EXPECT_EQ(handler.Menu()->QueryContextMenu(menu.Handle, 0, 1, 0x7FFF, CMF_NORMAL), 1);
    EXPECT_EQ(ItemsOf(menu.Handle), (std::vector<ShownItem>{{1, "One"}}));
  }
}

// Capacity is passed as cchMax, counted in characters of the requested width; Command is the
// offset of the command in the catalogue.
struct HelpCase {
  const char* Name;
  UINT_PTR Command;
  UINT Type;
  UINT Capacity;
  HRESULT Result;
  std::optional<std::string> Text;  // nullopt: the buffer is left as it was
};

TEST(GetCommandString, GivesTheHelpTextInEitherWidthWithinTheBuffer) {
  const TestCatalogue catalogue;
  Write(catalogue, {{"1", "One", "Eight ch", std::nullopt},
                    {"2", "Two", "Thr", std::nullopt},
                    {"3", "Three", std::nullopt, std::nullopt}});
  // Offsets 0 to 2 are the three commands. Eight ch has eight characters, so a capacity of 4 keeps
  // three plus the NUL and returns kTextCut, while Thr fits exactly with its NUL. Capacity 1
  // leaves room only for the NUL.
  const HelpCase cases[] = {
      {"GCS_VERBA: no verbs", 0, GCS_VERBA, 64, E_INVALIDARG, std::nullopt},
      {"GCS_HELPTEXTA", 0, GCS_HELPTEXTA, 64, S_OK, "Eight ch"},
      {"GCS_VALIDATEA", 0, GCS_VALIDATEA, 64, E_INVALIDARG, std::nullopt},
      {"GCS_VERBW gives the help text", 0, GCS_VERBW, 64, S_OK, "Eight ch"},
      {"GCS_HELPTEXTW", 0, GCS_HELPTEXTW, 64, S_OK, "Eight ch"},
      {"GCS_VALIDATEW", 0, GCS_VALIDATEW, 64, S_OK, "Eight ch"},
      {"wide, cut to three and a NUL", 0, GCS_HELPTEXTW, 4, kTextCut, "Eig"},
      {"ANSI, cut to three and a NUL", 0, GCS_HELPTEXTA, 4, kTextCut, "Eig"},
      {"exactly fits", 1, GCS_HELPTEXTW, 4, S_OK, "Thr"},
      {"exactly fits, ANSI", 1, GCS_HELPTEXTA, 4, S_OK, "Thr"},
      {"one place: just the NUL", 1, GCS_HELPTEXTW, 1, kTextCut, ""},
      {"no help text", 2, GCS_HELPTEXTW, 64, S_OK, ""},
      {"no help text, ANSI", 2, GCS_HELPTEXTA, 64, S_OK, ""},
      {"capacity 0", 0, GCS_HELPTEXTW, 0, E_INVALIDARG, std::nullopt},
      {"capacity above 0x7FFFFFFF", 0, GCS_HELPTEXTA, 0x80000000u, E_INVALIDARG, std::nullopt},
      {"offset past the catalogue", 3, GCS_HELPTEXTW, 64, E_INVALIDARG, std::nullopt},
      {"offset with high bits", ~UINT_PTR{0}, GCS_HELPTEXTW, 64, E_INVALIDARG, std::nullopt},
  };
  Handler handler;  // GetCommandString loads the catalogue itself
  for (const HelpCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // GCS_UNICODE marks the wide requests, and the same buffer is then read as WCHAR text or as
    // CHAR text to match.
    const bool wide = (c.Type & GCS_UNICODE) != 0;
    WCHAR buffer[64];
    // The 0x5A fill lets a refused call be told apart from one that wrote an empty string.
    std::memset(buffer, 0x5A, sizeof(buffer));
    // The interface takes a CHAR pointer even for wide requests, so the WCHAR buffer goes through
    // a cast.
    auto* const name = reinterpret_cast<CHAR*>(buffer);
    EXPECT_EQ(handler.Menu()->GetCommandString(c.Command, c.Type, nullptr, name, c.Capacity), c.Result);
    if (!c.Text) {
      // Only the first byte is checked: a refused request must not write even a NUL.
      EXPECT_EQ(static_cast<unsigned char>(name[0]), 0x5Au);
      continue;
    }
    if (wide) {
      EXPECT_EQ(Shown(WStringView(buffer, std::char_traits<WCHAR>::length(buffer))), *c.Text);
    } else {
      EXPECT_EQ(std::string(name), *c.Text);
    }
  }
}

// The ANSI text is the thread's code page's rendering of the help text, whatever that page is.
TEST(GetCommandString, ConvertsToTheThreadsAnsiCodePage) {
  const TestCatalogue catalogue;
  Write(catalogue, {{"1", "One", "Café ünïcödé", std::nullopt}});
  const WString help = W("Café ünïcödé");
  char expected[64] = {};
  // The expected bytes come from the same conversion the handler is required to use, so the test
  // holds under whatever code page the thread has.
  ASSERT_GT(WideCharToMultiByte(CP_THREAD_ACP, 0, help.c_str(), -1, expected, 64, nullptr, nullptr), 0);
  Handler handler;
  char buffer[64] = {};
  EXPECT_EQ(handler.Menu()->GetCommandString(0, GCS_HELPTEXTA, nullptr, buffer, 64), S_OK);
  EXPECT_EQ(std::string(buffer), std::string(expected));
}

TEST(InvokeCommand, RefusesAStringVerbAndAnOffsetPastTheCatalogue) {
  const TestCatalogue catalogue;
  Write(catalogue, {{"1", "One", "", std::nullopt}});
  const TempDir dir;
  Handler handler;
  ASSERT_EQ(handler.Select(Selection(dir, {KIND_NATIVE})), S_OK);
  // lpVerb is an offset only when its high word is zero. 0x10000 has a nonzero high word, so it is
  // a string verb although its low word is 0. Offsets 1 and 0xFFFF are in offset form but lie past
  // the one-command catalogue.
  const struct {
    const char* Name;
    LPCSTR Verb;
  } cases[] = {
      {"string verb", "open"},
      {"string verb naming offset 0", reinterpret_cast<LPCSTR>(ULONG_PTR{0x10000})},
      {"offset past the catalogue", reinterpret_cast<LPCSTR>(ULONG_PTR{1})},
      {"largest offset", reinterpret_cast<LPCSTR>(ULONG_PTR{0xFFFF})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    CMINVOKECOMMANDINFO info{};
    info.cbSize = sizeof(info);
    info.lpVerb = c.Verb;
    EXPECT_EQ(handler.Menu()->InvokeCommand(&info), E_INVALIDARG);
  }
  // A null info block is refused as well.
  EXPECT_EQ(handler.Menu()->InvokeCommand(nullptr), E_INVALIDARG);
}

TEST(InvokeCommand, NothingToStartWhenTheCommandAppliesToNoSelectedFile) {
  const TestCatalogue catalogue;
  Write(catalogue, {{"1", "Managed only", "", KIND_MANAGED}});
  const TempDir dir;
  Handler handler;
  // The one command is managed only, and neither a native file nor a kindless one matches it.
  ASSERT_EQ(handler.Select(Selection(dir, {KIND_NATIVE, 0})), S_OK);
  CMINVOKECOMMANDINFO info{};
  info.cbSize = sizeof(info);
  info.lpVerb = reinterpret_cast<LPCSTR>(ULONG_PTR{0});
  // Nothing to start is reported as S_FALSE, not as an error.
  EXPECT_EQ(handler.Menu()->InvokeCommand(&info), S_FALSE);
}

TEST(ModuleState, LockCountCountsBothWays) {
  // Counted from the current value, since objects made elsewhere in the process may hold locks
  // too; each call returns the count after its own change.
  const LONG before = CurrentLockCount();
  EXPECT_EQ(IncrementLock(), before + 1);
  EXPECT_EQ(IncrementLock(), before + 2);
  EXPECT_EQ(DecrementLock(), before + 1);
  EXPECT_EQ(CurrentLockCount(), before + 1);
  EXPECT_EQ(DecrementLock(), before);
}

TEST(ModuleState, DisplayNameIsStringOneHundredOfTheModulesTable) {
  // DisplayName is null outside the lifetime of a ScopedDisplayName.
  ASSERT_EQ(DisplayName, nullptr);
  {
    // The scope sets DisplayName and, on leaving, frees it and sets it back to null, as the check
    // after the block expects.
    const host::ScopedDisplayName name;
    ASSERT_NE(DisplayName, nullptr);
    // Exactly the string's characters: a BSTR's length counts no terminating NUL.
    EXPECT_EQ(SysStringLen(DisplayName), 8u);
    EXPECT_EQ(Shown(WStringView(DisplayName, SysStringLen(DisplayName))), "Lumbrisk");
  }
  EXPECT_EQ(DisplayName, nullptr);
}

// A block as the resource compiler lays it out: a count and that many code units per entry.
std::vector<WCHAR> Block(const std::vector<std::u16string>& entries) {
  std::vector<WCHAR> block;
  for (const std::u16string& entry : entries) {
    // Each entry is its length in code units followed by its text with no NUL, so an empty entry
    // is a single 0 word.
    block.push_back(static_cast<WCHAR>(entry.size()));
    block.insert(block.end(), entry.begin(), entry.end());
  }
  return block;
}

TEST(ModuleState, StringBlockEntryWalksTheBlockWithinItsBounds) {
  // Four empty entries take one word each, so entry 4's count sits at word 4 and its eight
  // characters at words 5 to 12: 13 words, 26 bytes.
  const std::vector<WCHAR> empties = Block({u"", u"", u"", u"", u"Lumbrisk"});
  const std::vector<WCHAR> texts = Block({u"a", u"bc", u"", u"def", u"Name", u"z"});
  // From the 26 bytes, 24 cut Lumbrisk short and 25 add only half a code unit, so both find no
  // entry. With 8 bytes, entry 4's count lies at the end itself; texts with 4 bytes ends before
  // entry 1's count.
  const struct {
    const char* Name;
    std::vector<WCHAR> Bytes;
    DWORD Size;  // in bytes
    // nullopt: no entry is found, because the block ends first or because the entry is empty.
    std::optional<std::string> Text;
  } cases[] = {
      {"entries 0 to 3 empty: entry 4 at the fifth word", empties, DWORD(empties.size() * 2), "Lumbrisk"},
      {"entries before it with text", texts, DWORD(texts.size() * 2), "Name"},
      {"entry 4's text cut by the block's end", empties, DWORD(empties.size() * 2 - 2), std::nullopt},
      {"an odd trailing byte is no code unit", empties, DWORD(empties.size() * 2 - 1), std::nullopt},
      {"entry 4 starts at the end", empties, 8, std::nullopt},
      {"an entry to skip starts beyond the end", texts, 4, std::nullopt},
      {"entry 4 empty", Block({u"a", u"", u"", u"", u"", u"b"}), 14, std::nullopt},
      {"an earlier count that runs past the end", {0, 0, 100, u'x'}, 8, std::nullopt},
      {"empty block", {}, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // Every case asks for entry 4, with Size in bytes, so an odd size is possible.
    const auto entry = StringBlockEntry(c.Bytes.data(), c.Size, 4);
    ASSERT_EQ(entry.has_value(), c.Text.has_value());
    if (entry) {
      EXPECT_EQ(Shown(WStringView(entry->data(), entry->size())), *c.Text);
    }
  }
  // A count whose skip would step far past the end.
  const std::vector<WCHAR> huge = {0xFFFF, u'x'};
  // A skip of 0xFFFF code units reaches far beyond the 4-byte block, and the walk must report no
  // entry.
  EXPECT_FALSE(StringBlockEntry(huge.data(), 4, 4).has_value());
  // An index beyond the five entries the block holds finds nothing, even with the whole block in
  // bounds.
  EXPECT_FALSE(StringBlockEntry(empties.data(), DWORD(empties.size() * 2), 16).has_value());
}

}  // namespace
