// The registry of the portable target: an in-memory tree behind the Win32 registry calls, giving
// the results and error codes that Windows gives. Checked against Wine by tests that run on both
// targets; where Wine and Windows differ, this file follows Windows and says so:
// - Subkeys are kept sorted by their upcased names, the order in which Windows' hive keeps its
//   subkey lists and RegEnumKeyExW reports them. Wine sorts by lowercased names, which differs
//   for the characters between 'Z' and 'a': "_x" comes after "Z1" on Windows, before "A" on Wine.
// - Values are reported in the order they were first set; Windows appends a new value to the
//   key's value list. Wine reports them sorted by name.
// - RegQueryInfoKeyW reports the maxima that Windows keeps in the key: raised when a longer name
//   or larger data arrives, and cleared only when the key's last subkey (or value) goes. Wine
//   recomputes them from what is there now.
// - RegQueryInfoKeyW needs KEY_QUERY_VALUE, as documented; Wine does not check it.
// - RegCreateKeyExW of an existing key with an empty path reports REG_OPENED_EXISTING_KEY; Wine
//   reports REG_CREATED_NEW_KEY.
// - Windows' documented limits hold: key names of at most 255 characters, value names of at
//   most 16383, trees at most 512 levels deep, and at most 32 levels created by one call. Wine
//   enforces only the value-name limit. Windows documents no error code for the key limits;
//   this file answers ERROR_INVALID_PARAMETER, as for a value name that is too long.
// - Data is stored exactly as given. Windows and Wine append a NUL to string data whose size
//   leaves it out when the character just past the data is NUL (reading past the caller's
//   count), and Wine writes a NUL after unterminated string data that it returns when the
//   buffer has room. Neither is documented; code proven here must not rely on them.
// Security is modelled only as far as tests need it (platform::testing::SetKeyAccess). There
// is one registry view, so the WOW64 view bits are accepted and change nothing.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>
#include <vector>

#include "platform/portable/fault_injection.h"
#include "platform/portable/registry.h"
#include "platform/portable/upcase.h"
#include "platform/testing.h"

namespace platform::portable {
namespace {

using platform::testing::Call;
using platform::testing::KeyAccess;

constexpr std::size_t kMaxKeyNameLength = 255;
constexpr std::size_t kMaxValueNameLength = 16383;
constexpr std::size_t kMaxDepth = 512;
constexpr std::size_t kMaxLevelsPerCall = 32;

constexpr REGSAM kReadRights = KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS | KEY_NOTIFY;
constexpr REGSAM kWriteRights =
    KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK | DELETE | WRITE_DAC | WRITE_OWNER;
constexpr REGSAM kViewBits = KEY_WOW64_64KEY | KEY_WOW64_32KEY;
constexpr REGSAM kGenericRights = GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL;

// Handles are numbered apart from kernel handles and never reused, so a stale key handle is
// always reported as invalid rather than reaching another key.
constexpr std::uintptr_t kFirstHandle = 0x10000;

struct Value {
  WString Name;
  DWORD Type;
  std::vector<BYTE> Data;
};

// Orders subkey names as Windows' hive does, and finds them by any spelling.
struct NameLess {
  using is_transparent = void;
  bool operator()(WStringView a, WStringView b) const { return CompareNoCase(a, b) < 0; }
};

// A name with its case folded, to find values by any spelling in constant time.
WString Folded(WStringView name) {
  WString folded(name);
  for (WCHAR& c : folded) c = Upcase(c);
  return folded;
}

struct Key;
using SubkeyMap = std::map<WString, std::shared_ptr<Key>, NameLess>;

struct Key {
  WString Name;
  WString Class;
  Key* Parent = nullptr;  // valid while the key lives: a key with subkeys can't be deleted
  std::size_t Depth = 0;
  // Looked up, added and removed in logarithmic time, so that a key with many subkeys costs
  // no more per subkey than one with few.
  SubkeyMap Subkeys;
  // Where the last RegEnumKeyExW of this key stood: enumerating index after index walks the
  // map one step a call. Any change to Subkeys drops it.
  bool EnumValid = false;
  std::size_t EnumIndex = 0;
  SubkeyMap::iterator EnumAt;
  std::vector<Value> Values;  // in the order they were first set
  // Folded name to position in Values, kept in step with it.
  std::unordered_map<WString, std::size_t> ValueIndex;
  KeyAccess Access = KeyAccess::Full;
  bool Deleted = false;
  bool Permanent = false;  // a root, or the key behind HKEY_CLASSES_ROOT
  DWORD MaxSubkeyName = 0;
  DWORD MaxSubkeyClass = 0;
  DWORD MaxValueName = 0;
  DWORD MaxValueData = 0;
  FILETIME LastWrite{};
};

FILETIME Now() {
  using Ticks = std::chrono::duration<std::uint64_t, std::ratio<1, 10'000'000>>;
  constexpr std::uint64_t kUnixEpochAsFileTime = 116444736000000000ull;
  const std::uint64_t ticks =
      std::chrono::duration_cast<Ticks>(std::chrono::system_clock::now().time_since_epoch()).count() +
      kUnixEpochAsFileTime;
  return {static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}

DWORD Length(std::size_t size) { return static_cast<DWORD>(size); }

std::shared_ptr<Key> MakeKey(WStringView name, Key* parent) {
  auto key = std::make_shared<Key>();
  key->Name = WString(name);
  key->Parent = parent;
  key->Depth = parent == nullptr ? 0 : parent->Depth + 1;
  key->LastWrite = Now();
  return key;
}

std::shared_ptr<Key> FindSubkey(Key& key, WStringView name) {
  const auto it = key.Subkeys.find(name);
  return it == key.Subkeys.end() ? nullptr : it->second;
}

// Hangs `sub` into `key` (no key of its name may be there); may throw, leaving `key` as it was.
void AddSubkey(Key& key, const std::shared_ptr<Key>& sub) {
  key.Subkeys.emplace(sub->Name, sub);
  key.EnumValid = false;
}

void RemoveSubkey(Key& key, WStringView name) {
  const auto it = key.Subkeys.find(name);
  if (it != key.Subkeys.end()) key.Subkeys.erase(it);
  key.EnumValid = false;
}

// The subkey at `index` in the registry's order, or null.
const Key* SubkeyAt(Key& key, std::size_t index) {
  if (index >= key.Subkeys.size()) return nullptr;
  if (!key.EnumValid || index < key.EnumIndex) {
    key.EnumAt = key.Subkeys.begin();
    key.EnumIndex = 0;
    key.EnumValid = true;
  }
  // From the end when that is nearer: asking for the last subkeys first stays cheap too.
  if (key.Subkeys.size() - 1 - index < index - key.EnumIndex) {
    key.EnumAt = std::prev(key.Subkeys.end(), static_cast<std::ptrdiff_t>(key.Subkeys.size() - index));
  } else {
    key.EnumAt = std::next(key.EnumAt, static_cast<std::ptrdiff_t>(index - key.EnumIndex));
  }
  key.EnumIndex = index;
  return key.EnumAt->second.get();
}

std::vector<Value>::iterator FindValue(Key& key, WStringView name) {
  if (key.Values.empty()) return key.Values.end();
  const auto it = key.ValueIndex.find(Folded(name));
  return it == key.ValueIndex.end() ? key.Values.end() : key.Values.begin() + static_cast<std::ptrdiff_t>(it->second);
}

// Appends a value of a name that the key doesn't have; may throw, leaving `key` as it was.
void AddValue(Key& key, Value value) {
  // Room for one more, growing geometrically: a reserve of one more each time would copy every
  // value on every addition.
  if (key.Values.size() == key.Values.capacity()) key.Values.reserve(std::max<std::size_t>(8, 2 * key.Values.size()));
  key.ValueIndex.emplace(Folded(value.Name), key.Values.size());
  key.Values.push_back(std::move(value));  // room was made: cannot throw
}

void RemoveValue(Key& key, std::vector<Value>::iterator value) {
  const std::size_t at = static_cast<std::size_t>(value - key.Values.begin());
  key.ValueIndex.erase(Folded(value->Name));
  key.Values.erase(value);
  for (auto& [name, index] : key.ValueIndex) {
    if (index > at) --index;
  }
}

REGSAM DeniedRights(const Key& key) {
  switch (key.Access) {
    case KeyAccess::ReadOnly:
      return kWriteRights;
    case KeyAccess::Unreadable:
      return kReadRights;
    case KeyAccess::Full:
      break;
  }
  return 0;
}

// The access check of an open or a create against the key's security: generic rights become
// the key's rights, view bits are no rights, MAXIMUM_ALLOWED grants whatever the key allows,
// and any right asked for that the key denies fails the whole request.
LSTATUS GrantAccess(const Key& key, REGSAM desired, REGSAM& granted) {
  REGSAM wanted = desired & ~(kGenericRights | kViewBits | MAXIMUM_ALLOWED);
  if (desired & GENERIC_READ) wanted |= KEY_READ;
  if (desired & GENERIC_WRITE) wanted |= KEY_WRITE;
  if (desired & GENERIC_EXECUTE) wanted |= KEY_EXECUTE;
  if (desired & GENERIC_ALL) wanted |= KEY_ALL_ACCESS;
  const REGSAM denied = DeniedRights(key);
  if (wanted & denied) return ERROR_ACCESS_DENIED;
  if (desired & MAXIMUM_ALLOWED) wanted |= KEY_ALL_ACCESS & ~denied;
  granted = wanted;
  return ERROR_SUCCESS;
}

struct OpenKey {
  std::shared_ptr<Key> Target;
  REGSAM Granted;
};

struct Registry {
  std::mutex Lock;
  std::shared_ptr<Key> LocalMachine;
  std::shared_ptr<Key> CurrentUser;
  std::shared_ptr<Key> Users;
  std::shared_ptr<Key> CurrentConfig;
  std::shared_ptr<Key> Classes;  // HKLM\SOFTWARE\Classes, also seen as HKEY_CLASSES_ROOT
  std::unordered_map<std::uintptr_t, OpenKey> Handles;
  std::uintptr_t NextHandle = kFirstHandle;

  Registry() { Clear(); }

  void Clear() {
    const auto root = [](const char16_t* name) {
      auto key = MakeKey(name, nullptr);
      key->Permanent = true;
      return key;
    };
    LocalMachine = root(u"HKEY_LOCAL_MACHINE");
    CurrentUser = root(u"HKEY_CURRENT_USER");
    Users = root(u"HKEY_USERS");
    CurrentConfig = root(u"HKEY_CURRENT_CONFIG");
    auto software = MakeKey(u"SOFTWARE", LocalMachine.get());
    Classes = MakeKey(u"Classes", software.get());
    Classes->Permanent = true;
    AddSubkey(*software, Classes);
    software->MaxSubkeyName = Length(Classes->Name.size());
    AddSubkey(*LocalMachine, software);
    LocalMachine->MaxSubkeyName = Length(software->Name.size());
    Handles.clear();
  }

  std::shared_ptr<Key> Predefined(HKEY key) const {
    if (key == HKEY_CLASSES_ROOT) return Classes;
    if (key == HKEY_CURRENT_USER) return CurrentUser;
    if (key == HKEY_LOCAL_MACHINE) return LocalMachine;
    if (key == HKEY_USERS) return Users;
    if (key == HKEY_CURRENT_CONFIG) return CurrentConfig;
    return nullptr;
  }

  // The key behind a handle with the rights the handle carries; ERROR_INVALID_HANDLE when the
  // handle names nothing. A predefined root carries what its key allows now, as Windows opens
  // its predefined handles with MAXIMUM_ALLOWED.
  LSTATUS Resolve(HKEY handle, OpenKey& out) const {
    if (auto key = Predefined(handle)) {
      out = {key, KEY_ALL_ACCESS & ~DeniedRights(*key)};
      return ERROR_SUCCESS;
    }
    const auto it = Handles.find(reinterpret_cast<std::uintptr_t>(handle));
    if (it == Handles.end()) return ERROR_INVALID_HANDLE;
    out = it->second;
    return ERROR_SUCCESS;
  }

  // Resolve, then Windows' order of checks: the handle's rights first, then whether its key
  // still exists.
  LSTATUS ResolveFor(HKEY handle, REGSAM needed, OpenKey& out) const {
    if (const LSTATUS error = Resolve(handle, out)) return error;
    if ((out.Granted & needed) != needed) return ERROR_ACCESS_DENIED;
    if (out.Target->Deleted) return ERROR_KEY_DELETED;
    return ERROR_SUCCESS;
  }

  HKEY AddHandle(std::shared_ptr<Key> key, REGSAM granted) {
    const std::uintptr_t value = NextHandle;
    Handles.emplace(value, OpenKey{std::move(key), granted});
    NextHandle += 4;
    return reinterpret_cast<HKEY>(value);
  }
};

Registry& TheRegistry() {
  static Registry registry;
  return registry;
}

// The error that a test planned for this call, or 0. The registry calls report errors by their
// result and leave the thread's last error alone, so the one that FailCall sets is put back.
LSTATUS Injected(Call call) {
  const DWORD saved = GetLastError();
  if (!ShouldFail(call)) return ERROR_SUCCESS;
  const DWORD error = GetLastError();
  SetLastError(saved);
  return static_cast<LSTATUS>(error);
}

// Splits a subkey path at its backslashes. Windows refuses a path that starts with one and
// passes over empty parts elsewhere ("a\\\\b", a trailing backslash). Null is the empty path.
LSTATUS SplitPath(LPCWSTR path, std::vector<WStringView>& parts) {
  parts.clear();
  if (path == nullptr) return ERROR_SUCCESS;
  const WStringView text(path);
  if (!text.empty() && text.front() == u'\\') return ERROR_BAD_PATHNAME;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find(u'\\', at);
    if (end == WStringView::npos) end = text.size();
    if (end > at) {
      try {
        parts.push_back(text.substr(at, end - at));
      } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
      }
    }
    at = end + 1;
  }
  return ERROR_SUCCESS;
}

LSTATUS Walk(const std::shared_ptr<Key>& start, const std::vector<WStringView>& parts, std::shared_ptr<Key>& out) {
  if (start->Deleted) return ERROR_KEY_DELETED;
  std::shared_ptr<Key> at = start;
  for (const WStringView part : parts) {
    at = FindSubkey(*at, part);
    if (!at) return ERROR_FILE_NOT_FOUND;
  }
  out = std::move(at);
  return ERROR_SUCCESS;
}

void NoteSubkey(Key& parent, const Key& sub) {
  parent.MaxSubkeyName = std::max(parent.MaxSubkeyName, Length(sub.Name.size()));
  parent.MaxSubkeyClass = std::max(parent.MaxSubkeyClass, Length(sub.Class.size()));
  parent.LastWrite = Now();
}

LSTATUS DeleteKey(HKEY key, LPCWSTR subKey) {
  if (subKey == nullptr) return ERROR_INVALID_PARAMETER;
  std::vector<WStringView> parts;
  if (const LSTATUS error = SplitPath(subKey, parts)) return error;
  Registry& registry = TheRegistry();
  std::lock_guard guard(registry.Lock);
  // The handle's own rights don't matter: Windows opens the doomed key anew with DELETE.
  OpenKey base;
  if (const LSTATUS error = registry.Resolve(key, base)) return error;
  std::shared_ptr<Key> target;
  if (const LSTATUS error = Walk(base.Target, parts, target)) return error;
  REGSAM granted = 0;
  if (const LSTATUS error = GrantAccess(*target, DELETE, granted)) return error;
  if (target->Permanent || !target->Subkeys.empty()) return ERROR_ACCESS_DENIED;
  Key& parent = *target->Parent;
  RemoveSubkey(parent, target->Name);
  if (parent.Subkeys.empty()) parent.MaxSubkeyName = parent.MaxSubkeyClass = 0;
  parent.LastWrite = Now();
  target->Deleted = true;
  target->Parent = nullptr;
  target->Values.clear();
  target->ValueIndex.clear();
  return ERROR_SUCCESS;
}

// Copies `text` and its NUL into a buffer of `*length` characters, writing back the length
// without the NUL; ERROR_MORE_DATA with nothing written when it doesn't fit.
LSTATUS CopyName(const WString& text, LPWSTR buffer, LPDWORD length) {
  if (text.size() + 1 > *length) return ERROR_MORE_DATA;
  std::memcpy(buffer, text.c_str(), (text.size() + 1) * sizeof(WCHAR));
  *length = Length(text.size());
  return ERROR_SUCCESS;
}

}  // namespace
}  // namespace platform::portable

using platform::portable::Injected;
using platform::portable::Key;
using platform::portable::OpenKey;
using platform::portable::TheRegistry;
using platform::testing::Call;

LSTATUS RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD /*options: none change an open*/, REGSAM desired,
                      PHKEY result) {
  if (const LSTATUS error = Injected(Call::RegOpenKeyExW)) return error;
  if (result == nullptr) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  std::vector<WStringView> parts;
  if (const LSTATUS error = platform::portable::SplitPath(subKey, parts)) return error;
  auto& registry = TheRegistry();
  std::lock_guard guard(registry.Lock);
  OpenKey base;
  if (const LSTATUS error = registry.Resolve(key, base)) return error;
  std::shared_ptr<Key> target;
  if (const LSTATUS error = platform::portable::Walk(base.Target, parts, target)) return error;
  // A predefined root opened with no path comes back as itself, as Windows and Wine do it.
  if (parts.empty() && registry.Predefined(key)) {
    *result = key;
    return ERROR_SUCCESS;
  }
  REGSAM granted = 0;
  if (const LSTATUS error = platform::portable::GrantAccess(*target, desired, granted)) return error;
  try {
    *result = registry.AddHandle(std::move(target), granted);
  } catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  return ERROR_SUCCESS;
}

LSTATUS RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD reserved, LPWSTR keyClass, DWORD options, REGSAM desired,
                        LPSECURITY_ATTRIBUTES /*attributes*/, PHKEY result, LPDWORD disposition) {
  using namespace platform::portable;
  if (const LSTATUS error = Injected(Call::RegCreateKeyExW)) return error;
  if (result == nullptr || reserved != 0) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  // Symbolic links are not modelled. Nothing is ever saved, so volatile keys are like others.
  if (options & REG_OPTION_CREATE_LINK) return ERROR_NOT_SUPPORTED;
  std::vector<WStringView> parts;
  if (const LSTATUS error = SplitPath(subKey, parts)) return error;
  for (const WStringView part : parts) {
    if (part.size() > kMaxKeyNameLength) return ERROR_INVALID_PARAMETER;
  }
  auto& registry = TheRegistry();
  std::lock_guard guard(registry.Lock);
  // Creating below a handle needs no rights on the handle: Windows checks the right to create
  // a subkey against the parent key's security only.
  OpenKey base;
  if (const LSTATUS error = registry.Resolve(key, base)) return error;
  if (base.Target->Deleted) return ERROR_KEY_DELETED;
  std::shared_ptr<Key> at = base.Target;
  std::size_t existing = 0;
  for (; existing < parts.size(); ++existing) {
    auto next = FindSubkey(*at, parts[existing]);
    if (!next) break;
    at = std::move(next);
  }
  REGSAM granted = 0;
  try {
    if (existing == parts.size()) {
      if (const LSTATUS error = GrantAccess(*at, desired, granted)) return error;
      *result = registry.AddHandle(std::move(at), granted);
      if (disposition != nullptr) *disposition = REG_OPENED_EXISTING_KEY;
      return ERROR_SUCCESS;
    }
    const std::size_t levels = parts.size() - existing;
    if (levels > kMaxLevelsPerCall || at->Depth + levels > kMaxDepth) return ERROR_INVALID_PARAMETER;
    if (DeniedRights(*at) & KEY_CREATE_SUB_KEY) return ERROR_ACCESS_DENIED;
    // The new keys are built apart and hung into the tree in one step that cannot fail, so a
    // failure leaves the registry as it was.
    const auto top = MakeKey(parts[existing], at.get());
    std::shared_ptr<Key> last = top;
    for (std::size_t i = existing + 1; i < parts.size(); ++i) {
      auto sub = MakeKey(parts[i], last.get());
      AddSubkey(*last, sub);
      last = std::move(sub);
    }
    if (keyClass != nullptr) last->Class = keyClass;
    for (Key* k = last.get(); k != top.get(); k = k->Parent) NoteSubkey(*k->Parent, *k);
    if (const LSTATUS error = GrantAccess(*last, desired, granted)) return error;
    AddSubkey(*at, top);
    try {
      *result = registry.AddHandle(last, granted);
    } catch (const std::bad_alloc&) {
      RemoveSubkey(*at, top->Name);
      throw;
    }
    NoteSubkey(*at, *top);
  } catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  if (disposition != nullptr) *disposition = REG_CREATED_NEW_KEY;
  return ERROR_SUCCESS;
}

LSTATUS RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, LPDWORD nameLength, LPDWORD reserved, LPWSTR keyClass,
                      LPDWORD classLength, PFILETIME lastWriteTime) {
  if (const LSTATUS error = Injected(Call::RegEnumKeyExW)) return error;
  if (reserved != nullptr || name == nullptr || nameLength == nullptr) return ERROR_INVALID_PARAMETER;
  if (keyClass != nullptr && classLength == nullptr) return ERROR_INVALID_PARAMETER;
  auto& registry = TheRegistry();
  std::lock_guard guard(registry.Lock);
  OpenKey open;
  if (const LSTATUS error = registry.ResolveFor(key, KEY_ENUMERATE_SUB_KEYS, open)) return error;
  const Key* const found = platform::portable::SubkeyAt(*open.Target, index);
  if (found == nullptr) return ERROR_NO_MORE_ITEMS;
  const Key& sub = *found;
  // Both buffers are checked before either is written: a name that doesn't fit leaves the
  // caller's buffer and length as they were, as Windows does.
  if (sub.Name.size() + 1 > *nameLength) return ERROR_MORE_DATA;
  if (keyClass != nullptr && sub.Class.size() + 1 > *classLength) return ERROR_MORE_DATA;
  platform::portable::CopyName(sub.Name, name, nameLength);
  if (keyClass != nullptr) platform::portable::CopyName(sub.Class, keyClass, classLength);
  if (lastWriteTime != nullptr) *lastWriteTime = sub.LastWrite;
  return ERROR_SUCCESS;
}

LSTATUS RegEnumValueW(HKEY key, DWORD index, LPWSTR valueName, LPDWORD valueNameLength, LPDWORD reserved,
                      LPDWORD type, LPBYTE data, LPDWORD dataSize) {
  if (const LSTATUS error = Injected(Call::RegEnumValueW)) return error;
  if (reserved != nullptr || valueName == nullptr || valueNameLength == nullptr) return ERROR_INVALID_PARAMETER;
  if (data != nullptr && dataSize == nullptr) return ERROR_INVALID_PARAMETER;
  auto& registry = TheRegistry();
  std::lock_guard guard(registry.Lock);
  OpenKey open;
  if (const LSTATUS error = registry.ResolveFor(key, KEY_QUERY_VALUE, open)) return error;
  if (index >= open.Target->Values.size()) return ERROR_NO_MORE_ITEMS;
  const platform::portable::Value& value = open.Target->Values[index];
  // As Windows: the type and the data's size are reported even when something doesn't fit;
  // the name is written only when it fits, the data only when both fit.
  const bool dataFits = data == nullptr || value.Data.size() <= *dataSize;
  if (type != nullptr) *type = value.Type;
  if (dataSize != nullptr) *dataSize = static_cast<DWORD>(value.Data.size());
  if (const LSTATUS error = platform::portable::CopyName(value.Name, valueName, valueNameLength)) return error;
  if (!dataFits) return ERROR_MORE_DATA;
  if (data != nullptr && !value.Data.empty()) std::memcpy(data, value.Data.data(), value.Data.size());
  return ERROR_SUCCESS;
}

LSTATUS RegQueryValueExW(HKEY key, LPCWSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data,
                         LPDWORD dataSize) {
  if (const LSTATUS error = Injected(Call::RegQueryValueExW)) return error;
  if (reserved != nullptr || (data != nullptr && dataSize == nullptr)) return ERROR_INVALID_PARAMETER;
  auto& registry = TheRegistry();
  std::lock_guard guard(registry.Lock);
  OpenKey open;
  if (const LSTATUS error = registry.ResolveFor(key, KEY_QUERY_VALUE, open)) return error;
  const auto value = platform::portable::FindValue(*open.Target, valueName == nullptr ? WStringView() : valueName);
  if (value == open.Target->Values.end()) return ERROR_FILE_NOT_FOUND;
  if (type != nullptr) *type = value->Type;
  const DWORD size = static_cast<DWORD>(value->Data.size());
  // Too small a buffer gets nothing; the size needed is written back.
  if (data != nullptr && size > *dataSize) {
    *dataSize = size;
    return ERROR_MORE_DATA;
  }
  if (data != nullptr && size > 0) std::memcpy(data, value->Data.data(), size);
  if (dataSize != nullptr) *dataSize = size;
  return ERROR_SUCCESS;
}

LSTATUS RegSetValueExW(HKEY key, LPCWSTR valueName, DWORD /*reserved: ignored, as by Windows*/, DWORD type,
                       const BYTE* data, DWORD dataSize) {
  if (const LSTATUS error = Injected(Call::RegSetValueExW)) return error;
  const WStringView name = valueName == nullptr ? WStringView() : valueName;
  if (name.size() > platform::portable::kMaxValueNameLength) return ERROR_INVALID_PARAMETER;
  if (data == nullptr && dataSize > 0) return ERROR_NOACCESS;
  auto& registry = TheRegistry();
  std::lock_guard guard(registry.Lock);
  OpenKey open;
  if (const LSTATUS error = registry.ResolveFor(key, KEY_SET_VALUE, open)) return error;
  Key& target = *open.Target;
  try {
    std::vector<BYTE> bytes(data, data + dataSize);
    const auto existing = platform::portable::FindValue(target, name);
    if (existing != target.Values.end()) {
      // The value keeps its place and the spelling of its name from when it was first set.
      existing->Type = type;
      existing->Data.swap(bytes);
    } else {
      platform::portable::AddValue(target, {WString(name), type, std::move(bytes)});
    }
  } catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  target.MaxValueName = std::max(target.MaxValueName, static_cast<DWORD>(name.size()));
  target.MaxValueData = std::max(target.MaxValueData, dataSize);
  target.LastWrite = platform::portable::Now();
  return ERROR_SUCCESS;
}

LSTATUS RegDeleteValueW(HKEY key, LPCWSTR valueName) {
  if (const LSTATUS error = Injected(Call::RegDeleteValueW)) return error;
  auto& registry = TheRegistry();
  std::lock_guard guard(registry.Lock);
  OpenKey open;
  if (const LSTATUS error = registry.ResolveFor(key, KEY_SET_VALUE, open)) return error;
  Key& target = *open.Target;
  const auto value = platform::portable::FindValue(target, valueName == nullptr ? WStringView() : valueName);
  if (value == target.Values.end()) return ERROR_FILE_NOT_FOUND;
  platform::portable::RemoveValue(target, value);
  if (target.Values.empty()) target.MaxValueName = target.MaxValueData = 0;
  target.LastWrite = platform::portable::Now();
  return ERROR_SUCCESS;
}

// Windows' RegDeleteKeyW is RegDeleteKeyExW without view bits; the handle needs no rights, the
// key itself must allow DELETE and have no subkeys (ERROR_ACCESS_DENIED otherwise).
LSTATUS RegDeleteKeyW(HKEY key, LPCWSTR subKey) {
  if (const LSTATUS error = Injected(Call::RegDeleteKeyW)) return error;
  return platform::portable::DeleteKey(key, subKey);
}

// One view only: the view bits in `desired` are accepted and select nothing; `reserved` is
// ignored as Windows ignores it.
LSTATUS RegDeleteKeyExW(HKEY key, LPCWSTR subKey, REGSAM /*desired*/, DWORD /*reserved*/) {
  if (const LSTATUS error = Injected(Call::RegDeleteKeyExW)) return error;
  return platform::portable::DeleteKey(key, subKey);
}

LSTATUS RegQueryInfoKeyW(HKEY key, LPWSTR keyClass, LPDWORD classLength, LPDWORD reserved, LPDWORD subKeys,
                         LPDWORD maxSubKeyLength, LPDWORD maxClassLength, LPDWORD values,
                         LPDWORD maxValueNameLength, LPDWORD maxValueLength, LPDWORD securityDescriptor,
                         PFILETIME lastWriteTime) {
  if (const LSTATUS error = Injected(Call::RegQueryInfoKeyW)) return error;
  if (reserved != nullptr || (keyClass != nullptr && classLength == nullptr)) return ERROR_INVALID_PARAMETER;
  auto& registry = TheRegistry();
  std::lock_guard guard(registry.Lock);
  OpenKey open;
  if (const LSTATUS error = registry.ResolveFor(key, KEY_QUERY_VALUE, open)) return error;
  const Key& target = *open.Target;
  if (keyClass != nullptr) {
    if (target.Class.size() + 1 > *classLength) {
      *classLength = static_cast<DWORD>(target.Class.size());
      return ERROR_MORE_DATA;
    }
    platform::portable::CopyName(target.Class, keyClass, classLength);
  } else if (classLength != nullptr) {
    *classLength = static_cast<DWORD>(target.Class.size());
  }
  if (subKeys != nullptr) *subKeys = static_cast<DWORD>(target.Subkeys.size());
  if (maxSubKeyLength != nullptr) *maxSubKeyLength = target.MaxSubkeyName;
  if (maxClassLength != nullptr) *maxClassLength = target.MaxSubkeyClass;
  if (values != nullptr) *values = static_cast<DWORD>(target.Values.size());
  if (maxValueNameLength != nullptr) *maxValueNameLength = target.MaxValueName;
  if (maxValueLength != nullptr) *maxValueLength = target.MaxValueData;
  // No security descriptors are kept.
  if (securityDescriptor != nullptr) *securityDescriptor = 0;
  if (lastWriteTime != nullptr) *lastWriteTime = target.LastWrite;
  return ERROR_SUCCESS;
}

LSTATUS RegCloseKey(HKEY key) {
  if (const LSTATUS error = Injected(Call::RegCloseKey)) return error;
  auto& registry = TheRegistry();
  std::lock_guard guard(registry.Lock);
  if (registry.Predefined(key)) return ERROR_SUCCESS;
  return registry.Handles.erase(reinterpret_cast<std::uintptr_t>(key)) == 1 ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

namespace platform::testing {

std::size_t OpenRegistryKeyCount() {
  auto& registry = TheRegistry();
  std::lock_guard guard(registry.Lock);
  return registry.Handles.size();
}

void ResetRegistry() {
  auto& registry = TheRegistry();
  std::lock_guard guard(registry.Lock);
  registry.Clear();
}

LSTATUS SetKeyAccess(HKEY root, LPCWSTR path, KeyAccess access) {
  std::vector<WStringView> parts;
  if (const LSTATUS error = platform::portable::SplitPath(path, parts)) return error;
  auto& registry = TheRegistry();
  std::lock_guard guard(registry.Lock);
  OpenKey base;
  if (const LSTATUS error = registry.Resolve(root, base)) return error;
  std::shared_ptr<Key> target;
  if (const LSTATUS error = platform::portable::Walk(base.Target, parts, target)) return error;
  target->Access = access;
  return ERROR_SUCCESS;
}

}  // namespace platform::testing
