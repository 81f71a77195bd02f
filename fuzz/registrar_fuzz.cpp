// Fuzz target for registry scripts: variable expansion, the tokenizer and the walk in both modes,
// against the portable registry emptied before each input. Beyond the sanitizers' own checks it
// holds every run to what must be true of any script:
// - a run ends in S_OK or a failure code, with no key and no module left open;
// - a script changes only the trees of the roots it names. Every tree starts with keys of its
//   own that no script put there, and a tree whose root the script never names must be exactly as
//   it was (HKCR lies inside HKLM: naming HKLM allows both, naming HKCR only the classes);
// - a registering run that fails in its first root block leaves every key and value that was
//   there before it as it was (restored values may come back in another order). Later root
//   blocks are not held to it: the blocks before them stay applied, and those may have changed
//   what was there. With a failure planned, a run is held to it only when it failed with the
//   planned error: the planned failure was then spent in the run, and the taking back met none;
// - however deep the blocks nest, the walk fails with an error instead of running out of stack.
//   It runs on a thread with a small stack, so recursion without a bound would overflow within a
//   couple of thousand levels rather than the tens of thousands that the main stack takes.
// One input in four has a registry or resource call fail at a point chosen by a hash of the input.
//
// Input: one options byte, then as many "NAME=VALUE\n" lines as its high four bits say (the
// script's variables, 8-bit text in the ANSI code page), then the script.
//   bit 0  the script is UTF-16LE text, run with RunScript; else 8-bit text held in a module's
//          REGISTRY resource and run with RunResourceScript, as registration runs it
//   bit 1  register twice before unregistering, so the second run meets its own keys
// The module's standard variables (CLSID_Kestrane, PROJNAME, MODULE, Module_Raw, APPID) follow the
// input's, so the input's win a lookup and the real script expands as it is.
#include <pthread.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "handler/registry_key.h"
#include "fuzz/fuzz_check.h"
#include "platform/testing.h"
#include "platform/win32.h"
#include "registrar/registrar.h"
#include "registrar/script_parser.h"
#include "registrar/script_runner.h"

namespace {

constexpr unsigned kUtf16Script = 1;
constexpr unsigned kRegisterTwice = 2;
constexpr UINT kScriptResourceId = 202;

// Room for the levels that kMaxBlockDepth allows with the sanitizers' larger frames, and little
// more: a walk without its bound overflows this after a couple of thousand levels.
constexpr std::size_t kWalkStackBytes = std::size_t{1} << 20;

// The trees that the check tells apart. HKEY_CLASSES_ROOT is HKLM\SOFTWARE\Classes, so the
// machine's tree is HKLM without it.
enum Tree : unsigned { kMachine, kClasses, kUser, kUsers, kConfig, kTreeCount };

struct TreeRoot {
  const char* Name;
  HKEY Root;
  LPCWSTR Path;
  // Left out of the dump: another tree's.
  LPCWSTR Skip;
};
const std::array<TreeRoot, kTreeCount> kTrees = {{
    {"HKLM without its classes", HKEY_LOCAL_MACHINE, WSTR(""), WSTR("SOFTWARE\\Classes")},
    {"HKCR", HKEY_LOCAL_MACHINE, WSTR("SOFTWARE\\Classes"), nullptr},
    {"HKCU", HKEY_CURRENT_USER, WSTR(""), nullptr},
    {"HKU", HKEY_USERS, WSTR(""), nullptr},
    {"HKCC", HKEY_CURRENT_CONFIG, WSTR(""), nullptr},
}};

// The trees a root of a script may change.
unsigned TreesOf(HKEY root) {
  if (root == HKEY_LOCAL_MACHINE) return (1u << kMachine) | (1u << kClasses);
  if (root == HKEY_CLASSES_ROOT) return 1u << kClasses;
  if (root == HKEY_CURRENT_USER) return 1u << kUser;
  if (root == HKEY_USERS) return 1u << kUsers;
  if (root == HKEY_CURRENT_CONFIG) return 1u << kConfig;
  return 0;  // HKPD and HKDD: nothing the substitute has
}

// Keys that a registration finds on a machine: the catalogue, other classes and handlers, and a
// key of every other tree. Scripts may name them, so they also give the walk existing keys to meet.
struct Bystander {
  HKEY Root;
  LPCWSTR Path;
  LPCWSTR ValueName;
  LPCWSTR Value;
};
const Bystander kBystanders[] = {
    {HKEY_LOCAL_MACHINE, WSTR("SOFTWARE\\Orvelle\\Kestrane\\Depends"), nullptr, WSTR("Dependencies")},
    {HKEY_LOCAL_MACHINE, WSTR("SOFTWARE\\Orvelle\\Kestrane\\Depends"), WSTR("Command"), WSTR("depends.exe %1")},
    {HKEY_LOCAL_MACHINE, WSTR("SYSTEM\\CurrentControlSet"), WSTR("Current"), WSTR("1")},
    {HKEY_CLASSES_ROOT, WSTR("CLSID\\{00021401-0000-0000-C000-000000000046}\\InprocServer32"), nullptr,
     WSTR("shell32.dll")},
    {HKEY_CLASSES_ROOT, WSTR("dllfile\\ShellEx\\ContextMenuHandlers\\Other"), nullptr,
     WSTR("{00021401-0000-0000-C000-000000000046}")},
    {HKEY_CLASSES_ROOT, WSTR("exefile"), nullptr, WSTR("Application")},
    {HKEY_CURRENT_USER, WSTR("Software\\Bystander"), WSTR("Kept"), WSTR("yes")},
    {HKEY_USERS, WSTR(".DEFAULT\\Software\\Bystander"), WSTR("Kept"), WSTR("yes")},
    {HKEY_CURRENT_CONFIG, WSTR("Software\\Fonts"), WSTR("LogPixels"), WSTR("96")},
};

void PlaceBystanders() {
  for (const Bystander& b : kBystanders) {
    CRegistryKey key;
    CHECK(::RegCreateKeyExW(b.Root, b.Path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key.Key, nullptr) ==
          ERROR_SUCCESS);
    const auto bytes = static_cast<DWORD>((::lstrlenW(b.Value) + 1) * sizeof(WCHAR));
    CHECK(::RegSetValueExW(key.Key, b.ValueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(b.Value), bytes) ==
          ERROR_SUCCESS);
  }
}

// A tree as text: every key with its values (name, type, bytes) in the registry's order, so any
// change to a key or a value, or to their order, changes the text.
void DumpKey(HKEY key, const WString& path, LPCWSTR skip, WString& out) {
  DWORD subkeys = 0, maxSubkey = 0, values = 0, maxValueName = 0, maxData = 0;
  CHECK(::RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subkeys, &maxSubkey, nullptr, &values, &maxValueName,
                           &maxData, nullptr, nullptr) == ERROR_SUCCESS);
  out += WSTR("[");
  out += path;
  out += WSTR("]\n");
  std::vector<WCHAR> name(std::size_t{maxValueName} + 1);
  std::vector<BYTE> data(std::size_t{maxData} + 1);
  for (DWORD i = 0; i < values; ++i) {
    DWORD nameLength = static_cast<DWORD>(name.size());
    DWORD type = 0;
    DWORD size = static_cast<DWORD>(data.size());
    CHECK(::RegEnumValueW(key, i, name.data(), &nameLength, nullptr, &type, data.data(), &size) == ERROR_SUCCESS);
    out.append(name.data(), nameLength);
    // Name, type and bytes, each unit of the last two a WCHAR of its own: exact, if not readable.
    out += WSTR("\n");
    out += static_cast<WCHAR>(type & 0xFFFF);
    out += static_cast<WCHAR>(type >> 16);
    for (DWORD b = 0; b < size; ++b) out += static_cast<WCHAR>(data[b]);
    out += WSTR("\n");
  }
  std::vector<WCHAR> child(std::size_t{maxSubkey} + 1);
  for (DWORD i = 0; i < subkeys; ++i) {
    DWORD childLength = static_cast<DWORD>(child.size());
    CHECK(::RegEnumKeyExW(key, i, child.data(), &childLength, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS);
    const WString childName(child.data(), childLength);
    const WString childPath = path.empty() ? childName : path + WSTR("\\") + childName;
    if (skip != nullptr && ::lstrcmpiW(childPath.c_str(), skip) == 0) continue;
    CRegistryKey opened;
    CHECK(::RegOpenKeyExW(key, childName.c_str(), 0, KEY_READ, &opened.Key) == ERROR_SUCCESS);
    DumpKey(opened.Key, childPath, skip, out);
  }
}

// Every key and every value of every tree, one entry each, so that a later state can be asked
// whether it still has them all, whatever their order.
void CollectKey(HKEY key, const WString& path, std::set<WString>& out) {
  DWORD subkeys = 0, maxSubkey = 0, values = 0, maxValueName = 0, maxData = 0;
  CHECK(::RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subkeys, &maxSubkey, nullptr, &values, &maxValueName,
                           &maxData, nullptr, nullptr) == ERROR_SUCCESS);
  out.insert(WSTR("[") + path + WSTR("]"));
  std::vector<WCHAR> name(std::size_t{maxValueName} + 1);
  std::vector<BYTE> data(std::size_t{maxData} + 1);
  for (DWORD i = 0; i < values; ++i) {
    DWORD nameLength = static_cast<DWORD>(name.size());
    DWORD type = 0;
    DWORD size = static_cast<DWORD>(data.size());
    CHECK(::RegEnumValueW(key, i, name.data(), &nameLength, nullptr, &type, data.data(), &size) == ERROR_SUCCESS);
    WString entry = WSTR("[") + path + WSTR("]\n") + WString(name.data(), nameLength) + WSTR("\n");
    entry += static_cast<WCHAR>(type & 0xFFFF);
    entry += static_cast<WCHAR>(type >> 16);
    for (DWORD b = 0; b < size; ++b) entry += static_cast<WCHAR>(data[b]);
    out.insert(std::move(entry));
  }
  std::vector<WCHAR> child(std::size_t{maxSubkey} + 1);
  for (DWORD i = 0; i < subkeys; ++i) {
    DWORD childLength = static_cast<DWORD>(child.size());
    CHECK(::RegEnumKeyExW(key, i, child.data(), &childLength, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS);
    const WString childName(child.data(), childLength);
    CRegistryKey opened;
    CHECK(::RegOpenKeyExW(key, childName.c_str(), 0, KEY_READ, &opened.Key) == ERROR_SUCCESS);
    CollectKey(opened.Key, path + WSTR("\\") + childName, out);
  }
}

std::set<WString> Everything() {
  std::set<WString> out;
  for (const HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER, HKEY_USERS, HKEY_CURRENT_CONFIG}) {
    CollectKey(root, WString(1, static_cast<WCHAR>(u'0' + (reinterpret_cast<ULONG_PTR>(root) & 0xF))), out);
  }
  return out;
}

WString DumpTree(Tree tree) {
  const TreeRoot& t = kTrees[tree];
  CRegistryKey key;
  CHECK(::RegOpenKeyExW(t.Root, t.Path, 0, KEY_READ, &key.Key) == ERROR_SUCCESS);
  WString out;
  DumpKey(key.Key, t.Path, t.Skip, out);
  return out;
}

const std::array<WString, kTreeCount>& Untouched() {
  static const std::array<WString, kTreeCount> trees = [] {
    platform::testing::ResetRegistry();
    PlaceBystanders();
    std::array<WString, kTreeCount> dumps;
    for (unsigned t = 0; t < kTreeCount; ++t) dumps[t] = DumpTree(static_cast<Tree>(t));
    return dumps;
  }();
  return trees;
}

// 8-bit text widened as the registrar widens its resource: the thread's ANSI code page.
WString Widen(std::string_view bytes) {
  if (bytes.empty()) return {};
  WString text(bytes.size(), 0);
  const int length = ::MultiByteToWideChar(CP_THREAD_ACP, 0, bytes.data(), static_cast<int>(bytes.size()),
                                           text.data(), static_cast<int>(text.size()));
  CHECK(length > 0);
  text.resize(static_cast<std::size_t>(length));
  return text;
}

WString FromUtf16Le(std::string_view bytes) {
  WString text(bytes.size() / 2, 0);
  for (std::size_t i = 0; i < text.size(); ++i) {
    text[i] = static_cast<WCHAR>(static_cast<unsigned char>(bytes[2 * i]) |
                                 static_cast<unsigned char>(bytes[2 * i + 1]) << 8);
  }
  return text;
}

void AddVariables(CRegObject& registrar, std::string_view& rest, unsigned count) {
  for (unsigned i = 0; i < count && !rest.empty(); ++i) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    const std::size_t equals = line.find('=');
    const WString name = Widen(line.substr(0, equals));
    const WString value = equals == std::string_view::npos ? WString() : Widen(line.substr(equals + 1));
    CHECK(registrar.AddVariable(name.c_str(), value.c_str()) == S_OK);
  }
  CHECK(registrar.AddVariable(WSTR("CLSID_Kestrane"), WSTR("{6C1F0C2E-54D4-4B7A-9A51-3C8E2F4B7D10}")) == S_OK);
  CHECK(registrar.AddVariable(WSTR("PROJNAME"), WSTR("Lumbrisk")) == S_OK);
  CHECK(registrar.AddVariable(WSTR("MODULE"), WSTR("C:\\Program Files\\Lumbrisk\\lumbrisk.dll")) == S_OK);
  CHECK(registrar.AddVariable(WSTR("Module_Raw"), WSTR("C:\\Program Files\\Lumbrisk\\lumbrisk.dll")) == S_OK);
  CHECK(registrar.AddVariable(WSTR("APPID"), WSTR("")) == S_OK);
}

// The trees whose roots the script names. The walk reads the expanded text only through
// NextToken, one token after the other from the start (a failed root block is read again from its
// start), so the tokens read here are all the tokens any walk can take a root name from.
unsigned NamedTrees(CRegObject& registrar, LPCWSTR script) {
  CRegScriptParser parser(&registrar);
  std::unique_ptr<WCHAR[]> expanded;
  if (FAILED(parser.ExpandVariables(script, expanded))) return 0;
  std::vector<WCHAR> token(registrar::kTokenBufferLength);
  unsigned trees = 0;
  parser.Cursor = expanded.get();
  while (SUCCEEDED(parser.NextToken(token.data()))) {
    // Every root name starts with an H: the others need no look-up.
    if (token[0] != WSTR('H') && token[0] != WSTR('h')) continue;
    if (const HKEY root = registrar::FindRootKey(token.data())) trees |= TreesOf(root);
  }
  return trees;
}

// True when a failed registering run of the script can only have failed in its first root block:
// the script has one root block, or its first one does not read in the registering grammar.
bool FailsInFirstBlock(CRegObject& registrar, LPCWSTR script) {
  CRegScriptParser parser(&registrar);
  std::unique_ptr<WCHAR[]> expanded;
  if (FAILED(parser.ExpandVariables(script, expanded))) return true;
  std::vector<WCHAR> token(registrar::kTokenBufferLength);
  parser.Cursor = expanded.get();
  if (FAILED(parser.NextToken(token.data())) || registrar::FindRootKey(token.data()) == nullptr) return true;
  if (FAILED(parser.NextToken(token.data())) || token[0] != WSTR('{')) return true;
  if (FAILED(parser.CheckBlock(token.data(), true))) return true;
  parser.SkipBlanks();
  return *parser.Cursor == 0;
}

// A file that stands for the module holding the script: the substitute loads resources only
// from files that exist. It lies beside the fuzzer, under one name for every run and job, so
// nothing is left behind elsewhere when a run ends in a crash.
const std::filesystem::path& ModulePath() {
  static const std::filesystem::path path = [] {
    std::filesystem::path file =
        std::filesystem::read_symlink("/proc/self/exe").parent_path() / "registrar_fuzz.module";
    std::ofstream(file) << "stands for a module with a REGISTRY resource\n";
    CHECK(std::filesystem::exists(file));
    return file;
  }();
  return path;
}

// Runs `work` on a thread of kWalkStackBytes (one per input: the thread costs more than most runs).
void OnSmallStack(const std::function<void()>& work) {
  pthread_attr_t attributes;
  CHECK(::pthread_attr_init(&attributes) == 0);
  CHECK(::pthread_attr_setstacksize(&attributes, kWalkStackBytes) == 0);
  pthread_t thread;
  const auto start = [](void* argument) -> void* {
    (*static_cast<const std::function<void()>*>(argument))();
    return nullptr;
  };
  CHECK(::pthread_create(&thread, &attributes, start, const_cast<std::function<void()>*>(&work)) == 0);
  CHECK(::pthread_join(thread, nullptr) == 0);
  ::pthread_attr_destroy(&attributes);
}

void InjectFailure(std::size_t hash) {
  using platform::testing::Call;
  // Not RegCloseKey: a failed close leaves its key open by design, and Windows fails it only for
  // a handle that is not one.
  constexpr Call kCalls[] = {Call::RegOpenKeyExW,    Call::RegCreateKeyExW, Call::RegEnumKeyExW,
                             Call::RegSetValueExW,   Call::RegDeleteValueW, Call::RegDeleteKeyW,
                             Call::RegDeleteKeyExW,  Call::RegQueryInfoKeyW, Call::LoadLibraryExW,
                             Call::FindResourceW,    Call::LoadResource};
  platform::testing::FailCall(kCalls[(hash / 4) % std::size(kCalls)], ERROR_ACCESS_DENIED,
                              static_cast<unsigned>((hash / 64) % 64));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::array<WString, kTreeCount>& untouched = Untouched();
  const unsigned options = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);

  CRegObject registrar;
  AddVariables(registrar, rest, options >> 4);
  const bool utf16 = (options & kUtf16Script) != 0;
  const WString script = utf16 ? FromUtf16Le(rest) : Widen(rest);
  const unsigned allowed = NamedTrees(registrar, script.c_str());
  const bool firstBlockOnly = FailsInFirstBlock(registrar, script.c_str());

  // The substitute's modules: the script as the REGISTRY resource of a module file.
  const WString modulePath = platform::FromUtf8(ModulePath().string());
  std::vector<platform::testing::TestResource> resources(1);
  resources[0].TypeName = WSTR("REGISTRY");
  resources[0].NameId = kScriptResourceId;
  resources[0].Bytes = std::string(rest);
  const platform::testing::ResourceModule module(modulePath, std::move(resources));

  platform::testing::ResetRegistry();
  PlaceBystanders();
  const std::size_t hash = std::hash<std::string_view>()(
      std::string_view(reinterpret_cast<const char*>(data), size));
  const bool injected = hash % 4 == 0;
  constexpr HRESULT kInjected = static_cast<HRESULT>(0x80070005);  // ERROR_ACCESS_DENIED, as planned

  const auto run = [&](bool registering) {
    HRESULT result = E_UNEXPECTED;
    if (utf16) {
      CRegScriptParser parser(&registrar);
      registrar::ScriptDiagnostic diagnostic;
      parser.Diagnostic = &diagnostic;
      result = parser.RunScript(script.c_str(), registering);
      // Every syntax error says why, at a place inside the text; a success says nothing.
      const auto lines = 1 + static_cast<unsigned>(std::count(script.begin(), script.end(), WSTR('\n')));
      if (result == DISP_E_EXCEPTION) {
        CHECK(diagnostic.Line >= 1 && diagnostic.Line <= lines && diagnostic.Column >= 1 && !diagnostic.Reason.empty());
      }
      if (SUCCEEDED(result)) CHECK(diagnostic.Line == 0 && diagnostic.Reason.empty());
    } else {
      result = RunResourceScript(registrar, modulePath.c_str(), kScriptResourceId, WSTR("REGISTRY"), registering);
    }
    CHECK(result == S_OK || FAILED(result));
    CHECK(platform::testing::OpenRegistryKeyCount() == 0);
    CHECK(platform::testing::LoadedModuleCount() == 0);
    return result;
  };
  // A registering run that fails leaves all that was there before it. `before` is read with no
  // failure planned; the state after only when none can still be pending.
  const auto registerKeeping = [&](bool canReadBefore) {
    std::set<WString> before;
    const bool check = firstBlockOnly && canReadBefore;
    if (check) before = Everything();
    if (injected && canReadBefore) InjectFailure(hash);
    const HRESULT result = run(true);
    if (!check || SUCCEEDED(result) || (injected && result != kInjected)) return;
    const std::set<WString> after = Everything();
    for (const WString& entry : before) {
      if (after.count(entry) == 0) {
        std::fprintf(stderr, "a failed registration (0x%08X) lost or changed: %s\n", static_cast<unsigned>(result),
                     platform::ToUtf8(entry.substr(0, entry.find(WSTR('\n')))).c_str());
        FuzzFail(__FILE__, __LINE__, "a failed registration leaves what was there");
      }
    }
  };
  // Reading the trees makes registry calls, which a planned failure would hit: with one
  // planned, they are read once, after the last run.
  const auto checkTrees = [&] {
    for (unsigned t = 0; t < kTreeCount; ++t) {
      if ((allowed & (1u << t)) != 0) continue;
      if (DumpTree(static_cast<Tree>(t)) != untouched[t]) {
        std::fprintf(stderr, "a tree whose root the script does not name was changed: %s\n", kTrees[t].Name);
        FuzzFail(__FILE__, __LINE__, "unnamed trees unchanged");
      }
    }
  };

  OnSmallStack([&] {
    registerKeeping(true);
    if (!injected) checkTrees();
    if ((options & kRegisterTwice) != 0) {
      registerKeeping(!injected);
      if (!injected) checkTrees();
    }
    run(false);
    platform::testing::ClearInjectedFailures();
    checkTrees();
  });
  platform::testing::TakeReleaseLog();
  return 0;
}
