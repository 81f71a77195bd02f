/*
 * Saves and restores one variable through the wide-character environment calls, converting the
 * name and values between UTF-8 and UTF-16; the destructor puts back what the constructor found.
 */
#include <windows.h>

#include <vector>

#include "platform/text.h"
#include "tests/handler/environment.h"

namespace handlertest {

ScopedVariable::ScopedVariable(std::string name, const std::optional<std::string>& value) : Name(std::move(name)) {
  const WString wide = platform::FromUtf8(Name);
  // A result of 0 means there is no such variable, and Saved stays empty; otherwise the count
  // includes the NUL.
  const DWORD needed = ::GetEnvironmentVariableW(wide.c_str(), nullptr, 0);
  if (needed != 0) {
    std::vector<wchar_t> buffer(needed);
    const DWORD length = ::GetEnvironmentVariableW(wide.c_str(), buffer.data(), needed);
    // The second call returns the length without the NUL, so the view stops before it.
    Saved = platform::ToUtf8(WStringView(buffer.data(), length));
  }
  Set(value);
}

ScopedVariable::~ScopedVariable() { Set(Saved); }

// A nullopt value passes a null pointer, which SetEnvironmentVariableW takes as removing the
// variable.
void ScopedVariable::Set(const std::optional<std::string>& value) const {
  const WString wide = platform::FromUtf8(Name);
  ::SetEnvironmentVariableW(wide.c_str(), value ? platform::FromUtf8(*value).c_str() : nullptr);
}

}  // namespace handlertest
