// lumbrisk script, run as a separate process: a script file, its variables and its mode, the
// registry before and after, the printed code and the exit code. The scripts work below a key of
// this program's own, HKCU\Software\LumbriskScriptHost<bits>: under Wine in the prefix's real
// registry, which the child writes; on Linux in a .reg file that the child loads and writes back,
// and that this test loads again to read what the child left.
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "platform/reg_file.h"
#include "tests/handler/environment.h"
#include "tests/host/host_fixture.h"
#include "tests/registrar/script_registry.h"

#if LUMBRISK_PORTABLE
#include "platform/testing.h"
#endif

namespace {

namespace regfile = platform::regfile;
using handlertest::ScopedVariable;
using hosttest::HostRun;
using hosttest::Lines;
using hosttest::RunHost;
using hosttest::Utf8;
using registrartest::InTestKey;
using registrartest::RegText;
using registrartest::ScriptKeys;
using testsupport::TempDir;

constexpr bool kPortable = LUMBRISK_PORTABLE;

std::filesystem::path WriteText(const TempDir& dir, const std::string& name, const std::string& text) {
  return dir.Write(name, std::vector<std::uint8_t>(text.begin(), text.end()));
}

// The script as UTF-16LE with its byte-order mark, as Notepad saves "Unicode".
std::string Utf16Script(const std::string& utf8) {
  std::string bytes = "\xFF\xFE";
  for (const WCHAR c : platform::FromUtf8(utf8)) {
    bytes += static_cast<char>(c & 0xFF);
    bytes += static_cast<char>(c >> 8);
  }
  return bytes;
}

struct Outcome {
  HostRun Run;
  std::string After;  // the test key as ScriptKeys::Dump shows it
};

// Runs `lumbrisk script` with TESTKEY and then `options` (--var, --unregister) on `script`, with
// the test key holding `before`.
Outcome RunScript(const RegText& before, const std::string& script, const std::vector<std::string>& options) {
  const ScriptKeys keys("Host");
  keys.Load(before);
  const TempDir dir;
  std::vector<std::string> arguments{"script", "--var", "TESTKEY=" + platform::ToUtf8(keys.Name())};
  arguments.insert(arguments.end(), options.begin(), options.end());
  const std::filesystem::path registry = dir.Path() / "registry.reg";
  if (kPortable) {
    // The child's whole registry: this process's, which holds the test key as it should be.
    const auto problem = regfile::SaveFile(registry, regfile::WholeRegistry());
    EXPECT_FALSE(problem) << problem->Text();
    arguments.push_back("--registry");
    arguments.push_back(Utf8(registry));
  }
  arguments.push_back(Utf8(WriteText(dir, "script.rgs", script)));
  Outcome outcome{RunHost(arguments), {}};
#if LUMBRISK_PORTABLE
  // This process's registry becomes the file the child left.
  platform::testing::ResetRegistry();
  const auto problem = regfile::LoadFile(registry);
  EXPECT_FALSE(problem) << problem->Text();
#endif
  outcome.After = keys.Dump();
  return outcome;
}

struct Case {
  const char* Name;
  RegText Before;
  std::string Script;
  std::vector<std::string> Options;
  std::string Code;  // printed, then the system's text when there is one
  int ExitCode;
  RegText After;
  std::string Diagnostic = {};  // on stderr after the script's name: where and why it failed
};

TEST(HostScript, RunsTheScriptAndLeavesItsEffectInTheRegistry) {
  const std::vector<Case> cases = {
      {"variables in order, the first of a name wins, values may hold '='", "",
       InTestKey("%NAME% = s '%VALUE%'\n{\nval from = s '%name%'\n}"),
       {"--var", "NAME=Key", "--var", "VALUE=a=b", "--var", "NAME=Other", "--var", "EMPTY="}, "0x00000000", 0,
       "[T\\Key]\n@=\"a=b\"\n\"from\"=\"Key\"\n"},
      {"unregistering deletes what is not protected", "[T\\Key]\n@=\"1\"\n[T\\Kept]\n[T\\Busy\\Child]\n",
       InTestKey("Key = s 'x'\nNoRemove Kept\nBusy"), {"--unregister"}, "0x00000000", 0, "[T\\Kept]\n[T\\Busy\\Child]\n"},
      {"the text is widened from the ANSI code page", "", InTestKey("V = s 'caf\xE9 \x80'"), {}, "0x00000000", 0,
       "[T\\V]\n@=\"caf\xC3\xA9 \xE2\x82\xAC\"\n"},
      {"UTF-8 text is read as such", "", InTestKey("Caf\xC3\xA9 = s '\xE2\x82\xAC \xF0\x9F\x98\x80'"), {}, "0x00000000", 0,
       "[T\\Caf\xC3\xA9]\n@=\"\xE2\x82\xAC \xF0\x9F\x98\x80\"\n"},
      {"UTF-8 after its byte-order mark", "", "\xEF\xBB\xBF" + InTestKey("Caf\xC3\xA9 = s 'x'"), {}, "0x00000000", 0,
       "[T\\Caf\xC3\xA9]\n@=\"x\"\n"},
      {"UTF-16LE after its byte-order mark", "", Utf16Script(InTestKey("Caf\xC3\xA9 = s '\xC5\x82'")), {}, "0x00000000", 0,
       "[T\\Caf\xC3\xA9]\n@=\"\xC5\x82\"\n"},
      {"an empty script does nothing", "[T\\A]\n", "", {}, "0x00000000", 0, "[T\\A]\n"},
      {"a syntax error", "[T\\Old]\n", InTestKey("A\nB\\C"), {}, "0x80020009", 3, "[T\\Old]\n",
       "line 8, column 1: the key name 'B\\C' holds a backslash: name one key per entry and nest blocks for a path"},
      {"an unknown variable", "[T\\Old]\n", InTestKey("%NOPE%"), {}, "0x80020009", 3, "[T\\Old]\n",
       "line 7, column 1: undefined variable 'NOPE'"},
      // The second root block fails while it is applied, at its odd-length binary value: what it
      // created goes and the value it added to Later, which was there before, is removed again;
      // the first root block stays registered.
      {"a failed root block is taken back, earlier ones stay", "[T\\Later]\n\"pre\"=\"existing\"\n[T\\Keep\\Sub]\n",
       InTestKey("First = s '1'") +
           InTestKey("New = s 'n'\n{\nval x = s 'y'\n}\nNoRemove Keep\nLater = s 'changed'\nBad = b abc"),
       {}, "0x80004005", 3, "[T\\First]\n@=\"1\"\n[T\\Keep\\Sub]\n[T\\Later]\n\"pre\"=\"existing\"\n",
       "line 23, column 9: binary data needs an even number of hex digits"},
      {"a binary value of odd length", "", InTestKey("V = b abc"), {}, "0x80004005", 3, "",
       "line 7, column 7: binary data needs an even number of hex digits"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const Outcome outcome = RunScript(c.Before, c.Script, c.Options);
    EXPECT_EQ(outcome.Run.ExitCode, c.ExitCode) << outcome.Run.Out << outcome.Run.Err;
    if (c.Diagnostic.empty()) {
      EXPECT_EQ(outcome.Run.Err, "");
    } else {
      // lumbrisk script: <the script's path>: line L, column C: reason
      const std::vector<std::string> err = Lines(outcome.Run.Err);
      ASSERT_EQ(err.size(), 1u) << outcome.Run.Err;
      EXPECT_EQ(err[0].rfind("lumbrisk script: ", 0), 0u) << err[0];
      EXPECT_TRUE(err[0].ends_with("script.rgs: " + c.Diagnostic)) << err[0];
    }
    const std::vector<std::string> lines = Lines(outcome.Run.Out);
    ASSERT_EQ(lines.size(), 1u) << outcome.Run.Out;
    EXPECT_TRUE(lines[0] == c.Code || lines[0].rfind(c.Code + " ", 0) == 0) << lines[0];
    const ScriptKeys expected("HostExpected");
    EXPECT_EQ(outcome.After, expected.Expected(c.After));
  }
}

#if LUMBRISK_PORTABLE

std::string ReadBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A wrong command line, an unreadable script or a bad .reg file is refused before anything runs:
// the registry file keeps its bytes.
TEST(HostScript, WrongCommandLinesLeaveTheFileUntouched) {
  const TempDir dir;
  const std::string original = "Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\Software\\Kept]\n\"v\"=\"1\"\n";
  const std::string registry = Utf8(WriteText(dir, "registry.reg", original));
  const std::string script = Utf8(WriteText(dir, "script.rgs", "HKCU\n{\nSoftware\n{\nval v = s '2'\n}\n}\n"));
  const std::string withNul = Utf8(WriteText(dir, "nul.rgs", std::string("HKCU\n{\n}\n\0HKCU\n{\n}\n", 20)));
  const std::string broken = Utf8(WriteText(dir, "broken.reg", "Windows Registry Editor Version 5.00\n[HKCU\\A]\nx\n"));
  const std::vector<std::vector<std::string>> cases = {
      {"script", "--var", "NOEQUALS", "--registry", registry, script},
      {"script", "--var", "=value", "--registry", registry, script},
      {"script", "--registry", registry},
      {"script", "--registry", registry, Utf8(dir.Path() / "missing.rgs")},
      {"script", "--registry", registry, Utf8(dir.Path())},
      {"script", "--registry", registry, withNul},
      {"script", "--registry", registry, script, "extra"},
      {"script", "--registry", broken, script},
      {"script", "--registry", Utf8(dir.Path() / "missing.reg"), script},
  };
  for (const auto& arguments : cases) {
    SCOPED_TRACE(arguments[2] + " " + arguments.back());
    const HostRun run = RunHost(arguments);
    EXPECT_EQ(run.ExitCode, 2) << run.Out << run.Err;
    EXPECT_EQ(run.Out, "");
    EXPECT_NE(run.Err, "");
    EXPECT_EQ(ReadBytes(registry), original);
  }
  EXPECT_FALSE(std::filesystem::exists(dir.Path() / "missing.reg"));

  // The same script with a good command line does write.
  const HostRun run = RunHost({"script", "--registry", registry, script});
  EXPECT_EQ(run.ExitCode, 0) << run.Err;
  EXPECT_NE(ReadBytes(registry), original);
}

// A run that changes nothing leaves the file as it was written, byte for byte; one that changes
// something writes the whole registry back in the file's own form.
TEST(HostScript, TheFileIsWrittenOnlyWhenTheRegistryChanged) {
  const TempDir dir;
  const std::string original = "Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\Software\\Kept]\n\"v\"=\"1\"\n";
  const std::string registry = Utf8(WriteText(dir, "registry.reg", original));
  const std::string failing = Utf8(WriteText(dir, "failing.rgs", "HKCU\n{\nSoftware\n{\nA\n{\nval v = q 'x'\n}\n}\n}\n"));
  const HostRun failed = RunHost({"script", "--registry", registry, failing});
  EXPECT_EQ(failed.ExitCode, 3);
  EXPECT_EQ(Lines(failed.Out).at(0).substr(0, 10), "0x80020009");
  EXPECT_EQ(ReadBytes(registry), original) << "the rollback left the registry as it was";

  const std::string writing = Utf8(WriteText(dir, "writing.rgs", "HKCU\n{\nSoftware\n{\nNew = s 'x'\n}\n}\n"));
  const HostRun run = RunHost({"script", "--registry", registry, writing});
  EXPECT_EQ(run.ExitCode, 0) << run.Err;
  const std::string saved = ReadBytes(registry);
  EXPECT_EQ(saved.substr(0, 38), "Windows Registry Editor Version 5.00\n\n") << "8-bit text with LF line ends, as it was";
  platform::testing::ResetRegistry();
  ASSERT_FALSE(regfile::Load(saved));
  const regfile::Saved user = regfile::Save({{HKEY_CURRENT_USER, WSTR("Software")}});
  ASSERT_FALSE(user.Error);
  const regfile::Saved expected = [] {
    platform::testing::ResetRegistry();
    EXPECT_FALSE(regfile::Load("Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\Software\\Kept]\n"
                               "\"v\"=\"1\"\n[HKEY_CURRENT_USER\\Software\\New]\n@=\"x\"\n"));
    return regfile::Save({{HKEY_CURRENT_USER, WSTR("Software")}});
  }();
  EXPECT_EQ(user.Bytes, expected.Bytes);
}

// Without --registry the default store is read and written; a store that doesn't exist yet is an
// empty registry, and its folder is made when there is something to keep.
TEST(HostScript, DefaultStoreIsWrittenBack) {
  const TempDir dir;
  const std::filesystem::path store = dir.Path() / "data" / "lumbrisk" / "registry.reg";
  const std::string script = Utf8(WriteText(dir, "script.rgs", "HKCU\n{\nNoRemove Software\n{\nNew = s 'x'\n}\n}\n"));
  const ScopedVariable unset("LUMBRISK_REGISTRY", std::nullopt);
  const ScopedVariable data("XDG_DATA_HOME", Utf8(dir.Path() / "data"));
  const HostRun run = RunHost({"script", script});
  ASSERT_EQ(run.ExitCode, 0) << run.Err;
  ASSERT_TRUE(std::filesystem::exists(store));
  const HostRun again = RunHost({"script", "--unregister", script});
  EXPECT_EQ(again.ExitCode, 0) << again.Err;
  platform::testing::ResetRegistry();
  ASSERT_FALSE(regfile::LoadFile(store));
  HKEY key = nullptr;
  EXPECT_EQ(::RegOpenKeyExW(HKEY_CURRENT_USER, WSTR("Software\\New"), 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(::RegOpenKeyExW(HKEY_CURRENT_USER, WSTR("Software"), 0, KEY_READ, &key), ERROR_SUCCESS);
  if (key != nullptr) ::RegCloseKey(key);
}

// `-` reads the script from standard input, in any encoding a file may have, and names it so in
// a diagnostic.
TEST(HostScript, ScriptFromStandardInput) {
  const TempDir dir;
  const std::string registry =
      Utf8(WriteText(dir, "registry.reg", "Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\Software]\n"));
  const std::filesystem::path utf16 =
      WriteText(dir, "in16", Utf16Script("HKCU\r\n{\r\nNoRemove Software\r\n{\r\nCaf\xC3\xA9 = s '%V%'\r\n}\r\n}\r\n"));
  HostRun run = hosttest::RunHostWithInput({"script", "--var", "V=x", "--registry", registry, "-"}, utf16);
  ASSERT_EQ(run.ExitCode, 0) << run.Out << run.Err;
  EXPECT_EQ(run.Err, "");
  platform::testing::ResetRegistry();
  ASSERT_FALSE(regfile::LoadFile(registry));
  HKEY key = nullptr;
  ASSERT_EQ(::RegOpenKeyExW(HKEY_CURRENT_USER, WSTR("Software\\Caf\u00E9"), 0, KEY_READ, &key), ERROR_SUCCESS);
  ::RegCloseKey(key);

  const std::filesystem::path broken = WriteText(dir, "broken", "HKCU\n{\n  A = s 'x'\n");
  run = hosttest::RunHostWithInput({"script", "--registry", registry, "-"}, broken);
  EXPECT_EQ(run.ExitCode, 3);
  EXPECT_EQ(run.Err,
            "lumbrisk script: standard input: line 4, column 1: the text ends inside the block opened at line 2, "
            "column 1: a '}' is missing\n");

  // Bounded as a file is: one byte over 64 MiB is refused unread, and nothing runs.
  const std::string before = ReadBytes(registry);
  const std::optional<std::filesystem::path> large = dir.WriteSized("large", {}, (std::uint64_t{64} << 20) + 1);
  ASSERT_TRUE(large);
  run = hosttest::RunHostWithInput({"script", "--registry", registry, "-"}, *large);
  EXPECT_EQ(run.ExitCode, 2);
  EXPECT_EQ(run.Out, "");
  EXPECT_EQ(run.Err, "lumbrisk script: standard input: is larger than the limit of 64 MiB for such input\n");
  EXPECT_EQ(ReadBytes(registry), before);
}

// The verbs that write the registry back cannot take it from standard input: refused while the
// command line is read, before the script or the registration runs, whatever the input holds.
TEST(HostScript, RegistryFromStandardInputIsRefusedForWriting) {
  const TempDir dir;
  const std::filesystem::path store =
      WriteText(dir, "registry.reg", "Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\Software]\n");
  const std::string script = Utf8(WriteText(dir, "script.rgs", "HKCU\n{\nNoRemove Software\n{\nNew\n}\n}\n"));
  const std::vector<std::vector<std::string>> cases = {
      {"script", "--registry", "-", script},
      {"script", "--registry=-", "--unregister", script},
      {"register", "--registry", "-"},
      {"unregister", "--registry", "-"},
  };
  for (const auto& arguments : cases) {
    SCOPED_TRACE(arguments[0] + " " + arguments[1]);
    const HostRun run = hosttest::RunHostWithInput(arguments, store);
    EXPECT_EQ(run.ExitCode, 2) << run.Out << run.Err;
    EXPECT_EQ(run.Out, "");
    EXPECT_NE(run.Err.find("--registry"), std::string::npos) << run.Err;
    EXPECT_NE(run.Err.find("standard input (-) cannot be written back"), std::string::npos) << run.Err;
  }
}

#else

TEST(HostScript, RegistryOptionIsRefusedOnWindows) {
  const TempDir dir;
  const std::string registry = Utf8(WriteText(dir, "registry.reg", "Windows Registry Editor Version 5.00\n"));
  const std::string script = Utf8(WriteText(dir, "script.rgs", ""));
  const HostRun run = RunHost({"script", "--registry", registry, script});
  EXPECT_EQ(run.ExitCode, 2);
  EXPECT_EQ(run.Out, "");
  EXPECT_NE(run.Err.find("on Windows the real registry is used"), std::string::npos) << run.Err;
}

#endif

}  // namespace
