// lumbrisk classify, run as the user runs it: a separate process, its arguments, its output and
// its exit code.
#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

#ifndef _WIN32
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "image/pe_image.h"
#include "tests/host/run_host.h"
#include "tests/support/temp_dir.h"
#include "tools/make_samples/samples.h"

namespace {

using hosttest::HostRun;
using hosttest::RunHost;
using nlohmann::json;
using testsupport::TempDir;

std::string Utf8(const std::filesystem::path& path) {
  const auto text = path.u8string();
  return std::string(text.begin(), text.end());
}

std::vector<std::string> Args(std::initializer_list<std::string> head, const std::vector<std::string>& tail = {}) {
  std::vector<std::string> all(head);
  all.insert(all.end(), tail.begin(), tail.end());
  return all;
}

// Exit code 0 when every file could be read, 1 when one could not.
json ClassifyJson(const std::vector<std::string>& paths, int exitCode = 0) {
  const HostRun run = RunHost(Args({"classify", "--json"}, paths));
  EXPECT_EQ(run.ExitCode, exitCode) << run.Err;
  EXPECT_EQ(run.Err, "");
  try {
    return json::parse(run.Out);
  } catch (const json::exception& error) {
    ADD_FAILURE() << "not JSON: " << error.what() << "\n" << run.Out;
    return json::array();
  }
}

// The names each possible result must show, in order.
const std::map<std::uint32_t, std::vector<std::string>> kExpectedNames = {
    {0, {}},
    {1, {"native"}},
    {3, {"native", "COM server"}},
    {4, {"managed"}},
    {6, {"managed", "COM server"}},
};

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();  // the Windows host writes CR LF
    lines.push_back(line);
  }
  return lines;
}

const samples::Sample& Named(const std::vector<samples::Sample>& all, const std::string& name) {
  const auto found = std::find_if(all.begin(), all.end(), [&](const samples::Sample& s) { return s.Name == name; });
  if (found == all.end()) throw std::runtime_error("no sample " + name);
  return *found;
}

struct WrittenSamples {
  TempDir Dir;
  std::vector<samples::Sample> All = samples::BundledSamples();
  std::vector<std::string> Paths;

  WrittenSamples() {
    for (const samples::Sample& sample : All) Paths.push_back(Utf8(Dir.Write(sample.Name, sample.Bytes)));
  }
  const std::string& PathOf(const std::string& name) const {
    return Paths[static_cast<std::size_t>(&Named(All, name) - All.data())];
  }
};

// The expectations that the sample table (and the README built from it) states are those of the
// library itself; otherwise the host's tests below would compare against wrong values.
TEST(HostSamples, TableAgreesWithTheClassification) {
  const WrittenSamples written;
  for (std::size_t i = 0; i < written.All.size(); ++i) {
    const samples::Sample& sample = written.All[i];
    SCOPED_TRACE(sample.Name);
    const WString path = testsupport::Wide(std::filesystem::u8path(written.Paths[i]));
    EXPECT_EQ(SelectedFile::FromPath(path).Kinds, sample.Kinds);
    const CPeImage image(path.c_str());
    EXPECT_EQ(image.Base == nullptr, sample.Unmappable);
    const std::optional<std::string> format =
        image.IsPe ? std::optional<std::string>(image.IsPe32Plus() ? "PE32+" : "PE32") : std::nullopt;
    EXPECT_EQ(format, sample.Format);
  }
}

TEST(HostClassify, JsonListsEveryFileInArgumentOrder) {
  const WrittenSamples written;
  // Reversed, with the first sample again at the end: the output follows the arguments, not the
  // file names, and repeats a repeated file.
  std::vector<std::size_t> order(written.All.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = order.size() - 1 - i;
  order.push_back(order.front());
  std::vector<std::string> paths;
  for (const std::size_t i : order) paths.push_back(written.Paths[i]);

  const bool anyUnreadable =
      std::any_of(written.All.begin(), written.All.end(), [](const samples::Sample& s) { return s.Unmappable; });
  const json result = ClassifyJson(paths, anyUnreadable ? 1 : 0);
  ASSERT_TRUE(result.is_array());
  ASSERT_EQ(result.size(), paths.size());
  for (std::size_t k = 0; k < order.size(); ++k) {
    const samples::Sample& sample = written.All[order[k]];
    SCOPED_TRACE(sample.Name);
    const json& item = result[k];
    EXPECT_EQ(item.at("path"), paths[k]);
    EXPECT_EQ(item.at("kinds"), sample.Kinds);
    EXPECT_EQ(item.at("kindNames"), json(kExpectedNames.at(sample.Kinds)));
    EXPECT_EQ(item.at("format"), sample.Format ? json(*sample.Format) : json(nullptr));
    if (sample.Unmappable) {
      EXPECT_EQ(item.value("errorCode", json()), 1006) << item.dump();  // ERROR_FILE_INVALID: empty
      EXPECT_NE(item.value("error", ""), "");
    } else {
      EXPECT_FALSE(item.contains("error")) << item.dump();
    }
  }
}

TEST(HostClassify, UnopenableFilesGetNoKindAndTheSystemsReason) {
  const WrittenSamples written;
  const std::string missingFile = Utf8(written.Dir.Path() / "missing.dll");
  const std::string missingFolder = Utf8(written.Dir.Path() / "no-folder" / "missing.dll");
  const std::string comServer = written.PathOf("com-server-pe32.dll");

  const struct {
    std::string Path;
    int Code;  // Windows' codes, which the portable substitute gives as well
  } cases[] = {{missingFile, 2}, {missingFolder, 3}};
  std::vector<std::string> paths;
  for (const auto& c : cases) paths.push_back(c.Path);
  paths.push_back(comServer);  // an error before it must not disturb it

  const json result = ClassifyJson(paths, 1);
  ASSERT_EQ(result.size(), paths.size());
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].Path);
    EXPECT_EQ(result[i].at("path"), cases[i].Path);
    EXPECT_EQ(result[i].at("kinds"), 0);
    EXPECT_EQ(result[i].at("format"), nullptr);
    EXPECT_EQ(result[i].value("errorCode", json()), cases[i].Code);
    EXPECT_NE(result[i].value("error", "").find("cannot open"), std::string::npos) << result[i].dump();
  }
  EXPECT_EQ(result.back().at("kinds"), 3);
  EXPECT_FALSE(result.back().contains("error"));
}

// Whatever is not a regular file is refused by its type before anything opens it, and the note
// says what it is: a FIFO with no writer must not block, a device must not be read, and neither
// is an "empty file" nor a folder "access denied".
TEST(HostClassify, WhatIsNotARegularFileIsRefusedAndNamed) {
  const WrittenSamples written;
  struct Case {
    std::string Path;
    std::string Type;
  };
  std::vector<Case> cases = {{Utf8(written.Dir.Path()), "directory"}};
#ifndef _WIN32
  const std::filesystem::path fifo = written.Dir.Path() / "pipe.dll";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
  const std::filesystem::path socketPath = written.Dir.Path() / "socket.dll";
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(socketPath.native().size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, socketPath.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
  const std::filesystem::path link = written.Dir.Path() / "link.dll";
  std::filesystem::create_symlink(fifo, link);
  cases.push_back({Utf8(fifo), "FIFO (named pipe)"});
  cases.push_back({Utf8(link), "FIFO (named pipe)"});
  cases.push_back({"/dev/zero", "character device"});
  cases.push_back({"/dev/null", "character device"});
  cases.push_back({Utf8(socketPath), "socket"});
#endif
  std::vector<std::string> paths;
  for (const Case& c : cases) paths.push_back(c.Path);
  paths.push_back(written.PathOf("com-server-pe32.dll"));  // a refusal before it must not disturb it

  const json result = ClassifyJson(paths, 1);
  ASSERT_EQ(result.size(), paths.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].Path);
    EXPECT_EQ(result[i].at("kinds"), 0);
    EXPECT_EQ(result[i].at("format"), nullptr);
    EXPECT_EQ(result[i].value("error", ""), "not a regular file: " + cases[i].Type) << result[i].dump();
    EXPECT_EQ(result[i].at("errorCode"), nullptr);
  }
  EXPECT_EQ(result.back().at("kinds"), 3);
  EXPECT_FALSE(result.back().contains("error"));
#ifndef _WIN32
  ::close(listener);
#endif
}

TEST(HostClassify, PathsOutsideAsciiSurviveTheRoundTrip) {
  const TempDir dir;
  const std::vector<samples::Sample> all = samples::BundledSamples();
  const samples::Sample& comServer = Named(all, "com-server-pe32plus.dll");
  // Accents, a CJK name with a space, and a letter outside the BMP (a UTF-16 surrogate pair).
  const std::string name = "Ünïcødé ファイル/n\xC3\xA4me \xF0\x9F\x99\x82.dll";
  const std::string path = Utf8(dir.Write(name, comServer.Bytes));
  const json result = ClassifyJson({path});
  ASSERT_EQ(result.size(), 1u);
  EXPECT_EQ(result[0].at("path"), path);
  EXPECT_EQ(result[0].at("kinds"), 3);
  EXPECT_EQ(result[0].at("format"), "PE32+");
}

TEST(HostClassify, ArgumentsThatLookLikeOptionsAreFilesWhereTheyMustBe) {
  const TempDir dir;
  const std::vector<samples::Sample> all = samples::BundledSamples();
  const samples::Sample& managed = Named(all, "managed.dll");
  dir.Write("-dash.dll", managed.Bytes);

  // After "--" a leading dash is part of a name.
  const HostRun dashed = RunHost({"classify", "--json", "--", "-dash.dll"}, dir.Path());
  ASSERT_EQ(dashed.ExitCode, 0) << dashed.Err;
  const json result = json::parse(dashed.Out);
  ASSERT_EQ(result.size(), 1u);
  EXPECT_EQ(result[0].at("path"), "-dash.dll");
  EXPECT_EQ(result[0].at("kinds"), 4) << dashed.Out;

  // A leading slash never starts an option, Windows included, where "/x" is a path on the
  // current drive.
  const json slashed = ClassifyJson({"/h", "/json"}, 1);  // no such files
  ASSERT_EQ(slashed.size(), 2u);
  EXPECT_EQ(slashed[0].at("path"), "/h");
  EXPECT_EQ(slashed[1].at("path"), "/json");
}

TEST(HostClassify, TableShowsEachFileOnItsLineInArgumentOrder) {
  const WrittenSamples written;
  const std::vector<std::string> paths = {written.PathOf("com-server-pe32plus.dll"),
                                          Utf8(written.Dir.Path() / "missing.dll"),
                                          written.PathOf("managed-com-server.dll"), written.PathOf("dos-program.exe")};
  const HostRun run = RunHost(Args({"classify"}, paths));
  ASSERT_EQ(run.ExitCode, 1) << run.Err;  // the missing file
  const std::vector<std::string> lines = Lines(run.Out);
  ASSERT_EQ(lines.size(), 1 + paths.size()) << run.Out;
  EXPECT_EQ(lines[0].rfind("PATH", 0), 0u) << lines[0];
  const struct {
    std::string Kinds, Format, Note;
  } expected[] = {{"native, COM server", "PE32+", ""},
                  {"-", "-", "cannot open"},
                  {"managed, COM server", "PE32", ""},
                  {"-", "-", ""}};
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const std::string& line = lines[1 + i];
    SCOPED_TRACE(line);
    ASSERT_EQ(line.rfind(paths[i], 0), 0u);
    std::istringstream rest(line.substr(paths[i].size()));
    std::string cells((std::istreambuf_iterator<char>(rest)), std::istreambuf_iterator<char>());
    EXPECT_NE(cells.find("  " + expected[i].Kinds + "  "), std::string::npos);
    EXPECT_NE(cells.find("  " + expected[i].Format), std::string::npos);
    if (expected[i].Note.empty()) {
      EXPECT_EQ(cells.find("cannot"), std::string::npos);
    } else {
      EXPECT_NE(cells.find(expected[i].Note), std::string::npos);
    }
  }
}

// The exit code says whether every file could be read, whatever kinds they have; the report
// lists every file either way, in the table and in JSON.
TEST(HostClassify, ExitsOneWhenAnyFileCouldNotBeRead) {
  const WrittenSamples written;
  const std::string comServer = written.PathOf("com-server-pe32.dll");
  const std::string noImage = written.PathOf("dos-program.exe");  // read, and of no kind
  const std::string missing = Utf8(written.Dir.Path() / "missing.dll");
  const struct {
    const char* Name;
    std::vector<std::string> Paths;
    int ExitCode;
  } cases[] = {
      {"every file read", {comServer, noImage}, 0},
      {"a missing file last", {comServer, noImage, missing}, 1},
      {"a missing file first", {missing, comServer}, 1},
      {"a folder", {Utf8(written.Dir.Path())}, 1},
      {"an empty file, which cannot be mapped", {written.PathOf("empty.dll")}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const HostRun table = RunHost(Args({"classify"}, c.Paths));
    EXPECT_EQ(table.ExitCode, c.ExitCode) << table.Err;
    EXPECT_EQ(Lines(table.Out).size(), 1 + c.Paths.size()) << table.Out;
    EXPECT_EQ(ClassifyJson(c.Paths, c.ExitCode).size(), c.Paths.size());
  }
}

// "-" is standard input, classified as a file of its bytes would be; however often it is named, it
// is read once and reported each time, and "--" does not change what it means.
TEST(HostClassify, DashClassifiesStandardInput) {
  const WrittenSamples written;
  for (const samples::Sample& sample : written.All) {
    if (sample.Unmappable) continue;  // what no file of it shows: an empty file cannot be mapped
    SCOPED_TRACE(sample.Name);
    const HostRun run =
        hosttest::RunHostWithInput({"classify", "--json", "-", written.PathOf("managed.dll"), "--", "-"},
                                   std::filesystem::u8path(written.PathOf(sample.Name)));
    EXPECT_EQ(run.ExitCode, 0) << run.Err;
    const json result = json::parse(run.Out);
    ASSERT_EQ(result.size(), 3u) << run.Out;
    for (const std::size_t i : {std::size_t{0}, std::size_t{2}}) {
      EXPECT_EQ(result[i].at("path"), "-");
      EXPECT_EQ(result[i].at("kinds"), sample.Kinds);
      EXPECT_EQ(result[i].at("format"), sample.Format ? json(*sample.Format) : json(nullptr));
      EXPECT_FALSE(result[i].contains("error")) << result[i].dump();
    }
    EXPECT_EQ(result[1].at("kinds"), 4) << "the file between them";
  }

  const HostRun table =
      hosttest::RunHostWithInput({"classify", "-"}, std::filesystem::u8path(written.PathOf("com-server-pe32plus.dll")));
  EXPECT_EQ(table.ExitCode, 0) << table.Err;
  const std::vector<std::string> lines = Lines(table.Out);
  ASSERT_EQ(lines.size(), 2u) << table.Out;
  EXPECT_EQ(lines[1].rfind("(standard input)  native, COM server  PE32+", 0), 0u) << lines[1];
}

// Standard input is held whole to be classified: past its bound it is refused without being held,
// and the files around it are still reported.
TEST(HostClassify, StandardInputPastItsBoundIsRefused) {
  const WrittenSamples written;
  const std::filesystem::path large = written.Dir.Path() / "large";
  std::ofstream(large, std::ios::binary).put('M');
  std::filesystem::resize_file(large, (std::uintmax_t{256} << 20) + 1);  // sparse: no disk used
  const HostRun run =
      hosttest::RunHostWithInput({"classify", "--json", "-", written.PathOf("com-server-pe32.dll")}, large);
  EXPECT_EQ(run.ExitCode, 1) << run.Err;
  const json result = json::parse(run.Out);
  ASSERT_EQ(result.size(), 2u) << run.Out;
  EXPECT_EQ(result[0].at("path"), "-");
  EXPECT_EQ(result[0].at("kinds"), 0);
  EXPECT_NE(result[0].value("error", "").find("256 MiB"), std::string::npos) << result[0].dump();
  EXPECT_EQ(result[1].at("kinds"), 3);
}

// A name can hold characters that would break the table's lines or drive the terminal: the table
// shows them escaped, each row on its line; JSON gives the name exactly, escaped as JSON escapes.
TEST(HostClassify, ControlCharactersInNamesAreEscapedInTheTable) {
  const TempDir dir;
  const std::vector<samples::Sample> all = samples::BundledSamples();
  const samples::Sample& comServer = Named(all, "com-server-pe32.dll");
  struct Case {
    std::string Name;
    std::string Shown;
  };
  // Windows names may hold C1 controls and the bidirectional ones, but nothing below U+0020.
  std::vector<Case> cases = {{"next\xC2\x85line.dll", "next\\x85line.dll"},
                             {"right\xE2\x80\xAEllc.exe", "right\\u202ellc.exe"}};
#ifndef _WIN32
  cases.insert(cases.end(), {{"tab\there.dll", "tab\\there.dll"},
                             {"new\nline.dll", "new\\nline.dll"},
                             {"cr\rreturn.dll", "cr\\rreturn.dll"},
                             {"esc\x1B[31mred.dll", "esc\\x1b[31mred.dll"},
                             {"del\x7F.dll", "del\\x7f.dll"}});
#endif
  std::vector<std::string> paths;
  for (const Case& c : cases) paths.push_back(Utf8(dir.Write(c.Name, comServer.Bytes)));
  const std::string folder = Utf8(dir.Path() / "");

  const HostRun table = RunHost(Args({"classify"}, paths));
  EXPECT_EQ(table.ExitCode, 0) << table.Err;
  const std::vector<std::string> lines = Lines(table.Out);
  ASSERT_EQ(lines.size(), 1 + cases.size()) << table.Out;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].Shown);
    EXPECT_EQ(lines[1 + i].rfind(folder + cases[i].Shown + "  ", 0), 0u) << lines[1 + i];
    for (const char c : lines[1 + i]) EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7F);
  }

  const json result = ClassifyJson(paths);
  ASSERT_EQ(result.size(), paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) EXPECT_EQ(result[i].at("path"), paths[i]);
}

}  // namespace
