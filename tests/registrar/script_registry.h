// Registry states for the script tests: a key of the test's own below
// HKEY_CURRENT_USER\Software, filled from .reg text and read back as text to compare. Under Wine
// that is the prefix's real registry (each program and bitness with a key name of its own, so that
// programs running side by side never meet); on portable the substitute.
#pragma once

#include <string>
#include <vector>

#include "platform/win32.h"
#include "registrar/registrar.h"

namespace registrartest {

// .reg text below a key: "[T]" stands for the key itself and "[T\a\b]" for keys below it, so that
// one text describes the key under test and the key holding the expected state alike.
// "Windows Registry Editor Version 5.00" is added in front.
using RegText = std::string;

class ScriptKeys {
public:
  // `tag` names the program: HKCU\Software\LumbriskScript<tag><bits> and ...<tag><bits>Expected.
  // Both are removed first; the key under test is created, empty.
  explicit ScriptKeys(const std::string& tag);
  ~ScriptKeys();
  ScriptKeys(const ScriptKeys&) = delete;
  ScriptKeys& operator=(const ScriptKeys&) = delete;

  // The name of the key under test below HKCU\Software, as scripts name it through %TESTKEY%.
  const WString& Name() const { return TestName; }

  // Loads `before` into the key under test; fails the test when the text does not load.
  void Load(const RegText& before) const;
  // The key under test and everything below it, as text: subkeys in the registry's order, values
  // sorted by name with type and bytes. "(absent)" when the key is not there.
  std::string Dump() const;
  // The same text for a state described as .reg text (loaded into the expected key).
  std::string Expected(const RegText& after) const;

private:
  WString TestName;
  WString ExpectedName;
};

// Wraps a script body into HKCU { NoRemove Software { NoRemove %TESTKEY% { body } } }.
std::string InTestKey(const std::string& body);

// Runs a UTF-8 script with the variables given as name, value pairs (TESTKEY is added first).
HRESULT Run(const ScriptKeys& keys, const std::string& script, bool registering,
            const std::vector<std::pair<std::string, std::string>>& variables = {});

std::string Hex(HRESULT result);

}  // namespace registrartest
