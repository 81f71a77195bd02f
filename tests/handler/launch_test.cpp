// Picking a command: the process that starts and the exact command line it receives, end to end
// through the handler object, and the message box of a failed start. Under Wine the recorder is a
// Windows program and the line is compared exactly as GetCommandLineW gives it; on the portable
// build the substitute splits the line by Windows' rules and the recorder gets the arguments.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "handler/launch.h"
#include "handler/quillet.h"
#include "host/handler_session.h"
#include "tests/handler/environment.h"
#include "tests/handler/handler_fixture.h"
#include "tests/handler/message_boxes.h"
#include "tests/handler/test_registry.h"
#include "tests/handler/wide_text.h"

namespace {

using namespace handlertest;
using testsupport::TempDir;
using testsupport::Wide;

std::string Utf8(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

#if defined(_WIN32)
constexpr char kSeparator = '\\';
#else
constexpr char kSeparator = '/';
#endif

// Replaces {R} with the recorder's path, {D} with the scratch folder, {/} with the separator and
// {0} to {9} with the selected paths.
std::string Fill(std::string text, const std::string& recorder, const std::string& dir,
                 const std::vector<std::string>& paths) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '{' && i + 2 < text.size() && text[i + 2] == '}') {
      const char key = text[i + 1];
      if (key == 'R') out += recorder;
      else if (key == 'D') out += dir;
      else if (key == '/') out += kSeparator;
      else if (key >= '0' && key <= '9') out += paths.at(static_cast<std::size_t>(key - '0'));
      else out += text.substr(i, 3);
      i += 2;
      continue;
    }
    out += text[i];
  }
  return out;
}

// One launch through the handler: the catalogue holds the one command, the selection the files.
struct Launch {
  const TestCatalogue Catalogue;
  const TempDir Dir;
  const std::filesystem::path Record = Dir.Path() / "record.txt";
  const ScopedVariable RecordVariable{"LUMBRISK_RECORD_FILE", Utf8(Record)};
  const host::ScopedDisplayName Name;
  Handler Object;
  std::vector<std::string> Paths;

  Launch(const std::string& command, std::optional<DWORD> type, const std::vector<DWORD>& kinds) {
    std::vector<WString> selection;
    for (std::size_t i = 0; i < kinds.size(); ++i) {
      const std::filesystem::path path = WriteSample(Dir, kinds[i], "file " + std::to_string(i) + ".bin");
      selection.push_back(Wide(path));
      Paths.push_back(Utf8(path));
    }
    std::vector<RegValue> values{Sz(std::nullopt, W("Run")), Sz(W("Command"), W(Fill(command)))};
    if (type) values.push_back(Dword(W("Type"), *type));
    Catalogue.Add(W("1"), values);
    EXPECT_EQ(Object.Select(selection), S_OK);
  }

  std::string Fill(const std::string& text) const {
    return ::Fill(text, Utf8(RecorderPath()), Utf8(Dir.Path()), Paths);
  }

  // Builds the menu as Explorer does, then picks offset 0.
  HRESULT Pick(UINT offset = 0) {
    const host::PopupMenu menu;
    EXPECT_GE(Object.Menu()->QueryContextMenu(menu.Handle, 0, 1, 0x7FFF, CMF_NORMAL), 0);
    CMINVOKECOMMANDINFO info{};
    info.cbSize = sizeof(info);
    info.lpVerb = reinterpret_cast<LPCSTR>(static_cast<ULONG_PTR>(offset));
    return Object.Menu()->InvokeCommand(&info);
  }
};

struct LineCase {
  const char* Name;
  std::string Command;
  std::optional<DWORD> Type;
  std::vector<DWORD> Kinds;
  std::string Line;                     // as the started program's GetCommandLineW gives it
  std::vector<std::string> Arguments;  // as a Windows program's start-up code splits it
};

TEST(Launch, TheStartedProgramReceivesTheExpandedCommandLine) {
  const DWORD N = KIND_NATIVE;
  const DWORD M = KIND_MANAGED;
  const LineCase cases[] = {
      // Worked example 1: two spaces after the program, one at the very end.
      {"every file", R"("{R}" %*)", std::nullopt, {N, N}, R"("{R}"  "{0}" "{1}" )", {"{0}", "{1}"}},
      // Worked example 2: the program through an environment reference, the paths swapped.
      {"environment reference and swapped paths", "%LUMBRISK_TEST_BIN%{/}" + RecorderPath().filename().string() +
           " %2 -x %1",
       std::nullopt, {N, N}, R"("{R}" "{1}"  -x "{0}" )", {"{1}", "-x", "{0}"}},
      // %1 and %2 count among the matching files only: the second and the fourth here. A quoted
      // program keeps the space before the arguments, so two follow its closing quote.
      {"placeholders count matching files only", R"("{R}" %1 %2 %*)", M, {N, M, N, M},
       R"("{R}"  "{1}"  "{3}"  "{1}" "{3}" )", {"{1}", "{3}", "{1}", "{3}"}},
      {"a file without kinds is never passed", R"("{R}" %1 %*)", std::nullopt, {0, N, 0, M},
       R"("{R}"  "{1}"  "{1}" "{3}" )", {"{1}", "{1}", "{3}"}},
      {"placeholders for missing paths write nothing", R"("{R}" %3 %0 %%)", std::nullopt, {N, N}, R"("{R}"    )",
       {}},
      {"a final percent takes the terminating NUL", R"("{R}" 100%)", std::nullopt, {N}, R"("{R}"  100)", {"100"}},
  };
  const ScopedVariable bin("LUMBRISK_TEST_BIN", Utf8(RecorderPath().parent_path()));
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.Name);
    Launch launch(c.Command, c.Type, c.Kinds);
    ASSERT_EQ(launch.Pick(), S_OK);
    const std::optional<std::string> record = WaitForRecord(launch.Record);
    ASSERT_TRUE(record.has_value()) << "the recorder did not run";
#if defined(_WIN32)
    EXPECT_EQ(*record, launch.Fill(c.Line));
#else
    std::vector<std::string> expected;
    for (const std::string& argument : c.Arguments) expected.push_back(launch.Fill(argument));
    EXPECT_EQ(SplitRecord(*record), expected);
#endif
  }
}

TEST(Launch, ASecondPickStartsASecondProcess) {
  Launch launch(R"("{R}" %1)", std::nullopt, {KIND_NATIVE});
  ASSERT_EQ(launch.Pick(), S_OK);
  ASSERT_TRUE(WaitForRecord(launch.Record).has_value());
  std::filesystem::remove(launch.Record);
  ASSERT_EQ(launch.Pick(), S_OK);
  EXPECT_TRUE(WaitForRecord(launch.Record).has_value());
}

// Without an earlier QueryContextMenu the handler loads the catalogue itself.
TEST(Launch, InvokeWithoutAMenuLoadsTheCatalogue) {
  Launch launch(R"("{R}" %1)", std::nullopt, {KIND_NATIVE});
  CMINVOKECOMMANDINFO info{};
  info.cbSize = sizeof(info);
  info.lpVerb = nullptr;  // offset 0
  ASSERT_EQ(launch.Object.Menu()->InvokeCommand(&info), S_OK);
  EXPECT_TRUE(WaitForRecord(launch.Record).has_value());
}

TEST(Launch, NothingStartsWhenTheCommandAppliesToNoFile) {
  BoxRecorder boxes;
  Launch launch(R"("{R}" %*)", KIND_COM_SERVER, {KIND_MANAGED, 0});
  EXPECT_EQ(launch.Pick(), S_FALSE);
  EXPECT_FALSE(std::filesystem::exists(launch.Record));
  EXPECT_TRUE(boxes.Take().empty());
}

struct FailureCase {
  const char* Name;
  std::string Command;
  HRESULT Result;
};

// The box of a failed start: the system's text for the code, captioned "Lumbrisk".
void ExpectOneBox(BoxRecorder& recorder, HRESULT hr) {
  const std::vector<ShownBox> boxes = recorder.Take();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].Caption, "Lumbrisk");
  EXPECT_EQ(boxes[0].Type, static_cast<UINT>(MB_ICONERROR));
  EXPECT_EQ(boxes[0].Text, host::SystemText(hr)) << "the system's own text";
}

std::string Repeated(const std::string& text, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += text;
  return out;
}

// A failed start returns the failure code and shows the system's text for it in a box captioned
// "Lumbrisk". The box is recorded, not shown, on both targets.
TEST(Launch, AFailedStartShowsTheSystemsTextAndReturnsTheCode) {
  const FailureCase cases[] = {
      {"missing program in a folder that exists", R"("{D}{/}missing.exe" %*)", static_cast<HRESULT>(0x80070002u)},
      // The program is searched for, so a missing folder is a missing file too (as Wine answers).
      {"missing folder", R"("{D}{/}no folder{/}missing.exe" %*)", static_cast<HRESULT>(0x80070002u)},
      // ERROR_BAD_EXE_FORMAT: its text holds the insert %1, which must not be filled from
      // arguments that were never passed.
      {"a file that is not a program", R"("{D}{/}notes.exe" %*)", static_cast<HRESULT>(0x800700C1u)},
      // Far past CreateProcessW's 32767 characters: ERROR_FILENAME_EXCED_RANGE, found while the
      // line is built.
      {"a command line too long for the platform", R"("{R}" )" + Repeated("%1", 1000),
       static_cast<HRESULT>(0x800700CEu)},
  };
  BoxRecorder boxes;
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.Name);
    Launch launch(c.Command, std::nullopt, {KIND_NATIVE});
    launch.Dir.Write("notes.exe", {'j', 'u', 's', 't', ' ', 't', 'e', 'x', 't', '\n'});
    EXPECT_EQ(launch.Pick(), c.Result);
    EXPECT_FALSE(std::filesystem::exists(launch.Record)) << "nothing started";
    ExpectOneBox(boxes, c.Result);
  }
}

// Windows takes a command line of 32767 characters with its NUL and refuses a longer one with
// ERROR_FILENAME_EXCED_RANGE. Wine 8 starts longer ones (40000 characters were tried), so the
// handler draws the line itself: the longest line starts on both targets, one character more
// fails with Windows' code and its box, and nothing starts.
TEST(Launch, TheLongestCommandLineStartsAndOneCharacterMoreIsRefused) {
  // The line is the quoted program, a space, then the arguments as written (" xx...x").
  const std::size_t program = Wide(RecorderPath()).size();
  const std::size_t fits = CommandTemplate::kMaxCommandLine - 1 - (program + 2 + 1 + 1);
  struct Case {
    const char* Name;
    std::size_t Filler;
    HRESULT Result;
  };
  const Case cases[] = {
      {"the longest line", fits, S_OK},
      {"one character more", fits + 1, static_cast<HRESULT>(0x800700CEu)},
  };
  BoxRecorder boxes;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Launch launch(R"("{R}" )" + std::string(c.Filler, 'x'), std::nullopt, {KIND_NATIVE});
    ASSERT_EQ(launch.Pick(), c.Result);
    if (c.Result == S_OK) {
      const std::optional<std::string> record = WaitForRecord(launch.Record);
      ASSERT_TRUE(record.has_value()) << "the recorder did not run";
#if defined(_WIN32)
      EXPECT_EQ(*record, launch.Fill(R"("{R}"  )") + std::string(c.Filler, 'x'));
      EXPECT_EQ(record->size(), CommandTemplate::kMaxCommandLine - 1);
#else
      EXPECT_EQ(SplitRecord(*record), std::vector<std::string>{std::string(c.Filler, 'x')});
#endif
      EXPECT_TRUE(boxes.Take().empty());
    } else {
      EXPECT_FALSE(std::filesystem::exists(launch.Record)) << "nothing started";
      ExpectOneBox(boxes, c.Result);
    }
  }
}

// The text of ERROR_BAD_EXE_FORMAT holds %1: with no arguments given, only the insert flag keeps
// FormatMessageW from reading them. A code the system has no text for still gets a box, with the
// code in it.
TEST(Launch, TheBoxShowsTheTextAsItStandsOrTheCodeWhenThereIsNone) {
  const host::ScopedDisplayName name;
  BoxRecorder boxes;
  const HRESULT withInsert = static_cast<HRESULT>(0x800700C1u);
  ShowLaunchError(withInsert);
  EXPECT_NE(host::SystemText(withInsert).find("%1"), std::string::npos);
  ExpectOneBox(boxes, withInsert);

  // FACILITY_WIN32 with a code that no Windows error has.
  const HRESULT textless = static_cast<HRESULT>(0x8007FFFEu);
  ShowLaunchError(textless);
  const std::vector<ShownBox> shown = boxes.Take();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].Text, "Error 0x8007FFFE");
  EXPECT_EQ(shown[0].Caption, "Lumbrisk");
}

}  // namespace
