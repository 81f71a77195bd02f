// WideCharToMultiByte and MultiByteToWideChar in the thread's ANSI code page (Windows-1252) and
// UTF-8, with Windows' results. The same tests run over the portable substitute and, cross-built,
// under Wine.
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

#include "platform/win32.h"

namespace {

// One WCHAR per value, so code units such as lone surrogates can be written that a literal could
// not hold.
WString Units(std::initializer_list<unsigned> units) {
  WString text;
  for (unsigned unit : units) text.push_back(static_cast<WCHAR>(unit));
  return text;
}

// Builds raw bytes, including ones that are not valid in any encoding.
std::string Bytes(std::initializer_list<unsigned> bytes) {
  std::string text;
  for (unsigned byte : bytes) text.push_back(static_cast<char>(byte));
  return text;
}

struct Narrowed {
  std::string Text;
  BOOL UsedDefault;
};

// Converts without the terminator, checking that a size query agrees with the conversion.
Narrowed Narrow(UINT codePage, const WString& text, DWORD flags = 0) {
  const int needed = ::WideCharToMultiByte(codePage, flags, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                           nullptr, nullptr);
  // Filled with '#' so any byte the conversion leaves unwritten shows up in the result.
  std::string out(static_cast<std::size_t>(needed), '#');
  // 7 is neither TRUE nor FALSE, so the checks see whether the call actually set the flag.
  BOOL used = 7;
  // For CP_UTF8 Windows requires lpUsedDefaultChar to be null, so UsedDefault stays 7 for UTF-8
  // and callers do not check it.
  const int written = ::WideCharToMultiByte(codePage, flags, text.data(), static_cast<int>(text.size()), out.data(),
                                            needed, nullptr, codePage == CP_UTF8 ? nullptr : &used);
  // The size query and the real conversion must give the same count.
  EXPECT_EQ(written, needed);
  return {out, used};
}

WString Widen(UINT codePage, const std::string& text, DWORD flags = 0) {
  const int needed = ::MultiByteToWideChar(codePage, flags, text.data(), static_cast<int>(text.size()), nullptr, 0);
  WString out(static_cast<std::size_t>(needed), WCHAR('#'));
  EXPECT_EQ(::MultiByteToWideChar(codePage, flags, text.data(), static_cast<int>(text.size()), out.data(), needed),
            needed);
  return out;
}

TEST(AnsiCodePage, IsWindows1252BothWays) {
  EXPECT_EQ(::GetACP(), 1252u);
  struct Case {
    unsigned Byte;
    unsigned Unit;
  };
  // The punctuation block 0x80-0x9F, its five undefined bytes (which map to the C1 controls of
  // the same value) and Latin-1 above it.
  const Case cases[] = {
      {0x41, 0x0041}, {0x80, 0x20AC}, {0x81, 0x0081}, {0x82, 0x201A}, {0x8A, 0x0160}, {0x8D, 0x008D},
      {0x8F, 0x008F}, {0x90, 0x0090}, {0x92, 0x2019}, {0x99, 0x2122}, {0x9D, 0x009D}, {0x9F, 0x0178},
      {0xA0, 0x00A0}, {0xE9, 0x00E9}, {0xFF, 0x00FF},
  };
  // CP_ACP and CP_THREAD_ACP must both resolve to Windows-1252.
  for (UINT codePage : {CP_ACP, CP_THREAD_ACP}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << "code page " << codePage << ", byte " << std::hex << c.Byte);
      EXPECT_EQ(Widen(codePage, Bytes({c.Byte})), Units({c.Unit}));
      const Narrowed narrowed = Narrow(codePage, Units({c.Unit}));
      EXPECT_EQ(narrowed.Text, Bytes({c.Byte}));
      EXPECT_EQ(narrowed.UsedDefault, FALSE);
    }
  }
  // Every byte has a character, so strict decoding accepts the undefined ones too.
  const std::string undefined = Bytes({0x81, 0x8D, 0x8F, 0x90, 0x9D});
  // All five undefined bytes are accepted under MB_ERR_INVALID_CHARS, and one code unit is counted
  // for each.
  EXPECT_EQ(::MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, undefined.data(), 5, nullptr, 0), 5);
}

TEST(AnsiCodePage, CharactersItLacksBecomeLookAlikesOrTheDefaultChar) {
  struct Case {
    const char* Name;
    WString Text;
    DWORD Flags;
    std::string Expected;
    BOOL UsedDefault;
  };
  const Case cases[] = {
      {"look-alike", Units({0x0100, 0x0107, 0x2010}), 0, "Ac-", FALSE},
      {"look-alikes refused", Units({0x0100, 0x0107}), WC_NO_BEST_FIT_CHARS, "??", TRUE},
      {"no look-alike", Units({'a', 0x4E2D, 'b'}), 0, "a?b", TRUE},
      // Each code unit on its own: a surrogate pair gives two default chars.
      {"surrogate pair", Units({0xD834, 0xDD1E}), 0, "??", TRUE},
      {"lone surrogate", Units({0xDC00, 'x'}), 0, "?x", TRUE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const Narrowed narrowed = Narrow(CP_THREAD_ACP, c.Text, c.Flags);
    EXPECT_EQ(narrowed.Text, c.Expected);
    EXPECT_EQ(narrowed.UsedDefault, c.UsedDefault);
  }
  // A default char of the caller's choosing.
  const WString text = Units({'a', 0x4E2D});
  char out[4] = {};
  BOOL used = FALSE;
  // With -1 the NUL is converted too: 'a', the default char '*' and the NUL make 3 bytes.
  ASSERT_EQ(::WideCharToMultiByte(CP_ACP, 0, text.c_str(), -1, out, 4, "*", &used), 3);
  EXPECT_STREQ(out, "a*");
  EXPECT_EQ(used, TRUE);
}

TEST(Utf8, RoundTripsEveryPlaneAndReplacesWhatIsIllFormed) {
  const WString text = Units({'A', 0x00E9, 0x20AC, 0xD834, 0xDD1E, 0xFFFD});
  const std::string utf8 = Bytes({0x41, 0xC3, 0xA9, 0xE2, 0x82, 0xAC, 0xF0, 0x9D, 0x84, 0x9E, 0xEF, 0xBF, 0xBD});
  // U+1D11E, written as a surrogate pair, becomes one 4-byte sequence. Together with 1 + 2 + 3 + 3
  // bytes for the others, this makes 13 bytes.
  EXPECT_EQ(Narrow(CP_UTF8, text).Text, utf8);
  EXPECT_EQ(Widen(CP_UTF8, utf8), text);

  struct Case {
    const char* Name;
    std::string Bytes;
    WString Expected;
  };
  const unsigned R = 0xFFFD;
  const Case cases[] = {
      {"cut short", Bytes({0xE2, 0x82, 'A'}), Units({R, 'A'})},
      {"cut short, four bytes", Bytes({0xF0, 0x9F, 0x98, 'A'}), Units({R, 'A'})},
      {"stray continuation bytes", Bytes({0x80, 0x80, 'A'}), Units({R, R, 'A'})},
      {"never a lead byte", Bytes({0xC0, 0x80, 'A'}), Units({R, R, 'A'})},
      {"past the last code point", Bytes({0xF5, 0x80, 'A'}), Units({R, R, 'A'})},
      {"overlong", Bytes({0xE0, 0x80, 0x80, 'A'}), Units({R, R, 'A'})},
      {"encoded surrogate", Bytes({0xED, 0xA0, 0x80, 'A'}), Units({R, R, 'A'})},
      {"above U+10FFFF", Bytes({0xF4, 0x90, 0x80, 0x80, 'A'}), Units({R, R, R, 'A'})},
      {"0xFF", Bytes({0xFF, 'A'}), Units({R, 'A'})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(Widen(CP_UTF8, c.Bytes), c.Expected);
    // Cleared so that the next check sees the error this call sets, not one left over from an
    // earlier call.
    SetLastError(0);
    EXPECT_EQ(::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, c.Bytes.data(), static_cast<int>(c.Bytes.size()),
                                    nullptr, 0),
              0);
    EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);
  }

  // An unpaired surrogate becomes U+FFFD, or fails the strict conversion.
  const WString lone = Units({0xD834, 'a'});
  // The lone high surrogate becomes the 3-byte encoding of U+FFFD, and the 'a' after it is kept.
  EXPECT_EQ(Narrow(CP_UTF8, lone).Text, Bytes({0xEF, 0xBF, 0xBD, 'a'}));
  SetLastError(0);
  // Strict mode fails even for a size query.
  EXPECT_EQ(::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, lone.data(), 2, nullptr, 0, nullptr, nullptr), 0);
  EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);
}

TEST(Conversion, CountsAndBuffersFollowWindowsRules) {
  // -1 (and any negative count) takes the text up to and with its NUL.
  EXPECT_EQ(::MultiByteToWideChar(CP_ACP, 0, "abc", -1, nullptr, 0), 4);
  EXPECT_EQ(::MultiByteToWideChar(CP_ACP, 0, "abc", -2, nullptr, 0), 4);
  // 'a' and 'b' take one byte each, U+00E9 takes two, and the NUL takes one: 5 in all.
  EXPECT_EQ(::WideCharToMultiByte(CP_UTF8, 0, WSTR("ab\u00E9"), -1, nullptr, 0, nullptr, nullptr), 5);
  WCHAR wide[8];
  // 0xE9 in Windows-1252 is U+00E9, so four characters and the NUL make 5.
  ASSERT_EQ(::MultiByteToWideChar(CP_THREAD_ACP, 0, "caf\xE9", -1, wide, 8), 5);
  EXPECT_EQ(WString(wide), WSTR("caf\u00E9"));

  // Too small a buffer: what fits is written, and the call fails.
  char narrow[5] = {'#', '#', '#', '#', '#'};
  SetLastError(0);
  // Only 3 bytes of room for 7: "abc" is written, the call returns 0, and the two '#' after them
  // stay.
  EXPECT_EQ(::WideCharToMultiByte(CP_ACP, 0, WSTR("abcdef"), -1, narrow, 3, nullptr, nullptr), 0);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(std::string(narrow, 5), "abc##");
  SetLastError(0);
  EXPECT_EQ(::MultiByteToWideChar(CP_UTF8, 0, "abcdef", -1, wide, 3), 0);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);

  // Calls that cannot be made.
  struct Case {
    const char* Name;
    int Result;
  };
  // Each call runs while the array is built, before the loop. Only the results are checked,
  // because the last errors have already been overwritten.
  const Case cases[] = {
      {"empty source", ::MultiByteToWideChar(CP_ACP, 0, "a", 0, wide, 8)},
      {"null source", ::MultiByteToWideChar(CP_ACP, 0, nullptr, 1, wide, 8)},
      {"negative size", ::MultiByteToWideChar(CP_ACP, 0, "a", 1, wide, -1)},
      {"unknown code page", ::WideCharToMultiByte(12345, 0, WSTR("a"), -1, narrow, 5, nullptr, nullptr)},
      {"null buffer with a size", ::WideCharToMultiByte(CP_ACP, 0, WSTR("a"), -1, nullptr, 5, nullptr, nullptr)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.Result, 0) << c.Name;
  }
  SetLastError(0);
  // A source count of 0 is its own refusal, and it sets ERROR_INVALID_PARAMETER.
  EXPECT_EQ(::WideCharToMultiByte(CP_ACP, 0, WSTR("a"), 0, narrow, 5, nullptr, nullptr), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

}  // namespace
