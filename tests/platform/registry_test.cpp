// The Win32 registry calls with the results Windows gives. The same tests run over the portable
// substitute and, cross-built, over Wine's real registry (in keys of their own below
// HKCU\Software\LumbriskTest, removed afterwards), so a case that passes on both shows that the
// substitute answers like Windows. Where Wine departs from Windows the check is made on the
// portable target only, and the comment says what Wine does.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/win32.h"

#if LUMBRISK_PORTABLE
#include "platform/testing.h"
#endif

namespace {

using Bytes = std::vector<BYTE>;
using Names = std::vector<std::string>;

// Converts a UTF-8 literal into the wide string that the W registry calls take, so test tables can
// hold names such as "Жук" as plain `const char*`.
WString W(const char* utf8) { return platform::FromUtf8(utf8); }

// Owns one open key and closes it when it goes, whatever the checks found.
class OwnedKey {
public:
  OwnedKey() = default;
  ~OwnedKey() { Reset(); }
  OwnedKey(const OwnedKey&) = delete;
  OwnedKey& operator=(const OwnedKey&) = delete;

  HKEY Get() const { return Key; }
  // Closes any handle already held before handing out the slot. A test can therefore pass the same
  // OwnedKey to several open or create calls in a row. After a failed call the slot still holds
  // nullptr unless the callee wrote to it, which the tests rely on when they check `key.Get() ==
  // nullptr`.
  HKEY* Put() {
    Reset();
    return &Key;
  }
  // Sets the key back to nullptr after closing it, so that Reset, Put and the destructor can each
  // run more than once without closing a handle twice.
  void Reset() {
    if (Key != nullptr) ::RegCloseKey(Key);
    Key = nullptr;
  }
  // Gives the key up without closing it (for a test that closes it itself).
  HKEY Release() { return std::exchange(Key, nullptr); }

private:
  // Either nullptr or a handle that this object must close.
  HKEY Key = nullptr;
};

// Wraps RegCreateKeyExW with no class, default security and a non-volatile key, as most tests
// need. The handle lands in `key`, replacing whatever it held. Callers that don't care about the
// disposition still pass a real DWORD, so the call never sees a null disposition pointer from this
// helper.
LSTATUS Create(HKEY parent, const WString& path, OwnedKey& key, REGSAM access = KEY_ALL_ACCESS,
               DWORD* disposition = nullptr) {
  DWORD ignored = 0;
  return ::RegCreateKeyExW(parent, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, access, nullptr, key.Put(),
                           disposition != nullptr ? disposition : &ignored);
}

LSTATUS Open(HKEY parent, const WString& path, OwnedKey& key, REGSAM access = KEY_READ) {
  return ::RegOpenKeyExW(parent, path.c_str(), 0, access, key.Put());
}

// Asks only for KEY_QUERY_VALUE, so the probe opens the key with the smallest read right. The
// handle closes when `key` goes out of scope. Any failure counts as "absent", including an access
// refusal.
bool Exists(HKEY parent, const WString& path) {
  OwnedKey key;
  return Open(parent, path, key, KEY_QUERY_VALUE) == ERROR_SUCCESS;
}

// Sets a value to exactly `bytes`. The caller's data is followed by two 0xFF bytes: Windows and
// Wine add a NUL to string data whose size leaves the NUL out when the character past the data
// is NUL, which would make the stored bytes differ from the ones given.
LSTATUS SetBytes(HKEY key, const WCHAR* name, DWORD type, const Bytes& bytes) {
  Bytes padded = bytes;
  padded.push_back(0xFF);
  padded.push_back(0xFF);
  // The length passed is the caller's size, not the padded one. The two 0xFF bytes are past the
  // end and only decide what "the character past the data" is. Example: {'a',0,'b',0} is stored as
  // exactly 4 bytes rather than 6. For empty input, `padded` still gives a non-null pointer.
  return ::RegSetValueExW(key, name, 0, type, padded.data(), static_cast<DWORD>(bytes.size()));
}

LSTATUS SetString(HKEY key, const WCHAR* name, const WString& text) {
  // The size counts the terminating NUL: "twelve chars" is 12 characters, so 13 WCHARs are stored.
  return ::RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                          static_cast<DWORD>((text.size() + 1) * sizeof(WCHAR)));
}

// The outcome of QueryBytes. Type and Data are meaningful only when Result is ERROR_SUCCESS.
struct Read {
  LSTATUS Result = ERROR_SUCCESS;
  DWORD Type = 0;
  Bytes Data;
};

// Reads a value in two calls. The first passes no buffer and learns the type and the size in
// bytes. The second fills a buffer of that size. On a failed first call, Data stays empty and
// Result carries the error. The final resize trims Data to the size that the second call reported.
Read QueryBytes(HKEY key, const WCHAR* name) {
  Read read;
  DWORD size = 0;
  read.Result = ::RegQueryValueExW(key, name, nullptr, &read.Type, nullptr, &size);
  if (read.Result != ERROR_SUCCESS) return read;
  read.Data.resize(size);
  read.Result = ::RegQueryValueExW(key, name, nullptr, &read.Type, read.Data.data(), &size);
  read.Data.resize(size);
  return read;
}

// Enumerates by rising index until a call fails. The 256-character buffer holds the longest key
// name Windows allows (255) plus its NUL. On success `length` comes back without the NUL, so it
// sizes the view exactly. Any failure other than ERROR_NO_MORE_ITEMS records a test failure and
// returns the names read so far.
Names SubkeyNames(HKEY key) {
  Names names;
  for (DWORD index = 0;; ++index) {
    WCHAR name[256];
    DWORD length = 256;
    const LSTATUS result = ::RegEnumKeyExW(key, index, name, &length, nullptr, nullptr, nullptr, nullptr);
    if (result != ERROR_SUCCESS) {
      EXPECT_EQ(result, static_cast<LSTATUS>(ERROR_NO_MORE_ITEMS));
      return names;
    }
    names.push_back(platform::ToUtf8(WStringView(name, length)));
  }
}

// Same scheme as SubkeyNames, but over value names. A value name longer than 255 characters would
// overflow the buffer and end the loop with an error, so the value names used in these
// enumerations stay short.
Names ValueNames(HKEY key) {
  Names names;
  for (DWORD index = 0;; ++index) {
    WCHAR name[256];
    DWORD length = 256;
    const LSTATUS result = ::RegEnumValueW(key, index, name, &length, nullptr, nullptr, nullptr, nullptr);
    if (result != ERROR_SUCCESS) {
      EXPECT_EQ(result, static_cast<LSTATUS>(ERROR_NO_MORE_ITEMS));
      return names;
    }
    names.push_back(platform::ToUtf8(WStringView(name, length)));
  }
}

// Takes the list by value, so callers can sort a temporary without touching their own copy. Used
// where only the set of names matters and not the enumeration order.
Names Sorted(Names names) {
  std::sort(names.begin(), names.end());
  return names;
}

// Deletes a key with everything below it, through the calls under test.
void DeleteTree(HKEY parent, const WString& path) {
  {
    OwnedKey key;
    if (Open(parent, path, key, KEY_READ) != ERROR_SUCCESS) return;
    for (const std::string& name : SubkeyNames(key.Get())) DeleteTree(key.Get(), platform::FromUtf8(name));
  }
  ::RegDeleteKeyW(parent, path.c_str());
}

// Two 32-bit random values, printed as 8 hex digits each, make the name unique per run. For
// example, prefix "registry" gives "registry-" followed by 16 hex digits, 25 characters in all,
// well inside the 64-byte buffer.
WString RandomName(const char* prefix) {
  std::random_device random;
  char text[64];
  std::snprintf(text, sizeof text, "%s-%08x%08x", prefix, random(), random());
  return W(text);
}

// Parent of every fixture key on the real registry. It is shared by all tests and removed only
// once it is empty.
const WString kTestParent = WSTR("Software\\LumbriskTest");

// Each test works in a fresh key of its own, `Root`, removed with all below it at the end. On
// the portable target the end also shows that the test left no key handle open.
class RegistryTest : public ::testing::Test {
protected:
  // Each test gets a new random child of kTestParent, so tests that run at the same time, or
  // leftovers from a failed run, never collide. A failed create stops the test before its body
  // runs.
  void SetUp() override {
    Path = kTestParent + WSTR("\\") + RandomName("registry");
    ASSERT_EQ(Create(HKEY_CURRENT_USER, Path, Root), ERROR_SUCCESS);
  }

  void TearDown() override {
    // Root is closed first so that its own handle neither blocks nor counts in the open-handle
    // check below.
    Root.Reset();
    DeleteTree(HKEY_CURRENT_USER, Path);
    EXPECT_FALSE(Exists(HKEY_CURRENT_USER, Path));
    // Fails while other tests still have keys there, which is fine.
    ::RegDeleteKeyW(HKEY_CURRENT_USER, kTestParent.c_str());
#if LUMBRISK_PORTABLE
    EXPECT_EQ(platform::testing::OpenRegistryKeyCount(), 0u) << "a key handle was left open";
#endif
  }

  // Each key's handle closes at the end of its iteration, so only the keys remain. A failing
  // ASSERT returns from this helper only; the calling test keeps going.
  void MakeKeys(const Names& names) {
    for (const std::string& name : names) {
      OwnedKey key;
      ASSERT_EQ(Create(Root.Get(), W(name.c_str()), key), ERROR_SUCCESS) << name;
    }
  }

  // Full registry path of Root below HKEY_CURRENT_USER, kept for TearDown and for the existence
  // checks.
  WString Path;
  // Handle to the test's fresh key, opened with KEY_ALL_ACCESS. It is closed in TearDown before
  // the tree is deleted.
  OwnedKey Root;
};

// For each pair, the key is created under one spelling and then probed under the other. Take
// "straße" and "STRASSE": ß has no one-character uppercase, so the probe, one character longer,
// finds nothing. When SameKey holds, a create under the probe spelling must report that it opened
// the existing key rather than making a second one.
TEST_F(RegistryTest, KeyNamesMatchWithoutCaseAndKeepTheirSpelling) {
  // Windows upcases each character with its own table: the simple uppercase mapping of Unicode
  // where it goes both ways. So dotless i, long s and sharp s have no uppercase partner.
  struct Case {
    const char* Created;
    const char* Probe;
    bool SameKey;
  };
  const Case cases[] = {
      {"MixedCase", "mIXEDcASE", true},  {"Été", "éTÉ", true},        {"Жук", "жУК", true},
      {"Ωmega", "ωMEGA", true},          {"ᾀ", "ᾈ", true},            {"dotless ı", "DOTLESS I", false},
      {"long ſ", "LONG S", false},       {"straße", "STRASSE", false}, {"fullwidth ａ", "FULLWIDTH Ａ", true},
  };
  Names created;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Created);
    OwnedKey key;
    // Reusing `key` closes the handle from the previous iteration through OwnedKey::Put.
    ASSERT_EQ(Create(Root.Get(), W(c.Created), key), ERROR_SUCCESS);
    created.push_back(c.Created);
    DWORD disposition = 0;
    const LSTATUS opened = Open(Root.Get(), W(c.Probe), key);
    EXPECT_EQ(opened, c.SameKey ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND);
    if (c.SameKey) {
      ASSERT_EQ(Create(Root.Get(), W(c.Probe), key, KEY_READ, &disposition), ERROR_SUCCESS);
      EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
    }
  }
  // Enumeration shows every key once, spelled as it was created.
  EXPECT_EQ(Sorted(SubkeyNames(Root.Get())), Sorted(created));
}

// Value names follow the same case rule as key names. The second set replaces type and data but
// keeps the stored spelling "ValueName", and "éLAN" finds "Élan" through the Latin-1 case pair.
TEST_F(RegistryTest, ValueNamesMatchWithoutCaseAndKeepTheirFirstSpelling) {
  ASSERT_EQ(SetBytes(Root.Get(), WSTR("ValueName"), REG_BINARY, {1}), ERROR_SUCCESS);
  // Setting it again under another spelling replaces the data, not the name.
  ASSERT_EQ(SetBytes(Root.Get(), WSTR("VALUENAME"), REG_DWORD, {2, 0, 0, 0}), ERROR_SUCCESS);
  ASSERT_EQ(SetBytes(Root.Get(), WSTR("Élan"), REG_BINARY, {3}), ERROR_SUCCESS);
  const Read read = QueryBytes(Root.Get(), WSTR("valuename"));
  EXPECT_EQ(read.Result, ERROR_SUCCESS);
  EXPECT_EQ(read.Type, REG_DWORD);
  EXPECT_EQ(read.Data, (Bytes{2, 0, 0, 0}));
  EXPECT_EQ(QueryBytes(Root.Get(), WSTR("éLAN")).Data, Bytes{3});
  EXPECT_EQ(Sorted(ValueNames(Root.Get())), Sorted({"ValueName", "Élan"}));
}

// The fixed seed 7 makes the scrambled creation order the same on every run, so a failure can be
// reproduced. Upcasing maps letters to 'A'..'Z' (0x41–0x5A). '[', '_' and '`' (0x5B–0x60)
// therefore follow every letter, "10" precedes "9" because '1' < '9', and "A" precedes "a-" as a
// shorter prefix.
TEST_F(RegistryTest, SubkeysEnumerateInWindowsOrder) {
  // Windows keeps subkeys sorted by their upcased names, compared code unit by code unit.
  const Names windowsOrder = {"10", "9", "A", "a-", "b", "c", "z0", "Z1", "[", "_x", "`", "{", "~", "Éz", "Жук"};
  Names scrambled = windowsOrder;
  std::shuffle(scrambled.begin(), scrambled.end(), std::mt19937(7));
  MakeKeys(scrambled);
  Names expected = windowsOrder;
  Names actual = SubkeyNames(Root.Get());
#if !LUMBRISK_PORTABLE
  // Wine sorts by lowercased names instead, which puts the characters between 'Z' and 'a' ahead
  // of the letters; the rest of the order is the same.
  const auto betweenZAndA = [](const std::string& name) { return name[0] > 'Z' && name[0] < 'a'; };
  std::erase_if(expected, betweenZAndA);
  std::erase_if(actual, betweenZAndA);
#endif
  EXPECT_EQ(actual, expected);
}

// The input length counts the NUL; the output length does not. "abc" needs 4 characters of room
// and comes back as 3. On every failure the length stays as passed in, and the '#' fill shows that
// nothing was written to the buffer.
TEST_F(RegistryTest, EnumKeyReportsLengthsAndErrorsAsWindows) {
  MakeKeys({"abc"});
  struct Case {
    const char* What;
    DWORD Index;
    DWORD Length;
    LSTATUS Result;
    DWORD LengthAfter;  // unchanged unless the name was written
  };
  const Case cases[] = {
      {"room for the name and its NUL", 0, 4, ERROR_SUCCESS, 3},
      {"no room for the NUL", 0, 3, ERROR_MORE_DATA, 3},
      {"no room at all", 0, 0, ERROR_MORE_DATA, 0},
      {"past the last subkey", 1, 10, ERROR_NO_MORE_ITEMS, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    WCHAR name[10];
    std::fill(std::begin(name), std::end(name), WCHAR('#'));
    DWORD length = c.Length;
    FILETIME written{};
    EXPECT_EQ(::RegEnumKeyExW(Root.Get(), c.Index, name, &length, nullptr, nullptr, nullptr, &written), c.Result);
    EXPECT_EQ(length, c.LengthAfter);
    if (c.Result == ERROR_SUCCESS) {
      // Four characters are compared so that the NUL written after "abc" is checked as well.
      EXPECT_EQ(WString(name, 4), WString(WSTR("abc")) + WCHAR(0));
      // A nonzero high word shows that a real last-write time was filled in rather than left at
      // zero.
      EXPECT_NE(written.dwHighDateTime, 0u);
    } else {
      EXPECT_EQ(name[0], WCHAR('#')) << "nothing is written on failure";
    }
  }
  WCHAR name[10];
  DWORD length = 10;
  DWORD reserved = 0;
  // A non-null reserved pointer is refused before anything is enumerated.
  EXPECT_EQ(::RegEnumKeyExW(Root.Get(), 0, name, &length, &reserved, nullptr, nullptr, nullptr),
            ERROR_INVALID_PARAMETER);
}

// Each value is written through SetBytes and read back byte for byte. Strings without a NUL or of
// odd size, a DWORD of two bytes, and types 1234 and 0xFFFFFFFF all show that the stored type and
// size are kept as given and never checked or completed. The 100000-byte case shows that large
// data round-trips too.
TEST_F(RegistryTest, ValuesKeepTheirTypeAndExactBytes) {
  struct Case {
    const char* Name;
    DWORD Type;
    Bytes Data;
  };
  const Case cases[] = {
      {"empty binary", REG_BINARY, {}},
      {"odd binary", REG_BINARY, {1, 2, 3, 4, 5}},
      {"string with NUL", REG_SZ, {'a', 0, 'b', 0, 0, 0}},
      {"string without NUL", REG_SZ, {'a', 0, 'b', 0}},
      {"string of odd size", REG_EXPAND_SZ, {'a', 0, 'b', 0, 'c'}},
      {"empty string", REG_SZ, {}},
      {"multi string", REG_MULTI_SZ, {'a', 0, 0, 0, 'b', 0, 0, 0, 0, 0}},
      {"dword", REG_DWORD, {0x78, 0x56, 0x34, 0x12}},
      {"short dword", REG_DWORD, {0x78, 0x56}},
      {"qword", REG_QWORD, {1, 2, 3, 4, 5, 6, 7, 8}},
      {"type of no name", 1234, {9, 8, 7}},
      {"largest type", 0xFFFFFFFFu, {0}},
      {"large binary", REG_BINARY, Bytes(100000, 0xA5)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const WString name = W(c.Name);
    ASSERT_EQ(SetBytes(Root.Get(), name.c_str(), c.Type, c.Data), ERROR_SUCCESS);
    const Read read = QueryBytes(Root.Get(), name.c_str());
    EXPECT_EQ(read.Result, ERROR_SUCCESS);
    EXPECT_EQ(read.Type, c.Type);
    EXPECT_EQ(read.Data, c.Data);
  }
  // Enumeration gives the same types and bytes.
  for (DWORD index = 0; index < std::size(cases); ++index) {
    WCHAR name[64];
    DWORD length = 64;
    DWORD type = 0;
    // Twice the largest case, so each value fits in one call.
    Bytes data(200000);
    DWORD size = static_cast<DWORD>(data.size());
    ASSERT_EQ(::RegEnumValueW(Root.Get(), index, name, &length, nullptr, &type, data.data(), &size), ERROR_SUCCESS);
    data.resize(size);
    const std::string utf8 = platform::ToUtf8(WStringView(name, length));
    const auto c = std::find_if(std::begin(cases), std::end(cases), [&](const Case& k) { return utf8 == k.Name; });
    ASSERT_NE(c, std::end(cases)) << utf8;
    EXPECT_EQ(type, c->Type) << utf8;
    EXPECT_EQ(data, c->Data) << utf8;
  }
}

// Shows when the size is updated. On success or ERROR_MORE_DATA it becomes the 4 bytes needed,
// whatever was passed. On ERROR_FILE_NOT_FOUND it stays as passed (9). The 0xCC fill shows that a
// buffer that is too small, like a missing value, gets no bytes.
TEST_F(RegistryTest, QueryValueSizesAndErrors) {
  ASSERT_EQ(SetBytes(Root.Get(), WSTR("four"), REG_BINARY, {1, 2, 3, 4}), ERROR_SUCCESS);
  struct Case {
    const char* What;
    const WCHAR* Name;
    bool WithBuffer;
    DWORD Size;
    LSTATUS Result;
    DWORD SizeAfter;
  };
  const Case cases[] = {
      {"size query", WSTR("four"), false, 0, ERROR_SUCCESS, 4},
      {"buffer that fits exactly", WSTR("four"), true, 4, ERROR_SUCCESS, 4},
      {"larger buffer", WSTR("four"), true, 9, ERROR_SUCCESS, 4},
      {"buffer one byte short", WSTR("four"), true, 3, ERROR_MORE_DATA, 4},
      {"missing value", WSTR("five"), true, 9, ERROR_FILE_NOT_FOUND, 9},
      {"missing default value", nullptr, true, 9, ERROR_FILE_NOT_FOUND, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    BYTE buffer[9];
    std::fill(std::begin(buffer), std::end(buffer), BYTE{0xCC});
    DWORD size = c.Size;
    DWORD type = 0;
    EXPECT_EQ(::RegQueryValueExW(Root.Get(), c.Name, nullptr, &type, c.WithBuffer ? buffer : nullptr, &size), c.Result);
    EXPECT_EQ(size, c.SizeAfter);
    // The type is reported even for ERROR_MORE_DATA, so only a missing value is exempt.
    if (c.Result != ERROR_FILE_NOT_FOUND) {
      EXPECT_EQ(type, REG_BINARY);
    }
    if (c.WithBuffer && c.Result == ERROR_SUCCESS) {
      EXPECT_EQ(Bytes(buffer, buffer + 4), (Bytes{1, 2, 3, 4}));
    } else {
      EXPECT_EQ(buffer[0], 0xCC) << "a buffer that is too small gets nothing";
    }
  }
  DWORD type = 0;
  // A type-only query may leave out both the buffer and the size.
  EXPECT_EQ(::RegQueryValueExW(Root.Get(), WSTR("four"), nullptr, &type, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_BINARY);
  BYTE buffer[4];
  // A buffer without a size pointer is refused, since the call could not know how much room there
  // is.
  EXPECT_EQ(::RegQueryValueExW(Root.Get(), WSTR("four"), nullptr, nullptr, buffer, nullptr), ERROR_INVALID_PARAMETER);
  DWORD reserved = 0;
  DWORD size = 4;
  // A non-null reserved pointer is refused whatever the other arguments are.
  EXPECT_EQ(::RegQueryValueExW(Root.Get(), WSTR("four"), &reserved, nullptr, buffer, &size), ERROR_INVALID_PARAMETER);
}

// Null and "" both name the default value. Each write through one name is read back through the
// other, and the key lists it once, under the empty name. After one delete through null, the
// delete through "" finds nothing.
TEST_F(RegistryTest, NullAndEmptyValueNamesAreTheDefaultValue) {
  ASSERT_EQ(SetString(Root.Get(), nullptr, WSTR("through null")), ERROR_SUCCESS);
  EXPECT_EQ(QueryBytes(Root.Get(), WSTR("")).Result, ERROR_SUCCESS);
  ASSERT_EQ(SetString(Root.Get(), WSTR(""), WSTR("through empty")), ERROR_SUCCESS);
  const Read read = QueryBytes(Root.Get(), nullptr);
  // sizeof on the wide literal counts its 14 characters including the NUL, which matches what
  // SetString stores.
  EXPECT_EQ(read.Data.size(), sizeof(WSTR("through empty")));
  EXPECT_EQ(ValueNames(Root.Get()), Names{""});
  EXPECT_EQ(::RegDeleteValueW(Root.Get(), nullptr), ERROR_SUCCESS);
  EXPECT_EQ(::RegDeleteValueW(Root.Get(), WSTR("")), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(QueryBytes(Root.Get(), nullptr).Result, ERROR_FILE_NOT_FOUND);
}

// Null data with a nonzero size is refused with ERROR_NOACCESS. Null data with zero size stores an
// empty value. The name limit is exact: 16383 characters are accepted and 16384 are refused.
TEST_F(RegistryTest, SetValueRefusals) {
  EXPECT_EQ(::RegSetValueExW(Root.Get(), WSTR("no data"), 0, REG_BINARY, nullptr, 4), ERROR_NOACCESS);
  EXPECT_EQ(::RegSetValueExW(Root.Get(), WSTR("nothing"), 0, REG_BINARY, nullptr, 0), ERROR_SUCCESS);
  EXPECT_EQ(QueryBytes(Root.Get(), WSTR("nothing")).Data, Bytes{});
  // Value names may have up to 16383 characters.
  const WString longest(16383, WCHAR('v'));
  EXPECT_EQ(SetBytes(Root.Get(), longest.c_str(), REG_BINARY, {1}), ERROR_SUCCESS);
  EXPECT_EQ(QueryBytes(Root.Get(), longest.c_str()).Data, Bytes{1});
  const WString tooLong(16384, WCHAR('v'));
  EXPECT_EQ(SetBytes(Root.Get(), tooLong.c_str(), REG_BINARY, {1}), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(::RegDeleteValueW(Root.Get(), WSTR("absent")), ERROR_FILE_NOT_FOUND);
}

// "valuename" is 9 characters, so it needs room for 10. The name and the data each fit or fail on
// their own; either shortfall returns ERROR_MORE_DATA. The name is written whenever it fits, while
// the data is written only when the whole call succeeds.
TEST_F(RegistryTest, EnumValueReportsWhatDoesNotFit) {
  ASSERT_EQ(SetBytes(Root.Get(), WSTR("valuename"), REG_BINARY, {1, 2, 3}), ERROR_SUCCESS);
  struct Case {
    const char* What;
    DWORD NameLength;
    DWORD DataSize;
    LSTATUS Result;
    bool NameWritten;
  };
  const Case cases[] = {
      {"both fit", 10, 3, ERROR_SUCCESS, true},
      {"name without room for its NUL", 9, 3, ERROR_MORE_DATA, false},
      {"data one byte short", 10, 2, ERROR_MORE_DATA, true},
      {"neither fits", 5, 1, ERROR_MORE_DATA, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    WCHAR name[16];
    std::fill(std::begin(name), std::end(name), WCHAR('#'));
    BYTE data[8];
    std::fill(std::begin(data), std::end(data), BYTE{0xCC});
    DWORD length = c.NameLength;
    DWORD size = c.DataSize;
    DWORD type = 0;
    EXPECT_EQ(::RegEnumValueW(Root.Get(), 0, name, &length, nullptr, &type, data, &size), c.Result);
    // The type and the size needed are reported whatever fits.
    EXPECT_EQ(type, REG_BINARY);
    EXPECT_EQ(size, 3u);
    EXPECT_EQ(length, c.NameWritten ? 9u : c.NameLength);
    EXPECT_EQ(name[0], c.NameWritten ? WCHAR('v') : WCHAR('#'));
    EXPECT_EQ(data[0], c.Result == ERROR_SUCCESS ? 1 : 0xCC);
  }
  WCHAR name[16];
  DWORD length = 16;
  // Past the last value, the length is left at what was passed in.
  EXPECT_EQ(::RegEnumValueW(Root.Get(), 1, name, &length, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
  EXPECT_EQ(length, 16u);
  DWORD size = 0;
  // Only the data size is asked for here, with no type or data buffer.
  EXPECT_EQ(::RegEnumValueW(Root.Get(), 0, name, &length, nullptr, nullptr, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(size, 3u);
}

// "ZETA" updates an existing value, so "zeta" keeps its spelling and first place. "mid" is deleted
// and then set again as "Mid", which makes it a new value listed after "beta".
TEST_F(RegistryTest, ValuesEnumerateInTheOrderTheyWereFirstSet) {
  for (const WCHAR* name : {WSTR("zeta"), WSTR("Alpha"), WSTR("mid"), WSTR("beta")}) {
    ASSERT_EQ(SetBytes(Root.Get(), name, REG_BINARY, {1}), ERROR_SUCCESS);
  }
  ASSERT_EQ(SetBytes(Root.Get(), WSTR("ZETA"), REG_BINARY, {2}), ERROR_SUCCESS);
  ASSERT_EQ(::RegDeleteValueW(Root.Get(), WSTR("mid")), ERROR_SUCCESS);
  ASSERT_EQ(SetBytes(Root.Get(), WSTR("Mid"), REG_BINARY, {3}), ERROR_SUCCESS);
  const Names names = ValueNames(Root.Get());
#if LUMBRISK_PORTABLE
  // Windows appends a new value to the key's list, and a value set again keeps its place.
  EXPECT_EQ(names, (Names{"zeta", "Alpha", "beta", "Mid"}));
#else
  // Wine lists values sorted by name instead.
  EXPECT_EQ(Sorted(names), Sorted({"zeta", "Alpha", "beta", "Mid"}));
#endif
}

// One call creates all three levels, and the disposition describes only the last one. The "mark"
// value set through the deepest handle later shows that each variant path reaches that same key.
TEST_F(RegistryTest, CreateMakesEveryLevelAndReportsTheDisposition) {
  DWORD disposition = 0;
  OwnedKey key;
  ASSERT_EQ(Create(Root.Get(), WSTR("one\\two\\three"), key, KEY_ALL_ACCESS, &disposition), ERROR_SUCCESS);
  EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
  EXPECT_TRUE(Exists(Root.Get(), WSTR("one")));
  EXPECT_TRUE(Exists(Root.Get(), WSTR("one\\two")));
  ASSERT_EQ(SetBytes(key.Get(), WSTR("mark"), REG_BINARY, {7}), ERROR_SUCCESS);

  struct Case {
    const char* What;
    const WCHAR* Path;
    LSTATUS Result;
    DWORD Disposition;
  };
  const Case cases[] = {
      {"the same path in other case", WSTR("ONE\\Two\\three"), ERROR_SUCCESS, REG_OPENED_EXISTING_KEY},
      {"a trailing backslash", WSTR("one\\two\\three\\"), ERROR_SUCCESS, REG_OPENED_EXISTING_KEY},
      {"a doubled backslash", WSTR("one\\\\two\\three"), ERROR_SUCCESS, REG_OPENED_EXISTING_KEY},
      {"a leading backslash", WSTR("\\one\\two\\three"), ERROR_BAD_PATHNAME, 0},
      {"a new last level", WSTR("one\\two\\four"), ERROR_SUCCESS, REG_CREATED_NEW_KEY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    disposition = 0;
    // `key` is reused. Put closes the previous handle, so a failed call leaves it null as checked
    // below.
    EXPECT_EQ(Create(Root.Get(), c.Path, key, KEY_ALL_ACCESS, &disposition), c.Result);
    if (c.Result != ERROR_SUCCESS) {
      EXPECT_EQ(key.Get(), nullptr);
      continue;
    }
    EXPECT_EQ(disposition, c.Disposition);
    // Only paths that reopen the original key can see "mark"; "four" is a new, empty key.
    if (c.Disposition == REG_OPENED_EXISTING_KEY) {
      EXPECT_EQ(QueryBytes(key.Get(), WSTR("mark")).Data, Bytes{7});
    }
  }
  // The variant spellings made no sibling keys: everything still sits under the single "one".
  EXPECT_EQ(SubkeyNames(Root.Get()), Names{"one"});
  // A nonzero reserved argument is refused, and nothing is created before the refusal.
  DWORD reserved = 1;
  EXPECT_EQ(::RegCreateKeyExW(Root.Get(), WSTR("x"), reserved, nullptr, 0, KEY_READ, nullptr, key.Put(), nullptr),
            ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(Exists(Root.Get(), WSTR("x")));
}

// Paths resolve level by level without regard to case. A missing level at any depth gives
// ERROR_FILE_NOT_FOUND, a leading backslash gives ERROR_BAD_PATHNAME, and a handle is delivered
// only on success.
TEST_F(RegistryTest, OpenFindsOnlyWhatExists) {
  OwnedKey made;
  ASSERT_EQ(Create(Root.Get(), WSTR("a\\b"), made), ERROR_SUCCESS);
  struct Case {
    const char* What;
    const WCHAR* Path;
    LSTATUS Result;
  };
  const Case cases[] = {
      {"existing path", WSTR("a\\b"), ERROR_SUCCESS},
      {"other case", WSTR("A\\B"), ERROR_SUCCESS},
      {"trailing backslash", WSTR("a\\b\\"), ERROR_SUCCESS},
      {"missing last level", WSTR("a\\c"), ERROR_FILE_NOT_FOUND},
      {"missing middle level", WSTR("a\\x\\b"), ERROR_FILE_NOT_FOUND},
      {"leading backslash", WSTR("\\a"), ERROR_BAD_PATHNAME},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    OwnedKey key;
    EXPECT_EQ(Open(Root.Get(), c.Path, key), c.Result);
    EXPECT_EQ(key.Get() != nullptr, c.Result == ERROR_SUCCESS);
  }
  // A null result pointer is refused rather than written through.
  EXPECT_EQ(::RegOpenKeyExW(Root.Get(), WSTR("a"), 0, KEY_READ, nullptr), ERROR_INVALID_PARAMETER);
}

// For an ordinary key, a null or empty path yields a new handle to the same key: a different HKEY
// value that still reads "mark".
TEST_F(RegistryTest, EmptyPathOpensTheSameKeyAnew) {
  ASSERT_EQ(SetBytes(Root.Get(), WSTR("mark"), REG_BINARY, {5}), ERROR_SUCCESS);
  for (const WCHAR* path : {static_cast<const WCHAR*>(nullptr), WSTR("")}) {
    SCOPED_TRACE(path == nullptr ? "null path" : "empty path");
    OwnedKey opened;
    ASSERT_EQ(::RegOpenKeyExW(Root.Get(), path, 0, KEY_READ, opened.Put()), ERROR_SUCCESS);
    EXPECT_NE(opened.Get(), Root.Get());
    EXPECT_EQ(QueryBytes(opened.Get(), WSTR("mark")).Data, Bytes{5});
    OwnedKey created;
    DWORD disposition = 0;
    ASSERT_EQ(::RegCreateKeyExW(Root.Get(), path, 0, nullptr, 0, KEY_READ, nullptr, created.Put(), &disposition),
              ERROR_SUCCESS);
    EXPECT_NE(created.Get(), Root.Get());
    EXPECT_EQ(QueryBytes(created.Get(), WSTR("mark")).Data, Bytes{5});
#if LUMBRISK_PORTABLE
    // The key existed; Wine reports REG_CREATED_NEW_KEY here all the same.
    EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
#endif
  }
  // A predefined root opened with no path comes back as itself.
  OwnedKey machine;
  // The predefined root is returned as is, so `machine` later "closes" HKEY_LOCAL_MACHINE. That
  // close succeeds and leaves the root usable, as
  // BadHandlesAreInvalidAndPredefinedRootsCloseHarmlessly shows.
  ASSERT_EQ(::RegOpenKeyExW(HKEY_LOCAL_MACHINE, nullptr, 0, KEY_READ, machine.Put()), ERROR_SUCCESS);
  EXPECT_EQ(machine.Get(), HKEY_LOCAL_MACHINE);
}

// The cases run in table order, and the order matters. "a" is refused while it has a subkey, then
// "a\b\c" is removed together with its value, which frees "a\b" and then "a". Last, "self" deletes
// itself through its own handle and an empty path, leaving Root with no subkeys.
TEST_F(RegistryTest, DeleteKeyRemovesOnlyKeysWithoutSubkeys) {
  OwnedKey key;
  ASSERT_EQ(Create(Root.Get(), WSTR("a\\b\\c"), key), ERROR_SUCCESS);
  ASSERT_EQ(SetBytes(key.Get(), WSTR("v"), REG_BINARY, {1}), ERROR_SUCCESS);
  key.Reset();
  // `key` now holds a handle to "self"; that key is deleted through this handle and the handle is
  // closed when the test ends.
  ASSERT_EQ(Create(Root.Get(), WSTR("self"), key), ERROR_SUCCESS);
  struct Case {
    const char* What;
    std::function<LSTATUS()> Delete;
    LSTATUS Result;
  };
  const Case cases[] = {
      {"a key with subkeys", [&] { return ::RegDeleteKeyW(Root.Get(), WSTR("a")); }, ERROR_ACCESS_DENIED},
      {"a null path", [&] { return ::RegDeleteKeyW(Root.Get(), nullptr); }, ERROR_INVALID_PARAMETER},
      {"a missing key", [&] { return ::RegDeleteKeyW(Root.Get(), WSTR("a\\x")); }, ERROR_FILE_NOT_FOUND},
      {"a leaf by a path, with its values", [&] { return ::RegDeleteKeyW(Root.Get(), WSTR("A\\B\\C")); },
       ERROR_SUCCESS},
      {"the 64-bit view", [&] { return ::RegDeleteKeyExW(Root.Get(), WSTR("a\\b"), KEY_WOW64_64KEY, 0); },
       ERROR_SUCCESS},
      {"no view", [&] { return ::RegDeleteKeyExW(Root.Get(), WSTR("a"), 0, 0); }, ERROR_SUCCESS},
      {"the key itself by an empty path", [&] { return ::RegDeleteKeyW(key.Get(), WSTR("")); }, ERROR_SUCCESS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    EXPECT_EQ(c.Delete(), c.Result);
  }
  EXPECT_EQ(SubkeyNames(Root.Get()), Names{});
}

// A handle outlives the key it names. After the delete, every call through either handle reports
// ERROR_KEY_DELETED, whatever rights the handle had: reads, writes, opening below, creating below
// and deleting again.
TEST_F(RegistryTest, HandlesToADeletedKeyReportKeyDeleted) {
  OwnedKey writer;
  OwnedKey reader;
  ASSERT_EQ(Create(Root.Get(), WSTR("doomed"), writer), ERROR_SUCCESS);
  ASSERT_EQ(SetBytes(writer.Get(), WSTR("v"), REG_BINARY, {1}), ERROR_SUCCESS);
  ASSERT_EQ(Open(Root.Get(), WSTR("doomed"), reader, KEY_READ), ERROR_SUCCESS);
  ASSERT_EQ(::RegDeleteKeyW(Root.Get(), WSTR("DOOMED")), ERROR_SUCCESS);
  EXPECT_FALSE(Exists(Root.Get(), WSTR("doomed")));

  WCHAR name[16];
  DWORD length = 16;
  DWORD count = 0;
  // Set once, outside the cases, because each lambda captures these by reference and the calls are
  // expected to fail before writing anything.
  DWORD size = 1;
  BYTE byte = 0;
  OwnedKey sub;
  struct Case {
    const char* What;
    std::function<LSTATUS()> Run;
  };
  const Case cases[] = {
      {"RegSetValueExW", [&] { return SetBytes(writer.Get(), WSTR("w"), REG_BINARY, {1}); }},
      {"RegDeleteValueW", [&] { return ::RegDeleteValueW(writer.Get(), WSTR("v")); }},
      {"RegQueryValueExW", [&] { return ::RegQueryValueExW(reader.Get(), WSTR("v"), nullptr, nullptr, &byte, &size); }},
      {"RegEnumValueW",
       [&] { return ::RegEnumValueW(reader.Get(), 0, name, &length, nullptr, nullptr, nullptr, nullptr); }},
      {"RegEnumKeyExW",
       [&] { return ::RegEnumKeyExW(reader.Get(), 0, name, &length, nullptr, nullptr, nullptr, nullptr); }},
      {"RegQueryInfoKeyW",
       [&] {
         return ::RegQueryInfoKeyW(reader.Get(), nullptr, nullptr, nullptr, &count, nullptr, nullptr, nullptr, nullptr,
                                   nullptr, nullptr, nullptr);
       }},
      {"RegOpenKeyExW of the key itself", [&] { return Open(reader.Get(), WSTR(""), sub); }},
      {"RegOpenKeyExW below it", [&] { return Open(reader.Get(), WSTR("x"), sub); }},
      {"RegCreateKeyExW below it", [&] { return Create(writer.Get(), WSTR("x"), sub); }},
      {"RegDeleteKeyW of the key itself", [&] { return ::RegDeleteKeyW(writer.Get(), WSTR("")); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    EXPECT_EQ(c.Run(), static_cast<LSTATUS>(ERROR_KEY_DELETED));
  }
  // No open or create below the deleted key produced a handle.
  EXPECT_EQ(sub.Get(), nullptr);
  // The handles still close once, like any other.
  const HKEY stale = reader.Release();
  EXPECT_EQ(::RegCloseKey(stale), ERROR_SUCCESS);
  EXPECT_EQ(::RegCloseKey(stale), ERROR_INVALID_HANDLE);
  // A key made again under the same name is another key.
  OwnedKey again;
  ASSERT_EQ(Create(Root.Get(), WSTR("doomed"), again), ERROR_SUCCESS);
  // `writer` still names the removed key, not the new "doomed".
  EXPECT_EQ(SetBytes(writer.Get(), WSTR("w"), REG_BINARY, {1}), static_cast<LSTATUS>(ERROR_KEY_DELETED));
}

TEST_F(RegistryTest, BadHandlesAreInvalidAndPredefinedRootsCloseHarmlessly) {
  // Two handle values that were never returned by an open call, used as given. Along with null,
  // each is refused by every call, and closing one is refused as well.
  const HKEY bogus = reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x12345678));
  const HKEY unknownRoot = reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x80000009u));
  for (const HKEY handle : {static_cast<HKEY>(nullptr), bogus, unknownRoot}) {
    OwnedKey key;
    EXPECT_EQ(Open(handle, WSTR("Software"), key), ERROR_INVALID_HANDLE);
    EXPECT_EQ(Create(handle, WSTR("Software"), key), ERROR_INVALID_HANDLE);
    BYTE byte = 0;
    DWORD size = 1;
    EXPECT_EQ(::RegQueryValueExW(handle, WSTR("v"), nullptr, nullptr, &byte, &size), ERROR_INVALID_HANDLE);
    EXPECT_EQ(SetBytes(handle, WSTR("v"), REG_BINARY, {1}), ERROR_INVALID_HANDLE);
    EXPECT_EQ(::RegDeleteKeyW(handle, WSTR("v")), ERROR_INVALID_HANDLE);
  }
  EXPECT_EQ(::RegCloseKey(nullptr), ERROR_INVALID_HANDLE);
  EXPECT_EQ(::RegCloseKey(bogus), ERROR_INVALID_HANDLE);
  // Closing a predefined root succeeds but does not end it. The check after the loop still reaches
  // Path through HKEY_CURRENT_USER.
  for (const HKEY root : {HKEY_CLASSES_ROOT, HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE, HKEY_USERS, HKEY_CURRENT_CONFIG}) {
    EXPECT_EQ(::RegCloseKey(root), ERROR_SUCCESS);
  }
  // The roots are still there after being closed.
  EXPECT_TRUE(Exists(HKEY_CURRENT_USER, Path));
}

// Each row opens "k" with one access mask and lists the expected result of each operation in enum
// order. `ok` and `no` keep the table readable. "k" holds the value "v" and the subkey "child", so
// every granted read has something to return.
TEST_F(RegistryTest, HandleRightsDecideWhatTheHandleMayDo) {
  OwnedKey made;
  ASSERT_EQ(Create(Root.Get(), WSTR("k\\child"), made), ERROR_SUCCESS);
  made.Reset();
  // Only KEY_SET_VALUE is needed to write "v"; the handle is replaced per case below.
  ASSERT_EQ(Open(Root.Get(), WSTR("k"), made, KEY_SET_VALUE), ERROR_SUCCESS);
  ASSERT_EQ(SetBytes(made.Get(), WSTR("v"), REG_BINARY, {1}), ERROR_SUCCESS);

  enum Operation { kQueryValue, kEnumValue, kEnumKey, kSetValue, kDeleteValue, kQueryInfo, kOperations };
  const char* const operationNames[] = {"query value", "enum value", "enum key", "set value", "delete value",
                                        "query info"};
  constexpr LSTATUS ok = ERROR_SUCCESS;
  constexpr LSTATUS no = ERROR_ACCESS_DENIED;
  struct Case {
    const char* What;
    REGSAM Access;
    LSTATUS Expected[kOperations];
  };
  const Case cases[] = {
      {"KEY_READ", KEY_READ, {ok, ok, ok, no, no, ok}},
      {"GENERIC_READ", GENERIC_READ, {ok, ok, ok, no, no, ok}},
      {"KEY_WRITE", KEY_WRITE, {no, no, no, ok, ok, no}},
      {"KEY_QUERY_VALUE", KEY_QUERY_VALUE, {ok, ok, no, no, no, ok}},
      {"KEY_ENUMERATE_SUB_KEYS", KEY_ENUMERATE_SUB_KEYS, {no, no, ok, no, no, no}},
      {"no rights", 0, {no, no, no, no, no, no}},
      {"MAXIMUM_ALLOWED", MAXIMUM_ALLOWED, {ok, ok, ok, ok, ok, ok}},
      {"KEY_ALL_ACCESS with a view bit", KEY_ALL_ACCESS | KEY_WOW64_64KEY, {ok, ok, ok, ok, ok, ok}},
  };
  for (const Case& c : cases) {
    OwnedKey key;
    ASSERT_EQ(Open(Root.Get(), WSTR("k"), key, c.Access), ERROR_SUCCESS) << c.What;
    for (int op = 0; op < kOperations; ++op) {
      SCOPED_TRACE(std::string(c.What) + ", " + operationNames[op]);
      WCHAR name[16];
      DWORD length = 16;
      BYTE byte = 0;
      DWORD size = 1;
      DWORD count = 0;
      LSTATUS result = ERROR_SUCCESS;
      switch (op) {
        case kQueryValue:
          result = ::RegQueryValueExW(key.Get(), WSTR("v"), nullptr, nullptr, &byte, &size);
          break;
        case kEnumValue:
          result = ::RegEnumValueW(key.Get(), 0, name, &length, nullptr, nullptr, nullptr, nullptr);
          break;
        case kEnumKey:
          result = ::RegEnumKeyExW(key.Get(), 0, name, &length, nullptr, nullptr, nullptr, nullptr);
          break;
        case kSetValue:
          // kSetValue runs just before kDeleteValue, so when both are allowed the delete removes
          // the "w" just set and the key is as before for the next row.
          result = SetBytes(key.Get(), WSTR("w"), REG_BINARY, {1});
          break;
        case kDeleteValue:
          result = ::RegDeleteValueW(key.Get(), WSTR("w"));
          // When setting was refused there is no "w", so ERROR_FILE_NOT_FOUND means the delete
          // right was granted.
          if (result == ERROR_FILE_NOT_FOUND) result = ERROR_SUCCESS;  // allowed, nothing to delete
          break;
        case kQueryInfo:
          result = ::RegQueryInfoKeyW(key.Get(), nullptr, nullptr, nullptr, &count, nullptr, nullptr, nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
#if !LUMBRISK_PORTABLE
          // Documented to need KEY_QUERY_VALUE, and the substitute checks it; Wine doesn't.
          continue;
#endif
          break;
      }
      // Skipped on Wine for kQueryInfo by the `continue` above.
      EXPECT_EQ(result, c.Expected[op]);
    }
    // Opening, creating and deleting below a handle needs no rights on the handle itself.
    OwnedKey child;
    EXPECT_EQ(Open(key.Get(), WSTR("child"), child), ERROR_SUCCESS) << c.What;
    EXPECT_EQ(Create(key.Get(), WSTR("new"), child), ERROR_SUCCESS) << c.What;
    child.Reset();
    EXPECT_EQ(::RegDeleteKeyW(key.Get(), WSTR("new")), ERROR_SUCCESS) << c.What;
  }
}

// The root holds the subkeys "a", the 16-character "abcdefghijklmnop", "Жук" and "classy", the
// last with a 14-character class, and three values. The default value is set through a null name,
// "LongValueName" is 13 characters, and "text" holds 26 bytes.
TEST_F(RegistryTest, QueryInfoCountsAndMaxima) {
  MakeKeys({"a", "abcdefghijklmnop", "Жук"});
  OwnedKey withClass;
  const WString className = WSTR("Lumbrisk class");
  // The class is passed as a non-const pointer because that is the parameter's type; the call does
  // not change it.
  ASSERT_EQ(::RegCreateKeyExW(Root.Get(), WSTR("classy"), 0, const_cast<WCHAR*>(className.c_str()), 0, KEY_READ,
                              nullptr, withClass.Put(), nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(SetBytes(Root.Get(), nullptr, REG_BINARY, {1, 2, 3}), ERROR_SUCCESS);
  ASSERT_EQ(SetBytes(Root.Get(), WSTR("LongValueName"), REG_BINARY, Bytes(7, 0)), ERROR_SUCCESS);
  ASSERT_EQ(SetString(Root.Get(), WSTR("text"), WSTR("twelve chars")), ERROR_SUCCESS);

  struct Info {
    DWORD Subkeys = 0, MaxSubkey = 0, MaxClass = 0, Values = 0, MaxValueName = 0, MaxValueData = 0;
    bool operator==(const Info&) const = default;
  };
  // Fetches all six counts in one call and also checks that a last-write time came back.
  const auto query = [](HKEY key) {
    Info info;
    FILETIME written{};
    EXPECT_EQ(::RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &info.Subkeys, &info.MaxSubkey, &info.MaxClass,
                                 &info.Values, &info.MaxValueName, &info.MaxValueData, nullptr, &written),
              ERROR_SUCCESS);
    EXPECT_NE(written.dwHighDateTime, 0u);
    return info;
  };
  // Lengths in characters without the NUL; the largest data in bytes ("twelve chars" and its
  // NUL: 26).
  const Info full{4, 16, 14, 3, 13, 26};
  EXPECT_TRUE(query(Root.Get()) == full);

  WCHAR buffer[32];
  DWORD length = 32;
  // The class length comes back in characters without the NUL, so it sizes the WString exactly.
  ASSERT_EQ(::RegQueryInfoKeyW(withClass.Get(), buffer, &length, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                               nullptr, nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(WString(buffer, length), className);

  ASSERT_EQ(::RegDeleteKeyW(Root.Get(), WSTR("abcdefghijklmnop")), ERROR_SUCCESS);
  ASSERT_EQ(::RegDeleteValueW(Root.Get(), WSTR("text")), ERROR_SUCCESS);
  ASSERT_EQ(::RegDeleteValueW(Root.Get(), WSTR("LongValueName")), ERROR_SUCCESS);
  // The subkey and value counts drop at once. The maxima are checked only on the portable target.
  const Info afterDeletes = query(Root.Get());
  EXPECT_EQ(afterDeletes.Subkeys, 3u);
  EXPECT_EQ(afterDeletes.Values, 1u);
#if LUMBRISK_PORTABLE
  // Windows keeps the largest sizes ever seen until the last subkey or value goes; Wine
  // recomputes them from what is left.
  EXPECT_EQ(afterDeletes.MaxSubkey, 16u);
  EXPECT_EQ(afterDeletes.MaxValueName, 13u);
  EXPECT_EQ(afterDeletes.MaxValueData, 26u);
#endif
  // The handle is closed so that no handle to "classy" stays open after it is deleted.
  withClass.Reset();
  // 0 is ERROR_SUCCESS.
  for (const WCHAR* name : {WSTR("a"), WSTR("Жук"), WSTR("classy")}) ASSERT_EQ(::RegDeleteKeyW(Root.Get(), name), 0);
  ASSERT_EQ(::RegDeleteValueW(Root.Get(), nullptr), ERROR_SUCCESS);
  // With every subkey and value gone, all counts and maxima fall back to zero, as the default Info
  // holds.
  EXPECT_TRUE(query(Root.Get()) == Info{});
}

// HKEY_CLASSES_ROOT shows HKLM\SOFTWARE\Classes: one key, seen both ways.
class ClassesRootTest : public ::testing::Test {
protected:
  // Cleans up through the HKEY_LOCAL_MACHINE name, and then checks through HKEY_CLASSES_ROOT that
  // the key is gone under that view too.
  void TearDown() override {
    DeleteTree(HKEY_LOCAL_MACHINE, kClasses + Name);
    EXPECT_FALSE(Exists(HKEY_CLASSES_ROOT, Name));
  }
  // Ends with a backslash, so `kClasses + Name` is a complete path. It is declared before Name and
  // therefore initialized first.
  const WString kClasses = WSTR("SOFTWARE\\Classes\\");
  const WString Name = RandomName("LumbriskTest");
};

// Each value written through one root is read back through the other, with names and paths in
// another case.
TEST_F(ClassesRootTest, WritesThroughEitherNameReachTheSameKey) {
  OwnedKey key;
  ASSERT_EQ(Create(HKEY_CLASSES_ROOT, Name + WSTR("\\Sub"), key), ERROR_SUCCESS);
  ASSERT_EQ(SetBytes(key.Get(), WSTR("through classes root"), REG_BINARY, {1}), ERROR_SUCCESS);
  OwnedKey machine;
  ASSERT_EQ(Open(HKEY_LOCAL_MACHINE, kClasses + Name + WSTR("\\SUB"), machine, KEY_ALL_ACCESS), ERROR_SUCCESS);
  EXPECT_EQ(QueryBytes(machine.Get(), WSTR("THROUGH CLASSES ROOT")).Data, Bytes{1});
  ASSERT_EQ(SetBytes(machine.Get(), WSTR("through machine"), REG_BINARY, {2}), ERROR_SUCCESS);
  EXPECT_EQ(QueryBytes(key.Get(), WSTR("through machine")).Data, Bytes{2});

  // The deletes must go in this order. The test key still has "Sub", so it is refused. Deleting
  // "Sub" through HKEY_CLASSES_ROOT turns `machine`, a handle from the other root, stale. After
  // that the parent can go.
  EXPECT_EQ(::RegDeleteKeyW(HKEY_LOCAL_MACHINE, (kClasses + Name).c_str()), ERROR_ACCESS_DENIED);
  EXPECT_EQ(::RegDeleteKeyW(HKEY_CLASSES_ROOT, (Name + WSTR("\\sub")).c_str()), ERROR_SUCCESS);
  EXPECT_EQ(SetBytes(machine.Get(), WSTR("late"), REG_BINARY, {3}), static_cast<LSTATUS>(ERROR_KEY_DELETED));
  EXPECT_EQ(::RegDeleteKeyW(HKEY_LOCAL_MACHINE, (kClasses + Name).c_str()), ERROR_SUCCESS);
  EXPECT_FALSE(Exists(HKEY_CLASSES_ROOT, Name));
}

// Six threads each handle 40 keys named "t<thread>-<index>". For each one a thread creates the
// key, sets a value in it, sets a same-named value on Root, enumerates Root while others change
// it, and deletes odd-indexed keys. The counts afterwards, 6 × 40 / 2 = 120 keys and 240 values,
// show that no write was lost.
TEST_F(RegistryTest, ManyThreadsAtOnceLoseNothing) {
  constexpr int kThreads = 6;
  constexpr int kKeysEach = 40;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop changes it; Root is shared by reference.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kKeysEach; ++i) {
        const std::string name = "t" + std::to_string(t) + "-" + std::to_string(i);
        OwnedKey key;
        // A failed create is skipped rather than asserted, so the loss shows up in the final
        // counts.
        if (Create(Root.Get(), W(name.c_str()), key) != ERROR_SUCCESS) continue;
        SetBytes(key.Get(), WSTR("n"), REG_DWORD, {static_cast<BYTE>(i), 0, 0, 0});
        SetBytes(Root.Get(), W(name.c_str()).c_str(), REG_BINARY, {static_cast<BYTE>(t)});
        SubkeyNames(Root.Get());
        if (i % 2 == 1) {
          // The handle is closed before the delete so that no handle to the removed key is left.
          key.Reset();
          ::RegDeleteKeyW(Root.Get(), W(name.c_str()).c_str());
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(SubkeyNames(Root.Get()).size(), static_cast<std::size_t>(kThreads * kKeysEach / 2));
  EXPECT_EQ(ValueNames(Root.Get()).size(), static_cast<std::size_t>(kThreads * kKeysEach));
}

#if LUMBRISK_PORTABLE

using platform::testing::Call;
using platform::testing::KeyAccess;

// The hooks that only the substitute has. Each test starts from and leaves an empty registry.
class RegistryHookTest : public ::testing::Test {
protected:
  // Every test starts from an emptied registry with no pending injected failures. It then builds
  // Software\Test\child and reopens Software\Test to give it the value "v". The handle is closed
  // so that the open-key count starts at zero.
  void SetUp() override {
    platform::testing::ResetRegistry();
    platform::testing::ClearInjectedFailures();
    ASSERT_EQ(Create(HKEY_CURRENT_USER, kTest + WSTR("\\child"), Made), ERROR_SUCCESS);
    ASSERT_EQ(Create(HKEY_CURRENT_USER, kTest, Made), ERROR_SUCCESS);
    ASSERT_EQ(SetBytes(Made.Get(), WSTR("v"), REG_BINARY, {1}), ERROR_SUCCESS);
    Made.Reset();
  }
  void TearDown() override {
    // Pending failures are cleared before the handle count is checked and the registry reset, so
    // an unused injection cannot make that cleanup fail.
    platform::testing::ClearInjectedFailures();
    EXPECT_EQ(platform::testing::OpenRegistryKeyCount(), 0u) << "a key handle was left open";
    platform::testing::ResetRegistry();
  }
  const WString kTest = WSTR("Software\\Test");
  OwnedKey Made;
};

// The path is given as "SOFTWARE\test" and still names Software\Test, because lookup ignores case.
// Any mask containing a read right is refused, on open and on create alike. KEY_WRITE, no rights
// and MAXIMUM_ALLOWED are granted, and the last of these grants no reading.
TEST_F(RegistryHookTest, UnreadableKeyRefusesEveryReadRight) {
  ASSERT_EQ(platform::testing::SetKeyAccess(HKEY_CURRENT_USER, WSTR("SOFTWARE\\test"), KeyAccess::Unreadable), 0);
  struct Case {
    REGSAM Access;
    LSTATUS Result;
  };
  const Case cases[] = {{KEY_READ, ERROR_ACCESS_DENIED},        {KEY_QUERY_VALUE, ERROR_ACCESS_DENIED},
                        {KEY_ENUMERATE_SUB_KEYS, ERROR_ACCESS_DENIED}, {KEY_NOTIFY, ERROR_ACCESS_DENIED},
                        {GENERIC_READ, ERROR_ACCESS_DENIED},    {KEY_ALL_ACCESS, ERROR_ACCESS_DENIED},
                        {KEY_WRITE, ERROR_SUCCESS},             {0, ERROR_SUCCESS},
                        {MAXIMUM_ALLOWED, ERROR_SUCCESS}};
  for (const Case& c : cases) {
    OwnedKey key;
    EXPECT_EQ(Open(HKEY_CURRENT_USER, kTest, key, c.Access), c.Result) << std::hex << c.Access;
    EXPECT_EQ(Create(HKEY_CURRENT_USER, kTest, key, c.Access), c.Result) << std::hex << c.Access;
  }
  OwnedKey key;
  ASSERT_EQ(Open(HKEY_CURRENT_USER, kTest, key, MAXIMUM_ALLOWED), ERROR_SUCCESS);
  BYTE byte = 0;
  DWORD size = 1;
  EXPECT_EQ(::RegQueryValueExW(key.Get(), WSTR("v"), nullptr, nullptr, &byte, &size), ERROR_ACCESS_DENIED);
  EXPECT_EQ(SetBytes(key.Get(), WSTR("w"), REG_BINARY, {1}), ERROR_SUCCESS);
  key.Reset();
  // Its parent still lists it, and keys below it are reached through it.
  ASSERT_EQ(Open(HKEY_CURRENT_USER, WSTR("Software"), key), ERROR_SUCCESS);
  EXPECT_EQ(SubkeyNames(key.Get()), Names{"Test"});
  EXPECT_TRUE(Exists(HKEY_CURRENT_USER, kTest + WSTR("\\child")));
}

// `before` is opened with full rights before the key is made read-only. Afterwards any mask that
// asks for a write right is refused. MAXIMUM_ALLOWED can still read but not write, and nothing can
// be created below.
TEST_F(RegistryHookTest, ReadOnlyKeyRefusesEveryWriteRight) {
  OwnedKey before;
  ASSERT_EQ(Open(HKEY_CURRENT_USER, kTest, before, KEY_ALL_ACCESS), ERROR_SUCCESS);
  ASSERT_EQ(platform::testing::SetKeyAccess(HKEY_CURRENT_USER, kTest.c_str(), KeyAccess::ReadOnly), 0);
  for (const REGSAM access : {KEY_WRITE, KEY_SET_VALUE, KEY_CREATE_SUB_KEY, DELETE, GENERIC_WRITE, KEY_ALL_ACCESS}) {
    OwnedKey key;
    EXPECT_EQ(Open(HKEY_CURRENT_USER, kTest, key, access), ERROR_ACCESS_DENIED) << std::hex << access;
    EXPECT_EQ(Create(HKEY_CURRENT_USER, kTest, key, access), ERROR_ACCESS_DENIED) << std::hex << access;
  }
  OwnedKey key;
  ASSERT_EQ(Open(HKEY_CURRENT_USER, kTest, key, MAXIMUM_ALLOWED), ERROR_SUCCESS);
  EXPECT_EQ(QueryBytes(key.Get(), WSTR("v")).Data, Bytes{1});
  EXPECT_EQ(SetBytes(key.Get(), WSTR("w"), REG_BINARY, {1}), ERROR_ACCESS_DENIED);
  // No subkey can be made under it, and it can't be deleted; a subkey of its own can.
  OwnedKey child;
  EXPECT_EQ(Create(key.Get(), WSTR("new"), child), ERROR_ACCESS_DENIED);
  // The create is refused outright, so no intermediate "new" level is left behind.
  EXPECT_EQ(Create(HKEY_CURRENT_USER, kTest + WSTR("\\new\\deeper"), child), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(Exists(HKEY_CURRENT_USER, kTest + WSTR("\\new")));
  // The child keeps its own, unchanged access, so deleting it through the read-only parent's
  // handle succeeds.
  EXPECT_EQ(::RegDeleteKeyW(key.Get(), WSTR("child")), ERROR_SUCCESS);
  EXPECT_EQ(::RegDeleteKeyW(HKEY_CURRENT_USER, kTest.c_str()), ERROR_ACCESS_DENIED);
  // A handle opened before keeps the rights it was granted, as on Windows.
  EXPECT_EQ(SetBytes(before.Get(), WSTR("w"), REG_BINARY, {1}), ERROR_SUCCESS);
}

// HKEY_CLASSES_ROOT checks the access of HKLM\SOFTWARE\Classes at each call. Making that key
// read-only blocks writes through the root, and setting the root's own empty path back to Full
// lifts the block. A missing path returns ERROR_FILE_NOT_FOUND from SetKeyAccess.
TEST_F(RegistryHookTest, PredefinedRootsActWithWhatTheirKeyAllowsNow) {
  ASSERT_EQ(platform::testing::SetKeyAccess(HKEY_LOCAL_MACHINE, WSTR("SOFTWARE\\Classes"), KeyAccess::ReadOnly), 0);
  EXPECT_EQ(SetBytes(HKEY_CLASSES_ROOT, WSTR("v"), REG_BINARY, {1}), ERROR_ACCESS_DENIED);
  OwnedKey key;
  EXPECT_EQ(Create(HKEY_CLASSES_ROOT, WSTR(".exe"), key), ERROR_ACCESS_DENIED);
  ASSERT_EQ(platform::testing::SetKeyAccess(HKEY_CLASSES_ROOT, WSTR(""), KeyAccess::Full), 0);
  EXPECT_EQ(SetBytes(HKEY_CLASSES_ROOT, WSTR("v"), REG_BINARY, {1}), ERROR_SUCCESS);
  EXPECT_EQ(platform::testing::SetKeyAccess(HKEY_CURRENT_USER, WSTR("absent"), KeyAccess::ReadOnly),
            ERROR_FILE_NOT_FOUND);
}

// Every successful open of an ordinary key counts once until it is closed. ResetRegistry drops all
// keys and handles at once. Closing `first` afterwards is refused, and it is released so that
// OwnedKey does not close it again.
TEST_F(RegistryHookTest, OpenKeysAreCountedAndResetEmptiesEverything) {
  EXPECT_EQ(platform::testing::OpenRegistryKeyCount(), 0u);
  OwnedKey first;
  OwnedKey second;
  ASSERT_EQ(Open(HKEY_CURRENT_USER, kTest, first), ERROR_SUCCESS);
  ASSERT_EQ(Open(HKEY_CURRENT_USER, kTest, second), ERROR_SUCCESS);
  EXPECT_NE(first.Get(), second.Get());
  EXPECT_EQ(platform::testing::OpenRegistryKeyCount(), 2u);
  OwnedKey root;
  ASSERT_EQ(::RegOpenKeyExW(HKEY_CURRENT_USER, nullptr, 0, KEY_READ, root.Put()), ERROR_SUCCESS);
  EXPECT_EQ(platform::testing::OpenRegistryKeyCount(), 2u) << "a predefined root is no new handle";
  second.Reset();
  EXPECT_EQ(platform::testing::OpenRegistryKeyCount(), 1u);

  platform::testing::ResetRegistry();
  EXPECT_EQ(platform::testing::OpenRegistryKeyCount(), 0u);
  EXPECT_EQ(::RegCloseKey(first.Release()), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(Exists(HKEY_CURRENT_USER, WSTR("Software")));
  for (const HKEY predefined : {HKEY_CURRENT_USER, HKEY_USERS, HKEY_CURRENT_CONFIG, HKEY_CLASSES_ROOT}) {
    EXPECT_EQ(SubkeyNames(predefined), Names{});
  }
  // After a reset only HKLM\SOFTWARE, which holds the key behind HKEY_CLASSES_ROOT, remains; every
  // other root is empty.
  EXPECT_EQ(SubkeyNames(HKEY_LOCAL_MACHINE), Names{"SOFTWARE"});
  // The key behind HKEY_CLASSES_ROOT is there and can't be deleted.
  EXPECT_EQ(::RegDeleteKeyW(HKEY_LOCAL_MACHINE, WSTR("SOFTWARE\\Classes")), ERROR_ACCESS_DENIED);
  EXPECT_EQ(::RegDeleteKeyW(HKEY_CLASSES_ROOT, WSTR("")), ERROR_ACCESS_DENIED);
}

// Key names may be at most 255 characters.
TEST_F(RegistryHookTest, WindowsSizeLimitsOnKeys) {
  OwnedKey key;
  const WString longest(255, WCHAR('n'));
  EXPECT_EQ(Create(HKEY_CURRENT_USER, longest, key), ERROR_SUCCESS);
  // Windows documents 255 characters at most; Wine takes longer names.
  EXPECT_EQ(Create(HKEY_CURRENT_USER, longest + WSTR("n"), key), ERROR_INVALID_PARAMETER);
  key.Reset();
  // At most 32 levels made by one call and 512 levels in all, as Windows documents.
  const auto levels = [](int count) {
    WString path;
    for (int i = 0; i < count; ++i) path += WSTR("d\\");
    return path;
  };
  // A path of 33 new levels is refused as a whole, and not even the first level is left behind.
  EXPECT_EQ(Create(HKEY_CURRENT_USER, levels(33), key), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(Exists(HKEY_CURRENT_USER, WSTR("d")));
  WString path;
  // Sixteen calls add 32 levels each, reaching 512 levels in all. Adding "d" then makes 513, which
  // is refused.
  for (int made = 0; made < 512; made += 32) {
    path += levels(32);
    ASSERT_EQ(Create(HKEY_CURRENT_USER, path, key), ERROR_SUCCESS) << made;
  }
  EXPECT_EQ(Create(HKEY_CURRENT_USER, path + WSTR("d"), key), ERROR_INVALID_PARAMETER);
  key.Reset();
  // A null result pointer is refused before anything is created.
  EXPECT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, WSTR("x"), 0, nullptr, 0, KEY_READ, nullptr, nullptr, nullptr),
            ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(Exists(HKEY_CURRENT_USER, WSTR("x")));
}

// The cases run in table order. Each one arms a single failure, checks the returned code, the
// untouched last error and the unchanged state, then runs the call again for real. Those second
// runs have effects: "v", "child" and "second child" are deleted, and `key` is finally closed.
TEST_F(RegistryHookTest, InjectedFailuresChangeNothingAndKeepTheLastError) {
  OwnedKey key;
  ASSERT_EQ(Create(HKEY_CURRENT_USER, kTest + WSTR("\\second child"), key), ERROR_SUCCESS);
  // Reuses `key`: the handle to "second child" is closed and replaced by one to Software\Test.
  ASSERT_EQ(Open(HKEY_CURRENT_USER, kTest, key, KEY_ALL_ACCESS), ERROR_SUCCESS);
  WCHAR name[16];
  DWORD length = 16;
  BYTE byte = 0;
  DWORD size = 1;
  DWORD count = 0;
  OwnedKey other;
  struct Case {
    Call Which;
    std::function<LSTATUS()> Run;
    std::function<bool()> Unchanged;
  };
  // Captures `key` by reference and the name and expected result by value. `valueIs(WSTR("v"), 0)`
  // therefore means "v" still exists, since 0 is ERROR_SUCCESS.
  const auto valueIs = [&](const WCHAR* value, LSTATUS expected) {
    return [&, value, expected] { return QueryBytes(key.Get(), value).Result == expected; };
  };
  const Case cases[] = {
      {Call::RegOpenKeyExW, [&] { return Open(key.Get(), WSTR("child"), other); },
       [&] { return other.Get() == nullptr; }},
      {Call::RegCreateKeyExW, [&] { return Create(key.Get(), WSTR("new"), other); },
       [&] { return !Exists(key.Get(), WSTR("new")) && other.Get() == nullptr; }},
      {Call::RegEnumKeyExW,
       [&] { return ::RegEnumKeyExW(key.Get(), 0, name, &length, nullptr, nullptr, nullptr, nullptr); },
       [&] { return length == 16; }},
      {Call::RegEnumValueW,
       [&] { return ::RegEnumValueW(key.Get(), 0, name, &length, nullptr, nullptr, nullptr, nullptr); },
       [&] { return length == 16; }},
      {Call::RegQueryValueExW, [&] { return ::RegQueryValueExW(key.Get(), WSTR("v"), nullptr, nullptr, &byte, &size); },
       [&] { return byte == 0; }},
      {Call::RegSetValueExW, [&] { return SetBytes(key.Get(), WSTR("w"), REG_BINARY, {1}); },
       valueIs(WSTR("w"), ERROR_FILE_NOT_FOUND)},
      {Call::RegDeleteValueW, [&] { return ::RegDeleteValueW(key.Get(), WSTR("v")); }, valueIs(WSTR("v"), 0)},
      {Call::RegDeleteKeyW, [&] { return ::RegDeleteKeyW(key.Get(), WSTR("child")); },
       [&] { return Exists(key.Get(), WSTR("child")); }},
      {Call::RegDeleteKeyExW, [&] { return ::RegDeleteKeyExW(key.Get(), WSTR("second child"), KEY_WOW64_32KEY, 0); },
       [&] { return Exists(key.Get(), WSTR("second child")); }},
      {Call::RegQueryInfoKeyW,
       [&] {
         return ::RegQueryInfoKeyW(key.Get(), nullptr, nullptr, nullptr, &count, nullptr, nullptr, nullptr, nullptr,
                                   nullptr, nullptr, nullptr);
       },
       [&] { return count == 0; }},
      {Call::RegCloseKey, [&] { return ::RegCloseKey(key.Get()); },
       [&] { return platform::testing::OpenRegistryKeyCount() == 1; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.Which));
    // Reset each time because the successful second runs write the name length back.
    length = 16;
    platform::testing::FailCall(c.Which, ERROR_CANTREAD);
    ::SetLastError(4321);
    EXPECT_EQ(c.Run(), static_cast<LSTATUS>(ERROR_CANTREAD));
    EXPECT_EQ(::GetLastError(), 4321u) << "registry calls leave the last error alone";
    EXPECT_TRUE(c.Unchanged());
    // The failure was used up: the same call goes through now.
    EXPECT_EQ(c.Run(), ERROR_SUCCESS);
    // Closes any handle that the second run of an open or create left in `other`. This keeps `key`
    // as the only open handle, so the RegCloseKey case counts 1.
    other.Reset();
    // That case's second run already closed `key`, so the handle is released without closing it
    // again.
    if (c.Which == Call::RegCloseKey) key.Release();
  }
}

// The third argument lets two RegEnumKeyExW calls through before the injected failure. Indexes 0
// and 1 return "a" and "b", index 2 gets ERROR_CANTREAD, and the loop stops there without reaching
// "c".
TEST_F(RegistryHookTest, AFailureCanWaitForALaterCall) {
  for (const WCHAR* name : {WSTR("a"), WSTR("b"), WSTR("c")}) {
    OwnedKey key;
    ASSERT_EQ(Create(HKEY_CURRENT_USER, kTest + WSTR("\\") + name, key), ERROR_SUCCESS);
  }
  OwnedKey key;
  ASSERT_EQ(Open(HKEY_CURRENT_USER, kTest, key), ERROR_SUCCESS);
  platform::testing::FailCall(Call::RegEnumKeyExW, ERROR_CANTREAD, 2);
  Names names;
  LSTATUS result = ERROR_SUCCESS;
  for (DWORD index = 0; result == ERROR_SUCCESS; ++index) {
    WCHAR name[16];
    DWORD length = 16;
    result = ::RegEnumKeyExW(key.Get(), index, name, &length, nullptr, nullptr, nullptr, nullptr);
    if (result == ERROR_SUCCESS) names.push_back(platform::ToUtf8(WStringView(name, length)));
  }
  EXPECT_EQ(result, static_cast<LSTATUS>(ERROR_CANTREAD));
  EXPECT_EQ(names, (Names{"a", "b"}));
}

#endif  // LUMBRISK_PORTABLE

}  // namespace
