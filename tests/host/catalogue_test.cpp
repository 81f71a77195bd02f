// lumbrisk catalogue, run as a separate process. On Linux the child loads its substitute registry
// from a .reg file; on Windows (under Wine) the test loads the same file into the prefix's real
// registry, where the child reads it, and removes it again afterwards.
#include <algorithm>
#include <fstream>
#include <sstream>

#if LUMBRISK_PORTABLE
#include <sys/stat.h>
#endif

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/reg_file.h"
#include "tests/handler/environment.h"
#include "tests/handler/test_registry.h"
#include "tests/host/run_host.h"
#include "tests/support/temp_dir.h"

namespace {

using handlertest::ScopedVariable;
using handlertest::TestCatalogue;
using hosttest::HostRun;
using hosttest::RunHost;
using nlohmann::json;
using testsupport::TempDir;

// Held as a constant, so both branches of every `if (kPortable)` below are compiled on each build,
// and only the one this build takes ever runs.
constexpr bool kPortable = LUMBRISK_PORTABLE;

// Under C++20, u8string gives char8_t text, which std::string cannot take directly. Copying it
// element by element keeps the UTF-8 bytes unchanged, so a path can go on the child's command line
// and into expected messages.
std::string Utf8(const std::filesystem::path& path) {
  const auto text = path.u8string();
  return std::string(text.begin(), text.end());
}

// The shipped example .reg files are found below the folder the build passes in as
// LUMBRISK_EXAMPLES_DIR.
std::filesystem::path Example(const char* name) { return std::filesystem::path(LUMBRISK_EXAMPLES_DIR) / name; }

// Four commands that show what the handler makes of its values; UTF-8 without a byte-order mark.
constexpr char kCatalogue[] = R"(Windows Registry Editor Version 5.00

[HKEY_LOCAL_MACHINE\SOFTWARE\Orvelle\Kestrane]

[HKEY_LOCAL_MACHINE\SOFTWARE\Orvelle\Kestrane\Register]
@="Register"
"HelpString"="Registers the server"
"Command"="\"C:\\Program Files\\Tool\\reg.exe\" /s %*"
"Type"=dword:00000002

[HKEY_LOCAL_MACHINE\SOFTWARE\Orvelle\Kestrane\Bare]

[HKEY_LOCAL_MACHINE\SOFTWARE\Orvelle\Kestrane\Never]
@=""
"Command"="view.exe"
"Type"=dword:00000000

[HKEY_LOCAL_MACHINE\SOFTWARE\Orvelle\Kestrane\Ünïcode]
@="Öffnen"
"Command"="tool.exe %1 100%"
"Type"=hex(b):02,00,00,00,00,00,00,00
)";

// The catalogue above as the handler loads it, in the registry's order of names.
json ExpectedCatalogue() {
  return json::parse(R"([
    {"offset": 0, "keyName": "Bare", "menuText": "", "helpText": "", "program": "", "arguments": "", "kinds": 7},
    {"offset": 1, "keyName": "Never", "menuText": "\u0000", "helpText": "", "program": "view.exe",
     "arguments": "", "kinds": 0},
    {"offset": 2, "keyName": "Register", "menuText": "Register\u0000", "helpText": "Registers the server\u0000",
     "program": "C:\\Program Files\\Tool\\reg.exe", "arguments": " /s %*\u0000", "kinds": 2},
    {"offset": 3, "keyName": "Ünïcode", "menuText": "Öffnen\u0000", "helpText": "", "program": "tool.exe",
     "arguments": "%1 100%\u0000", "kinds": 7}
  ])");
}

// getline gives no empty last line for a trailing newline: "a\nb\n" gives {"a", "b"}, and empty
// text gives no lines at all.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();  // the Windows host writes CR LF
    lines.push_back(line);
  }
  return lines;
}

// Runs `lumbrisk catalogue [extra...]` on the registry that `regFile` describes: handed to the
// child with --registry on Linux, loaded into the real registry here on Windows.
class CatalogueRun {
public:
  // Constructed with false, the catalogue removes any key an earlier run left and creates none.
  // The child then sees only what the .reg file given to Run describes, and the destructor removes
  // that again.
  CatalogueRun() : Registry(false) {}

  // The extra options go before --registry. A load failure on Windows is recorded, but the child
  // still runs, so its output appears in the failing test as well.
  HostRun Run(const std::filesystem::path& regFile, std::vector<std::string> extra = {}) {
    std::vector<std::string> arguments = {"catalogue"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    if (kPortable) {
      arguments.push_back("--registry");
      arguments.push_back(Utf8(regFile));
    } else if (const auto problem = platform::regfile::LoadFile(regFile)) {
      ADD_FAILURE() << "cannot load " << Utf8(regFile) << ": " << problem->Text();
    }
    return RunHost(arguments);
  }

  // A parse failure returns an empty array instead of throwing. The caller's comparison then fails
  // with the output shown, rather than aborting the test with an exception.
  json Json(const std::filesystem::path& regFile) {
    const HostRun run = Run(regFile, {"--json"});
    EXPECT_EQ(run.ExitCode, 0) << run.Err;
    EXPECT_EQ(run.Err, "");
    try {
      return json::parse(run.Out);
    } catch (const json::exception& error) {
      ADD_FAILURE() << "not JSON: " << error.what() << "\n" << run.Out;
      return json::array();
    }
  }

private:
  TestCatalogue Registry;  // on Windows: no catalogue before the test, none after it
};

// The bytes go to disk exactly as given, with no byte-order mark or line-ending change. This is
// what makes kCatalogue a UTF-8 file without a BOM.
std::filesystem::path WriteFile(const TempDir& dir, const std::string& name, std::string_view text) {
  return dir.Write(name, std::vector<std::uint8_t>(text.begin(), text.end()));
}

TEST(HostCatalogue, JsonGivesEveryStringAsLoaded) {
  const TempDir dir;
  CatalogueRun catalogue;
  const json result = catalogue.Json(WriteFile(dir, "catalogue.reg", kCatalogue));
  EXPECT_EQ(result, ExpectedCatalogue()) << result.dump(2);
}

TEST(HostCatalogue, TableShowsNulsMasksAndKindNames) {
  const TempDir dir;
  CatalogueRun catalogue;
  const HostRun run = catalogue.Run(WriteFile(dir, "catalogue.reg", kCatalogue));
  ASSERT_EQ(run.ExitCode, 0) << run.Err;
  const std::vector<std::string> lines = Lines(run.Out);
  // One heading line and one line for each of the four commands.
  ASSERT_EQ(lines.size(), 5u) << run.Out;
  // A single space stays inside a cell and a run of two or more ends it. For example, "OFFSET  KEY
  // MENU TEXT" gives {"OFFSET", "KEY", "MENU TEXT"}.
  const auto columns = [](const std::string& line) {
    std::vector<std::string> cells;
    // Cells are separated by two spaces or more; no cell below holds two spaces in a row.
    std::size_t from = 0;
    while (from < line.size()) {
      std::size_t gap = line.find("  ", from);
      if (gap == std::string::npos) gap = line.size();
      cells.push_back(line.substr(from, gap - from));
      // When the line ends in padding, this is npos, which ends the loop without adding an empty
      // last cell.
      from = line.find_first_not_of(' ', gap);
      if (from == std::string::npos) break;
    }
    return cells;
  };
  EXPECT_EQ(columns(lines[0]), (std::vector<std::string>{"OFFSET", "KEY", "MENU TEXT", "HELP TEXT", "PROGRAM",
                                                         "ARGUMENTS", "KINDS", "APPLIES TO"}));
  // Missing values show as "" with no \0, and kinds 7 is named with all three kinds.
  EXPECT_EQ(columns(lines[1]), (std::vector<std::string>{"0", "\"Bare\"", "\"\"", "\"\"", "\"\"", "\"\"",
                                                         "0x00000007", "native, managed, COM server"}));
  EXPECT_EQ(columns(lines[2]), (std::vector<std::string>{"1", "\"Never\"", R"("\0")", "\"\"", "\"view.exe\"", "\"\"",
                                                         "0x00000000", "nothing"}));
  EXPECT_EQ(columns(lines[3]),
            (std::vector<std::string>{"2", "\"Register\"", R"("Register\0")", R"("Registers the server\0")",
                                      R"("C:\Program Files\Tool\reg.exe")", R"(" /s %*\0")", "0x00000002",
                                      "COM server"}));
  // Columns line up by characters, accented ones too.
  EXPECT_EQ(lines[3].find("0x00000002"), lines[0].find("KINDS"));
  // find counts bytes while the columns align by characters. Ü and ï in the key and Ö in the menu
  // text take two UTF-8 bytes each, so the value sits three bytes further right than the heading.
  EXPECT_EQ(lines[4].find("0x00000007"), lines[0].find("KINDS") + 3) << "three 2-byte letters before it";
}

TEST(HostCatalogue, NoCatalogueKeyIsAnEmptyCatalogue) {
  const TempDir dir;
  CatalogueRun catalogue;
  // Only the version line with CR LF: the file parses, but it holds no catalogue key.
  const std::filesystem::path empty = WriteFile(dir, "empty.reg", "Windows Registry Editor Version 5.00\r\n");
  const HostRun asJson = catalogue.Run(empty, {"--json"});
  EXPECT_EQ(asJson.ExitCode, 0);
  EXPECT_EQ(Lines(asJson.Out), std::vector<std::string>{"[]"});  // the Windows host writes CR LF
  // On Linux the store is named, so that a wrong file does not pass for an empty catalogue.
  EXPECT_EQ(asJson.Err, kPortable ? "lumbrisk catalogue: " + Utf8(empty) +
                                        " has no catalogue key (HKEY_LOCAL_MACHINE\\SOFTWARE\\Orvelle\\Kestrane); "
                                        "the catalogue is empty\n"
                                  : "");
  // Without --json, the empty catalogue is one sentence on stdout that names the key, with exit
  // code 0.
  const HostRun table = catalogue.Run(empty);
  EXPECT_EQ(table.ExitCode, 0) << table.Err;
  EXPECT_EQ(Lines(table.Out),
            std::vector<std::string>{"No commands under HKEY_LOCAL_MACHINE\\SOFTWARE\\Orvelle\\Kestrane."});
}

// The arguments are built with explicit lengths because a "\0" in a literal would end a const
// char* constructor early. The length counts the NUL, so "%*\0" is 3. The leading digits of the
// key names make the registry's name order the order listed here.
TEST(HostCatalogue, ExampleCatalogues) {
  struct Expected {
    const char* KeyName;
    std::string Arguments;
    int Kinds;
  };
  const struct {
    const char* File;
    std::vector<Expected> Commands;
  } examples[] = {
      {"kestrane-windows.reg",
       {{"1 Register", std::string("%*\0", 3), 2},
        {"2 Unregister", std::string("/u %*\0", 6), 2},
        {"3 Disassemble", std::string(" %1\0", 4), 4},
        {"4 Headers", std::string("/k dumpbin.exe /headers %*\0", 27), 1},
        {"5 Imports", std::string("/k dumpbin.exe /dependents %*\0", 30), 5},
        {"6 Hash", std::string("/k certutil.exe -hashfile %1 SHA256\0", 36), 7}}},
      {"kestrane-linux.reg",
       {{"1 File type", std::string("%*\0", 3), 7},
        {"2 SHA-256", std::string("%*\0", 3), 7},
        {"3 PE headers", std::string("-p %*\0", 6), 1},
        {"4 Exports", std::string("-p %1\0", 6), 2},
        {"5 Sections", std::string("-h %*\0", 6), 4}}},
  };
  for (const auto& example : examples) {
    SCOPED_TRACE(example.File);
    // A fresh CatalogueRun for each example clears whatever the previous iteration loaded before
    // this one is read, and removes it at the end of the iteration.
    CatalogueRun catalogue;
    const json result = catalogue.Json(Example(example.File));
    ASSERT_EQ(result.size(), example.Commands.size()) << result.dump(2);
    for (std::size_t i = 0; i < result.size(); ++i) {
      EXPECT_EQ(result[i].at("keyName"), example.Commands[i].KeyName);
      EXPECT_EQ(result[i].at("arguments"), example.Commands[i].Arguments);
      EXPECT_EQ(result[i].at("kinds"), example.Commands[i].Kinds);
      // Every example command must name a program and carry both menu text and help text.
      EXPECT_NE(result[i].at("program"), "");
      EXPECT_NE(result[i].at("menuText"), "");
      EXPECT_NE(result[i].at("helpText"), "");
    }
  }
}

// The programs in the Linux example are absolute paths, so each must start with '/' and be
// installed on this machine.
TEST(HostCatalogue, LinuxExampleRunsInstalledPrograms) {
  if (!kPortable) GTEST_SKIP() << "the Linux example's programs are Linux paths";
  CatalogueRun catalogue;
  for (const json& command : catalogue.Json(Example("kestrane-linux.reg"))) {
    const std::string program = command.at("program");
    EXPECT_EQ(program.front(), '/') << program;
    EXPECT_TRUE(std::filesystem::exists(program)) << program << " is not installed";
  }
}

TEST(HostCatalogue, RegistryOptionIsRefusedOnWindowsAndChecksTheFileOnLinux) {
  const TempDir dir;
  // The error sits on the seventh line.
  const std::filesystem::path broken = WriteFile(dir, "broken.reg",
                                                 "Windows Registry Editor Version 5.00\n"
                                                 "\n"
                                                 "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Orvelle\\Kestrane\\A]\n"
                                                 "@=\"fine\"\n"
                                                 "\n"
                                                 "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Orvelle\\Kestrane\\B]\n"
                                                 "\"Type\"=dword:nothex\n");
  // This file is never written, so the child meets a path that does not exist.
  const std::string missing = Utf8(dir.Path() / "missing.reg");
  // No catalogue key exists in this process's registry for the duration of the loop; none is
  // created and any leftover is removed.
  const TestCatalogue none(false);
  // Both the unparsable file and the absent one must end with exit code 2 and nothing on stdout.
  for (const std::string& file : {Utf8(broken), missing}) {
    SCOPED_TRACE(file);
    const HostRun run = RunHost({"catalogue", "--json", "--registry", file});
    EXPECT_EQ(run.ExitCode, 2);
    EXPECT_EQ(run.Out, "");
    if (kPortable) {
      EXPECT_NE(run.Err.find(file + ": "), std::string::npos) << run.Err;
    } else {
      EXPECT_NE(run.Err.find("on Windows the real registry is used"), std::string::npos) << run.Err;
    }
  }
  if (kPortable) {
    // The table form this time: the error names the failing line as well as the file.
    const HostRun run = RunHost({"catalogue", "--registry", Utf8(broken)});
    EXPECT_NE(run.Err.find(": line 7: "), std::string::npos) << run.Err;
  }
}

// Without --registry the Linux build loads its default store, $LUMBRISK_REGISTRY here; a store
// that does not exist yet is an empty registry.
TEST(HostCatalogue, DefaultStoreOnLinux) {
  if (!kPortable) GTEST_SKIP() << "Windows reads its real registry";
  const TempDir dir;
  const std::filesystem::path store = WriteFile(dir, "registry.reg", kCatalogue);
  {
    // The variable is seen by the child process and restored when this scope ends.
    const ScopedVariable variable("LUMBRISK_REGISTRY", Utf8(store));
    const HostRun run = RunHost({"catalogue", "--json"});
    ASSERT_EQ(run.ExitCode, 0) << run.Err;
    EXPECT_EQ(json::parse(run.Out), ExpectedCatalogue());
  }
  {
    // A store path that does not exist yet is an empty registry: exit code 0 and an empty array.
    const ScopedVariable variable("LUMBRISK_REGISTRY", Utf8(dir.Path() / "not-yet.reg"));
    const HostRun run = RunHost({"catalogue", "--json"});
    EXPECT_EQ(run.ExitCode, 0) << run.Err;
    EXPECT_EQ(run.Out, "[]\n");
  }
  {
    // Otherwise the XDG data folder.
    const ScopedVariable unset("LUMBRISK_REGISTRY", std::nullopt);
    // With LUMBRISK_REGISTRY unset, the store is looked for as lumbrisk/registry.reg below
    // XDG_DATA_HOME, so a copy of kCatalogue is placed there.
    const ScopedVariable data("XDG_DATA_HOME", Utf8(dir.Path() / "data"));
    std::filesystem::create_directories(dir.Path() / "data" / "lumbrisk");
    std::filesystem::copy_file(store, dir.Path() / "data" / "lumbrisk" / "registry.reg");
    const HostRun run = RunHost({"catalogue", "--json"});
    ASSERT_EQ(run.ExitCode, 0) << run.Err;
    // The copy holds kCatalogue's four commands.
    EXPECT_EQ(json::parse(run.Out).size(), 4u);
  }
}

#if LUMBRISK_PORTABLE
// What is not a regular file, or is larger than the limit, is refused at once and by name, as a
// store and as a script: never read without end, never waited on.
TEST(HostCatalogue, StoresAndScriptsThatAreNoRegularFilesAreRefused) {
  const TempDir dir;
  const std::filesystem::path fifo = dir.Path() / "fifo.reg";
  // Reading a FIFO blocks until a writer opens it. A child that read this one without checking
  // first would hang the test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // 64 << 20 is 67108864 bytes, so the file is 67108865 bytes, one byte over the 64 MiB limit.
  // WriteSized gives nullopt when it cannot make the file, which fails the test here.
  const std::optional<std::filesystem::path> large = dir.WriteSized("large.reg", {}, (std::uint64_t{64} << 20) + 1);
  ASSERT_TRUE(large);
  // A valid store, so the third command line tests the script argument alone.
  const std::string good = Utf8(WriteFile(dir, "good.reg", kCatalogue));
  const std::string script = Utf8(WriteFile(dir, "ok.rgs", ""));
  const struct {
    std::string Path;
    const char* Message;
  } inputs[] = {
      {"/dev/zero", "is a character device, not a regular file"},
      {Utf8(fifo), "is a FIFO (named pipe), not a regular file"},
      {Utf8(dir.Path()), "is a folder, not a regular file"},
      {Utf8(*large), "is larger than the limit of 64 MiB"},
  };
  for (const auto& input : inputs) {
    // The same input is used as the store for catalogue, as the store for script, and as the
    // script given with a good store.
    for (const std::vector<std::string>& arguments : {
             std::vector<std::string>{"catalogue", "--registry", input.Path},
             std::vector<std::string>{"script", "--registry", input.Path, script},
             std::vector<std::string>{"script", "--registry", good, input.Path},
         }) {
      // The trace names the subcommand, the --registry file and the last argument, which together
      // tell the three command lines apart.
      SCOPED_TRACE(arguments[0] + " " + arguments[2] + " " + arguments.back());
      const HostRun run = RunHost(arguments);
      EXPECT_EQ(run.ExitCode, 2);
      EXPECT_EQ(run.Out, "");
      // The message must carry both the path as given and the reason for the refusal.
      EXPECT_NE(run.Err.find(input.Path + ": " + input.Message), std::string::npos) << run.Err;
    }
  }
  // No lock file was made beside what is not a store.
  EXPECT_FALSE(std::filesystem::exists("/dev/zero.lock"));
  // Any lock file would be named after the store path with ".lock" added.
  EXPECT_FALSE(std::filesystem::exists(dir.Path() / "fifo.reg.lock"));
}
#endif

}  // namespace
