// lumbrisk menu, run as a separate process: the handler object comes from the server's class
// factory (lumbrisk.dll under Wine), fills a real popup menu for bundled samples, and the host
// prints what the menu holds. The catalogue is the example Linux one; only its texts matter here,
// so it serves on Windows too.
#include <fstream>
#include <iterator>
#include <set>

#include <gtest/gtest.h>

#include "tests/host/host_fixture.h"
#include "tools/make_samples/samples.h"

namespace {

using hosttest::ChildRegistry;
using hosttest::HostRun;
using hosttest::Lines;
using hosttest::ParseJson;
using hosttest::RunWith;
using hosttest::Utf8;
using nlohmann::json;
using testsupport::TempDir;

std::string ExampleCatalogue() {
  std::ifstream in(std::filesystem::path(LUMBRISK_EXAMPLES_DIR) / "kestrane-linux.reg", std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The example's commands in catalogue order: menu text and help text. Kinds: 7, 7, 1, 2, 4.
const std::vector<std::pair<std::string, std::string>> kExample = {
    {"Describe with file", "Prints what file(1) makes of each selected file."},
    {"SHA-256 checksums", "Prints the SHA-256 checksum of each selected file."},
    {"Show PE headers and imports",
     "Prints the PE headers, data directories and import tables of the native images with objdump -p."},
    {"Show the export table",
     "Lists the exports of the first selected COM server (DllRegisterServer and the others) with objdump -p."},
    {"Show the sections", "Lists the sections of the managed images, where the CLR header lives, with objdump -h."},
};

// The bundled samples, written under their own names.
struct Samples {
  TempDir Dir;
  std::string Path(const std::string& name) const {
    for (const samples::Sample& sample : samples::BundledSamples()) {
      if (sample.Name == name) return Utf8(Dir.Write(name, sample.Bytes));
    }
    ADD_FAILURE() << "no sample " << name;
    return {};
  }
};

TEST(HostMenu, JsonListsTheItemsThatApplyWithTheirIdsOffsetsAndTexts) {
  const Samples files;
  const ChildRegistry registry(ExampleCatalogue());
  const struct {
    const char* Name;
    std::vector<std::string> Selection;
    std::vector<unsigned> Offsets;  // the commands that get an item, in menu order
  } cases[] = {
      // Native, COM server, managed and a text file: every command applies to one of them.
      {"all kinds", {"native-pe32.exe", "com-server-pe32.dll", "managed.dll", "README.txt"}, {0, 1, 2, 3, 4}},
      // A managed image: the two commands for every kind and the one for managed images.
      {"managed only", {"managed.dll"}, {0, 1, 4}},
      // A COM server is a native image too.
      {"COM server", {"com-server-pe32plus.dll"}, {0, 1, 2, 3}},
      // No kind: nothing applies, yet every identifier stays claimed.
      {"no image", {"README.txt", "empty.dll"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    std::vector<std::string> arguments{"--json"};
    for (const std::string& name : c.Selection) arguments.push_back(files.Path(name));
    const HostRun run = RunWith("menu", registry, arguments);
    ASSERT_EQ(run.ExitCode, 0) << run.Err;
    EXPECT_EQ(run.Err, "");
    const json result = ParseJson(run.Out);
    ASSERT_TRUE(result.is_object()) << run.Out;

    std::set<std::string> keys;
    for (const auto& [key, value] : result.items()) keys.insert(key);
    EXPECT_EQ(keys, (std::set<std::string>{"result", "items"}));
    EXPECT_EQ(result.at("result"), 5) << "identifiers claimed: the whole catalogue";
    const json& items = result.at("items");
    ASSERT_EQ(items.size(), c.Offsets.size()) << result.dump(2);
    for (std::size_t position = 0; position < items.size(); ++position) {
      const json& item = items[position];
      const unsigned offset = c.Offsets[position];
      std::set<std::string> itemKeys;
      for (const auto& [key, value] : item.items()) itemKeys.insert(key);
      EXPECT_EQ(itemKeys, (std::set<std::string>{"position", "id", "offset", "text", "helpText"}));
      EXPECT_EQ(item.at("position"), position);
      EXPECT_EQ(item.at("id"), offset + 1) << "the first identifier is 1";
      EXPECT_EQ(item.at("offset"), offset);
      EXPECT_EQ(item.at("text"), kExample[offset].first);
      EXPECT_EQ(item.at("helpText"), kExample[offset].second);
    }
  }
}

TEST(HostMenu, TableShowsTheSameItems) {
  const Samples files;
  const ChildRegistry registry(ExampleCatalogue());
  const HostRun run = RunWith("menu", registry, {files.Path("managed.dll")});
  ASSERT_EQ(run.ExitCode, 0) << run.Err;
  const std::vector<std::string> lines = Lines(run.Out);
  ASSERT_EQ(lines.size(), 5u) << run.Out;
  EXPECT_EQ(lines[0], "QueryContextMenu: 5 identifiers claimed, 3 items");
  // Columns are padded to the longest cell: TEXT starts where the header's does.
  const std::size_t text = lines[1].find("TEXT");
  EXPECT_EQ(lines[1].substr(0, text), "POSITION  ID  OFFSET  ");
  EXPECT_EQ(lines[2].substr(0, text), "0         1   0       ");
  EXPECT_EQ(lines[4].substr(0, text), "2         5   4       ");
  EXPECT_EQ(lines[4].substr(text, kExample[4].first.size()), kExample[4].first);
  EXPECT_EQ(lines[4].substr(lines[1].find("HELP TEXT")), kExample[4].second);

  const HostRun empty = RunWith("menu", registry, {files.Path("README.txt")});
  EXPECT_EQ(empty.ExitCode, 0) << empty.Err;
  EXPECT_EQ(Lines(empty.Out), std::vector<std::string>{"QueryContextMenu: 5 identifiers claimed, 0 items"});
}

// A selection whose files don't exist is still a selection: they get no kind and no item.
TEST(HostMenu, MissingFilesGetNoItems) {
  const TempDir dir;
  const ChildRegistry registry(ExampleCatalogue());
  const HostRun run = RunWith("menu", registry, {"--json", Utf8(dir.Path() / "missing.exe")});
  ASSERT_EQ(run.ExitCode, 0) << run.Err;
  EXPECT_EQ(ParseJson(run.Out), json::parse(R"({"result": 5, "items": []})"));
}

// The menu is refused for a selection that the handler could not take as it is, rather than shown
// without the file: a name with a line feed, a quote or bytes that are no UTF-8, or a path longer
// than the 259 characters the handler keeps.
TEST(HostMenu, SelectionsTheHandlerCannotTakeAsTheyAreAreRefused) {
  const Samples files;
  const ChildRegistry registry(ExampleCatalogue());
  const std::string sample = files.Path("native-pe32.exe");
  const std::string base = Utf8(std::filesystem::absolute(files.Dir.Path()).lexically_normal());
  // 260 characters: one folder of 'ü' (one UTF-16 character, two UTF-8 bytes) and a name.
  std::string longName;
  for (std::size_t i = base.size() + 1 + 4; i < 260; ++i) longName += (i == 150 ? "/" : "\xC3\xBC");
  const struct {
    const char* Name;
    std::string File;
    std::string Shown;  // how the file's name ends in the message
    std::string Why;
    bool LinuxOnly;
  } cases[] = {
      {"line feed", "new\nline.exe", "/new\\nline.exe\"", "control character U+000A", true},
      {"quote", "a\"b.exe", "/a\\\"b.exe\"", "double quote", true},
      {"not UTF-8", "\xFF.exe", "/\\xFF.exe\"", "not valid UTF-8", true},
      {"260 characters", longName + ".exe", ".exe\"", "is 260 UTF-16 characters long", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    if (c.LinuxOnly && !LUMBRISK_PORTABLE) continue;  // Windows file names cannot hold these
    const std::string file = Utf8(files.Dir.Write(c.File, samples::BundledSamples().front().Bytes));
    const HostRun run = RunWith("menu", registry, {"--json", sample, file});
    EXPECT_EQ(run.ExitCode, 2) << run.Out << run.Err;
    EXPECT_EQ(run.Out, "");
    const std::vector<std::string> lines = Lines(run.Err);
    EXPECT_EQ(lines.size(), 2u) << run.Err << "\none line for the refused file, one for the verdict";
    if (lines.size() != 2) continue;
    EXPECT_NE(lines[0].find(c.Shown + ' '), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(c.Why), std::string::npos) << lines[0];
  }
}

TEST(HostMenu, WrongCommandLinesExitWithUsage) {
  const Samples files;
  const TempDir dir;
  const std::string sample = files.Path("native-pe32.exe");
  const std::vector<std::vector<std::string>> cases = {
      {"menu"},                                                    // no file
      {"menu", "--jsn", sample},                                   // unknown option
      {"menu", "--registry", Utf8(dir.Path() / "missing.reg"), sample},  // Linux: no such file; Windows: refused
  };
  for (const auto& arguments : cases) {
    SCOPED_TRACE(arguments.back());
    const HostRun run = hosttest::RunHost(arguments);
    EXPECT_EQ(run.ExitCode, 2) << run.Out << run.Err;
    EXPECT_EQ(run.Out, "");
    EXPECT_NE(run.Err, "");
  }
}

}  // namespace
