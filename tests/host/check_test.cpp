// lumbrisk check: every trap of check-traps.reg found with its key, offset and severity, by the
// program (a child process, as the other host tests run it) and by the checker in this process,
// where a key can be made unreadable on both targets. On Linux the child loads its registry from
// the .reg file; on Windows (under Wine) the test loads it into the prefix's real registry, in
// this build's view only, which is itself a trap there (one-view-only).
#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>
#include <tuple>

#include <gtest/gtest.h>

#include "handler/command.h"
#include "host/catalogue_check.h"
#include "platform/reg_file.h"
#include "platform/text.h"
#include "tests/handler/environment.h"
#include "tests/handler/key_access.h"
#include "tests/host/host_fixture.h"

namespace {

using handlertest::RegValue;
using handlertest::ScopedVariable;
using handlertest::TestCatalogue;
using handlertest::UnreadableKey;
using hosttest::HostRun;
using hosttest::Lines;
using hosttest::ParseJson;
using hosttest::RunHost;
using hosttest::Utf8;
using nlohmann::json;
using testsupport::TempDir;

constexpr bool kPortable = LUMBRISK_PORTABLE;

std::filesystem::path TrapFile() {
  return std::filesystem::path(LUMBRISK_EXAMPLES_DIR) / ".." / "tests" / "host" / "check-traps.reg";
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// One finding as the tests compare it: key (empty for the catalogue as a whole), offset (-1 for
// none), code, severity.
using Row = std::tuple<std::string, long, std::string, std::string>;

// What check-traps.reg gives, in order, when every key can be read.
const std::vector<Row> kTraps = {
    {"01 No menu text", 1, "menu-text-missing", "warning"},
    {"02 Empty menu text", 2, "menu-text-empty", "warning"},
    {"03 Duplicate", 3, "menu-text-duplicate", "warning"},
    {"04 Binary menu text", 4, "value-unusable", "warning"},
    {"05 Help without NUL", 5, "value-unusable", "warning"},
    {"06 Odd command", 6, "value-unusable", "error"},
    {"07 Qword type", 7, "type-ignored", "warning"},
    {"08 Type zero", 8, "kinds-never", "warning"},
    {"09 Extra bits", 9, "kinds-unknown-bits", "warning"},
    {"10 No command", 10, "command-empty", "error"},
    {"11 Empty program", 11, "program-empty", "error"},
    {"12 Long program", 12, "program-expansion-failed", "error"},
    {"13 Undefined variable", 13, "program-undefined-variable", "warning"},
    {"14 Missing program", 14, "program-not-found", "error"},
    {"15 Unquoted space", 15, "program-not-found", "error"},
    {"16 Percent", 16, "percent-dropped", "warning"},
    {"17 No placeholder", 17, "no-placeholder", "warning"},
    {"18 Unclosed quote", 18, "quote-unclosed", "warning"},
    {"18 Unclosed quote", 18, "program-not-found", "error"},
};

// kTraps as this platform's registry gives them back. The 64-bit Wine returns a REG_SZ value
// written without its terminating NUL as usable text, so the handler reads 05's help text whole
// there and the checker, which reads as the handler does, finds no trap in it.
std::vector<Row> TrapsAsRead() {
  std::vector<Row> rows = kTraps;
  CRegistryKey key;
  if (key.Open(HKEY_LOCAL_MACHINE, TestCatalogue::PathOf(WSTR("05 Help without NUL")).c_str(), KEY_READ) ==
          ERROR_SUCCESS &&
      host::InspectStringValue(key, WSTR("HelpString")).State == host::StringState::Usable) {
    std::erase_if(rows, [](const Row& row) { return std::get<0>(row) == "05 Help without NUL"; });
  }
  return rows;
}

// The traps with "99 Locked" unreadable: skipped with an error of its own, and, on Windows, the
// catalogue in this build's view only.
std::vector<Row> LockedTraps() {
  std::vector<Row> rows = TrapsAsRead();
  rows.emplace_back("99 Locked", -1, "key-unreadable", "error");
  if (!kPortable) rows.emplace_back("", -1, "one-view-only", "warning");
  return rows;
}

std::vector<Row> RowsOf(const json& findings) {
  std::vector<Row> rows;
  for (const json& finding : findings) {
    rows.emplace_back(finding["keyName"].is_null() ? "" : finding["keyName"].get<std::string>(),
                      finding["offset"].is_null() ? -1L : finding["offset"].get<long>(),
                      finding["code"].get<std::string>(), finding["severity"].get<std::string>());
  }
  return rows;
}

std::vector<Row> RowsOf(const std::vector<host::Finding>& findings) {
  std::vector<Row> rows;
  for (const host::Finding& finding : findings) {
    rows.emplace_back(finding.KeyName ? platform::ToUtf8(*finding.KeyName) : "",
                      finding.Offset ? static_cast<long>(*finding.Offset) : -1L, finding.Code,
                      finding.Level == host::Severity::Error ? "error" : "warning");
  }
  return rows;
}

std::string Dump(const std::vector<Row>& rows) {
  std::string text;
  for (const auto& [key, offset, code, severity] : rows) {
    text += key + " | " + std::to_string(offset) + " | " + code + " | " + severity + "\n";
  }
  return text;
}

// The programs that check-traps.reg names through %LUMBRISK_CHECK_TOOL% and %LUMBRISK_CHECK_DIR%,
// made in a folder of the test's own; %LUMBRISK_CHECK_UNDEFINED% is made sure to be undefined.
// The child process inherits the variables.
class TrapPrograms {
public:
  TrapPrograms() {
    const std::filesystem::path tool = Dir.Write("tool.exe", {'#', '!', '/', 'b', 'i', 'n', '/', 's', 'h', '\n'});
    const std::filesystem::path spaced = Dir.Write("My Tools/tool.exe", {'#', '!', '/', 'b', 'i', 'n', '/', 's', 'h', '\n'});
    for (const auto& path : {tool, spaced}) {
      std::filesystem::permissions(path, std::filesystem::perms::owner_exec, std::filesystem::perm_options::add);
    }
    Tool.Set(Utf8(tool));
    Folder.Set(Utf8(Dir.Path()));
  }

private:
  TempDir Dir;
  ScopedVariable Tool{"LUMBRISK_CHECK_TOOL", std::nullopt};
  ScopedVariable Folder{"LUMBRISK_CHECK_DIR", std::nullopt};
  ScopedVariable Undefined{"LUMBRISK_CHECK_UNDEFINED", std::nullopt};
};

// A .reg file loaded into this process's registry (the test prefix's real one on Windows), the
// configuration key removed before and after.
class LoadedCatalogue {
public:
  explicit LoadedCatalogue(const std::string& regText) {
    if (const auto problem = platform::regfile::Load(regText)) ADD_FAILURE() << problem->Text();
  }

private:
  TestCatalogue Catalogue{false};
};

// The registry view of 64-bit Windows that this build does not use by default.
constexpr REGSAM kOtherView = sizeof(void*) == 4 ? KEY_WOW64_64KEY : KEY_WOW64_32KEY;

// Windows: no catalogue in the other registry view while this lives. (The Linux substitute has
// one view only, which the test's own TestCatalogue looks after.)
class OtherViewCleared {
public:
  OtherViewCleared() { Clear(); }
  ~OtherViewCleared() { Clear(); }
  OtherViewCleared(const OtherViewCleared&) = delete;
  OtherViewCleared& operator=(const OtherViewCleared&) = delete;

private:
  static void Clear() {
    if (kPortable) return;
    HKEY parent = nullptr;
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, WSTR("SOFTWARE\\Orvelle"), 0, KEY_READ | DELETE | kOtherView, &parent) !=
        ERROR_SUCCESS) {
      return;
    }
    EXPECT_EQ(handlertest::DeleteTree(parent, WSTR("Kestrane")), ERROR_SUCCESS);
    ::RegCloseKey(parent);
  }
};

// Runs `lumbrisk check` with `extra` on the registry of `regFile`: named with --registry on
// Linux; on Windows the caller has loaded it.
HostRun RunCheck(const std::filesystem::path& regFile, std::vector<std::string> extra = {}) {
  std::vector<std::string> arguments{"check"};
  arguments.insert(arguments.end(), extra.begin(), extra.end());
  if (kPortable) {
    arguments.push_back("--registry");
    arguments.push_back(Utf8(regFile));
  }
  return RunHost(arguments);
}

TEST(HostCheck, JsonReportsEveryTrapWithItsKeyOffsetAndSeverity) {
  const OtherViewCleared otherView;
  const TrapPrograms programs;
  const LoadedCatalogue loaded(ReadFile(TrapFile()));
  // On Linux the child reads the file itself, where no key can be locked.
  std::optional<UnreadableKey> locked;
  if (!kPortable) locked.emplace(TestCatalogue::PathOf(WSTR("99 Locked")));
  if (locked) {
    ASSERT_EQ(locked->Result(), ERROR_SUCCESS);
  }

  const HostRun run = RunCheck(TrapFile(), {"--json"});
  EXPECT_EQ(run.ExitCode, 1) << run.Err;
  EXPECT_EQ(run.Err, "");
  const json findings = ParseJson(run.Out);
  ASSERT_TRUE(findings.is_array()) << run.Out;
  const std::vector<Row> expected = kPortable ? TrapsAsRead() : LockedTraps();
  EXPECT_EQ(RowsOf(findings), expected) << Dump(RowsOf(findings));

  for (const json& finding : findings) {
    std::set<std::string> keys;
    for (const auto& item : finding.items()) keys.insert(item.key());
    EXPECT_EQ(keys, (std::set<std::string>{"keyName", "offset", "code", "severity", "message"}));
    const std::string message = finding["message"].get<std::string>();
    EXPECT_FALSE(message.empty());
    EXPECT_EQ(message.find('\n'), std::string::npos) << message;
  }
  // The messages that carry the cause the user has to fix.
  const auto messageOf = [&](const std::string& key, const std::string& code) {
    for (const json& finding : findings) {
      if (finding["keyName"] == key && finding["code"] == code) return finding["message"].get<std::string>();
    }
    return std::string();
  };
  EXPECT_NE(messageOf("15 Unquoted space", "program-not-found").find("My Tools/tool.exe\" exists"), std::string::npos);
  EXPECT_NE(messageOf("15 Unquoted space", "program-not-found").find("double quotes"), std::string::npos);
  EXPECT_EQ(messageOf("14 Missing program", "program-not-found").find("double quotes"), std::string::npos);
  EXPECT_NE(messageOf("13 Undefined variable", "program-undefined-variable").find("%LUMBRISK_CHECK_UNDEFINED%"),
            std::string::npos);
  EXPECT_NE(messageOf("03 Duplicate", "menu-text-duplicate").find("\"00 Clean\" at offset 0"), std::string::npos);
  EXPECT_NE(messageOf("16 Percent", "percent-dropped").find("\"%T\", \"% \" (a % before a space) and the % at the end"),
            std::string::npos);
}

TEST(HostCheck, TableListsTheFindingsAndCountsThem) {
  const OtherViewCleared otherView;
  const TrapPrograms programs;
  const LoadedCatalogue loaded(ReadFile(TrapFile()));
  const std::vector<Row> traps = TrapsAsRead();
  const HostRun run = RunCheck(TrapFile());
  EXPECT_EQ(run.ExitCode, 1) << run.Err;
  const std::vector<std::string> lines = Lines(run.Out);
  const std::size_t findings = kPortable ? traps.size() : traps.size() + 1;
  ASSERT_EQ(lines.size(), findings + 3) << run.Out;  // headings, findings, a blank line, the count
  EXPECT_EQ(lines[0].rfind("OFFSET  KEY", 0), 0u) << lines[0];
  for (std::size_t i = 0; i < traps.size(); ++i) {
    const auto& [key, offset, code, severity] = traps[i];
    const std::string& line = lines[i + 1];
    EXPECT_EQ(line.rfind(std::to_string(offset) + " ", 0), 0u) << line;
    for (const std::string& cell : {key, code, severity}) EXPECT_NE(line.find(cell), std::string::npos) << line;
  }
  EXPECT_EQ(lines[findings + 1], "");
  // One warning more on Windows: one-view-only.
  const auto warnings = std::count_if(traps.begin(), traps.end(), [](const Row& row) {
    return std::get<3>(row) == "warning";
  }) + (kPortable ? 0 : 1);
  EXPECT_EQ(lines.back(), "7 errors, " + std::to_string(warnings) + " warnings in 20 commands.");
}

// In this process both targets can lock a key: the checker skips it as the handler does, and its
// offsets are those of the catalogue that LoadCatalogue builds.
TEST(HostCheck, UnreadableKeyIsSkippedAndOffsetsFollowTheHandlersCatalogue) {
  const OtherViewCleared otherView;
  const TrapPrograms programs;
  const LoadedCatalogue loaded(ReadFile(TrapFile()));
  const UnreadableKey locked(TestCatalogue::PathOf(WSTR("99 Locked")));
  ASSERT_EQ(locked.Result(), ERROR_SUCCESS);
  const host::CatalogueCheck check = host::CheckCatalogue();
  EXPECT_EQ(RowsOf(check.Findings), LockedTraps()) << Dump(RowsOf(check.Findings));

  CommandCatalogue catalogue;
  LoadCatalogue(catalogue);
  ASSERT_EQ(check.Commands, catalogue.size());
  for (const host::Finding& finding : check.Findings) {
    if (!finding.Offset) continue;
    ASSERT_LT(*finding.Offset, catalogue.size());
    EXPECT_EQ(catalogue[*finding.Offset].KeyName, *finding.KeyName) << finding.Code;
  }
}

TEST(HostCheck, CatalogueAsAWhole) {
  {
    const TestCatalogue none(false);
    const host::CatalogueCheck check = host::CheckCatalogue();
    EXPECT_EQ(RowsOf(check.Findings), (std::vector<Row>{{"", -1, "catalogue-missing", "warning"}}));
  }
  {
    const TestCatalogue empty(true);
    const host::CatalogueCheck check = host::CheckCatalogue();
    EXPECT_EQ(RowsOf(check.Findings), (std::vector<Row>{{"", -1, "catalogue-missing", "warning"}}));
  }
  {
    const TestCatalogue catalogue(true);
    catalogue.Add(WSTR("Any"), {handlertest::Sz(std::nullopt, WSTR("Any"))});
    const UnreadableKey locked(TestCatalogue::Path());
    ASSERT_EQ(locked.Result(), ERROR_SUCCESS);
    const host::CatalogueCheck check = host::CheckCatalogue();
    ASSERT_FALSE(check.Findings.empty());
    EXPECT_EQ(RowsOf(check.Findings)[0], Row("", -1, "catalogue-unreadable", "error"));
  }
}

// Both registry views of 64-bit Windows: the finding goes once the other view has commands too.
// The Linux substitute has one view, so there it never appears.
TEST(HostCheck, OneViewOnlyUntilBothViewsHaveCommands) {
  const OtherViewCleared otherView;
  const TestCatalogue catalogue(true);
  catalogue.Add(WSTR("Open"), {handlertest::Sz(std::nullopt, WSTR("Open")),
                               handlertest::Sz(WString(WSTR("Command")), WSTR("/bin/true %1"))});
  const auto viewFindings = [] {
    std::vector<std::string> codes;
    for (const host::Finding& finding : host::CheckCatalogue().Findings) {
      if (finding.Code == "one-view-only") codes.push_back(finding.Code);
    }
    return codes.size();
  };
  const WString otherCommand = TestCatalogue::PathOf(WSTR("Open"));
  EXPECT_EQ(viewFindings(), kPortable ? 0u : 1u);

  HKEY key = nullptr;
  ASSERT_EQ(::RegCreateKeyExW(HKEY_LOCAL_MACHINE, otherCommand.c_str(), 0, nullptr, 0, KEY_WRITE | kOtherView, nullptr,
                              &key, nullptr),
            ERROR_SUCCESS);
  ::RegCloseKey(key);
  EXPECT_EQ(viewFindings(), 0u);
}

// The checker's own read of a string value against the handler's: the text exactly when usable.
TEST(HostCheck, StringValueStateAgreesWithTheHandlersRead) {
  using handlertest::TextBytes;
  using host::StringState;
  const WString longText(0x7FFE, WSTR('a'));  // with its NUL: 0xFFFE bytes, the most that is read
  const WString tooLong(0x7FFF, WSTR('a'));
  const struct {
    const char* Name;
    DWORD Type;
    std::vector<BYTE> Data;
    StringState State;
  } cases[] = {
      {"sz", REG_SZ, TextBytes(WSTR("abc")), StringState::Usable},
      {"expand", REG_EXPAND_SZ, TextBytes(WSTR("%X%")), StringState::Usable},
      {"only NUL", REG_SZ, TextBytes(WSTR("")), StringState::Usable},
      {"NUL inside", REG_SZ, TextBytes(WString(WSTR("a\0b"), 3)), StringState::Usable},
      {"longest", REG_SZ, TextBytes(longText), StringState::Usable},
      {"too long", REG_SZ, TextBytes(tooLong), StringState::TooLong},
      {"no data", REG_SZ, {}, StringState::NoData},
      {"odd", REG_SZ, {'a', 0, 0}, StringState::OddSize},
      {"no NUL", REG_EXPAND_SZ, TextBytes(WSTR("abc"), false), StringState::Unterminated},
      {"multi", REG_MULTI_SZ, TextBytes(WString(WSTR("a\0\0"), 3)), StringState::NotString},
      {"binary text", REG_BINARY, TextBytes(WSTR("abc")), StringState::NotString},
      {"dword", REG_DWORD, handlertest::DwordBytes(1), StringState::NotString},
  };
  const TestCatalogue catalogue(true);
  std::vector<RegValue> values;
  for (const auto& c : cases) values.push_back({platform::FromUtf8(c.Name), c.Type, c.Data});
  catalogue.Add(WSTR("Values"), values);
  CRegistryKey key;
  ASSERT_EQ(key.Open(HKEY_LOCAL_MACHINE, TestCatalogue::PathOf(WSTR("Values")).c_str(), KEY_READ), ERROR_SUCCESS);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const WString name = platform::FromUtf8(c.Name);
    const host::StringValue value = host::InspectStringValue(key, name.c_str());
    EXPECT_EQ(value.State, c.State);
    const WString handlers = ReadStringValue(key, name.c_str());
    EXPECT_EQ(value.Text, handlers);
    EXPECT_EQ(value.State == StringState::Usable, !handlers.empty());
  }
  EXPECT_EQ(host::InspectStringValue(key, WSTR("absent")).State, StringState::Missing);
}

// A command line, whether Expand gives it as it is or may refuse it.
[[maybe_unused]] WString LineOf(const WString& line) { return line; }
[[maybe_unused]] WString LineOf(const std::optional<WString>& line) { return line ? *line : WString(); }

// The arguments as the launch expands them: whether a placeholder passes files (the expanded line
// holds a path) and which % pairs vanish.
TEST(HostCheck, ArgumentFindingsFollowTheExpansion) {
  const struct {
    const char* Name;
    WString Command;  // the value's text, its terminating NUL added when written
    bool Dropped;
    bool NoPlaceholder;
  } cases[] = {
      {"a", WSTR("tool %1"), false, false},
      {"b", WSTR("tool %9 %*"), false, false},
      {"c", WSTR("tool 100%"), true, true},      // the % takes the terminating NUL
      {"d", WSTR("tool %%1"), true, true},       // %% goes, the 1 stays
      {"e", WSTR("tool %0 %1"), true, false},
      {"f", WSTR("tool"), false, true},          // no arguments at all
      {"g", WString(WSTR("tool %1\0%T"), 10), false, false},  // nothing after the NUL reaches the line
      {"h", WString(WSTR("tool 5%\0%1"), 10), true, false},   // a % takes the NUL and the line goes on
      {"i", WSTR("\"tool\"%1"), false, false},
  };
  const TestCatalogue catalogue(true);
  for (const auto& c : cases) {
    catalogue.Add(platform::FromUtf8(c.Name), {handlertest::Sz(std::nullopt, platform::FromUtf8(c.Name)),
                                                {WString(WSTR("Command")), REG_SZ, handlertest::TextBytes(c.Command)}});
  }
  const host::CatalogueCheck check = host::CheckCatalogue();
  CommandCatalogue commands;
  LoadCatalogue(commands);
  ASSERT_EQ(commands.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.Name);
    const auto has = [&](const char* code) {
      return std::any_of(check.Findings.begin(), check.Findings.end(), [&](const host::Finding& f) {
        return f.Offset == i && f.Code == code;
      });
    };
    EXPECT_EQ(has("percent-dropped"), c.Dropped);
    EXPECT_EQ(has("no-placeholder"), c.NoPlaceholder);
    // The handler's own expansion agrees: a placeholder writes the marker path.
    const std::vector<WString> paths(9, WString(WSTR("MARK")));
    const WString text = LineOf(commands[i].Template.Expand(paths));
    EXPECT_EQ(text.find(WSTR("MARK")) != WString::npos, !c.NoPlaceholder);
  }
}

// The example catalogues: nothing to report but what this machine lacks.
TEST(HostCheck, ExampleCatalogueIsClean) {
  if (kPortable) {
    const std::filesystem::path example = std::filesystem::path(LUMBRISK_EXAMPLES_DIR) / "kestrane-linux.reg";
    const HostRun run = RunCheck(example, {"--json"});
    const json findings = ParseJson(run.Out);
    // The example's objdump comes with the mingw-w64 binutils, which a machine may lack.
    std::vector<Row> expected;
    for (const auto& [key, offset] : {std::pair<std::string, long>{"3 PE headers", 2}, {"4 Exports", 3}, {"5 Sections", 4}}) {
      if (!std::filesystem::exists("/usr/bin/x86_64-w64-mingw32-objdump")) {
        expected.emplace_back(key, offset, "program-not-found", "error");
      }
    }
    EXPECT_EQ(RowsOf(findings), expected) << run.Out;
    EXPECT_EQ(run.ExitCode, expected.empty() ? 0 : 1);
  } else {
    const OtherViewCleared otherView;
    const LoadedCatalogue loaded(ReadFile(std::filesystem::path(LUMBRISK_EXAMPLES_DIR) / "kestrane-windows.reg"));
    const HostRun run = RunCheck({}, {"--json"});
    // A Wine prefix has regsvr32 and cmd, but not the Windows SDK's ildasm. The example is meant
    // for a 64-bit import (reg import /reg:64): loaded by a 32-bit program, its WOW6432Node half
    // lands in the 32-bit view like the other, and the 64-bit view stays empty.
    std::vector<Row> expected{{"3 Disassemble", 2, "program-not-found", "error"}};
    if (sizeof(void*) == 4) expected.emplace_back("", -1, "one-view-only", "warning");
    EXPECT_EQ(RowsOf(ParseJson(run.Out)), expected) << run.Out;
    EXPECT_EQ(run.ExitCode, 1);
  }
}

TEST(HostCheck, UsageErrors) {
  const std::vector<std::vector<std::string>> cases = {
      {"check", "--bogus"},
      {"check", "extra"},
      {"check", "--registry"},
      kPortable ? std::vector<std::string>{"check", "--registry", "/nonexistent/catalogue.reg"}
                : std::vector<std::string>{"check", "--registry", "catalogue.reg"},
  };
  for (const auto& arguments : cases) {
    const HostRun run = RunHost(arguments);
    EXPECT_EQ(run.ExitCode, 2) << arguments.back() << "\n" << run.Out << run.Err;
    EXPECT_FALSE(run.Err.empty()) << arguments.back();
    EXPECT_EQ(run.Out, "") << arguments.back();
  }
}

}  // namespace
