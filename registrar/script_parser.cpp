// The reading half of registry scripts: the tables, variable expansion and the tokenizer.
#include "registrar/script_parser.h"

#include <new>

namespace registrar {
namespace {

// HKEY_PERFORMANCE_DATA and HKEY_DYN_DATA are numbered after HKEY_CLASSES_ROOT like the other
// predefined keys, whose handles each platform spells in its own width.
HKEY Predefined(unsigned offset) {
  // Turns the handle into a pointer-width integer, adds the offset and turns it back, so the sum
  // is made in the platform's own handle width.
  return reinterpret_cast<HKEY>(reinterpret_cast<ULONG_PTR>(HKEY_CLASSES_ROOT) + offset);
}

}  // namespace

// Each predefined key appears twice, under a short and a long name; the names stay distinct even
// without regard to case, so FindRootKey's first match is the only one.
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

// Each letter listed in Describe's UnknownType message maps to the registry type that the value is
// written as.
const ValueTypeName ValueTypes[4] = {
    {WSTR("S"), REG_SZ},
    {WSTR("M"), REG_MULTI_SZ},
    {WSTR("D"), REG_DWORD},
    {WSTR("B"), REG_BINARY},
};

// IsDeletable compares without regard to case, so 'clsid' and 'SOFTWARE' are protected as well.
const LPCWSTR ProtectedKeyNames[12] = {
    WSTR("AppID"),    WSTR("CLSID"),  WSTR("Component Categories"), WSTR("FileType"),
    WSTR("Interface"), WSTR("Hardware"), WSTR("Mime"),              WSTR("SAM"),
    WSTR("SECURITY"), WSTR("SYSTEM"), WSTR("Software"),             WSTR("TypeLib"),
};

// A linear lstrcmpiW search of all 14 entries: 'hklm' and 'HKEY_LOCAL_MACHINE' both give
// HKEY_LOCAL_MACHINE, and an unknown name gives null.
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

// Because every other character also gives 0, a result of 0 does not tell '0' apart from a
// character that is not a hex digit.
int HexDigitValue(WCHAR c) {
  if (c >= WSTR('0') && c <= WSTR('9')) return c - WSTR('0');
  if (c >= WSTR('A') && c <= WSTR('F')) return c - WSTR('A') + 10;
  if (c >= WSTR('a') && c <= WSTR('f')) return c - WSTR('a') + 10;
  return 0;
}

}  // namespace registrar

namespace {

// Only these four units separate tokens; other control characters and non-ASCII spaces belong to a
// token.
bool IsBlank(WCHAR c) { return c == WSTR('\t') || c == WSTR('\n') || c == WSTR('\r') || c == WSTR(' '); }

// CharNextW, but never standing still before the end: a platform whose step did not move would
// otherwise keep the tokenizer in place for ever.
LPCWSTR Next(LPCWSTR at) {
  LPCWSTR next = ::CharNextW(at);
  // At the terminator CharNextW's result is kept even if it did not move, so every loop that calls
  // Next must stop on NUL itself.
  return (next <= at && *at != 0) ? at + 1 : next;
}

// The expansion's output: a buffer that doubles as often as an addition needs.
class Output {
public:
  // A failed allocation leaves Text null, so Valid must be checked before any Append or Take.
  explicit Output(std::size_t capacity) : Capacity(capacity), Text(new (std::nothrow) WCHAR[capacity]) {}
  bool Valid() const { return Text != nullptr; }

  // Appends `count` units and keeps room for the terminating NUL; false when out of memory.
  bool Append(LPCWSTR units, std::size_t count) {
    // One unit of the room left must stay free for Take's NUL: with Capacity 1000 and Length 995,
    // appending 5 units grows the buffer, while appending 4 does not.
    if (count >= Capacity - Length) {
      std::size_t capacity = Capacity;
      while (count >= capacity - Length) {
        // Doubling stops before capacity * sizeof(WCHAR) could pass the size_t range, so the
        // allocation size never wraps.
        if (capacity > static_cast<std::size_t>(-1) / 2 / sizeof(WCHAR)) return false;
        capacity *= 2;
      }
      std::unique_ptr<WCHAR[]> grown(new (std::nothrow) WCHAR[capacity]);
      if (!grown) return false;
      // Only the Length units written so far are copied; the old buffer is freed when Text takes
      // the new one.
      for (std::size_t i = 0; i < Length; ++i) grown[i] = Text[i];
      Text = std::move(grown);
      Capacity = capacity;
    }
    for (std::size_t i = 0; i < count; ++i) Text[Length + i] = units[i];
    Length += count;
    return true;
  }

  std::unique_ptr<WCHAR[]> Take() {
    // Append always leaves a free unit past Length, so the NUL stays in bounds; after the move the
    // Output holds no buffer.
    Text[Length] = 0;
    return std::move(Text);
  }

private:
  std::size_t Capacity;
  std::size_t Length = 0;
  std::unique_ptr<WCHAR[]> Text;
};

}  // namespace

// Copies runs of ordinary text whole, turns %% into one %, and looks up each %name% in the
// registrar. Every failure returns before `expanded` is set, and syntax failures are noted through
// Fail at the opening percent sign.
HRESULT CRegScriptParser::ExpandVariables(LPCWSTR text, std::unique_ptr<WCHAR[]>& expanded) {
  expanded.reset();
  if (text == nullptr) return E_POINTER;
  const std::size_t length = static_cast<std::size_t>(::lstrlenW(text));
  // Texts under 50 units start with 1000 units; longer ones start with twice their length, so a
  // 600-unit text gets 1200, and Append grows the buffer for long values.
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
    // A doubled percent sign is output as one, and both units are consumed, so '%%%x%' gives '%'
    // followed by the value of x.
    if (Cursor[1] == WSTR('%')) {
      if (!out.Append(Cursor, 1)) return E_OUTOFMEMORY;
      Cursor += 2;
      continue;
    }
    // Because '%%' was handled above, the name here has at least one unit.
    const LPCWSTR name = Cursor + 1;
    LPCWSTR end = name;
    while (*end != 0 && *end != WSTR('%')) ++end;
    if (*end == 0) return Fail(Problem::UnclosedPercent, Cursor);
    const auto nameLength = static_cast<std::size_t>(end - name);
    // A 31-unit name fits nameText together with its NUL; a 32-unit name is refused before the
    // copy.
    if (nameLength > registrar::kMaxVariableNameLength) return Fail(Problem::LongVariableName, Cursor, nullptr, E_FAIL);
    WCHAR nameText[registrar::kMaxVariableNameLength + 1];
    for (std::size_t i = 0; i < nameLength; ++i) nameText[i] = name[i];
    nameText[nameLength] = 0;
    // Without a registrar every reference is undefined; the lookup ignores case, so %Module% and
    // %MODULE% find the same variable.
    const LPCWSTR value = Registrar != nullptr ? Registrar->FindVariable(nameText) : nullptr;
    if (value == nullptr) return Fail(Problem::UndefinedVariable, Cursor, nameText);
    // The value goes in as stored: it is not scanned again for references.
    if (!out.Append(value, static_cast<std::size_t>(::lstrlenW(value)))) return E_OUTOFMEMORY;
    // Resumes after the closing percent sign; the next pass of the loop copies what follows.
    Cursor = end + 1;
  }
  expanded = out.Take();
  return S_OK;
}

// Steps with Next so a character is passed over whole, and stops at the terminator, which Next may
// not move past.
void CRegScriptParser::SkipBlanks() {
  while (*Cursor != 0 && IsBlank(*Cursor)) Cursor = Next(Cursor);
}

// `buffer` is cleared first, so a failure leaves it empty or NUL-terminated after the units
// already copied. TokenAt marks where the token starts, for any failure noted later.
HRESULT CRegScriptParser::NextToken(LPWSTR buffer) {
  buffer[0] = 0;
  SkipBlanks();
  TokenAt = Cursor;
  if (*Cursor == 0) return Fail(Problem::EndOfText, Cursor);
  std::size_t length = 0;
  // Copies every unit of one step, if the token still has room for them.
  const auto take = [&](LPCWSTR next) {
    const auto units = static_cast<std::size_t>(next - Cursor);
    // A token may hold 4094 units plus its NUL in the 4096-unit buffer; a step that would pass
    // that limit is refused whole, so its units are copied all or none.
    if (length + units > registrar::kMaxTokenLength) return false;
    for (std::size_t i = 0; i < units; ++i) buffer[length++] = Cursor[i];
    Cursor = next;
    return true;
  };

  // A quoted token runs to the first apostrophe that is not followed by another; blanks inside it
  // are kept, and the enclosing quotes are not copied.
  if (*Cursor == WSTR('\'')) {
    Cursor = Next(Cursor);
    for (;;) {
      if (*Cursor == 0) {
        buffer[length] = 0;
        return Fail(Problem::UnclosedQuote, TokenAt);
      }
      LPCWSTR next = Next(Cursor);
      // For 'it''s' the result is it's: at the doubled apostrophe, Cursor moves to the second one,
      // and `take` then copies that as the single apostrophe.
      if (*Cursor == WSTR('\'')) {
        if (*next != WSTR('\'')) break;
        Cursor = next;  // '' stands for one apostrophe
        next = Next(Cursor);
      }
      if (!take(next)) {
        buffer[length] = 0;
        return Fail(Problem::LongToken, TokenAt);
      }
    }
    buffer[length] = 0;
    // The loop breaks with Cursor on the closing apostrophe, so this steps past it; the next token
    // may start right after it without a blank.
    Cursor = Next(Cursor);  // the closing apostrophe
    return S_OK;
  }

  // A bare token ends only at a blank or the terminator, so apostrophes and braces inside it are
  // ordinary units and x{ reads as one token.
  while (*Cursor != 0 && !IsBlank(*Cursor)) {
    if (!take(Next(Cursor))) {
      buffer[length] = 0;
      return Fail(Problem::LongToken, TokenAt);
    }
  }
  buffer[length] = 0;
  return S_OK;
}

// With '= s 'Name' {' in the text, `buffer` goes from '=' to 's' and ends as '{'. The value goes
// into its own heap buffer, so `buffer` is left holding the token after the clause.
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

namespace {

// The second unit of a surrogate pair; Shown and Locate use it to count a pair as one character.
bool IsLowSurrogate(WCHAR c) { return c >= 0xDC00 && c <= 0xDFFF; }

// A token as the reader sees it in a message: control characters escaped, long ones cut short.
std::string Shown(const WString& token) {
  // The cut happens only at a unit that does not end a surrogate pair, so '...' never splits a
  // pair; escapes can push the shown text a little past 60 units.
  constexpr std::size_t kShownLength = 60;
  WString shown;
  for (std::size_t i = 0; i < token.size(); ++i) {
    if (shown.size() >= kShownLength && !IsLowSurrogate(token[i])) {
      shown += WSTR("...");
      break;
    }
    const WCHAR c = token[i];
    // C0 and C1 control units are shown as \xHH from their low byte: a tab becomes \x09 and U+0085
    // becomes \x85.
    if (c < 0x20 || (c >= 0x7F && c < 0xA0)) {
      static const char kDigits[] = "0123456789ABCDEF";
      shown += WSTR('\\');
      shown += WSTR('x');
      shown += static_cast<WCHAR>(kDigits[(c >> 4) & 0xF]);
      shown += static_cast<WCHAR>(kDigits[c & 0xF]);
    } else {
      shown += c;
    }
  }
  // Quoted and converted to UTF-8 for the reason text; ToUtf8 turns an unpaired surrogate into
  // U+FFFD.
  return "'" + platform::ToUtf8(shown) + "'";
}

// A place in the script as given.
struct SourcePlace {
  std::size_t Offset = 0;
  WString Variable;  // the reference whose value holds the place, when one does
};

// Where the unit at `target` of the expanded text came from in `text`: the expansion is done
// again, counting, so that the run itself keeps no map.
SourcePlace ToSource(LPCWSTR text, std::size_t target, const CRegObject* registrar) {
  // `in` walks the script as given and `out` counts expanded units, stepping as ExpandVariables
  // does. In 'a%x%b' with x = 'yz', target 2 falls inside the value and gives offset 1 with
  // Variable x, while target 3 gives offset 4, the 'b'.
  std::size_t in = 0;
  std::size_t out = 0;
  for (;;) {
    if (text[in] == 0) return {in, {}};
    if (text[in] != WSTR('%') || text[in + 1] == WSTR('%')) {
      if (out == target) return {in, {}};
      in += text[in] == WSTR('%') ? 2 : 1;
      ++out;
      continue;
    }
    std::size_t end = in + 1;
    while (text[end] != 0 && text[end] != WSTR('%')) ++end;
    // The expansion succeeded: every reference is closed, short enough, and names a variable.
    if (text[end] == 0 || end - in - 1 > registrar::kMaxVariableNameLength) return {in, {}};
    const WString name(text + in + 1, end - in - 1);
    const LPCWSTR value = registrar != nullptr ? registrar->FindVariable(name.c_str()) : nullptr;
    const std::size_t valueLength = value != nullptr ? static_cast<std::size_t>(::lstrlenW(value)) : 0;
    // A target inside a value maps to that reference's opening percent sign; an empty value covers
    // no target and is passed over.
    if (target < out + valueLength) return {in, name};
    in = end + 1;
    out += valueLength;
  }
}

struct LineColumn {
  unsigned Line = 1;
  unsigned Column = 1;
};

LineColumn Locate(LPCWSTR text, std::size_t offset) {
  LineColumn place;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == WSTR('\n')) {
      ++place.Line;
      place.Column = 1;
    } else if (!IsLowSurrogate(text[i])) {
      ++place.Column;
    }
  }
  return place;
}

std::string LineColumnText(const LineColumn& place) {
  return "line " + std::to_string(place.Line) + ", column " + std::to_string(place.Column);
}

}  // namespace

std::string registrar::ScriptDiagnostic::Text() const {
  // A Line of 0 means the failure has no position, so the reason stands alone.
  if (Line == 0) return Reason;
  return LineColumnText({Line, Column}) + ": " + Reason;
}

// Each call overwrites what an earlier one noted, so the last problem noted before the run fails
// is the one described. If copying the token runs out of memory, the token is left empty and the
// failure is still returned.
HRESULT CRegScriptParser::Fail(Problem problem, LPCWSTR at, LPCWSTR token, HRESULT result) {
  if (Diagnostic == nullptr) return result;
  Noted = problem;
  NotedAt = at;
  NotedBlock = BlockAt;
  try {
    NotedToken.assign(token != nullptr ? token : WSTR(""));
  } catch (const std::bad_alloc&) {
    NotedToken.clear();
  }
  return result;
}

void CRegScriptParser::Describe(LPCWSTR text, LPCWSTR expanded) {
  if (Diagnostic == nullptr || Noted == Problem::None) return;
  try {
    const auto place = [&](LPCWSTR at) {
      // When the expansion failed, NotedAt points into `text` itself, so its offset is taken
      // directly.
      if (expanded == nullptr) return SourcePlace{static_cast<std::size_t>(at - text), {}};
      return ToSource(text, static_cast<std::size_t>(at - expanded), Registrar);
    };
    const SourcePlace where = place(NotedAt);
    const LineColumn position = Locate(text, where.Offset);
    std::string reason;
    switch (Noted) {
      case Problem::None:
        return;
      case Problem::UnclosedPercent:
        reason = "a '%' without a closing '%' (write %% for a percent sign)";
        break;
      case Problem::LongVariableName:
        reason = "a variable name longer than " + std::to_string(registrar::kMaxVariableNameLength) + " characters";
        break;
      case Problem::UndefinedVariable:
        reason = "undefined variable " + Shown(NotedToken);
        break;
      case Problem::EndOfText:
        // The block's opening brace is mapped back in the same way, because the missing '}'
        // belongs to that block.
        if (NotedBlock != nullptr) {
          reason = "the text ends inside the block opened at " + LineColumnText(Locate(text, place(NotedBlock).Offset)) +
                   ": a '}' is missing";
        } else {
          reason = "the text ends where a root key or its '{' was expected";
        }
        break;
      case Problem::UnclosedQuote:
        reason = "a quoted text that is never closed (write '' for an apostrophe inside one)";
        break;
      case Problem::LongToken:
        reason = "a name or value longer than " + std::to_string(registrar::kMaxTokenLength) + " characters";
        break;
      case Problem::NotARootKey:
        reason = "expected a root key (HKCR, HKCU, HKLM, HKU, HKCC or a long HKEY_ name), found " + Shown(NotedToken);
        break;
      case Problem::RootWithoutBlock:
        reason = "expected '{' after the root key, found " + Shown(NotedToken);
        break;
      case Problem::TooDeep:
        reason = "nesting deeper than " + std::to_string(registrar::kMaxBlockDepth) + " blocks";
        break;
      case Problem::EmptyKeyName:
        reason = "an empty key name";
        break;
      case Problem::PathAsKeyName:
        reason = "the key name " + Shown(NotedToken) +
                 " holds a backslash: name one key per entry and nest blocks for a path";
        break;
      case Problem::ValueWithoutEquals:
        reason = "expected '=' after the value name, found " + Shown(NotedToken);
        break;
      case Problem::UnknownType:
        reason = "expected a value type (s, m, d or b) after '=', found " + Shown(NotedToken);
        break;
      case Problem::OddBinary:
        reason = "binary data needs an even number of hex digits";
        break;
    }
    // When the place lies inside a variable's value, the column points at that reference, and the
    // reason names the variable.
    if (!where.Variable.empty()) reason += " (in the value of %" + platform::ToUtf8(where.Variable) + "%)";
    Diagnostic->Line = position.Line;
    Diagnostic->Column = position.Column;
    Diagnostic->Reason = std::move(reason);
  } catch (const std::bad_alloc&) {
    *Diagnostic = {};
  }
}
