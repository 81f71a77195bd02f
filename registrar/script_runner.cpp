// The writing half of registry scripts: the walk over the blocks in both modes, typed values, and
// scripts loaded from a module's resources.
#include <new>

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

// Counts one level of block nesting for as long as a WalkKeyBlock call runs.
class DepthLevel {
public:
  explicit DepthLevel(int& depth) : Depth(depth) { ++Depth; }
  ~DepthLevel() { --Depth; }
  DepthLevel(const DepthLevel&) = delete;
  DepthLevel& operator=(const DepthLevel&) = delete;

private:
  int& Depth;
};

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

bool CRegScriptParser::NestsTooDeep(LPWSTR token) {
  DepthExceeded = false;
  for (;;) {
    if (FAILED(NextToken(token)) || registrar::FindRootKey(token) == nullptr) return false;
    if (FAILED(NextToken(token)) || token[0] != WSTR('{')) return false;
    // A recovering walk steps over a failed nested block, so the flag, not the result, tells.
    const HRESULT walked = WalkKeyBlock(token, nullptr, false, true);
    if (DepthExceeded) return true;
    if (FAILED(walked)) return false;
    SkipBlanks();
    if (*Cursor == 0) return false;
  }
}

HRESULT CRegScriptParser::RunScript(LPCWSTR text, bool registering) {
  std::unique_ptr<WCHAR[]> expanded;
  HRESULT result = ExpandVariables(text, expanded);
  if (FAILED(result)) return result;
  Cursor = expanded.get();
  if (*Cursor == 0) return S_OK;
  std::unique_ptr<WCHAR[]> token = NewTokenBuffer();
  if (!token) return E_OUTOFMEMORY;

  // A block nested too deep is refused before any of the script is applied: neither a failed
  // registration's rollback nor an unregistration could walk past it to take back or finish
  // what the levels above it did. Other errors are met where the walk reaches them.
  if (NestsTooDeep(token.get())) return DISP_E_EXCEPTION;
  Cursor = expanded.get();

  for (;;) {
    result = NextToken(token.get());
    if (FAILED(result)) return result;
    const HKEY root = registrar::FindRootKey(token.get());
    if (root == nullptr) return DISP_E_EXCEPTION;
    result = NextToken(token.get());
    if (FAILED(result)) return result;
    if (token[0] != WSTR('{')) return DISP_E_EXCEPTION;

    if (registering) {
      const LPCWSTR blockStart = Cursor;
      result = WalkKeyBlock(token.get(), root, true, false);
      if (FAILED(result)) {
        // Take back what the block did (and whatever else it names that can go), keep the
        // registration's failure. Earlier root blocks stay registered.
        Cursor = blockStart;
        WalkKeyBlock(token.get(), root, false, false);
        return result;
      }
    } else {
      result = WalkKeyBlock(token.get(), root, false, false);
      if (FAILED(result)) return result;
    }
    SkipBlanks();
    if (*Cursor == 0) return S_OK;
  }
}

HRESULT CRegScriptParser::WalkKeyBlock(LPWSTR token, HKEY parent, bool registering, bool recover) {
  const DepthLevel level(Depth);
  if (Depth > registrar::kMaxBlockDepth) {
    DepthExceeded = true;
    return DISP_E_EXCEPTION;
  }
  HRESULT result = NextToken(token);
  if (FAILED(result)) return result;
  if (token[0] == WSTR('}')) return S_OK;

  // The value name and the copy of the key name live on the heap: only the token buffer is shared
  // between levels, and the stack holds little per level.
  std::unique_ptr<WCHAR[]> valueName = NewTokenBuffer();
  std::unique_ptr<WCHAR[]> keyName = NewTokenBuffer();
  if (!valueName || !keyName) return E_OUTOFMEMORY;
  CRegistryKey current;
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
        if (IsBadKeyName(token)) return DISP_E_EXCEPTION;
        if (registrar::IsDeletable(token)) {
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
        if (token[0] != WSTR('=')) return DISP_E_EXCEPTION;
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
        if (IsBadKeyName(token)) return DISP_E_EXCEPTION;
        if (registering) {
          if (current.Open(parent, token, kReadWrite) != ERROR_SUCCESS &&
              current.Open(parent, token, KEY_READ) != ERROR_SUCCESS) {
            const LONG status = current.Create(parent, token);
            if (status != ERROR_SUCCESS) return HResultFromWin32(static_cast<DWORD>(status));
          }
          result = NextToken(token);
          if (FAILED(result)) return result;
          if (token[0] == WSTR('=')) {
            result = SetScriptValue(current.Key, nullptr, token);
            if (FAILED(result)) return result;
          }
        } else {
          LONG opened = static_cast<LONG>(ERROR_FILE_NOT_FOUND);
          if (!recover) {
            opened = current.Open(parent, token, KEY_READ);
            if (opened != ERROR_SUCCESS) recover = true;
          }
          // Registry names are at most 255 characters, so any key that opened fits whole.
          const LPCWSTR name = token;
          std::size_t i = 0;
          for (; name[i] != 0; ++i) keyName[i] = name[i];
          keyName[i] = 0;

          result = NextToken(token);
          if (FAILED(result)) return result;
          result = SkipValueClause(token);
          if (FAILED(result)) return result;
          if (IsOpeningBrace(token)) {
            result = WalkKeyBlock(token, current.Key, false, recover);
            if (FAILED(result) && !recover) return result;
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
      result = WalkKeyBlock(token, current.Key, true, false);
      if (FAILED(result)) return result;
      result = NextToken(token);
      if (FAILED(result)) return result;
    }
  } while (token[0] != WSTR('}'));
  return S_OK;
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
  if (type == nullptr) return DISP_E_EXCEPTION;
  SkipBlanks();
  result = NextToken(text.get());
  if (FAILED(result)) return result;

  const BorrowedKey target(key);
  const std::size_t length = static_cast<std::size_t>(::lstrlenW(text.get()));
  LONG status = ERROR_SUCCESS;
  switch (type->Type) {
    case REG_SZ:
      status = target.Holder.SetString(valueName, text.get());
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
      status = target.Holder.SetMultiString(valueName, list.get());
      break;
    }
    case REG_DWORD: {
      // The conversion's failure does not stop the script: text that is no number, or too large
      // a one (DISP_E_TYPEMISMATCH, DISP_E_OVERFLOW), writes 0, so that a script registers the
      // same whichever conversion the platform has.
      ULONG number = 0;
      if (FAILED(::VarUI4FromStr(text.get(), 0, 0, &number))) number = 0;
      const DWORD data = number;
      status = ::RegSetValueExW(key, valueName, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&data), sizeof(data));
      break;
    }
    default: {  // REG_BINARY
      if (length % 2 != 0) return E_FAIL;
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
      status = ::RegSetValueExW(key, valueName, 0, REG_BINARY, bytes, static_cast<DWORD>(size));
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
