// Registry scripts: nested brace blocks of keys and values, read from UTF-16 text after the
// registrar's %name% references are replaced, and applied to the registry in one of two modes.
//
//   HKCR
//   {
//     NoRemove CLSID
//     {
//       ForceRemove {guid} = s 'Name'
//       {
//         InprocServer32 = s 'C:\Path\x.dll'
//         {
//           val ThreadingModel = s 'Apartment'
//         }
//       }
//     }
//   }
//
// Each root block is read whole before any of it is applied, so a syntax error, a block cut short
// or nesting too deep changes nothing of it. Registering creates the keys and writes the values;
// a root block that fails half-way (a registry call or a value that cannot be converted) is taken
// back: what the run created goes, and what it overwrote or deleted is put back. Unregistering
// deletes every named value and every named key that is left without subkeys, except those
// marked NoRemove. Every syntax error is DISP_E_EXCEPTION; a caller that wants to tell a person
// where and why passes a ScriptDiagnostic, which the run fills on failure.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "platform/text.h"
#include "platform/win32.h"
#include "registrar/registrar.h"

class CRegistryKey;

namespace registrar {

class ChangeLog;

// A token's buffer holds at most kMaxTokenLength code units and a terminating NUL.
inline constexpr std::size_t kTokenBufferLength = 4096;
inline constexpr std::size_t kMaxTokenLength = 4094;
// A variable reference names at most this many characters.
inline constexpr std::size_t kMaxVariableNameLength = 31;

// The deepest brace block a script may have, its root block counting as 1. Each level holds an
// open key and two heap buffers, and walks the next level by recursion: the limit keeps a
// hostile script from exhausting the stack of the process that registers us (a registration
// tool, or Explorer through DllInstall). Real scripts nest a handful of levels; the registry's
// own limit is 512 levels of keys. A deeper script fails with DISP_E_EXCEPTION like any other
// malformed script, before anything of its root block is applied (see RunScript).
inline constexpr int kMaxBlockDepth = 128;

struct RootKeyName {
  LPCWSTR Name;
  HKEY Key;
};
struct ValueTypeName {
  LPCWSTR Letter;
  DWORD Type;
};

// The names a root entry may start with, searched in order without regard to case.
extern const RootKeyName RootKeyNames[14];
// The type letters of a value clause: S, M, D and B.
extern const ValueTypeName ValueTypes[4];
// Key names that ForceRemove and Delete never delete (registering only).
extern const LPCWSTR ProtectedKeyNames[12];

// Where and why a script run failed, for a person: a position in the script text as given
// (before %name% references are replaced) and a reason in UTF-8. Line is 0 when the failure has
// no place in the text (out of memory, a registry call that failed on its own).
struct ScriptDiagnostic {
  unsigned Line = 0;    // from 1; lines end at line feeds
  unsigned Column = 0;  // from 1, in characters (a surrogate pair is one)
  std::string Reason;

  // "line 3, column 14: <reason>", or the reason alone when there is no position.
  std::string Text() const;
};

// The predefined key that a root name stands for, or null.
HKEY FindRootKey(LPCWSTR name);
// True when `name` is not one of ProtectedKeyNames.
bool IsDeletable(LPCWSTR name);
// 0-9, A-F and a-f give 0 to 15; every other character 0.
int HexDigitValue(WCHAR c);

}  // namespace registrar

class CRegScriptParser {
public:
  // A null registrar holds no variables.
  explicit CRegScriptParser(CRegObject* registrar) : Registrar(registrar) {}
  CRegScriptParser(const CRegScriptParser&) = delete;
  CRegScriptParser& operator=(const CRegScriptParser&) = delete;

  // Replaces %name% by the registrar's value and %% by %. E_POINTER for a null text,
  // DISP_E_EXCEPTION for a % without a closing one or an unknown name, E_FAIL for a name of more
  // than 31 characters, E_OUTOFMEMORY. On failure `expanded` is left null.
  HRESULT ExpandVariables(LPCWSTR text, std::unique_ptr<WCHAR[]>& expanded);

  // Moves Cursor past tabs, line feeds, carriage returns and spaces.
  void SkipBlanks();
  // Reads the next token into `buffer` (kTokenBufferLength characters): a quoted one ('' inside
  // stands for ') or a bare one up to the next blank. DISP_E_EXCEPTION at the end of the text,
  // in an unterminated quote, or for a token longer than kMaxTokenLength.
  HRESULT NextToken(LPWSTR buffer);
  // When the token in `buffer` begins with '=', reads the type, the value and the token after
  // them, leaving that last one in `buffer`; otherwise reads nothing.
  HRESULT SkipValueClause(LPWSTR buffer);

  // Expands and applies a script: registering when `registering`, else unregistering. Root blocks
  // that succeeded before a failing one stay applied.
  HRESULT RunScript(LPCWSTR text, bool registering);
  // Reads one block whose opening brace has been read, in the grammar of the mode, and touches
  // nothing: DISP_E_EXCEPTION for a syntax error anywhere in it, an end of text before its closing
  // brace, or nesting beyond kMaxBlockDepth. Leaves Cursor after the block.
  HRESULT CheckBlock(LPWSTR token, bool registering);
  // Walks one block whose opening brace has been read, below `parent` (borrowed). In recovery
  // nothing is opened, written or deleted: the block is only read.
  HRESULT WalkKeyBlock(LPWSTR token, HKEY parent, bool registering, bool recover);
  // Reads a value clause's type and value (the '=' has been read) and writes the value to `key`
  // (null name: the default value). On success `token` holds the token after the clause.
  HRESULT SetScriptValue(HKEY key, LPCWSTR valueName, LPWSTR token);

  LPCWSTR Cursor = nullptr;
  CRegObject* Registrar;
  // Filled by RunScript when it fails and says why; null (the DLL's registration) keeps no
  // account of failures at all.
  registrar::ScriptDiagnostic* Diagnostic = nullptr;

private:
  // What went wrong, noted where it is found and turned into text once the run has failed.
  enum class Problem {
    None,
    UnclosedPercent,
    LongVariableName,
    UndefinedVariable,
    EndOfText,
    UnclosedQuote,
    LongToken,
    NotARootKey,
    RootWithoutBlock,
    TooDeep,
    EmptyKeyName,
    PathAsKeyName,
    ValueWithoutEquals,
    UnknownType,
    OddBinary,
  };
  // Notes `problem` at `at` (in the text being read) with the token it concerns, when a
  // diagnostic is wanted, and returns `result`.
  HRESULT Fail(Problem problem, LPCWSTR at, LPCWSTR token = nullptr, HRESULT result = DISP_E_EXCEPTION);
  // A key name refused by IsBadKeyName.
  HRESULT BadKeyName(LPCWSTR token);
  // Reads and applies the text that ExpandVariables made.
  HRESULT RunExpanded(LPCWSTR expanded, bool registering);
  // Fills *Diagnostic from the noted problem: `text` is the script as given, `expanded` the text
  // that the walk read (null when the expansion failed, whose positions are in `text`).
  void Describe(LPCWSTR text, LPCWSTR expanded);

  int Depth = 0;
  // Where the last token read starts, and the opening brace of the innermost block being read:
  // kept for the positions of failures.
  LPCWSTR TokenAt = nullptr;
  LPCWSTR BlockAt = nullptr;
  Problem Noted = Problem::None;
  LPCWSTR NotedAt = nullptr;
  LPCWSTR NotedBlock = nullptr;
  WString NotedToken;
  // CheckBlock's walk: the grammar of the mode, with no registry call.
  bool Checking = false;
  // While a registering run walks a root block: where its changes are kept to take them back.
  registrar::ChangeLog* Log = nullptr;
};
