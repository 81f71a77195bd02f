// Wide text in test tables: written as UTF-8 with "\0" (backslash, zero) marking a NUL, and shown
// the same way in failure messages, so a table shows exactly where a terminating NUL goes.
#pragma once

#include <optional>
#include <string>

#include "platform/text.h"

namespace handlertest {

inline WString W(const std::string& text) {
  WString wide = platform::FromUtf8(text);
  for (std::size_t at = wide.find(WSTR("\\0")); at != WString::npos; at = wide.find(WSTR("\\0"), at + 1)) {
    wide.replace(at, 2, 1, WSTR('\0'));
  }
  return wide;
}

inline std::string Shown(WStringView text) {
  std::string shown;
  for (const WCHAR c : text) shown += c == 0 ? std::string("\\0") : platform::ToUtf8(WStringView(&c, 1));
  return shown;
}

// An expanded command line, or "(too long)" when the expansion refused it.
inline std::string Shown(const std::optional<WString>& text) {
  return text ? Shown(WStringView(*text)) : "(too long)";
}
inline std::string Shown(const WString& text) { return Shown(WStringView(text)); }

}  // namespace handlertest
