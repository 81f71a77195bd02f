// Sets a variable of this process's environment for one test and puts the old state back after,
// with the platform's own call, so that ExpandEnvironmentStringsW sees it.
#pragma once

#include <optional>
#include <string>

namespace handlertest {

class ScopedVariable {
public:
  // A value of nullopt removes the variable.
  ScopedVariable(std::string name, const std::optional<std::string>& value);
  ~ScopedVariable();
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

  void Set(const std::optional<std::string>& value) const;

private:
  std::string Name;
  std::optional<std::string> Saved;
};

}  // namespace handlertest
