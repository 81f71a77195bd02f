// Where and why a registry script fails, as a person reads it: each broken script gives its
// result code unchanged, the line and column in the text as written (before %name% references
// are replaced) and the reason, and leaves the registry as it was.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "registrar/registrar.h"
#include "registrar/script_parser.h"
#include "tests/registrar/script_registry.h"

namespace {

using registrartest::Hex;
using registrartest::ScriptKeys;
using Variables = std::vector<std::pair<std::string, std::string>>;

constexpr bool Register = true;
constexpr bool Unregister = false;

struct DiagnosticCase {
  const char* Name;
  std::string Script;
  Variables Vars;
  bool Registering;
  HRESULT Result;
  std::string Message;  // ScriptDiagnostic::Text()
};

// Runs `script` with TESTKEY and `vars` and a diagnostic to fill.
HRESULT RunWithDiagnostic(const ScriptKeys& keys, const std::string& script, const Variables& vars, bool registering,
                          registrar::ScriptDiagnostic& diagnostic) {
  CRegObject registrar;
  EXPECT_EQ(registrar.AddVariable(WSTR("TESTKEY"), keys.Name().c_str()), S_OK);
  for (const auto& [name, value] : vars) {
    EXPECT_EQ(registrar.AddVariable(platform::FromUtf8(name).c_str(), platform::FromUtf8(value).c_str()), S_OK);
  }
  CRegScriptParser parser(&registrar);
  parser.Diagnostic = &diagnostic;
  return parser.RunScript(platform::FromUtf8(script).c_str(), registering);
}

class Diagnostic : public testing::TestWithParam<DiagnosticCase> {};

TEST_P(Diagnostic, SaysWhereAndWhy) {
  const DiagnosticCase& c = GetParam();
  const ScriptKeys keys("Diagnostic");
  registrar::ScriptDiagnostic diagnostic;
  EXPECT_EQ(Hex(RunWithDiagnostic(keys, c.Script, c.Vars, c.Registering, diagnostic)), Hex(c.Result));
  EXPECT_EQ(diagnostic.Text(), c.Message);
  EXPECT_EQ(keys.Dump(), keys.Expected(""));
}

// 128 blocks are allowed, the root's counting as one: the 129th brace, on line 258, is refused.
std::string TooDeep() {
  std::string script = "HKCU\n{\n";
  for (int level = 2; level <= 129; ++level) script += "A\n{\n";
  return script;
}

const std::string kNameOf32(32, 'n');
const std::string kTokenOf5000(5000, 'x');

INSTANTIATE_TEST_SUITE_P(
    BrokenScripts, Diagnostic,
    testing::Values(
        DiagnosticCase{"RootBlockNotClosed", "HKCU\n{\n  NoRemove Software\n  {\n    val v = s 'x'\n  }\n", {},
                       Register, DISP_E_EXCEPTION,
                       "line 7, column 1: the text ends inside the block opened at line 2, column 1: a '}' is missing"},
        DiagnosticCase{"InnerBlockNotClosed", "HKCU\n{\n  A\n  {\n    B = s 'x'", {}, Unregister, DISP_E_EXCEPTION,
                       "line 5, column 14: the text ends inside the block opened at line 4, column 3: a '}' is "
                       "missing"},
        DiagnosticCase{"ValueWithoutEquals", "HKCU\n{\n  val Name s 'x'\n}\n", {}, Register, DISP_E_EXCEPTION,
                       "line 3, column 12: expected '=' after the value name, found 's'"},
        DiagnosticCase{"UnknownType", "HKCU {\n  A = q 'x'\n}", {}, Register, DISP_E_EXCEPTION,
                       "line 2, column 7: expected a value type (s, m, d or b) after '=', found 'q'"},
        DiagnosticCase{"NotARootKey", "\n  HKXX {\n}", {}, Unregister, DISP_E_EXCEPTION,
                       "line 2, column 3: expected a root key (HKCR, HKCU, HKLM, HKU, HKCC or a long HKEY_ name), "
                       "found 'HKXX'"},
        DiagnosticCase{"RootWithoutBlock", "HKCU\n  A = s 'x'", {}, Register, DISP_E_EXCEPTION,
                       "line 2, column 3: expected '{' after the root key, found 'A'"},
        DiagnosticCase{"BlankText", " \n ", {}, Register, DISP_E_EXCEPTION,
                       "line 2, column 2: the text ends where a root key or its '{' was expected"},
        DiagnosticCase{"UndefinedVariable", "HKCU\n{\n  A = s '%MODULE%'\n  B = s '%FOO%'\n}\n", {{"MODULE", "x"}},
                       Register, DISP_E_EXCEPTION, "line 4, column 10: undefined variable 'FOO'"},
        DiagnosticCase{"LonePercent", "HKCU { A = s '100% sure' }", {}, Register, DISP_E_EXCEPTION,
                       "line 1, column 18: a '%' without a closing '%' (write %% for a percent sign)"},
        DiagnosticCase{"LongVariableName", "HKCU { %" + kNameOf32 + "% }", {}, Register, E_FAIL,
                       "line 1, column 8: a variable name longer than 31 characters"},
        // Values of another length than their reference, with line feeds, and %% before them: the
        // place is still the one in the text as written.
        DiagnosticCase{"PlaceAfterReplacements", "HKCU {\n  A = s '%%%M%' B = q 'x'\n}",
                       {{"M", "C:\\a much\nlonger\nvalue"}}, Register, DISP_E_EXCEPTION,
                       "line 2, column 21: expected a value type (s, m, d or b) after '=', found 'q'"},
        DiagnosticCase{"FaultInsideAValue", "HKCU {\n  %K% = s 'x'\n}", {{"K", "a\\b"}}, Register, DISP_E_EXCEPTION,
                       "line 2, column 3: the key name 'a\\b' holds a backslash: name one key per entry and nest "
                       "blocks for a path (in the value of %K%)"},
        DiagnosticCase{"EmptyKeyName", "HKCU { '' = s 'x' }", {}, Register, DISP_E_EXCEPTION,
                       "line 1, column 8: an empty key name"},
        DiagnosticCase{"QuoteNotClosed", "HKCU { A = s 'open }", {}, Register, DISP_E_EXCEPTION,
                       "line 1, column 14: a quoted text that is never closed (write '' for an apostrophe inside one)"},
        DiagnosticCase{"TokenTooLong", "HKCU { " + kTokenOf5000 + " }", {}, Unregister, DISP_E_EXCEPTION,
                       "line 1, column 8: a name or value longer than 4094 characters"},
        DiagnosticCase{"TooDeep", TooDeep(), {}, Register, DISP_E_EXCEPTION,
                       "line 258, column 1: nesting deeper than 128 blocks"},
        // A surrogate pair is one character; CR LF ends a line as LF does; control characters in
        // a token are shown escaped.
        DiagnosticCase{"SurrogatePairIsOneColumn", "HKCU { '\xF0\x9F\x98\x80' = q 'x' }", {}, Register,
                       DISP_E_EXCEPTION,
                       "line 1, column 14: expected a value type (s, m, d or b) after '=', found 'q'"},
        DiagnosticCase{"CrLfLines", "HKCU\r\n{\r\n  A = z 'x'\r\n}\r\n", {}, Register, DISP_E_EXCEPTION,
                       "line 3, column 7: expected a value type (s, m, d or b) after '=', found 'z'"},
        DiagnosticCase{"ControlCharactersShownEscaped", "HKCU { A = \x1B[31m 'x' }", {}, Register, DISP_E_EXCEPTION,
                       "line 1, column 12: expected a value type (s, m, d or b) after '=', found '\\x1B[31m'"},
        // Found while applying, not while reading: the block is taken back, and the place is the
        // value's.
        DiagnosticCase{"OddBinary",
                       "HKCU\n{\n  NoRemove Software\n  {\n    NoRemove %TESTKEY%\n    {\n      val v = b 123\n"
                       "    }\n  }\n}\n",
                       {}, Register, E_FAIL, "line 7, column 17: binary data needs an even number of hex digits"}),
    [](const testing::TestParamInfo<DiagnosticCase>& param) { return std::string(param.param.Name); });

// A run that succeeds leaves no diagnostic, even one filled by an earlier failure; a run without
// one fails with the same code.
TEST(Diagnostic, ClearedBySuccessAndOptional) {
  const ScriptKeys keys("Diagnostic");
  registrar::ScriptDiagnostic diagnostic;
  EXPECT_EQ(RunWithDiagnostic(keys, "HKCU { A = q 'x' }", {}, Register, diagnostic), DISP_E_EXCEPTION);
  EXPECT_EQ(diagnostic.Line, 1u);
  EXPECT_EQ(RunWithDiagnostic(keys, "HKCU { NoRemove Software { NoRemove %TESTKEY% { val v = s 'x' } } }", {},
                              Register, diagnostic),
            S_OK);
  EXPECT_EQ(diagnostic.Line, 0u);
  EXPECT_EQ(diagnostic.Reason, "");
  EXPECT_EQ(keys.Dump(), keys.Expected("[T]\n\"v\"=\"x\"\n"));

  CRegScriptParser parser(nullptr);
  EXPECT_EQ(parser.RunScript(WSTR("HKCU { A = q 'x' }"), true), DISP_E_EXCEPTION);
}

}  // namespace
