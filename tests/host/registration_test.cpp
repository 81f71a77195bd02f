// lumbrisk register and unregister on Linux, run as a separate process over a .reg file: what
// registration leaves in the file, what unregistration takes away, and the failures that leave
// the file alone. (Under Wine they would write the shared prefix's real registry; the end-to-end
// run covers regsvr32 there.)
#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>
#include <optional>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/reg_file.h"
#include "platform/testing.h"
#include "server/class_id.h"
#include "tests/handler/environment.h"
#include "tests/host/host_fixture.h"

namespace {

namespace regfile = platform::regfile;
using handlertest::ScopedVariable;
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

// Many runs writing one store at once: each script's key, the catalogue, and registrations that
// come and go. None may lose another's change, and a reader looking on meanwhile always finds a
// whole file.
TEST(HostStore, ParallelWritersSerializeAndReadersSeeWholeFiles) {
  const TempDir dir;
  const std::filesystem::path file = WriteText(dir, "same.reg", kPrepared);
  constexpr int kScripts = 16;
  constexpr int kRegistrations = 8;
  std::vector<std::thread> runs;
  std::vector<HostRun> results(kScripts + kRegistrations);
  for (int i = 0; i < kScripts; ++i) {
    const std::string script =
        Utf8(WriteText(dir, "k" + std::to_string(i) + ".rgs",
                       "HKCU\n{\nNoRemove Software\n{\nKey" + std::to_string(i) + " = s '" + std::to_string(i) + "'\n}\n}\n"));
    runs.emplace_back([&results, i, script, &file] { results[i] = RunHost({"script", "--registry", Utf8(file), script}); });
  }
  for (int i = 0; i < kRegistrations; ++i) {
    runs.emplace_back([&results, i, &file] {
      results[kScripts + i] = RunHost({i % 2 == 0 ? "register" : "unregister", "--registry", Utf8(file)});
    });
  }
  std::atomic<bool> done{false};
  int reads = 0;
  std::string broken;
  std::thread reader([&] {
    while (!done) {
      std::ifstream in(file, std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      const regfile::Parsed parsed = regfile::Parse(bytes);
      if (parsed.Error && broken.empty()) broken = parsed.Error->Text();
      ++reads;
    }
  });
  for (std::thread& run : runs) run.join();
  done = true;
  reader.join();
  EXPECT_EQ(broken, "") << "after " << reads << " reads";
  for (int i = 0; i < kScripts; ++i) {
    EXPECT_EQ(results[i].ExitCode, 0) << results[i].Err;
  }
  for (int i = kScripts; i < kScripts + kRegistrations; ++i) {
    // An unregistration that finds nothing registered fails on the missing approved value.
    EXPECT_TRUE(results[i].ExitCode == 0 || results[i].ExitCode == 3) << results[i].Out << results[i].Err;
    EXPECT_EQ(results[i].Err, "");
  }
  LoadBack(file);
  for (int i = 0; i < kScripts; ++i) {
    EXPECT_EQ(StringValue(HKEY_CURRENT_USER, "Software\\Key" + std::to_string(i), ""), std::to_string(i));
  }
  EXPECT_EQ(StringValue(HKEY_LOCAL_MACHINE, "SOFTWARE\\Orvelle\\Kestrane\\1 Hash", ""), "Hash");
  // Nothing is left beside the store but the lock file.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.Path())) {
    const std::string name = Utf8(entry.path().filename());
    if (name.find(".rgs") == std::string::npos) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"same.reg", "same.reg.lock"}));
}

struct stat Status(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info;
}

// A write keeps the store's identity: its mode, its owner and group, and a symlink to it.
TEST(HostStore, WritingKeepsModeOwnerAndSymlinks) {
  const bool root = ::geteuid() == 0;
  const TempDir dir;
  {
    SCOPED_TRACE("mode, owner and group");
    const std::filesystem::path file = WriteText(dir, "owned.reg", kPrepared);
    ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
    // As root the file may belong to anyone; otherwise it stays this user's.
    const uid_t owner = root ? 12345 : ::geteuid();
    const gid_t group = root ? 23456 : ::getegid();
    ASSERT_EQ(::chown(file.c_str(), owner, group), 0);
    ExpectCode(RunHost({"register", "--registry", Utf8(file)}), "0x00000000", 0);
    const struct stat after = Status(file);
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    EXPECT_EQ(after.st_uid, owner);
    EXPECT_EQ(after.st_gid, group);
    EXPECT_NE(ReadBytes(file), kPrepared);
  }
  {
    SCOPED_TRACE("a relative symlink, written through to its target");
    std::filesystem::create_directories(dir.Path() / "real");
    const std::filesystem::path target = WriteText(dir, "real/store.reg", kPrepared);
    const std::filesystem::path link = dir.Path() / "link.reg";
    std::filesystem::create_symlink("real/store.reg", link);
    ExpectCode(RunHost({"register", "--registry", Utf8(link)}), "0x00000000", 0);
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(std::filesystem::read_symlink(link), "real/store.reg");
    LoadBack(target);
    EXPECT_EQ(StringValue(HKEY_CLASSES_ROOT, "CLSID\\" + ClassId(), ""), "Lumbrisk");
  }
}

// A store that could not be replaced as it is is refused before anything runs, and left as it
// was: a hard-linked file (a rename would split the names apart), a file or folder this user may
// not write. As root, the run is made as nobody, who owns the files.
TEST(HostStore, StoresThatCannotBeReplacedAreRefused) {
  const bool root = ::geteuid() == 0;
  const uid_t user = root ? 65534 : ::geteuid();
  const gid_t group = root ? 65534 : ::getegid();
  const TempDir dir;
  ASSERT_EQ(::chmod(dir.Path().c_str(), 0755), 0);
  const auto run = [&](const std::filesystem::path& file) {
    const std::vector<std::string> arguments{"register", "--registry", Utf8(file)};
    return root ? hosttest::RunHostAs(user, group, arguments) : RunHost(arguments);
  };
  const struct {
    const char* Name;
    mode_t FileMode;
    mode_t FolderMode;
    bool HardLink;
    const char* Message;
  } cases[] = {
      {"hard link", 0644, 0755, true, "hard links"},
      {"read-only file", 0444, 0755, false, "is not writable by this user"},
      {"read-only folder", 0644, 0555, false, "is not writable by this user"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::filesystem::path folder = dir.Path() / c.Name;
    std::filesystem::create_directories(folder);
    const std::filesystem::path file = WriteText(dir, std::string(c.Name) + "/store.reg", kPrepared);
    if (c.HardLink) std::filesystem::create_hard_link(file, folder / "other.reg");
    for (const auto& path : {folder, file}) ASSERT_EQ(::chown(path.c_str(), user, group), 0);
    ASSERT_EQ(::chmod(file.c_str(), c.FileMode), 0);
    ASSERT_EQ(::chmod(folder.c_str(), c.FolderMode), 0);
    const HostRun refused = run(file);
    ::chmod(folder.c_str(), 0755);
    EXPECT_EQ(refused.ExitCode, 2) << refused.Out << refused.Err;
    EXPECT_EQ(refused.Out, "");
    EXPECT_NE(refused.Err.find(c.Message), std::string::npos) << refused.Err;
    EXPECT_EQ(ReadBytes(file), kPrepared);
    EXPECT_EQ(Status(file).st_nlink, c.HardLink ? 2u : 1u);
  }
}

// A write keeps the file's form: an 8-bit REGEDIT4 store with comments stays so.
TEST(HostStore, WritingKeepsTheFilesEncodingAndComments) {
  const TempDir dir;
  const std::string before = "REGEDIT4\r\n\r\n; the approved extensions\r\n"
                             "[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows\\CurrentVersion\\Shell Extensions\\Approved]\r\n"
                             "\r\n; the caf\xE9's hash command\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Orvelle\\Kestrane\\1 Hash]\r\n"
                             "@=\"Hash \xE9\"\r\n";
  const std::filesystem::path file = WriteText(dir, "store.reg", before);
  ExpectCode(RunHost({"register", "--registry", Utf8(file)}), "0x00000000", 0);
  const std::string after = ReadBytes(file);
  EXPECT_EQ(after.substr(0, 12), "REGEDIT4\r\n\r\n");
  // Key names are written as the registry holds them, and comments found without regard to case.
  EXPECT_NE(after.find("; the approved extensions\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Shell "
                       "Extensions\\Approved]\r\n"),
            std::string::npos)
      << after;
  EXPECT_NE(after.find("; the caf\xE9's hash command\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Orvelle\\Kestrane\\1 Hash]\r\n"
                       "@=\"Hash \xE9\"\r\n"),
            std::string::npos)
      << after;
  LoadBack(file);
  EXPECT_EQ(StringValue(HKEY_CLASSES_ROOT, "CLSID\\" + ClassId(), ""), "Lumbrisk");
  EXPECT_EQ(StringValue(HKEY_LOCAL_MACHINE, "SOFTWARE\\Orvelle\\Kestrane\\1 Hash", ""), "Hash \xC3\xA9");
}

// A store that does not exist yet starts as a fresh Windows machine: `lumbrisk register` with the
// default store, its folder not made yet, works at once, and unregistering leaves the approved
// key as Windows has it. A run that changes nothing makes no file.
TEST(HostStore, RegisterCreatesTheDefaultStoreAsAFreshMachineHasIt) {
  const TempDir dir;
  const ScopedVariable unsetFile("LUMBRISK_REGISTRY", std::nullopt);
  const ScopedVariable unsetData("XDG_DATA_HOME", std::nullopt);
  const ScopedVariable home("HOME", Utf8(dir.Path()));
  const std::filesystem::path store = dir.Path() / ".local" / "share" / "lumbrisk" / "registry.reg";

  // Nothing registered yet: the approved value is not there to remove.
  ExpectCode(RunHost({"unregister"}), "0x80070002 ", 3);
  EXPECT_FALSE(std::filesystem::exists(store));

  ExpectCode(RunHost({"register"}), "0x00000000", 0);
  LoadBack(store);
  const std::string clsid = ClassId();
  EXPECT_EQ(StringValue(HKEY_LOCAL_MACHINE, kApproved, clsid), "Lumbrisk");
  EXPECT_EQ(StringValue(HKEY_CLASSES_ROOT, "CLSID\\" + clsid, ""), "Lumbrisk");
  ExpectCode(RunHost({"unregister"}), "0x00000000", 0);
  LoadBack(store);
  EXPECT_TRUE(KeyExists(HKEY_LOCAL_MACHINE, kApproved));
  EXPECT_EQ(StringValue(HKEY_LOCAL_MACHINE, kApproved, clsid), std::nullopt);
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, "CLSID\\" + clsid));

  // The same through LUMBRISK_REGISTRY, in a folder that does not exist yet either.
  const std::filesystem::path named = dir.Path() / "a" / "b" / "store.reg";
  const ScopedVariable file("LUMBRISK_REGISTRY", Utf8(named));
  ExpectCode(RunHost({"register"}), "0x00000000", 0);
  LoadBack(named);
  EXPECT_EQ(StringValue(HKEY_LOCAL_MACHINE, kApproved, clsid), "Lumbrisk");
}

// The verbs that read the store say when they find nothing and why: no store where the default
// points (and what pointed there), or a store without the catalogue key. They still run, on an
// empty catalogue, and exit as they would with one. A file named with --registry must exist.
TEST(HostStore, ReadersNameTheStoreWhenItHoldsNoCatalogue) {
  const TempDir dir;
  const std::string catalogue = "Windows Registry Editor Version 5.00\n\n"
                                "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Orvelle\\Kestrane\\1 Hash]\n@=\"Hash\"\n"
                                "\"Command\"=\"/bin/true %1\"\n";
  const std::filesystem::path withCatalogue = WriteText(dir, "with.reg", catalogue);
  const std::filesystem::path bare =
      WriteText(dir, "bare.reg", "Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\Software\\Kept]\n");
  const std::string missing = Utf8(dir.Path() / "typo.reg");
  const std::string program = Utf8(std::filesystem::read_symlink("/proc/self/exe"));
  const std::string empty = "; the catalogue is empty\n";
  const std::string noKey = " has no catalogue key (HKEY_LOCAL_MACHINE\\SOFTWARE\\Orvelle\\Kestrane)" + empty;

  const ScopedVariable unsetData("XDG_DATA_HOME", std::nullopt);
  const ScopedVariable home("HOME", Utf8(dir.Path()));
  const struct {
    std::optional<std::string> Store;  // LUMBRISK_REGISTRY
    std::optional<std::string> Data;   // XDG_DATA_HOME
    std::string Err;
  } cases[] = {
      {missing, std::nullopt, "no registry at " + missing + " (from LUMBRISK_REGISTRY)" + empty},
      {std::nullopt, Utf8(dir.Path() / "data"),
       "no registry at " + Utf8(dir.Path() / "data" / "lumbrisk" / "registry.reg") + " (from XDG_DATA_HOME)" + empty},
      {std::nullopt, std::nullopt,
       "no registry at " + Utf8(dir.Path() / ".local" / "share" / "lumbrisk" / "registry.reg") +
           " (the default store)" + empty},
      {Utf8(bare), std::nullopt, Utf8(bare) + noKey},
      {Utf8(withCatalogue), std::nullopt, ""},
  };
  for (const auto& c : cases) {
    const ScopedVariable store("LUMBRISK_REGISTRY", c.Store);
    const ScopedVariable data("XDG_DATA_HOME", c.Data);
    for (const std::vector<std::string>& arguments :
         std::vector<std::vector<std::string>>{{"catalogue"}, {"check"}, {"menu", program}}) {
      SCOPED_TRACE(arguments[0] + " with " + c.Store.value_or("") + c.Data.value_or(""));
      const HostRun run = RunHost(arguments);
      EXPECT_EQ(run.ExitCode, 0) << run.Out << run.Err;
      EXPECT_EQ(run.Err, c.Err.empty() ? "" : "lumbrisk " + arguments[0] + ": " + c.Err);
    }
  }
  EXPECT_FALSE(std::filesystem::exists(missing));

  const HostRun named = RunHost({"catalogue", "--registry", missing});
  EXPECT_EQ(named.ExitCode, 2);
  EXPECT_EQ(named.Err, "lumbrisk catalogue: " + missing + ": no such file\n");
}

// `--registry -` reads the store from standard input for the verbs that only read it.
TEST(HostStore, ReadersTakeTheStoreFromStandardInput) {
  const TempDir dir;
  const std::filesystem::path input = WriteText(dir, "store.reg", kPrepared);
  const ScopedVariable store("LUMBRISK_REGISTRY", Utf8(dir.Path() / "unused.reg"));
  HostRun run = hosttest::RunHostWithInput({"catalogue", "--json", "--registry", "-"}, input);
  ASSERT_EQ(run.ExitCode, 0) << run.Err;
  EXPECT_EQ(run.Err, "");
  const nlohmann::json items = nlohmann::json::parse(run.Out);
  ASSERT_EQ(items.size(), 1u) << run.Out;
  EXPECT_EQ(items[0]["keyName"], "1 Hash");

  const std::filesystem::path bare = WriteText(dir, "bare.reg", "Windows Registry Editor Version 5.00\n");
  run = hosttest::RunHostWithInput({"catalogue", "--registry", "-"}, bare);
  EXPECT_EQ(run.ExitCode, 0);
  EXPECT_EQ(run.Err, "lumbrisk catalogue: standard input has no catalogue key "
                     "(HKEY_LOCAL_MACHINE\\SOFTWARE\\Orvelle\\Kestrane); the catalogue is empty\n");

  const std::filesystem::path broken = WriteText(dir, "broken.reg", "not a registry file\n");
  run = hosttest::RunHostWithInput({"catalogue", "--registry", "-"}, broken);
  EXPECT_EQ(run.ExitCode, 2);
  EXPECT_EQ(run.Err.rfind("lumbrisk catalogue: standard input: ", 0), 0u) << run.Err;
}

}  // namespace
