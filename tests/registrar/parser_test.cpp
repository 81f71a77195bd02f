// The registrar's variables, expansion and tokenizer on plain strings: no registry involved.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "registrar/registrar.h"
#include "registrar/script_parser.h"

namespace {

using Variables = std::vector<std::pair<std::string, std::string>>;

// Converts between the UTF-8 used to write the cases and the wide strings the registrar takes, so
// non-ASCII cases can be written as plain literals.
WString W(const std::string& utf8) { return platform::FromUtf8(utf8); }
std::string U(WStringView text) { return platform::ToUtf8(text); }

// Formats an HRESULT as "0x" and eight upper-case hex digits, so a failed EXPECT_EQ on these
// strings prints both codes in their usual form rather than as signed decimals.
std::string Hex(HRESULT result) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(result));
  return text;
}

// Adds the pairs in order. An ASSERT failure here returns only from Fill: the later pairs are not
// added, and the calling test goes on.
void Fill(CRegObject& registrar, const Variables& variables) {
  for (const auto& [name, value] : variables) {
    ASSERT_EQ(registrar.AddVariable(W(name).c_str(), W(value).c_str()), S_OK);
  }
}

// The registrar copies names and values when they are added. Lookup ignores case and returns the
// first of duplicate names. An empty value is found as a non-null pointer to an empty string. Null
// arguments are refused without adding anything. After ClearVariables, a former name no longer
// expands.
TEST(RegObject, KeepsCopiesInOrderAndFindsTheFirstOfAName) {
  CRegObject registrar;
  WString name = WSTR("Module");
  WString value = WSTR("C:\\x.dll");
  ASSERT_EQ(registrar.AddVariable(name.c_str(), value.c_str()), S_OK);
  name[0] = WSTR('X');  // the registrar holds its own copies
  value[0] = WSTR('D');
  ASSERT_EQ(registrar.AddVariable(WSTR("MODULE"), WSTR("second")), S_OK);
  ASSERT_EQ(registrar.AddVariable(WSTR("Empty"), WSTR("")), S_OK);
  EXPECT_EQ(registrar.Count(), 3);
  ASSERT_NE(registrar.FindVariable(WSTR("module")), nullptr);
  EXPECT_EQ(U(registrar.FindVariable(WSTR("module"))), "C:\\x.dll");
  ASSERT_NE(registrar.FindVariable(WSTR("EMPTY")), nullptr);
  EXPECT_EQ(U(registrar.FindVariable(WSTR("EMPTY"))), "");
  // Only whole names match: a prefix of a stored name finds nothing.
  EXPECT_EQ(registrar.FindVariable(WSTR("Modul")), nullptr);

  EXPECT_EQ(registrar.AddVariable(nullptr, WSTR("v")), E_INVALIDARG);
  EXPECT_EQ(registrar.AddVariable(WSTR("n"), nullptr), E_INVALIDARG);
  EXPECT_EQ(registrar.Count(), 3);

  EXPECT_EQ(registrar.ClearVariables(), S_OK);
  EXPECT_EQ(registrar.Count(), 0);
  EXPECT_EQ(registrar.FindVariable(WSTR("Module")), nullptr);
  std::unique_ptr<WCHAR[]> expanded;
  CRegScriptParser parser(&registrar);
  // Expanding a cleared name fails the same way as expanding a name that was never added.
  EXPECT_EQ(parser.ExpandVariables(WSTR("%Module%"), expanded), DISP_E_EXCEPTION);
}

// Reference counting has no effect: AddRef returns 1 and Release returns 0 on every call, so the
// stack object outlives any number of Releases. Calls through the interface reach the same
// variable list.
TEST(RegObject, ComFaceCountsNothingAndHandsOutNothing) {
  CRegObject registrar;
  IRegistrarBase* face = &registrar;
  // Set to a non-null value first, so the test can see that the refused QueryInterface wrote
  // nothing.
  void* out = &registrar;
  EXPECT_EQ(face->QueryInterface(IID_IUnknown, &out), E_NOTIMPL);
  EXPECT_EQ(out, &registrar);  // untouched
  EXPECT_EQ(face->AddRef(), 1u);
  EXPECT_EQ(face->Release(), 0u);
  EXPECT_EQ(face->Release(), 0u);
  EXPECT_EQ(face->AddVariable(WSTR("a"), WSTR("b")), S_OK);
  EXPECT_EQ(registrar.Count(), 1);
}

// Name becomes the gtest parameter name. Expanded is checked only when Result succeeds; otherwise
// the out pointer must stay empty.
struct ExpandCase {
  const char* Name;
  std::string Text;
  Variables Vars;
  HRESULT Result;
  std::string Expanded;
};

// k31 and k32 sit on either side of the name limit: 31 characters resolves, while 32 gives E_FAIL.
// kLong, expanded twice, makes an output of 10004 characters.
const std::string k31(31, 'n');
const std::string k32(32, 'n');
const std::string kLong(5000, 'v');

class Expand : public testing::TestWithParam<ExpandCase> {};

TEST_P(Expand, Text) {
  const ExpandCase& c = GetParam();
  CRegObject registrar;
  Fill(registrar, c.Vars);
  CRegScriptParser parser(&registrar);
  std::unique_ptr<WCHAR[]> expanded;
  EXPECT_EQ(Hex(parser.ExpandVariables(W(c.Text).c_str(), expanded)), Hex(c.Result));
  if (SUCCEEDED(c.Result)) {
    ASSERT_TRUE(expanded);
    EXPECT_EQ(U(expanded.get()), c.Expanded);
  } else {
    EXPECT_FALSE(expanded);
  }
}

// Rules the table shows: "%%" yields one "%". The first name added wins regardless of case, so
// "%A%%a%" with A=1 and a=2 gives "11". Substituted values are not scanned again. In "%%a%" the
// first two signs pair as the escape, which leaves "a%" with a lone sign and fails. A variable
// with an empty name is never reached, because "%%" is always the escape.
INSTANTIATE_TEST_SUITE_P(
    Variables, Expand,
    testing::Values(
        ExpandCase{"Empty", "", {}, S_OK, ""},
        ExpandCase{"NoReferences", "HKCR { a = s 'b' }", {}, S_OK, "HKCR { a = s 'b' }"},
        ExpandCase{"DoublePercent", "100%% and %%%%", {}, S_OK, "100% and %%"},
        ExpandCase{"CaseIgnored", "'%module%'", {{"Module", "C:\\x y\\z.dll"}}, S_OK, "'C:\\x y\\z.dll'"},
        ExpandCase{"FirstOfTwo", "%A%%a%", {{"A", "1"}, {"a", "2"}}, S_OK, "11"},
        ExpandCase{"ValueNotScannedAgain", "[%P%]", {{"P", "%Q% '{}' %%"}, {"Q", "no"}}, S_OK, "[%Q% '{}' %%]"},
        ExpandCase{"EmptyValue", "[%E%]", {{"E", ""}}, S_OK, "[]"},
        ExpandCase{"Name31", "%" + k31 + "%", {{k31, "ok"}}, S_OK, "ok"},
        ExpandCase{"Name32", "%" + k32 + "%", {{k32, "ok"}}, E_FAIL, ""},
        ExpandCase{"LongValueGrowsTheOutput", "<%L%><%L%>", {{"L", kLong}}, S_OK, "<" + kLong + "><" + kLong + ">"},
        ExpandCase{"NonAscii", "ä%X%ö", {{"X", "€"}}, S_OK, "ä€ö"},
        ExpandCase{"Unknown", "a %Missing% b", {{"Other", "x"}}, DISP_E_EXCEPTION, ""},
        ExpandCase{"LonePercent", "100% sure", {}, DISP_E_EXCEPTION, ""},
        ExpandCase{"EscapeThenLone", "%%a%", {{"a", "x"}}, DISP_E_EXCEPTION, ""},
        ExpandCase{"EmptyNameIsTheEscape", "%%", {{"", "never"}}, S_OK, "%"}),
    [](const testing::TestParamInfo<ExpandCase>& param) { return std::string(param.param.Name); });

// A null text is refused with E_POINTER, not treated as an empty string.
TEST(Expand, NullText) {
  CRegObject registrar;
  CRegScriptParser parser(&registrar);
  std::unique_ptr<WCHAR[]> expanded;
  EXPECT_EQ(parser.ExpandVariables(nullptr, expanded), E_POINTER);
}

// Tokens are read until a read returns something other than S_OK; that result is compared against
// Last.
struct TokenCase {
  const char* Name;
  std::string Text;
  std::vector<std::string> Tokens;  // read one after the other, each S_OK
  HRESULT Last;                     // the read after them; at the end of the text DISP_E_EXCEPTION
};

class Tokens : public testing::TestWithParam<TokenCase> {};

// The parser is built without a registrar because tokenizing reads only Cursor, which the test
// points at the text directly.
TEST_P(Tokens, AreReadInTurn) {
  const TokenCase& c = GetParam();
  const WString text = W(c.Text);
  CRegScriptParser parser(nullptr);
  parser.Cursor = text.c_str();
  std::vector<WCHAR> buffer(registrar::kTokenBufferLength);
  std::vector<std::string> read;
  HRESULT result = S_OK;
  while ((result = parser.NextToken(buffer.data())) == S_OK) {
    read.push_back(U(buffer.data()));
    // Ends the loop one token past the expected count, so a tokenizer that never stops cannot hang
    // the test.
    ASSERT_LE(read.size(), c.Tokens.size() + 1) << "more tokens than expected";
  }
  EXPECT_EQ(read, c.Tokens);
  EXPECT_EQ(Hex(result), Hex(c.Last));
  // Cursor must never move past the terminating null, even after a failed read.
  EXPECT_LE(parser.Cursor, text.c_str() + text.size());
}

// 4094 characters is the longest token accepted, and 4095 is refused. A doubled apostrophe counts
// once: "'''" followed by 4093 x's gives a 4094-character token.
const std::string kMax(4094, 'x');
const std::string kOver(4095, 'x');

// Only space, tab, CR and LF separate bare tokens, so braces, "=" and form feeds stay inside a
// word. A quoted token ends at its closing apostrophe, so "'a'b'c'" reads "a" and then bare
// "b'c'". An unterminated or over-long token fails with DISP_E_EXCEPTION and is not handed out.
INSTANTIATE_TEST_SUITE_P(
    Script, Tokens,
    testing::Values(
        TokenCase{"Empty", "", {}, DISP_E_EXCEPTION},
        TokenCase{"BlanksOnly", " \t\r\n", {}, DISP_E_EXCEPTION},
        TokenCase{"Bare", "\tHKCR\r\n{\n  NoRemove CLSID }", {"HKCR", "{", "NoRemove", "CLSID", "}"}, DISP_E_EXCEPTION},
        TokenCase{"BareKeepsPunctuation", "key{ a=s it's %x%", {"key{", "a=s", "it's", "%x%"}, DISP_E_EXCEPTION},
        TokenCase{"FormFeedIsNoBlank", "a\fb\vc d", {"a\fb\vc", "d"}, DISP_E_EXCEPTION},
        TokenCase{"Quoted", "'a b { } = '", {"a b { } = "}, DISP_E_EXCEPTION},
        TokenCase{"DoubledApostrophe", "'It''s' ''''", {"It's", "'"}, DISP_E_EXCEPTION},
        TokenCase{"EmptyQuoted", "'' x", {"", "x"}, DISP_E_EXCEPTION},
        TokenCase{"QuotedThenDirectlyNext", "'a'b'c'", {"a", "b'c'"}, DISP_E_EXCEPTION},
        TokenCase{"Unterminated", "x 'open", {"x"}, DISP_E_EXCEPTION},
        TokenCase{"UnterminatedAfterDoubled", "'a''", {}, DISP_E_EXCEPTION},
        TokenCase{"NonAscii", "Schlüssel 'Grüße €'", {"Schlüssel", "Grüße €"}, DISP_E_EXCEPTION},
        TokenCase{"LongestBare", kMax + " z", {kMax, "z"}, DISP_E_EXCEPTION},
        TokenCase{"LongestQuoted", "'" + kMax + "' z", {kMax, "z"}, DISP_E_EXCEPTION},
        TokenCase{"LongestQuotedCountsDoubledOnce", "'''" + std::string(4093, 'x') + "' z",
                  {"'" + std::string(4093, 'x'), "z"}, DISP_E_EXCEPTION},
        TokenCase{"BareTooLong", kOver + " z", {}, DISP_E_EXCEPTION},
        TokenCase{"QuotedTooLong", "a '" + kOver + "' z", {"a"}, DISP_E_EXCEPTION}),
    [](const testing::TestParamInfo<TokenCase>& param) { return std::string(param.param.Name); });

// SkipValueClause acts only when the current token starts with "=", including "=sign-led". It
// reads the type letter and the value, then leaves the following token in the buffer. With any
// other token nothing is read. Text that ends before that following token fails.
TEST(Tokens, ValueClauseIsSkippedWhole) {
  struct Clause {
    std::string Text;  // after the token in the buffer
    const char* Current;
    HRESULT Result;
    std::string After;  // the buffer afterwards
  };
  const Clause clauses[] = {
      {"s 'a b' next", "=", S_OK, "next"},
      {"s\t\r\n'{'\n}", "=sign-led", S_OK, "}"},
      {"s 'a b' next", "{", S_OK, "{"},  // no clause: nothing read
      {"s 'a b'", "=", DISP_E_EXCEPTION, ""},
      {"s", "=", DISP_E_EXCEPTION, ""},
  };
  for (const Clause& clause : clauses) {
    const WString text = W(clause.Text);
    CRegScriptParser parser(nullptr);
    parser.Cursor = text.c_str();
    std::vector<WCHAR> buffer(registrar::kTokenBufferLength);
    const WString current = W(clause.Current);
    // The vector starts zeroed, so the copied token is already terminated.
    std::copy(current.begin(), current.end(), buffer.begin());
    EXPECT_EQ(Hex(parser.SkipValueClause(buffer.data())), Hex(clause.Result)) << clause.Text;
    if (SUCCEEDED(clause.Result)) {
      EXPECT_EQ(U(buffer.data()), clause.After) << clause.Text;
    }
  }
}

// Root key names match short or long forms without regard to case, and only as whole strings: a
// trailing space, a prefix or an extra character gives null.
TEST(Tables, RootKeysTypesAndProtectedNames) {
  EXPECT_EQ(registrar::FindRootKey(WSTR("hkcr")), HKEY_CLASSES_ROOT);
  EXPECT_EQ(registrar::FindRootKey(WSTR("HKEY_Current_User")), HKEY_CURRENT_USER);
  EXPECT_EQ(registrar::FindRootKey(WSTR("HKLM")), HKEY_LOCAL_MACHINE);
  EXPECT_EQ(registrar::FindRootKey(WSTR("HKU")), HKEY_USERS);
  EXPECT_EQ(registrar::FindRootKey(WSTR("HKEY_CURRENT_CONFIG")), HKEY_CURRENT_CONFIG);
  // The two keys the SDK may no longer name, by their numbers.
  EXPECT_EQ(reinterpret_cast<ULONG_PTR>(registrar::FindRootKey(WSTR("HKPD"))) & 0xFFFFFFFFu, 0x80000004u);
  // Predefined handles are sign-extended on 64-bit builds, so only the low 32 bits are compared.
  EXPECT_EQ(registrar::FindRootKey(WSTR("HKEY_DYN_DATA")), registrar::FindRootKey(WSTR("HKDD")));
  EXPECT_EQ(reinterpret_cast<ULONG_PTR>(registrar::FindRootKey(WSTR("HKDD"))) & 0xFFFFFFFFu, 0x80000006u);
  for (const LPCWSTR name : {WSTR("HKCR "), WSTR("HKEY_CLASSES"), WSTR(""), WSTR("HKCRx")}) {
    EXPECT_EQ(registrar::FindRootKey(name), nullptr) << U(name);
  }

  // Protected names match without regard to case but only whole: "CLSIDs" and "Component" remain
  // deletable.
  for (const LPCWSTR name : {WSTR("clsid"), WSTR("Component Categories"), WSTR("SOFTWARE"), WSTR("typelib")}) {
    EXPECT_FALSE(registrar::IsDeletable(name)) << U(name);
  }
  for (const LPCWSTR name : {WSTR("CLSIDs"), WSTR("Component"), WSTR("Kestrane"), WSTR("")}) {
    EXPECT_TRUE(registrar::IsDeletable(name)) << U(name);
  }

  // Each non-digit sits just outside a digit range and yields 0, the same as '0', so the value
  // alone cannot tell an invalid digit from zero.
  const std::pair<char, int> digits[] = {{'0', 0},  {'9', 9},  {'A', 10}, {'F', 15}, {'a', 10}, {'f', 15},
                                         {'/', 0},  {':', 0},  {'@', 0},  {'G', 0},  {'`', 0},  {'g', 0}};
  for (const auto& [c, value] : digits) EXPECT_EQ(registrar::HexDigitValue(static_cast<WCHAR>(c)), value) << c;
  EXPECT_EQ(registrar::HexDigitValue(static_cast<WCHAR>(0xFF10)), 0);  // a full-width digit is no digit
}

}  // namespace
