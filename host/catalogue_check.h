// lumbrisk check: the traps of a command catalogue, found before a user right-clicks. The
// catalogue is read the way the handler reads it (the same enumeration, ReadCommand and the
// parsed CommandTemplate), and each value is looked at again where the handler's reading only
// says "empty" and the administrator needs to know why.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "handler/registry_key.h"
#include "platform/win32.h"

namespace host {

enum class Severity { Warning, Error };

struct Finding {
  std::optional<WString> KeyName;    // nullopt: the catalogue as a whole
  std::optional<std::size_t> Offset; // the command's offset; nullopt when it has none
  std::string Code;                  // stable, e.g. "program-not-found"
  Severity Level = Severity::Warning;
  std::string Message;               // UTF-8, one line: what the user sees and how to fix it
};

struct CatalogueCheck {
  std::size_t Commands = 0;  // commands in the catalogue as the handler loads it
  std::vector<Finding> Findings;
};

// Checks HKEY_LOCAL_MACHINE\SOFTWARE\Orvelle\Kestrane in the registry view of this build, and
// whether the other view has commands too. Findings are in catalogue order, a command's in the
// order of its values; catalogue-wide findings come last. Throws std::bad_alloc.
CatalogueCheck CheckCatalogue();

// Why a string value reads as empty, or that it does not. The handler's ReadStringValue gives
// the value's text exactly when the state is Usable.
enum class StringState {
  Usable,
  Missing,
  NotString,    // a type other than REG_SZ and REG_EXPAND_SZ
  TooLong,      // more than 0xFFFE bytes
  OddSize,
  NoData,       // a string type with no bytes at all, not even the terminating NUL
  Unterminated, // the last character is not NUL
  Unreadable,   // the query failed with another error
};

struct StringValue {
  StringState State = StringState::Missing;
  DWORD Type = REG_NONE;
  DWORD Size = 0;   // bytes
  WString Text;     // when Usable: the text with its terminating NUL, as the handler reads it
  LONG Error = 0;   // when Unreadable
};

// Reads one value of an open key (null name: the default value) as the handler's string read
// does, keeping the reason when it is unusable.
StringValue InspectStringValue(const CRegistryKey& key, LPCWSTR valueName);

}  // namespace host
