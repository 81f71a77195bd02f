// Module handles of the substitute. The program is one module (its resources are the embedded
// ones); a file loaded as a data file is another handle on the same resources when it is the
// program's file, or on the resources a test registered for it. advapi32.dll and kernel32.dll
// are pseudo modules that only answer GetProcAddress.
#include "platform/portable/modules.h"

#include <cerrno>
#include <cstdint>
#include <deque>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "platform/portable/fault_injection.h"
#include "platform/portable/file_errors.h"
#include "platform/portable/registry.h"
#include "platform/portable/upcase.h"
#include "platform/portable/win32_call.h"
#include "platform/testing.h"
#include "platform/this_module.h"

namespace platform::portable {
namespace {

using platform::testing::Call;

// A resource type or name: a number, or (when Text is not empty) a text kept upcased, since
// Windows compares them without regard to case.
struct ResourceKey {
  WORD Id = 0;
  WString Text;
};

struct Resource {
  ResourceKey Type;
  ResourceKey Name;
  const unsigned char* Data;
  std::size_t Size;
};

struct ResourceSet {
  // A deque keeps the addresses that FindResourceW hands out while the program's set grows.
  std::deque<Resource> Items;
  // Bytes owned by a test's set; the program's bytes are static.
  std::vector<std::string> Storage;
};

struct FileId {
  dev_t Device;
  ino_t Inode;
  bool operator<(const FileId& other) const {
    return Device != other.Device ? Device < other.Device : Inode < other.Inode;
  }
};

// Windows places modules at 64 KiB boundaries and marks a data-file module by setting bit 0.
constexpr std::uintptr_t kProgramModule = 0x00400000;
constexpr std::uintptr_t kAdvapi32Module = 0x7FF10000;
constexpr std::uintptr_t kKernel32Module = 0x7FF20000;
constexpr std::uintptr_t kFirstDataFileModule = 0x10000000;
constexpr std::uintptr_t kModuleStep = 0x10000;

struct ModuleState {
  std::mutex Lock;
  std::shared_ptr<ResourceSet> Program = std::make_shared<ResourceSet>();
  std::map<std::uintptr_t, std::shared_ptr<const ResourceSet>> DataFiles;
  std::uintptr_t NextDataFile = kFirstDataFileModule;
  WString FileNameOverride;
  std::map<WString, std::shared_ptr<ResourceSet>> TestModules;
  std::set<std::string> HiddenProcedures;
};

ModuleState& State() {
  static ModuleState state;
  return state;
}

ResourceKey KeyOf(const WCHAR* nameOrId) {
  if (IS_INTRESOURCE(nameOrId)) {
    return {static_cast<WORD>(reinterpret_cast<std::uintptr_t>(nameOrId)), {}};
  }
  WStringView text(nameOrId);
  // "#123" names the number 123, as on Windows.
  if (text.size() > 1 && text[0] == u'#') {
    unsigned long value = 0;
    bool digits = true;
    for (WCHAR c : text.substr(1)) {
      if (c < u'0' || c > u'9' || value > 0xFFFF) {
        digits = false;
        break;
      }
      value = value * 10 + static_cast<unsigned long>(c - u'0');
    }
    if (digits && value <= 0xFFFF) return {static_cast<WORD>(value), {}};
  }
  WString upper;
  upper.reserve(text.size());
  for (WCHAR c : text) upper.push_back(Upcase(c));
  return {0, std::move(upper)};
}

bool Same(const ResourceKey& a, const ResourceKey& b) {
  return a.Text.empty() ? b.Text.empty() && a.Id == b.Id : a.Text == b.Text;
}

std::shared_ptr<const ResourceSet> SetOf(HMODULE module) {
  ModuleState& state = State();
  const auto value = reinterpret_cast<std::uintptr_t>(module);
  std::lock_guard guard(state.Lock);
  if (module == nullptr || value == kProgramModule) return state.Program;
  auto it = state.DataFiles.find(value);
  return it == state.DataFiles.end() ? nullptr : it->second;
}

std::string ProgramPath() {
  std::string path(256, '\0');
  for (;;) {
    const ssize_t length = ::readlink("/proc/self/exe", path.data(), path.size());
    if (length < 0) return {};
    if (static_cast<std::size_t>(length) < path.size()) {
      path.resize(static_cast<std::size_t>(length));
      return path;
    }
    path.resize(path.size() * 2);
  }
}

WString ProgramFileName() {
  ModuleState& state = State();
  {
    std::lock_guard guard(state.Lock);
    if (!state.FileNameOverride.empty()) return state.FileNameOverride;
  }
  return platform::FromUtf8(ProgramPath());
}

// The file's identity, or the Windows error for not reaching it.
DWORD IdentifyFile(const std::string& path, FileId& id) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return Win32ErrorForPath(errno);
  // Windows opens the file to load it: a folder or an unreadable file is access denied.
  if (S_ISDIR(info.st_mode)) return ERROR_ACCESS_DENIED;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Win32ErrorForPath(errno);
  ::close(fd);
  id = {info.st_dev, info.st_ino};
  return ERROR_SUCCESS;
}

bool SameFile(const FileId& id, const WString& path) {
  struct stat info {};
  return !path.empty() && ::stat(platform::ToUtf8(path).c_str(), &info) == 0 &&
         info.st_dev == id.Device && info.st_ino == id.Inode;
}

bool EqualAsciiNoCase(WStringView a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Upcase(a[i]) != Upcase(static_cast<WCHAR>(static_cast<unsigned char>(b[i])))) return false;
  }
  return true;
}

template <typename Function>
FARPROC AsProcedure(Function* function) {
  // Through void (*)(), the one function type that converts to any other without a warning.
  return reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(function));
}

}  // namespace

void RegisterProgramResources(const EmbeddedResource* resources, std::size_t count) {
  ModuleState& state = State();
  std::lock_guard guard(state.Lock);
  for (std::size_t i = 0; i < count; ++i) {
    const EmbeddedResource& r = resources[i];
    ResourceKey type = r.TypeName ? KeyOf(r.TypeName) : ResourceKey{r.TypeId, {}};
    ResourceKey name = r.Name ? KeyOf(r.Name) : ResourceKey{r.NameId, {}};
    state.Program->Items.push_back({std::move(type), std::move(name), r.Data, r.Size});
  }
}

// The resources that loading `fileName` as a data file finds: the program's own, a test module's,
// or null with the last error set.
static std::shared_ptr<const ResourceSet> ResourcesOfFile(LPCWSTR fileName) {
  ModuleState& state = State();
  {
    // The name a test gave the program stands for it, whether or not a file is there.
    std::lock_guard guard(state.Lock);
    if (!state.FileNameOverride.empty() && state.FileNameOverride == fileName) return state.Program;
  }
  FileId id{};
  if (const DWORD error = IdentifyFile(platform::ToUtf8(fileName), id); error != ERROR_SUCCESS) {
    SetLastError(error);
    return nullptr;
  }
  if (SameFile(id, ProgramFileName())) {
    std::lock_guard guard(state.Lock);
    return state.Program;
  }
  std::vector<std::pair<WString, std::shared_ptr<ResourceSet>>> candidates;
  {
    std::lock_guard guard(state.Lock);
    candidates.assign(state.TestModules.begin(), state.TestModules.end());
  }
  for (const auto& [path, set] : candidates) {
    if (SameFile(id, path)) return set;
  }
  // A file with no resources we know is no module the substitute can load.
  SetLastError(ERROR_BAD_EXE_FORMAT);
  return nullptr;
}

}  // namespace platform::portable

using namespace platform::portable;

HINSTANCE platform::ThisModule() { return reinterpret_cast<HINSTANCE>(kProgramModule); }

DWORD GetModuleFileNameW(HMODULE module, LPWSTR fileName, DWORD size) {
  if (ShouldFail(Call::GetModuleFileNameW)) return 0;
  return platform::portable::Win32Call<DWORD>(0, [&]() -> DWORD {
    if (module != nullptr && reinterpret_cast<std::uintptr_t>(module) != kProgramModule) {
      SetLastError(ERROR_MOD_NOT_FOUND);
      return 0;
    }
    const WString path = ProgramFileName();
    if (path.empty()) {
      SetLastError(ERROR_GEN_FAILURE);
      return 0;
    }
    if (size == 0 || fileName == nullptr) {
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return 0;
    }
    if (path.size() < size) {
      path.copy(fileName, path.size());
      fileName[path.size()] = u'\0';
      return static_cast<DWORD>(path.size());
    }
    // Too small: as much as fits with a null at the end, the size as the result.
    path.copy(fileName, size - 1);
    fileName[size - 1] = u'\0';
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return size;
  });
}

HMODULE GetModuleHandleW(LPCWSTR moduleName) {
  if (moduleName == nullptr) return reinterpret_cast<HMODULE>(kProgramModule);
  WStringView name(moduleName);
  static constexpr std::pair<std::string_view, std::uintptr_t> kSystem[] = {
      {"advapi32", kAdvapi32Module}, {"kernel32", kKernel32Module}};
  for (const auto& [stem, handle] : kSystem) {
    if (EqualAsciiNoCase(name, stem) ||
        (name.size() == stem.size() + 4 && EqualAsciiNoCase(name.substr(0, stem.size()), stem) &&
         EqualAsciiNoCase(name.substr(stem.size()), ".dll"))) {
      return reinterpret_cast<HMODULE>(handle);
    }
  }
  SetLastError(ERROR_MOD_NOT_FOUND);
  return nullptr;
}

FARPROC GetProcAddress(HMODULE module, LPCSTR procName) {
  return platform::portable::Win32Call<FARPROC>(nullptr, [&]() -> FARPROC {
    const auto value = reinterpret_cast<std::uintptr_t>(module);
    if (procName != nullptr && !IS_INTRESOURCE(procName) && value == kAdvapi32Module) {
      const std::string_view name(procName);
      bool hidden = false;
      {
        ModuleState& state = State();
        std::lock_guard guard(state.Lock);
        hidden = state.HiddenProcedures.count(std::string(name)) != 0;
      }
      if (!hidden) {
        if (name == "RegDeleteKeyExW") return AsProcedure(&RegDeleteKeyExW);
        if (name == "RegDeleteKeyW") return AsProcedure(&RegDeleteKeyW);
      }
    }
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  });
}

HMODULE LoadLibraryExW(LPCWSTR fileName, HANDLE reserved, DWORD flags) {
  if (ShouldFail(Call::LoadLibraryExW)) return nullptr;
  return platform::portable::Win32Call<HMODULE>(nullptr, [&]() -> HMODULE {
    if (fileName == nullptr || reserved != nullptr) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return nullptr;
    }
    // The substitute runs no foreign code: only resources can be loaded.
    if ((flags & (LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE)) == 0) {
      SetLastError(ERROR_NOT_SUPPORTED);
      return nullptr;
    }
    std::shared_ptr<const ResourceSet> resources = ResourcesOfFile(fileName);
    if (!resources) return nullptr;
    ModuleState& state = State();
    std::lock_guard guard(state.Lock);
    const std::uintptr_t handle = state.NextDataFile | 1;
    state.NextDataFile += kModuleStep;
    state.DataFiles.emplace(handle, std::move(resources));
    return reinterpret_cast<HMODULE>(handle);
  });
}

BOOL FreeLibrary(HMODULE module) {
  ModuleState& state = State();
  std::lock_guard guard(state.Lock);
  if (state.DataFiles.erase(reinterpret_cast<std::uintptr_t>(module)) == 0) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return FALSE;
  }
  return TRUE;
}

HRSRC FindResourceW(HMODULE module, LPCWSTR name, LPCWSTR type) {
  if (ShouldFail(Call::FindResourceW)) return nullptr;
  return platform::portable::Win32Call<HRSRC>(nullptr, [&]() -> HRSRC {
    if (name == nullptr || type == nullptr) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return nullptr;
    }
    const std::shared_ptr<const ResourceSet> set = SetOf(module);
    if (!set || set->Items.empty()) {
      SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
      return nullptr;
    }
    const ResourceKey wantedType = KeyOf(type);
    const ResourceKey wantedName = KeyOf(name);
    bool typeFound = false;
    for (const Resource& resource : set->Items) {
      if (!Same(resource.Type, wantedType)) continue;
      typeFound = true;
      if (Same(resource.Name, wantedName)) {
        return reinterpret_cast<HRSRC>(const_cast<Resource*>(&resource));
      }
    }
    SetLastError(typeFound ? ERROR_RESOURCE_NAME_NOT_FOUND : ERROR_RESOURCE_TYPE_NOT_FOUND);
    return nullptr;
  });
}

HGLOBAL LoadResource(HMODULE /*module*/, HRSRC resource) {
  if (ShouldFail(Call::LoadResource)) return nullptr;
  if (resource == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  const auto* entry = reinterpret_cast<const Resource*>(resource);
  return const_cast<unsigned char*>(entry->Data);
}

LPVOID LockResource(HGLOBAL data) { return data; }

DWORD SizeofResource(HMODULE /*module*/, HRSRC resource) {
  if (resource == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  return static_cast<DWORD>(reinterpret_cast<const Resource*>(resource)->Size);
}

namespace platform::testing {

std::size_t LoadedModuleCount() {
  ModuleState& state = State();
  std::lock_guard guard(state.Lock);
  return state.DataFiles.size();
}

void SetModuleFileName(WStringView path) {
  ModuleState& state = State();
  std::lock_guard guard(state.Lock);
  state.FileNameOverride = WString(path);
}

HiddenProcedure::HiddenProcedure(std::string name) : Name(std::move(name)) {
  std::lock_guard guard(State().Lock);
  State().HiddenProcedures.insert(Name);
}

HiddenProcedure::~HiddenProcedure() {
  std::lock_guard guard(State().Lock);
  State().HiddenProcedures.erase(Name);
}

ResourceModule::ResourceModule(WStringView path, std::vector<TestResource> resources)
    : Path(path) {
  auto set = std::make_shared<ResourceSet>();
  set->Storage.reserve(resources.size());
  for (TestResource& r : resources) {
    set->Storage.push_back(std::move(r.Bytes));
    const std::string& bytes = set->Storage.back();
    ResourceKey type = r.TypeName.empty() ? ResourceKey{r.TypeId, {}} : KeyOf(r.TypeName.c_str());
    ResourceKey name = r.Name.empty() ? ResourceKey{r.NameId, {}} : KeyOf(r.Name.c_str());
    set->Items.push_back({std::move(type), std::move(name),
                          reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()});
  }
  std::lock_guard guard(State().Lock);
  State().TestModules[Path] = std::move(set);
}

ResourceModule::~ResourceModule() {
  std::lock_guard guard(State().Lock);
  State().TestModules.erase(Path);
}

}  // namespace platform::testing
