// lumbrisk invoke, run as a separate process: the handler picks a command as Explorer picks it,
// starts it, and the host reports the result code and its exit code. A started command runs the
// recorder, which writes how it was started to $LUMBRISK_RECORD_FILE; under Wine a failed start's
// message box returns at once (no display), on Linux it goes to stderr.
#include <gtest/gtest.h>

#include "tests/handler/environment.h"
#include "tests/handler/handler_fixture.h"
#include "tests/host/host_fixture.h"

namespace {

using handlertest::ScopedVariable;
using hosttest::ChildRegistry;
using hosttest::HostRun;
using hosttest::Lines;
using hosttest::RegString;
using hosttest::RunWith;
using hosttest::Selected;
using hosttest::Utf8;
using nlohmann::json;
using testsupport::TempDir;

constexpr bool kPortable = LUMBRISK_PORTABLE;

// A catalogue of three commands: the recorder for every kind, the recorder for managed images
// only, and a program that isn't there.
struct Picks {
  TempDir Dir;
  std::filesystem::path Record = Dir.Path() / "record";
  std::filesystem::path Missing = Dir.Path() / "missing-program.exe";
  ScopedVariable RecordVariable{"LUMBRISK_RECORD_FILE", Utf8(Record)};
  ChildRegistry Registry{Catalogue()};

  std::string Catalogue() const {
    const std::string recorder = RegString(Utf8(hosttest::Recorder()));
    return "Windows Registry Editor Version 5.00\n\n"
           "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Orvelle\\Kestrane\\A]\n"
           "@=\"Record all\"\n"
           "\"Command\"=\"\\\"" + recorder + "\\\" %*\"\n"
           "\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Orvelle\\Kestrane\\B]\n"
           "@=\"Record managed\"\n"
           "\"Command\"=\"\\\"" + recorder + "\\\" %1\"\n"
           "\"Type\"=dword:00000004\n"
           "\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Orvelle\\Kestrane\\C]\n"
           "@=\"Run a missing program\"\n"
           "\"Command\"=\"\\\"" + RegString(Utf8(Missing)) + "\\\" %*\"\n";
  }

  std::string Sample(DWORD kinds, const std::string& name) const {
    return Selected(handlertest::WriteSample(Dir, kinds, name));
  }

  // What the recorder should have written for these paths: the arguments on Linux, the whole
  // command line (program quoted, two spaces, each path quoted with a space after it) on Windows.
  std::string ExpectedRecord(const std::vector<std::string>& paths) const {
    std::string record;
    if (kPortable) {
      for (const std::string& path : paths) record += path + '\0';
    } else {
      record = "\"" + Utf8(hosttest::Recorder()) + "\"  ";
      for (const std::string& path : paths) record += "\"" + path + "\" ";
    }
    return record;
  }
};

TEST(HostInvoke, ByOffsetOrMenuTextStartsTheCommandWithTheMatchingFiles) {
  const struct {
    const char* Name;
    std::string Item;
    std::vector<DWORD> Kinds;      // the selection, in order
    std::vector<std::size_t> Passed;  // the selected files the command gets
  } cases[] = {
      {"offset, every file", "0", {KIND_NATIVE, KIND_MANAGED}, {0, 1}},
      {"menu text, every file", "Record all", {KIND_MANAGED, KIND_NATIVE}, {0, 1}},
      // %1 counts among the matching files only: the first managed one.
      {"menu text, managed only", "Record managed", {KIND_NATIVE, KIND_MANAGED, KIND_MANAGED}, {1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const Picks picks;
    std::vector<std::string> arguments{c.Item};
    for (std::size_t i = 0; i < c.Kinds.size(); ++i) {
      arguments.push_back(picks.Sample(c.Kinds[i], "file " + std::to_string(i) + ".dll"));
    }
    const HostRun run = RunWith("invoke", picks.Registry, arguments);
    EXPECT_EQ(run.ExitCode, 0) << run.Out << run.Err;
    EXPECT_EQ(Lines(run.Out), std::vector<std::string>{"0x00000000"});
    EXPECT_EQ(run.Err, "");
    std::vector<std::string> passed;
    for (const std::size_t i : c.Passed) passed.push_back(arguments[i + 1]);
    const auto record = handlertest::WaitForRecord(picks.Record);
    ASSERT_TRUE(record) << "the recorder did not run";
    EXPECT_EQ(*record, picks.ExpectedRecord(passed));
  }
}

TEST(HostInvoke, ACommandThatAppliesToNoFileIsSFalse) {
  const Picks picks;
  // Offset 1 has no item for a native file; the handler is asked anyway and says so.
  const HostRun run = RunWith("invoke", picks.Registry, {"1", picks.Sample(KIND_NATIVE, "native.exe")});
  EXPECT_EQ(run.ExitCode, 1) << run.Err;
  EXPECT_EQ(Lines(run.Out), std::vector<std::string>{"S_FALSE: the command applies to none of the selected files"});
  EXPECT_EQ(run.Err, "");
  EXPECT_FALSE(std::filesystem::exists(picks.Record)) << "nothing may start";
}

TEST(HostInvoke, FailuresPrintTheCodeAndTheSystemsText) {
  const Picks picks;
  const std::string native = picks.Sample(KIND_NATIVE, "native.exe");
  const struct {
    const char* Name;
    std::string Item;
    std::string Code;
    bool Shown;  // the launch error box
  } cases[] = {
      {"missing program", "Run a missing program", "0x80070002", true},
      {"by its offset", "2", "0x80070002", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const HostRun run = RunWith("invoke", picks.Registry, {c.Item, native});
    EXPECT_EQ(run.ExitCode, 3) << run.Err;
    const std::vector<std::string> lines = Lines(run.Out);
    ASSERT_EQ(lines.size(), 1u) << run.Out;
    ASSERT_GT(lines[0].size(), c.Code.size() + 1) << "the system's text follows the code";
    EXPECT_EQ(lines[0].substr(0, c.Code.size() + 1), c.Code + " ");
    const std::string text = lines[0].substr(c.Code.size() + 1);
    if (kPortable) {
      // The box: caption and the system's text, which ends in its own line break.
      std::string box = run.Err;
      while (!box.empty() && (box.back() == '\n' || box.back() == '\r')) box.pop_back();
      EXPECT_EQ(box, c.Shown ? "Lumbrisk: " + text : "") << "the message box";
    }
  }
  EXPECT_FALSE(std::filesystem::exists(picks.Record));
}

// A path of exactly `length` UTF-16 characters below `dir`, through one folder, made of 'ü' (two
// UTF-8 bytes, one UTF-16 character) so that a count of bytes would be caught. Nothing is created.
std::string PathOfLength(const TempDir& dir, std::size_t length) {
  const std::string base = Selected(dir.Path());
  const std::size_t rest = length - base.size() - 2 - 4;  // two separators, ".dll"
  std::string folder, name;
  for (std::size_t i = 0; i < rest / 2; ++i) folder += "\xC3\xBC";
  for (std::size_t i = rest / 2; i < rest; ++i) name += "\xC3\xBC";
  return folder + "/" + name + ".dll";
}

// No line of `text` holds a control character: a name is shown escaped, on the line that says
// what is wrong with it.
void ExpectOnlyPrintableLines(const std::string& text) {
  for (const std::string& line : Lines(text)) {
    for (const char c : line) EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20) << "raw control character in: " << line;
  }
}

// The handler writes each path between quotes into the command line with no escaping, and keeps at
// most 259 characters of it; a Linux file name can break both. Such a selection is refused whole
// before anything starts, each file named (escaped) on the line that says why.
TEST(HostInvoke, SelectionsTheHandlerCannotTakeAsTheyAreStartNothing) {
  const struct {
    const char* Name;
    std::vector<std::string> Selection;  // below the scratch folder; every file a native image
    std::string Shown;                   // how the refused file's name ends in the message
    std::string Why;
    bool LinuxOnly;
  } cases[] = {
      {"argument injection", {"x\" --evil \"y.dll"}, "/x\\\" --evil \\\"y.dll\"", "double quote", true},
      {"a quote in one of three", {"a.dll", "b\"c.dll", "d.dll"}, "/b\\\"c.dll\"", "double quote", true},
      {"line feed", {"new\nline.dll"}, "/new\\nline.dll\"", "control character U+000A", true},
      {"terminal escape", {"\x1B]0;title\x07.dll"}, "/\\u001B]0;title\\u0007.dll\"", "control character U+001B",
       true},
      {"trailing backslash", {"tail\\"}, "/tail\\\\\"", "ends in a backslash", true},
      {"Latin-1 name", {"caf\xE9.dll"}, "/caf\\xE9.dll\"", "not valid UTF-8 (byte 0xE9", true},
      {"overlong UTF-8", {"\xC0\xAF.dll"}, "/\\xC0\\xAF.dll\"", "not valid UTF-8 (byte 0xC0", true},
      {"UTF-8 surrogate", {"\xED\xA0\x80.dll"}, "/\\xED\\xA0\\x80.dll\"", "not valid UTF-8 (byte 0xED", true},
      {"260 characters", {}, ".dll\"", "is 260 UTF-16 characters long", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    if (c.LinuxOnly && !kPortable) continue;  // Windows file names cannot hold these
    const Picks picks;
    std::vector<std::string> arguments{"Record all"};
    std::vector<std::string> selection = c.Selection;
    if (selection.empty()) selection.push_back(PathOfLength(picks.Dir, 260));
    for (const std::string& name : selection) arguments.push_back(picks.Sample(KIND_NATIVE, name));
    const HostRun run = RunWith("invoke", picks.Registry, arguments);
    EXPECT_EQ(run.ExitCode, 2) << run.Out << run.Err;
    EXPECT_EQ(run.Out, "");
    EXPECT_FALSE(std::filesystem::exists(picks.Record)) << "nothing may start";
    ExpectOnlyPrintableLines(run.Err);
    const std::vector<std::string> lines = Lines(run.Err);
    EXPECT_EQ(lines.size(), 2u) << run.Err << "\none line for the refused file, one for the verdict";
    if (lines.size() != 2) continue;
    EXPECT_NE(lines[0].find(c.Shown + ' '), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(c.Why), std::string::npos) << lines[0];
    EXPECT_EQ(lines[0].find("no such file"), std::string::npos) << "the file exists";
  }
}

// Names that Windows allows too, or that break nothing, reach the program whole, one argument each.
TEST(HostInvoke, OrdinaryNamesReachTheProgramWhole) {
  const Picks picks;
  std::vector<std::string> names = {"with  two spaces.dll", "it's.dll", "100% %1 %9.dll", "ünïcödé ✓ 日本.dll"};
  if (kPortable) {
    names.insert(names.end(), {"back\\slash.dll", "<shell>|chars?*:%*.dll", " leading space.dll", "\xC2\x85.dll"});
  }
  std::vector<std::string> arguments{"Record all"};
  for (const std::string& name : names) arguments.push_back(picks.Sample(KIND_NATIVE, name));
  // The longest path the handler takes whole.
  if (kPortable) arguments.push_back(picks.Sample(KIND_NATIVE, PathOfLength(picks.Dir, 259)));
  const HostRun run = RunWith("invoke", picks.Registry, arguments);
  ASSERT_EQ(run.ExitCode, 0) << run.Out << run.Err;
  EXPECT_EQ(run.Err, "");
  const auto record = handlertest::WaitForRecord(picks.Record);
  ASSERT_TRUE(record) << "the recorder did not run";
  EXPECT_EQ(*record, picks.ExpectedRecord({arguments.begin() + 1, arguments.end()}));
}

TEST(HostInvoke, WrongCommandLinesExitWithUsage) {
  const Picks picks;
  const std::string native = picks.Sample(KIND_NATIVE, "native.exe");
  const std::vector<std::vector<std::string>> cases = {
      {"No such item", native},  // neither an offset nor an item's text
      {"Record managed", native},  // a command's text, but it has no item for this selection
      {"65536", native},         // beyond the 16 bits of a verb number, and no item's text
      {"-1", native},
      {"0"},                     // no file
      {},
  };
  for (const auto& arguments : cases) {
    SCOPED_TRACE(arguments.empty() ? "(nothing)" : arguments.front());
    const HostRun run = RunWith("invoke", picks.Registry, arguments);
    EXPECT_EQ(run.ExitCode, 2) << run.Out << run.Err;
    EXPECT_EQ(run.Out, "");
    EXPECT_NE(run.Err, "");
  }
  EXPECT_FALSE(std::filesystem::exists(picks.Record));
}

// The identifier is the one `lumbrisk menu` shows for the item; --id may come anywhere among the
// options, and the files after it are all files.
TEST(HostInvoke, ByIdentifierAsTheMenuShowsIt) {
  const Picks picks;
  const std::string managed = picks.Sample(KIND_MANAGED, "managed.dll");
  const json menu = hosttest::ParseJson(RunWith("menu", picks.Registry, {"--json", managed}).Out);
  std::string id;
  for (const json& item : menu.at("items")) {
    if (item.at("text") == "Record managed") id = std::to_string(item.at("id").get<unsigned>());
  }
  ASSERT_NE(id, "") << menu.dump();
  const std::vector<std::string> cases[] = {
      {"--id", id, managed},
      {managed, "--id", id},
      {"--id=" + id, "--", managed},
  };
  for (const std::vector<std::string>& arguments : cases) {
    SCOPED_TRACE(arguments.front());
    std::filesystem::remove(picks.Record);
    const HostRun run = RunWith("invoke", picks.Registry, arguments);
    EXPECT_EQ(run.ExitCode, 0) << run.Out << run.Err;
    EXPECT_EQ(Lines(run.Out), std::vector<std::string>{"0x00000000"});
    const auto record = handlertest::WaitForRecord(picks.Record);
    ASSERT_TRUE(record) << "the recorder did not run";
    EXPECT_EQ(*record, picks.ExpectedRecord({managed}));
  }
}

// An offset or identifier past the commands the handler claimed, or a text that no item has, is no
// item of this menu: one line says so and lists what the menu has, and nothing starts (not even
// the handler's own refusal).
TEST(HostInvoke, NoSuchItemListsWhatTheMenuHas) {
  const Picks picks;
  const std::string native = picks.Sample(KIND_NATIVE, "native.exe");
  const struct {
    std::vector<std::string> Item;
    std::string Shown;
  } cases[] = {
      {{"3"}, "offset 3"},                // one past the catalogue
      {{"65535"}, "offset 65535"},        // the largest verb number
      {{"65536"}, "\"65536\""},           // no verb number, and no item's text
      {{"No such item"}, "\"No such item\""},
      {{"Record managed"}, "\"Record managed\""},  // a command's text, but no item for this file
      {{"record all"}, "\"record all\""},          // texts are matched exactly
      {{"--id", "4"}, "identifier 4"},
      {{"--id", "32767"}, "identifier 32767"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Shown);
    std::vector<std::string> arguments = c.Item;
    arguments.push_back(native);
    const HostRun run = RunWith("invoke", picks.Registry, arguments);
    EXPECT_EQ(run.ExitCode, 2) << run.Out << run.Err;
    EXPECT_EQ(run.Out, "");
    const std::string expected = "lumbrisk invoke: no such item: " + c.Shown +
                                 "; the menu has 0 \"Record all\", 2 \"Run a missing program\"";
    EXPECT_EQ(Lines(run.Err), std::vector<std::string>{expected});
  }
  EXPECT_FALSE(std::filesystem::exists(picks.Record));
}

TEST(HostInvoke, AnEmptyMenuHasNoItemToPick) {
  const TempDir dir;
  const ChildRegistry empty("Windows Registry Editor Version 5.00\n");
  const HostRun run = RunWith("invoke", empty, {"0", Selected(handlertest::WriteSample(dir, KIND_NATIVE, "a.exe"))});
  EXPECT_EQ(run.ExitCode, 2) << run.Out << run.Err;
  EXPECT_EQ(run.Out, "");
  ASSERT_FALSE(run.Err.empty());
  EXPECT_EQ(Lines(run.Err).back(), "lumbrisk invoke: no such item: offset 0; the menu has no items for these files");
}

// A command line that names no item or no file, or an identifier that no menu can have, is
// refused before anything is loaded, with one line and the pointer to the verb's help.
TEST(HostInvoke, WrongItemsOrFilesAreSaidInOneLine) {
  const Picks picks;
  const std::string native = picks.Sample(KIND_NATIVE, "native.exe");
  const struct {
    std::vector<std::string> Arguments;
    std::string Message;
  } cases[] = {
      {{}, "no ITEM given"},
      {{"0"}, "no FILE given"},
      {{"--id", "1"}, "no FILE given"},
      {{"--id"}, "no N given after --id"},
      {{"--id", "0", native}, "--id \"0\" is no menu identifier (a number from 1 to 32767)"},
      {{"--id", "32768", native}, "--id \"32768\" is no menu identifier (a number from 1 to 32767)"},
      {{"--id", "one", native}, "--id \"one\" is no menu identifier (a number from 1 to 32767)"},
      {{"--bogus", "0", native}, "unknown option '--bogus'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Message);
    const HostRun run = RunWith("invoke", picks.Registry, c.Arguments);
    EXPECT_EQ(run.ExitCode, 2) << run.Out << run.Err;
    EXPECT_EQ(run.Out, "");
    EXPECT_EQ(Lines(run.Err),
              (std::vector<std::string>{"lumbrisk invoke: " + c.Message, "Run 'lumbrisk invoke --help'"}));
  }
  EXPECT_FALSE(std::filesystem::exists(picks.Record));
}

}  // namespace
