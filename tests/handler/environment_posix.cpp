/*
 * Sets and restores one variable with getenv, setenv and unsetenv: the constructor records the
 * value it finds, or none, and the destructor hands that record back to Set.
 */
#include <cstdlib>

#include "tests/handler/environment.h"

namespace handlertest {

ScopedVariable::ScopedVariable(std::string name, const std::optional<std::string>& value) : Name(std::move(name)) {
  // An unset variable leaves Saved empty, so the destructor removes it again rather than setting
  // it to an empty value.
  if (const char* saved = std::getenv(Name.c_str())) Saved = saved;
  Set(value);
}

ScopedVariable::~ScopedVariable() { Set(Saved); }

void ScopedVariable::Set(const std::optional<std::string>& value) const {
  if (value) {
    ::setenv(Name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(Name.c_str());
  }
}

}  // namespace handlertest
