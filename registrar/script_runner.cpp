// The writing half of registry scripts: the walk over the blocks in both modes, typed values, and
// scripts loaded from a module's resources.
#include <algorithm>
#include <new>
#include <utility>
#include <vector>

#include "common/hresult.h"
#include "handler/registry_key.h"
#include "registrar/script_parser.h"
#include "registrar/script_runner.h"

namespace {

constexpr REGSAM kReadWrite = KEY_READ | KEY_WRITE;

bool Is(LPCWSTR token, LPCWSTR keyword) { return ::lstrcmpiW(token, keyword) == 0; }
bool IsOpeningBrace(LPCWSTR token) { return token[0] == WSTR('{') && token[1] == 0; }

bool HasBackslash(LPCWSTR name) {
  for (; *name != 0; ++name) {
    if (*name == WSTR('\\')) return true;
  }
  return false;
}

// A key entry names one subkey: a path would reach past the block's key, and an empty name ('')
// would make the registry's calls act on the parent itself, deleting a NoRemove parent's tree.
bool IsBadKeyName(LPCWSTR name) { return name[0] == 0 || HasBackslash(name); }

// A key holder that lends the parent's handle to CRegistryKey's operations and never closes it.
class BorrowedKey {
public:
  explicit BorrowedKey(HKEY key) { Holder.Key = key; }
  ~BorrowedKey() { Holder.Key = nullptr; }
  BorrowedKey(const BorrowedKey&) = delete;
  BorrowedKey& operator=(const BorrowedKey&) = delete;
  CRegistryKey Holder;
};

// Counts one level of block nesting, and notes the brace that opened it, for as long as a
// WalkKeyBlock call runs.
class DepthLevel {
public:
  DepthLevel(int& depth, LPCWSTR& block, LPCWSTR brace) : Depth(depth), Block(block), Outer(block) {
    ++Depth;
    Block = brace;
  }
  ~DepthLevel() {
    --Depth;
    Block = Outer;
  }
  DepthLevel(const DepthLevel&) = delete;
  DepthLevel& operator=(const DepthLevel&) = delete;

private:
  int& Depth;
  LPCWSTR& Block;
  const LPCWSTR Outer;
};

// Copies a token into a buffer of kTokenBufferLength: the key name kept for the entry's later
// steps.
void CopyName(LPCWSTR token, LPWSTR name) {
  std::size_t i = 0;
  for (; token[i] != 0; ++i) name[i] = token[i];
  name[i] = 0;
}

std::unique_ptr<WCHAR[]> NewTokenBuffer() { return std::unique_ptr<WCHAR[]>(new (std::nothrow) WCHAR[registrar::kTokenBufferLength]); }

// A loaded module (as a data file), unloaded when the holder goes.
class ModuleFile {
public:
  explicit ModuleFile(HMODULE module) : Module(module) {}
  ~ModuleFile() {
    if (Module != nullptr) ::FreeLibrary(Module);
  }
  ModuleFile(const ModuleFile&) = delete;
  ModuleFile& operator=(const ModuleFile&) = delete;
  HMODULE Module;
};

// The last error as a failure: a call that failed without setting one still fails.
HRESULT FailureFromLastError() {
  const HRESULT result = HResultFromLastError();
  return FAILED(result) ? result : E_FAIL;
}

}  // namespace

namespace registrar {

// What a registering run changed in the registry while it walked one root block, kept in order so
// that a block failing half-way can be taken back to the registry as it was before the run.
//
// "Before the run" is the registry that the block met: a key the run created goes, with whatever
// the run put in it; a value the run wrote goes if it was not there before, and gets its old type
// and data back if it was; a tree that ForceRemove or Delete took away comes back with its keys
// and values (not their security, class or write times, which the walk never reads). A tree that
// cannot be read whole beforehand is not deleted at all, so nothing is deleted that could not be
// put back. Taking back is best effort: a call that fails there leaves its change and the rest
// goes on.
class ChangeLog {
public:
  explicit ChangeLog(HKEY root) : Root(root) {}
  ChangeLog(const ChangeLog&) = delete;
  ChangeLog& operator=(const ChangeLog&) = delete;

  // The key whose block the walk reads: its path below the root, and whether this run created
  // it (a key created by the run had no values before it, and its own deletion takes them back).
  class Place {
  public:
    Place(ChangeLog* log, LPCWSTR name, bool created) : Log(log) {
      if (Log == nullptr) return;
      Length = Log->Path.size();
      Created = Log->Created;
      if (Length != 0) Log->Path += WSTR('\\');
      Log->Path += name;
      Log->Created = created;
    }
    ~Place() {
      if (Log == nullptr) return;
      Log->Path.resize(Length);
      Log->Created = Created;
    }
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;

  private:
    ChangeLog* Log;
    std::size_t Length = 0;
    bool Created = false;
  };

  // Creates `name` below `parent` (the key at Path), noting it when it is new. `disposition`
  // receives RegCreateKeyExW's.
  LONG CreateKey(HKEY parent, LPCWSTR name, HKEY& created) {
    Changes.push_back(Change{Change::CreatedKey, Child(name), false, {}, {}});
    DWORD disposition = 0;
    const LONG status = ::RegCreateKeyExW(parent, name, 0, nullptr, REG_OPTION_NON_VOLATILE, kReadWrite, nullptr,
                                          &created, &disposition);
    if (status != ERROR_SUCCESS || disposition != REG_CREATED_NEW_KEY) Changes.pop_back();
    return status;
  }

  // Before a value of `key` (the key at Path) is written: keeps what it holds now. A failure to
  // read it stops the write, as it could not be put back.
  LONG BeforeValue(HKEY key, LPCWSTR name) {
    if (Created) return ERROR_SUCCESS;
    Change change{Change::WroteValue, Path, false, {name == nullptr ? WString() : WString(name), REG_NONE, {}}, {}};
    LONG status = ReadValue(key, name, change.Value);
    if (status == ERROR_FILE_NOT_FOUND) {
      status = ERROR_SUCCESS;
    } else if (status == ERROR_SUCCESS) {
      change.Existed = true;
    }
    if (status == ERROR_SUCCESS) Changes.push_back(std::move(change));
    return status;
  }

  // Before the tree `name` below `parent` (the key at Path) is deleted: keeps all of it. False
  // when it is there but cannot be read whole: it must then not be deleted.
  bool BeforeTreeDeleted(HKEY parent, LPCWSTR name) {
    Change change{Change::DeletedTree, Child(name), false, {}, {}};
    const LONG status = SaveTree(parent, name, change.Tree);
    if (status == ERROR_FILE_NOT_FOUND) return true;  // nothing to delete
    if (status != ERROR_SUCCESS) return false;
    // Names match without regard to case: the tree comes back under the spelling it had, not
    // the script's.
    change.Tree.Name = StoredName(parent, name);
    Changes.push_back(std::move(change));
    return true;
  }

  // Takes back every change, the last first.
  void Undo() const {
    for (auto change = Changes.rbegin(); change != Changes.rend(); ++change) {
      switch (change->What) {
        case Change::CreatedKey: {
          CRegistryKey parent;
          const HKEY at = OpenPath(change->Path, Parent(change->Path), KEY_READ, parent);
          if (at == nullptr) break;
          const BorrowedKey holder(at);
          holder.Holder.DeleteSubkey(Leaf(change->Path).c_str());
          break;
        }
        case Change::WroteValue: {
          CRegistryKey key;
          const HKEY at = OpenPath(change->Path, change->Path.size(), KEY_WRITE, key);
          if (at == nullptr) break;
          const SavedValue& old = change->Value;
          if (change->Existed) {
            ::RegSetValueExW(at, old.Name.c_str(), 0, old.Type, old.Data.data(), static_cast<DWORD>(old.Data.size()));
          } else {
            ::RegDeleteValueW(at, old.Name.c_str());
          }
          break;
        }
        case Change::DeletedTree: {
          CRegistryKey parent;
          const HKEY at = OpenPath(change->Path, Parent(change->Path), KEY_READ, parent);
          if (at != nullptr) RestoreTree(at, change->Tree);
          break;
        }
      }
    }
  }

  WString Path;
  bool Created = false;

private:
  struct SavedValue {
    WString Name;  // empty: the default value
    DWORD Type;
    std::vector<BYTE> Data;
  };
  struct SavedKey {
    WString Name;
    std::vector<SavedValue> Values;
    std::vector<SavedKey> Subkeys;
  };
  struct Change {
    enum Kind { CreatedKey, WroteValue, DeletedTree } What;
    WString Path;  // below the root: the key created, the key holding the value, the tree deleted
    bool Existed;  // WroteValue: the value was there, as Value holds it
    SavedValue Value;
    SavedKey Tree;
  };

  WString Child(LPCWSTR name) const { return Path.empty() ? WString(name) : Path + WSTR('\\') + name; }
  static std::size_t Parent(const WString& path) {
    const std::size_t slash = path.rfind(WSTR('\\'));
    return slash == WString::npos ? 0 : slash;
  }
  static WString Leaf(const WString& path) {
    const std::size_t slash = path.rfind(WSTR('\\'));
    return slash == WString::npos ? path : path.substr(slash + 1);
  }

  // Opens the first `length` units of `path` below the root one level at a time, each key with
  // read access as the walk had it, the last with `access`; `holder` owns what was opened. The
  // root itself (length 0) is lent, not opened. Null when some level cannot be opened.
  HKEY OpenPath(const WString& path, std::size_t length, REGSAM access, CRegistryKey& holder) const {
    HKEY at = Root;
    for (std::size_t from = 0; from < length;) {
      std::size_t to = path.find(WSTR('\\'), from);
      if (to == WString::npos || to > length) to = length;
      const WString name = path.substr(from, to - from);
      CRegistryKey next;
      if (next.Open(at, name.c_str(), to == length ? access : KEY_READ) != ERROR_SUCCESS) return nullptr;
      holder.Close();
      holder.Key = next.Key;
      next.Key = nullptr;
      at = holder.Key;
      from = to + 1;
    }
    return at;
  }

  static LONG ReadValue(HKEY key, LPCWSTR name, SavedValue& value) {
    DWORD size = 0;
    LONG status = ::RegQueryValueExW(key, name, nullptr, &value.Type, nullptr, &size);
    if (status != ERROR_SUCCESS) return status;
    value.Data.resize(size);
    status = ::RegQueryValueExW(key, name, nullptr, &value.Type, value.Data.data(), &size);
    value.Data.resize(size);
    return status;
  }

  // Reads the tree `name` below `parent` into `saved`. Recursion is bounded by the registry's
  // own depth limit (512 levels), each level's buffers being on the heap.
  static LONG SaveTree(HKEY parent, LPCWSTR name, SavedKey& saved) {
    CRegistryKey key;
    LONG status = key.Open(parent, name, KEY_READ);
    if (status != ERROR_SUCCESS) return status;
    saved.Name = name;
    DWORD subkeys = 0, maxSubkey = 0, values = 0, maxValueName = 0, maxData = 0;
    status = ::RegQueryInfoKeyW(key.Key, nullptr, nullptr, nullptr, &subkeys, &maxSubkey, nullptr, &values,
                                &maxValueName, &maxData, nullptr, nullptr);
    if (status != ERROR_SUCCESS) return status;
    std::vector<WCHAR> text(std::max<std::size_t>(maxValueName, 255) + 1);
    std::vector<BYTE> data(std::size_t{maxData} + 1);
    saved.Values.reserve(values);
    for (DWORD i = 0; i < values; ++i) {
      DWORD length = static_cast<DWORD>(text.size());
      DWORD type = REG_NONE;
      DWORD size = static_cast<DWORD>(data.size());
      status = ::RegEnumValueW(key.Key, i, text.data(), &length, nullptr, &type, data.data(), &size);
      if (status != ERROR_SUCCESS) return status;
      saved.Values.push_back(SavedValue{WString(text.data(), length), type, std::vector<BYTE>(data.data(), data.data() + size)});
    }
    saved.Subkeys.resize(subkeys);
    for (DWORD i = 0; i < subkeys; ++i) {
      DWORD length = static_cast<DWORD>(text.size());
      status = ::RegEnumKeyExW(key.Key, i, text.data(), &length, nullptr, nullptr, nullptr, nullptr);
      if (status != ERROR_SUCCESS) return status;
      status = SaveTree(key.Key, text.data(), saved.Subkeys[i]);
      if (status != ERROR_SUCCESS) return status;
    }
    return ERROR_SUCCESS;
  }

  // The spelling under which `parent` holds the subkey `name`; `name` itself when it cannot be
  // listed.
  static WString StoredName(HKEY parent, LPCWSTR name) {
    WCHAR text[256];
    for (DWORD i = 0;; ++i) {
      DWORD length = 256;
      if (::RegEnumKeyExW(parent, i, text, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
      if (::lstrcmpiW(text, name) == 0) return WString(text, length);
    }
    return WString(name);
  }

  static void RestoreTree(HKEY parent, const SavedKey& saved) {
    CRegistryKey key;
    if (key.Create(parent, saved.Name.c_str()) != ERROR_SUCCESS) return;
    for (const SavedValue& value : saved.Values) {
      ::RegSetValueExW(key.Key, value.Name.c_str(), 0, value.Type, value.Data.data(),
                       static_cast<DWORD>(value.Data.size()));
    }
    for (const SavedKey& subkey : saved.Subkeys) RestoreTree(key.Key, subkey);
  }

  HKEY Root;
  std::vector<Change> Changes;
};

}  // namespace registrar

HRESULT CRegScriptParser::CheckBlock(LPWSTR token, bool registering) {
  Checking = true;
  // Unregistering in recovery opens nothing; registering skips its registry calls while checking.
  HRESULT result = E_UNEXPECTED;
  try {
    result = WalkKeyBlock(token, nullptr, registering, !registering);
  } catch (const std::bad_alloc&) {
    result = E_OUTOFMEMORY;
  }
  Checking = false;
  return result;
}

HRESULT CRegScriptParser::RunScript(LPCWSTR text, bool registering) {
  if (Diagnostic != nullptr) *Diagnostic = {};
  Noted = Problem::None;
  BlockAt = nullptr;
  std::unique_ptr<WCHAR[]> expanded;
  HRESULT result = ExpandVariables(text, expanded);
  if (SUCCEEDED(result)) result = RunExpanded(expanded.get(), registering);
  // Positions point into the expanded text, which is still there.
  if (FAILED(result)) Describe(text, expanded.get());
  return result;
}

HRESULT CRegScriptParser::RunExpanded(LPCWSTR expanded, bool registering) {
  Cursor = expanded;
  if (*Cursor == 0) return S_OK;
  std::unique_ptr<WCHAR[]> token = NewTokenBuffer();
  if (!token) return E_OUTOFMEMORY;

  for (;;) {
    HRESULT result = NextToken(token.get());
    if (FAILED(result)) return result;
    const HKEY root = registrar::FindRootKey(token.get());
    if (root == nullptr) return Fail(Problem::NotARootKey, TokenAt, token.get());
    result = NextToken(token.get());
    if (FAILED(result)) return result;
    if (token[0] != WSTR('{')) return Fail(Problem::RootWithoutBlock, TokenAt, token.get());

    // The block is read whole first: a syntax error, an end of text or nesting too deep met half
    // way would leave what came before it applied, and a failed registration's taking back, or an
    // unregistration, could not walk past it.
    const LPCWSTR blockStart = Cursor;
    const LPCWSTR brace = TokenAt;
    result = CheckBlock(token.get(), registering);
    if (FAILED(result)) return result;
    Cursor = blockStart;
    TokenAt = brace;
    Noted = Problem::None;

    if (registering) {
      registrar::ChangeLog log(root);
      Log = &log;
      try {
        result = WalkKeyBlock(token.get(), root, true, false);
      } catch (const std::bad_alloc&) {
        result = E_OUTOFMEMORY;
      }
      Log = nullptr;
      if (FAILED(result)) {
        // Earlier root blocks stay registered; this one is taken back, keeping its failure.
        log.Undo();
        return result;
      }
    } else {
      try {
        result = WalkKeyBlock(token.get(), root, false, false);
      } catch (const std::bad_alloc&) {
        result = E_OUTOFMEMORY;
      }
      if (FAILED(result)) return result;
    }
    SkipBlanks();
    if (*Cursor == 0) return S_OK;
  }
}

HRESULT CRegScriptParser::WalkKeyBlock(LPWSTR token, HKEY parent, bool registering, bool recover) {
  const DepthLevel level(Depth, BlockAt, TokenAt);
  if (Depth > registrar::kMaxBlockDepth) return Fail(Problem::TooDeep, BlockAt);
  HRESULT result = NextToken(token);
  if (FAILED(result)) return result;
  if (token[0] == WSTR('}')) return S_OK;

  // The value name and the copy of the key name live on the heap: only the token buffer is shared
  // between levels, and the stack holds little per level.
  std::unique_ptr<WCHAR[]> valueName = NewTokenBuffer();
  std::unique_ptr<WCHAR[]> keyName = NewTokenBuffer();
  if (!valueName || !keyName) return E_OUTOFMEMORY;
  keyName[0] = 0;
  CRegistryKey current;
  // Whether this run created the key that `current` holds (registering).
  bool currentCreated = false;
  const bool recoverOnEntry = recover;

  do {
    bool deleteAllowed = true;
    bool valueEntry = false;
    bool skipToNested = false;

    if (Is(token, WSTR("ForceRemove")) || Is(token, WSTR("Delete"))) {
      const bool deleteOnly = Is(token, WSTR("Delete"));
      result = NextToken(token);
      if (FAILED(result)) return result;
      if (registering) {
        if (IsBadKeyName(token)) return BadKeyName(token);
        if (!Checking && registrar::IsDeletable(token) && (Log == nullptr || Log->BeforeTreeDeleted(parent, token))) {
          const BorrowedKey parentKey(parent);
          parentKey.Holder.DeleteKeyTree(token);  // a tree that is not there, or stays, is no error
        }
        if (deleteOnly) {
          // The key is not made again: only its default-value clause is read.
          result = NextToken(token);
          if (FAILED(result)) return result;
          result = SkipValueClause(token);
          if (FAILED(result)) return result;
          skipToNested = true;
        }
      }
    }

    if (!skipToNested) {
      if (Is(token, WSTR("NoRemove"))) {
        deleteAllowed = false;
        result = NextToken(token);
        if (FAILED(result)) return result;
      }

      if (Is(token, WSTR("Val"))) {
        valueEntry = true;
        result = NextToken(valueName.get());
        if (FAILED(result)) return result;
        result = NextToken(token);
        if (FAILED(result)) return result;
        if (token[0] != WSTR('=')) return Fail(Problem::ValueWithoutEquals, TokenAt, token);
        if (registering) {
          result = SetScriptValue(parent, valueName.get(), token);
          if (FAILED(result)) return result;
        } else {
          if (!recover && deleteAllowed) {
            CRegistryKey writable;
            LONG status = writable.Open(parent, nullptr, KEY_WRITE);
            if (status != ERROR_SUCCESS) return HResultFromWin32(static_cast<DWORD>(status));
            status = ::RegDeleteValueW(writable.Key, valueName.get());
            if (status != ERROR_SUCCESS && status != static_cast<LONG>(ERROR_FILE_NOT_FOUND)) {
              return HResultFromWin32(static_cast<DWORD>(status));
            }
          }
          result = SkipValueClause(token);
          if (FAILED(result)) return result;
          continue;  // a value entry has no block of its own
        }
      }

      if (!valueEntry) {
        if (IsBadKeyName(token)) return BadKeyName(token);
        if (registering) {
          CopyName(token, keyName.get());
          if (!Checking) {
            currentCreated = false;
            if (current.Open(parent, token, kReadWrite) != ERROR_SUCCESS &&
                current.Open(parent, token, KEY_READ) != ERROR_SUCCESS) {
              LONG status = ERROR_SUCCESS;
              if (Log != nullptr) {
                HKEY created = nullptr;
                status = Log->CreateKey(parent, token, created);
                if (status == ERROR_SUCCESS) {
                  const LONG closed = current.Close();
                  current.Key = created;
                  currentCreated = true;
                  status = closed;
                }
              } else {
                status = current.Create(parent, token);
              }
              if (status != ERROR_SUCCESS) return HResultFromWin32(static_cast<DWORD>(status));
            }
          }
          result = NextToken(token);
          if (FAILED(result)) return result;
          if (token[0] == WSTR('=')) {
            const registrar::ChangeLog::Place place(Log, keyName.get(), currentCreated);
            result = SetScriptValue(current.Key, nullptr, token);
            if (FAILED(result)) return result;
          }
        } else {
          LONG opened = static_cast<LONG>(ERROR_FILE_NOT_FOUND);
          if (!recover) {
            opened = current.Open(parent, token, KEY_READ);
            if (opened != ERROR_SUCCESS) recover = true;
          }
          CopyName(token, keyName.get());

          result = NextToken(token);
          if (FAILED(result)) return result;
          result = SkipValueClause(token);
          if (FAILED(result)) return result;
          if (IsOpeningBrace(token)) {
            result = WalkKeyBlock(token, current.Key, false, recover);
            // Checking, a recovering walk's failure is the block's own and stops it too.
            if (FAILED(result) && (!recover || Checking)) return result;
            result = NextToken(token);
            if (FAILED(result)) return result;
          }
          recover = recoverOnEntry;

          if (opened == static_cast<LONG>(ERROR_FILE_NOT_FOUND)) continue;
          if (opened != ERROR_SUCCESS) {
            if (recover) continue;
            return HResultFromWin32(static_cast<DWORD>(opened));
          }
          const bool hasSubkeys = current.HasSubkeys();
          const LONG closed = current.Close();
          if (closed != ERROR_SUCCESS) return HResultFromWin32(static_cast<DWORD>(closed));
          if (deleteAllowed && !hasSubkeys) {
            const BorrowedKey parentKey(parent);
            const LONG deleted = parentKey.Holder.DeleteSubkey(keyName.get());
            if (deleted != ERROR_SUCCESS) return HResultFromWin32(static_cast<DWORD>(deleted));
          }
          continue;
        }
      }
    }

    // Registering: the entry's nested block, under the level's current key.
    if (registering && IsOpeningBrace(token)) {
      const registrar::ChangeLog::Place place(Log, keyName.get(), currentCreated);
      result = WalkKeyBlock(token, current.Key, true, false);
      if (FAILED(result)) return result;
      result = NextToken(token);
      if (FAILED(result)) return result;
    }
  } while (token[0] != WSTR('}'));
  return S_OK;
}

HRESULT CRegScriptParser::BadKeyName(LPCWSTR token) {
  return Fail(token[0] == 0 ? Problem::EmptyKeyName : Problem::PathAsKeyName, TokenAt, token);
}

HRESULT CRegScriptParser::SetScriptValue(HKEY key, LPCWSTR valueName, LPWSTR token) {
  std::unique_ptr<WCHAR[]> text = NewTokenBuffer();
  if (!text) return E_OUTOFMEMORY;
  HRESULT result = NextToken(text.get());
  if (FAILED(result)) return result;
  const registrar::ValueTypeName* type = nullptr;
  for (const registrar::ValueTypeName& candidate : registrar::ValueTypes) {
    if (Is(text.get(), candidate.Letter)) {
      type = &candidate;
      break;
    }
  }
  if (type == nullptr) return Fail(Problem::UnknownType, TokenAt, text.get());
  SkipBlanks();
  result = NextToken(text.get());
  if (FAILED(result)) return result;
  const LPCWSTR valueAt = TokenAt;
  // Whether the text converts is learnt when the value is written, as the registry's own failures.
  if (Checking) return NextToken(token);

  const BorrowedKey target(key);
  // Keeps what the value holds now, just before it is written.
  const auto keepOld = [&] { return Log != nullptr ? Log->BeforeValue(key, valueName) : LONG{ERROR_SUCCESS}; };
  const std::size_t length = static_cast<std::size_t>(::lstrlenW(text.get()));
  LONG status = ERROR_SUCCESS;
  switch (type->Type) {
    case REG_SZ:
      status = keepOld();
      if (status == ERROR_SUCCESS) status = target.Holder.SetString(valueName, text.get());
      break;
    case REG_MULTI_SZ: {
      // \0 ends one string of the list; the list ends with two NULs.
      std::unique_ptr<WCHAR[]> list(new (std::nothrow) WCHAR[length + 2]);
      if (!list) {
        status = static_cast<LONG>(ERROR_OUTOFMEMORY);
        break;
      }
      std::size_t out = 0;
      for (std::size_t in = 0; in < length; ++in) {
        if (text[in] == WSTR('\\') && text[in + 1] == WSTR('0')) {
          list[out++] = 0;
          ++in;
        } else {
          list[out++] = text[in];
        }
      }
      list[out++] = 0;
      list[out] = 0;
      status = keepOld();
      if (status == ERROR_SUCCESS) status = target.Holder.SetMultiString(valueName, list.get());
      break;
    }
    case REG_DWORD: {
      // The conversion's failure does not stop the script: text that is no number, or too large
      // a one (DISP_E_TYPEMISMATCH, DISP_E_OVERFLOW), writes 0, so that a script registers the
      // same whichever conversion the platform has.
      ULONG number = 0;
      if (FAILED(::VarUI4FromStr(text.get(), 0, 0, &number))) number = 0;
      const DWORD data = number;
      status = keepOld();
      if (status == ERROR_SUCCESS) status = ::RegSetValueExW(key, valueName, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&data), sizeof(data));
      break;
    }
    default: {  // REG_BINARY
      if (length % 2 != 0) return Fail(Problem::OddBinary, valueAt, nullptr, E_FAIL);
      const std::size_t size = length / 2;
      BYTE small[256];
      std::unique_ptr<BYTE[]> large;
      BYTE* bytes = small;
      if (size > sizeof(small)) {
        large.reset(new (std::nothrow) BYTE[size]);
        if (!large) return E_FAIL;
        bytes = large.get();
      }
      for (std::size_t k = 0; k < size; ++k) {
        bytes[k] = static_cast<BYTE>(registrar::HexDigitValue(text[2 * k]) * 16 +
                                     registrar::HexDigitValue(text[2 * k + 1]));
      }
      status = keepOld();
      if (status == ERROR_SUCCESS) status = ::RegSetValueExW(key, valueName, 0, REG_BINARY, bytes, static_cast<DWORD>(size));
      break;
    }
  }
  if (status != ERROR_SUCCESS) return HResultFromWin32(static_cast<DWORD>(status));
  return NextToken(token);
}

HRESULT RunResourceScript(CRegObject& registrar, LPCWSTR modulePath, UINT resourceId, LPCWSTR resourceType,
                          bool registering) {
  const ModuleFile module(::LoadLibraryExW(modulePath, nullptr, LOAD_LIBRARY_AS_DATAFILE));
  if (module.Module == nullptr) return FailureFromLastError();
  const HRSRC found = ::FindResourceW(module.Module, MAKEINTRESOURCEW(resourceId), resourceType);
  if (found == nullptr) return FailureFromLastError();
  const HGLOBAL loaded = ::LoadResource(module.Module, found);
  if (loaded == nullptr) return FailureFromLastError();
  const DWORD size = ::SizeofResource(module.Module, found);
  const auto* bytes = static_cast<const char*>(::LockResource(loaded));
  if (bytes == nullptr) return FailureFromLastError();
  if (size > 0x7FFFFFFE) return E_OUTOFMEMORY;

  std::unique_ptr<WCHAR[]> text(new (std::nothrow) WCHAR[static_cast<std::size_t>(size) + 1]);
  if (!text) return E_OUTOFMEMORY;
  const int widened = ::MultiByteToWideChar(CP_THREAD_ACP, 0, bytes, static_cast<int>(size), text.get(),
                                            static_cast<int>(size));
  if (widened == 0) return FailureFromLastError();
  text[widened] = 0;

  CRegScriptParser parser(&registrar);
  return parser.RunScript(text.get(), registering);
}
