// lumbrisk register and unregister on Linux, run as a separate process over a .reg file: what
// registration leaves in the file, what unregistration takes away, and the failures that leave
// the file alone. (Under Wine they would write the shared prefix's real registry; the end-to-end
// run covers regsvr32 there.)
#include <fstream>
#include <iterator>
#include <optional>

#include <gtest/gtest.h>

#include "platform/reg_file.h"
#include "platform/testing.h"
#include "server/class_id.h"
#include "tests/host/host_fixture.h"

namespace {

namespace regfile = platform::regfile;
using hosttest::HostRun;
using hosttest::Lines;
using hosttest::RunHost;
using hosttest::Utf8;
using testsupport::TempDir;

std::string ReadBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::filesystem::path WriteText(const TempDir& dir, const std::string& name, const std::string& text) {
  return dir.Write(name, std::vector<std::uint8_t>(text.begin(), text.end()));
}

std::string ClassId() {
  WCHAR text[64] = {};
  EXPECT_EQ(::StringFromGUID2(CLSID_Quillet, text, 64), 39);
  return platform::ToUtf8(text);
}

// A key of this process's registry, or nullopt; and a string value of it without its NUL.
bool KeyExists(HKEY root, const std::string& path) {
  HKEY key = nullptr;
  const LSTATUS result = ::RegOpenKeyExW(root, platform::FromUtf8(path).c_str(), 0, KEY_READ, &key);
  if (result == ERROR_SUCCESS) ::RegCloseKey(key);
  return result == ERROR_SUCCESS;
}

std::optional<std::string> StringValue(HKEY root, const std::string& path, const std::string& name) {
  HKEY key = nullptr;
  if (::RegOpenKeyExW(root, platform::FromUtf8(path).c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return std::nullopt;
  WCHAR data[1024] = {};
  DWORD size = sizeof data - sizeof(WCHAR);
  DWORD type = 0;
  const WString valueName = platform::FromUtf8(name);
  const LSTATUS result = ::RegQueryValueExW(key, name.empty() ? nullptr : valueName.c_str(), nullptr, &type,
                                            reinterpret_cast<BYTE*>(data), &size);
  ::RegCloseKey(key);
  if (result != ERROR_SUCCESS || type != REG_SZ) return std::nullopt;
  return platform::ToUtf8(data);
}

// This process's registry becomes what the file holds.
void LoadBack(const std::filesystem::path& file) {
  platform::testing::ResetRegistry();
  const auto problem = regfile::LoadFile(file);
  ASSERT_FALSE(problem) << problem->Text();
}

constexpr char kApproved[] = R"(Software\Microsoft\Windows\CurrentVersion\Shell Extensions\Approved)";

// The approved-extensions key registration needs, and a catalogue that must survive both ways.
constexpr char kPrepared[] = "Windows Registry Editor Version 5.00\n\n"
                             "[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows\\CurrentVersion\\Shell Extensions\\Approved]\n"
                             "\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Orvelle\\Kestrane\\1 Hash]\n@=\"Hash\"\n";

void ExpectCode(const HostRun& run, const std::string& code, int exitCode) {
  EXPECT_EQ(run.ExitCode, exitCode) << run.Out << run.Err;
  const std::vector<std::string> lines = Lines(run.Out);
  ASSERT_EQ(lines.size(), 1u) << run.Out;
  EXPECT_EQ(lines[0].substr(0, code.size()), code);
}

TEST(HostRegistration, RegisterWritesTheClassTheHandlersAndTheApprovedValueAndUnregisterTakesThemBack) {
  const TempDir dir;
  const std::filesystem::path file = WriteText(dir, "registry.reg", kPrepared);
  const std::string clsid = ClassId();
  const std::string classKey = "CLSID\\" + clsid;
  const std::string handlers[] = {"dllfile\\ShellEx\\ContextMenuHandlers\\Kestrane",
                                  "exefile\\ShellEx\\ContextMenuHandlers\\Kestrane"};
  // The module is the lumbrisk program itself on Linux.
  const std::filesystem::path program = std::filesystem::canonical(
      std::filesystem::read_symlink("/proc/self/exe").parent_path() / LUMBRISK_HOST_FROM_TEST);

  for (int round = 0; round < 2; ++round) {  // registering twice leaves one registration
    SCOPED_TRACE("register, round " + std::to_string(round + 1));
    ExpectCode(RunHost({"register", "--registry", Utf8(file)}), "0x00000000", 0);
    LoadBack(file);
    EXPECT_EQ(StringValue(HKEY_CLASSES_ROOT, classKey, ""), "Lumbrisk");
    EXPECT_EQ(StringValue(HKEY_CLASSES_ROOT, classKey + "\\InprocServer32", ""), Utf8(program));
    EXPECT_EQ(StringValue(HKEY_CLASSES_ROOT, classKey + "\\InprocServer32", "ThreadingModel"), "Apartment");
    for (const std::string& handler : handlers) EXPECT_EQ(StringValue(HKEY_CLASSES_ROOT, handler, ""), clsid);
    EXPECT_EQ(StringValue(HKEY_LOCAL_MACHINE, kApproved, clsid), "Lumbrisk");
    EXPECT_EQ(StringValue(HKEY_LOCAL_MACHINE, "SOFTWARE\\Orvelle\\Kestrane\\1 Hash", ""), "Hash");
  }

  ExpectCode(RunHost({"unregister", "--registry", Utf8(file)}), "0x00000000", 0);
  LoadBack(file);
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, classKey));
  for (const std::string& handler : handlers) EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, handler));
  EXPECT_EQ(StringValue(HKEY_LOCAL_MACHINE, kApproved, clsid), std::nullopt);
  // NoRemove keys stay, empty as they are now.
  for (const char* kept : {"CLSID", "dllfile\\ShellEx\\ContextMenuHandlers", "exefile\\ShellEx\\ContextMenuHandlers"}) {
    EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, kept)) << kept;
  }
  EXPECT_TRUE(KeyExists(HKEY_LOCAL_MACHINE, kApproved));
  EXPECT_EQ(StringValue(HKEY_LOCAL_MACHINE, "SOFTWARE\\Orvelle\\Kestrane\\1 Hash", ""), "Hash");
}

// Registration opens the approved-extensions key and never creates it; without it nothing is
// written. Unregistering what is not registered fails on the missing approved value the same way.
TEST(HostRegistration, FailuresLeaveTheFileAsItWas) {
  const TempDir dir;
  const std::string withoutApproved = "Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\Software\\Kept]\n";
  const struct {
    const char* Verb;
    std::string Before;
  } cases[] = {
      {"register", withoutApproved},
      {"unregister", withoutApproved},
      {"unregister", kPrepared},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Verb) + " on " + c.Before);
    const std::filesystem::path file = WriteText(dir, "registry.reg", c.Before);
    const HostRun run = RunHost({c.Verb, "--registry", Utf8(file)});
    ExpectCode(run, "0x80070002 ", 3);
    EXPECT_EQ(ReadBytes(file), c.Before);
  }
}

TEST(HostRegistration, WrongCommandLinesExitWithUsage) {
  const TempDir dir;
  const std::filesystem::path file = WriteText(dir, "registry.reg", kPrepared);
  const std::vector<std::vector<std::string>> cases = {
      {"register", "--registry", Utf8(file), "extra"},
      {"unregister", "--unregister"},
      {"register", "--registry", Utf8(dir.Path() / "missing.reg")},
  };
  for (const auto& arguments : cases) {
    SCOPED_TRACE(arguments.back());
    const HostRun run = RunHost(arguments);
    EXPECT_EQ(run.ExitCode, 2) << run.Out << run.Err;
    EXPECT_EQ(run.Out, "");
  }
  EXPECT_EQ(ReadBytes(file), kPrepared);
  EXPECT_FALSE(std::filesystem::exists(dir.Path() / "missing.reg"));
}

}  // namespace
