// lstrlenW and ExpandEnvironmentStringsW with Windows' results. The same tests run over the
// portable substitute (the POSIX environment, read as UTF-8) and, cross-built, under Wine.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/win32.h"

#if LUMBRISK_PORTABLE
#include <cstdlib>

#include "platform/testing.h"
#endif

namespace {

WString W(const char* utf8) { return platform::FromUtf8(utf8); }

// Sets an environment variable for one test and removes it afterwards.
class ScopedVariable {
public:
  ScopedVariable(const char* name, const char* value) : Name(name) {
#if LUMBRISK_PORTABLE
    ::setenv(name, value, 1);
#else
    ::SetEnvironmentVariableW(W(name).c_str(), W(value).c_str());
#endif
  }
  ~ScopedVariable() {
#if LUMBRISK_PORTABLE
    ::unsetenv(Name.c_str());
#else
    ::SetEnvironmentVariableW(W(Name.c_str()).c_str(), nullptr);
#endif
  }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
  std::string Name;
};

std::string Expand(const WString& text) {
  std::vector<WCHAR> buffer(512, WCHAR('#'));
  const DWORD size = ::ExpandEnvironmentStringsW(text.c_str(), buffer.data(), static_cast<DWORD>(buffer.size()));
  EXPECT_GT(size, 0u);
  EXPECT_EQ(buffer[size - 1], WCHAR(0)) << "the size counts the NUL";
  EXPECT_EQ(::ExpandEnvironmentStringsW(text.c_str(), nullptr, 0), size) << "a size query gives the same size";
  return platform::ToUtf8(WStringView(buffer.data(), size - 1));
}

TEST(ExpandEnvironmentStringsW, ReplacesReferencesToDefinedVariablesOnly) {
  const ScopedVariable alpha("LumbriskEnvAlpha", "alpha");
  const ScopedVariable empty("LumbriskEnvEmpty", "");
  const ScopedVariable spaced("LumbriskEnv Spaced", "with a space");
  const ScopedVariable indirect("LumbriskEnvIndirect", "<%LumbriskEnvAlpha%>");
  const ScopedVariable unicode("LumbriskEnvÅngström", "ünïcødé ✓ 𝄞");
  struct Case {
    const char* Text;
    const char* Expanded;
  };
  const Case cases[] = {
      {"%LumbriskEnvAlpha%", "alpha"},
      {"name without regard to case: %LUMBRISKenvALPHA%", "name without regard to case: alpha"},
      {"%LumbriskEnvAlpha%%LumbriskEnvAlpha%", "alphaalpha"},
      {"x%LumbriskEnvEmpty%y", "xy"},
      {"%LumbriskEnv Spaced%", "with a space"},
      {"values are not expanded again: %LumbriskEnvIndirect%", "values are not expanded again: <%LumbriskEnvAlpha%>"},
      {"%lumbriskenvåNGSTRÖM%", "ünïcødé ✓ 𝄞"},
      {"%LumbriskEnvUndefined%\\tool.exe", "%LumbriskEnvUndefined%\\tool.exe"},
      // An undefined reference stays whole; the scan goes on after its closing percent sign.
      {"%LumbriskEnvUndefined%LumbriskEnvAlpha%", "%LumbriskEnvUndefined%LumbriskEnvAlpha%"},
      {"%LumbriskEnvUndefined%%LumbriskEnvAlpha%", "%LumbriskEnvUndefined%alpha"},
      {"unterminated %LumbriskEnvAlpha", "unterminated %LumbriskEnvAlpha"},
      {"100%", "100%"},
      {"%", "%"},
      {"%%", "%%"},
      {"%%LumbriskEnvAlpha%%", "%%LumbriskEnvAlpha%%"},
      {"% LumbriskEnvAlpha%", "% LumbriskEnvAlpha%"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Text);
    EXPECT_EQ(Expand(W(c.Text)), c.Expanded);
  }
}

TEST(ExpandEnvironmentStringsW, ShortBuffersGetTheSizeNeeded) {
  const ScopedVariable alpha("LumbriskEnvAlpha", "alpha");
  const WString text = WSTR("x%LumbriskEnvAlpha%y");  // "xalphay": 7 characters and the NUL
  struct Case {
    const char* What;
    bool WithBuffer;
    DWORD Size;
    const char* Written;  // null when the buffer must stay untouched
    DWORD LastError;
  };
  constexpr DWORD kUntouched = 77;
  const Case cases[] = {
      {"size query", false, 0, nullptr, ERROR_INSUFFICIENT_BUFFER},
      {"a buffer of no size", true, 0, nullptr, ERROR_INSUFFICIENT_BUFFER},
      // Windows documents only the size in this case; Wine and the substitute write what fits.
      {"one character short", true, 7, "xalpha", ERROR_INSUFFICIENT_BUFFER},
      {"room for one character", true, 2, "x", ERROR_INSUFFICIENT_BUFFER},
      {"exact fit", true, 8, "xalphay", kUntouched},
      {"larger buffer", true, 12, "xalphay", kUntouched},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    std::vector<WCHAR> buffer(16, WCHAR('#'));
    ::SetLastError(kUntouched);
    EXPECT_EQ(::ExpandEnvironmentStringsW(text.c_str(), c.WithBuffer ? buffer.data() : nullptr, c.Size), 8u);
    EXPECT_EQ(::GetLastError(), c.LastError);
    if (c.Written == nullptr) {
      EXPECT_EQ(buffer[0], WCHAR('#'));
    } else {
      const WString written = W(c.Written);
      EXPECT_EQ(WString(buffer.data(), written.size() + 1), written + WCHAR(0));
    }
  }
  // Windows reads a null source as the empty text.
  std::vector<WCHAR> buffer(4, WCHAR('#'));
  EXPECT_EQ(::ExpandEnvironmentStringsW(nullptr, buffer.data(), 4), 1u);
  EXPECT_EQ(buffer[0], WCHAR(0));
}

TEST(lstrlenW, CountsUpToTheFirstNul) {
  const WCHAR embedded[] = {'a', 'b', 0, 'c', 0};
  EXPECT_EQ(::lstrlenW(nullptr), 0);
  EXPECT_EQ(::lstrlenW(WSTR("")), 0);
  EXPECT_EQ(::lstrlenW(WSTR("abc")), 3);
  EXPECT_EQ(::lstrlenW(embedded), 2);
  EXPECT_EQ(::lstrlenW(W("𝄞").c_str()), 2) << "a character outside the BMP is two code units";
}

#if LUMBRISK_PORTABLE

// A Windows environment can't hold two names that differ only in case; the POSIX one can.
// Windows' lookup takes the first match in its block, and so does the substitute in `environ`.
TEST(ExpandEnvironmentStringsW, OfTwoPosixNamesDifferingInCaseTheFirstWins) {
  const ScopedVariable first("LUMBRISK_ENV_TWIN", "first");
  const ScopedVariable second("Lumbrisk_Env_Twin", "second");
  EXPECT_EQ(Expand(WSTR("%lumbrisk_env_twin%")), "first");
  EXPECT_EQ(Expand(WSTR("%Lumbrisk_Env_Twin%")), "first") << "an exact match has no precedence";
}

TEST(ExpandEnvironmentStringsW, MalformedUtf8BecomesReplacementCharacters) {
  const ScopedVariable broken("LumbriskEnvBroken", "a\xff" "b\xc3");
  EXPECT_EQ(Expand(WSTR("%LumbriskEnvBroken%")), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
}

TEST(ExpandEnvironmentStringsW, InjectedFailureReturnsZeroWithTheError) {
  platform::testing::FailCall(platform::testing::Call::ExpandEnvironmentStringsW, ERROR_NOT_ENOUGH_MEMORY);
  WCHAR buffer[8] = {'#'};
  EXPECT_EQ(::ExpandEnvironmentStringsW(WSTR("text"), buffer, 8), 0u);
  EXPECT_EQ(::GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(buffer[0], WCHAR('#'));
  EXPECT_EQ(::ExpandEnvironmentStringsW(WSTR("text"), buffer, 8), 5u);
}

#endif  // LUMBRISK_PORTABLE

}  // namespace
