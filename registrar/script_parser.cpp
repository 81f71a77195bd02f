// The reading half of registry scripts: the tables, variable expansion and the tokenizer.
#include "registrar/script_parser.h"

#include <new>

namespace registrar {
namespace {

// HKEY_PERFORMANCE_DATA and HKEY_DYN_DATA are numbered after HKEY_CLASSES_ROOT like the other
// predefined keys, whose handles each platform spells in its own width.
HKEY Predefined(unsigned offset) {
  return reinterpret_cast<HKEY>(reinterpret_cast<ULONG_PTR>(HKEY_CLASSES_ROOT) + offset);
}

}  // namespace

const RootKeyName RootKeyNames[14] = {
    {WSTR("HKCR"), HKEY_CLASSES_ROOT},
    {WSTR("HKCU"), HKEY_CURRENT_USER},
    {WSTR("HKLM"), HKEY_LOCAL_MACHINE},
    {WSTR("HKU"), HKEY_USERS},
    {WSTR("HKPD"), Predefined(4)},
    {WSTR("HKDD"), Predefined(6)},
    {WSTR("HKCC"), HKEY_CURRENT_CONFIG},
    {WSTR("HKEY_CLASSES_ROOT"), HKEY_CLASSES_ROOT},
    {WSTR("HKEY_CURRENT_USER"), HKEY_CURRENT_USER},
    {WSTR("HKEY_LOCAL_MACHINE"), HKEY_LOCAL_MACHINE},
    {WSTR("HKEY_USERS"), HKEY_USERS},
    {WSTR("HKEY_PERFORMANCE_DATA"), Predefined(4)},
    {WSTR("HKEY_DYN_DATA"), Predefined(6)},
    {WSTR("HKEY_CURRENT_CONFIG"), HKEY_CURRENT_CONFIG},
};

const ValueTypeName ValueTypes[4] = {
    {WSTR("S"), REG_SZ},
    {WSTR("M"), REG_MULTI_SZ},
    {WSTR("D"), REG_DWORD},
    {WSTR("B"), REG_BINARY},
};

const LPCWSTR ProtectedKeyNames[12] = {
    WSTR("AppID"),    WSTR("CLSID"),  WSTR("Component Categories"), WSTR("FileType"),
    WSTR("Interface"), WSTR("Hardware"), WSTR("Mime"),              WSTR("SAM"),
    WSTR("SECURITY"), WSTR("SYSTEM"), WSTR("Software"),             WSTR("TypeLib"),
};

HKEY FindRootKey(LPCWSTR name) {
  for (const RootKeyName& root : RootKeyNames) {
    if (::lstrcmpiW(root.Name, name) == 0) return root.Key;
  }
  return nullptr;
}

bool IsDeletable(LPCWSTR name) {
  for (const LPCWSTR protectedName : ProtectedKeyNames) {
    if (::lstrcmpiW(protectedName, name) == 0) return false;
  }
  return true;
}

int HexDigitValue(WCHAR c) {
  if (c >= WSTR('0') && c <= WSTR('9')) return c - WSTR('0');
  if (c >= WSTR('A') && c <= WSTR('F')) return c - WSTR('A') + 10;
  if (c >= WSTR('a') && c <= WSTR('f')) return c - WSTR('a') + 10;
  return 0;
}

}  // namespace registrar

namespace {

bool IsBlank(WCHAR c) { return c == WSTR('\t') || c == WSTR('\n') || c == WSTR('\r') || c == WSTR(' '); }

// CharNextW, but never standing still before the end: a platform whose step did not move would
// otherwise keep the tokenizer in place for ever.
LPCWSTR Next(LPCWSTR at) {
  LPCWSTR next = ::CharNextW(at);
  return (next <= at && *at != 0) ? at + 1 : next;
}

// The expansion's output: a buffer that doubles as often as an addition needs.
class Output {
public:
  explicit Output(std::size_t capacity) : Capacity(capacity), Text(new (std::nothrow) WCHAR[capacity]) {}
  bool Valid() const { return Text != nullptr; }

  // Appends `count` units and keeps room for the terminating NUL; false when out of memory.
  bool Append(LPCWSTR units, std::size_t count) {
    if (count >= Capacity - Length) {
      std::size_t capacity = Capacity;
      while (count >= capacity - Length) {
        if (capacity > static_cast<std::size_t>(-1) / 2 / sizeof(WCHAR)) return false;
        capacity *= 2;
      }
      std::unique_ptr<WCHAR[]> grown(new (std::nothrow) WCHAR[capacity]);
      if (!grown) return false;
      for (std::size_t i = 0; i < Length; ++i) grown[i] = Text[i];
      Text = std::move(grown);
      Capacity = capacity;
    }
    for (std::size_t i = 0; i < count; ++i) Text[Length + i] = units[i];
    Length += count;
    return true;
  }

  std::unique_ptr<WCHAR[]> Take() {
    Text[Length] = 0;
    return std::move(Text);
  }

private:
  std::size_t Capacity;
  std::size_t Length = 0;
  std::unique_ptr<WCHAR[]> Text;
};

}  // namespace

HRESULT CRegScriptParser::ExpandVariables(LPCWSTR text, std::unique_ptr<WCHAR[]>& expanded) {
  expanded.reset();
  if (text == nullptr) return E_POINTER;
  const std::size_t length = static_cast<std::size_t>(::lstrlenW(text));
  Output out(length * 2 < 100 ? 1000 : length * 2);
  if (!out.Valid()) return E_OUTOFMEMORY;

  // Stepping by code unit: a percent sign is one unit wherever it stands, and every unit of the
  // text reaches the output.
  Cursor = text;
  while (*Cursor != 0) {
    if (*Cursor != WSTR('%')) {
      const LPCWSTR from = Cursor;
      while (*Cursor != 0 && *Cursor != WSTR('%')) ++Cursor;
      if (!out.Append(from, static_cast<std::size_t>(Cursor - from))) return E_OUTOFMEMORY;
      continue;
    }
    if (Cursor[1] == WSTR('%')) {
      if (!out.Append(Cursor, 1)) return E_OUTOFMEMORY;
      Cursor += 2;
      continue;
    }
    const LPCWSTR name = Cursor + 1;
    LPCWSTR end = name;
    while (*end != 0 && *end != WSTR('%')) ++end;
    if (*end == 0) return DISP_E_EXCEPTION;
    const auto nameLength = static_cast<std::size_t>(end - name);
    if (nameLength > registrar::kMaxVariableNameLength) return E_FAIL;
    WCHAR nameText[registrar::kMaxVariableNameLength + 1];
    for (std::size_t i = 0; i < nameLength; ++i) nameText[i] = name[i];
    nameText[nameLength] = 0;
    const LPCWSTR value = Registrar != nullptr ? Registrar->FindVariable(nameText) : nullptr;
    if (value == nullptr) return DISP_E_EXCEPTION;
    // The value goes in as stored: it is not scanned again for references.
    if (!out.Append(value, static_cast<std::size_t>(::lstrlenW(value)))) return E_OUTOFMEMORY;
    Cursor = end + 1;
  }
  expanded = out.Take();
  return S_OK;
}

void CRegScriptParser::SkipBlanks() {
  while (*Cursor != 0 && IsBlank(*Cursor)) Cursor = Next(Cursor);
}

HRESULT CRegScriptParser::NextToken(LPWSTR buffer) {
  buffer[0] = 0;
  SkipBlanks();
  if (*Cursor == 0) return DISP_E_EXCEPTION;
  std::size_t length = 0;
  // Copies every unit of one step, if the token still has room for them.
  const auto take = [&](LPCWSTR next) {
    const auto units = static_cast<std::size_t>(next - Cursor);
    if (length + units > registrar::kMaxTokenLength) return false;
    for (std::size_t i = 0; i < units; ++i) buffer[length++] = Cursor[i];
    Cursor = next;
    return true;
  };

  if (*Cursor == WSTR('\'')) {
    Cursor = Next(Cursor);
    for (;;) {
      if (*Cursor == 0) {
        buffer[length] = 0;
        return DISP_E_EXCEPTION;
      }
      LPCWSTR next = Next(Cursor);
      if (*Cursor == WSTR('\'')) {
        if (*next != WSTR('\'')) break;
        Cursor = next;  // '' stands for one apostrophe
        next = Next(Cursor);
      }
      if (!take(next)) {
        buffer[length] = 0;
        return DISP_E_EXCEPTION;
      }
    }
    buffer[length] = 0;
    Cursor = Next(Cursor);  // the closing apostrophe
    return S_OK;
  }

  while (*Cursor != 0 && !IsBlank(*Cursor)) {
    if (!take(Next(Cursor))) {
      buffer[length] = 0;
      return DISP_E_EXCEPTION;
    }
  }
  buffer[length] = 0;
  return S_OK;
}

HRESULT CRegScriptParser::SkipValueClause(LPWSTR buffer) {
  if (buffer[0] != WSTR('=')) return S_OK;
  std::unique_ptr<WCHAR[]> value(new (std::nothrow) WCHAR[registrar::kTokenBufferLength]);
  if (!value) return E_OUTOFMEMORY;
  HRESULT result = NextToken(buffer);
  if (FAILED(result)) return result;
  SkipBlanks();
  result = NextToken(value.get());
  if (FAILED(result)) return result;
  return NextToken(buffer);
}
