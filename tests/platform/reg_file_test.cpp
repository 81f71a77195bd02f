// .reg files read into and written from the registry. The same tests run over the portable
// registry and, cross-built, over Wine's, each below a test key of its own in
// HKEY_CURRENT_USER\Software\LumbriskRegFileTest that is removed afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "platform/reg_file.h"
#include "tests/support/temp_dir.h"

#if LUMBRISK_PORTABLE
#include "platform/testing.h"
#endif

namespace {

using namespace std::literals;
namespace fs = std::filesystem;
namespace regfile = platform::regfile;
using Bytes = std::vector<BYTE>;

// Parent of every test key, relative to HKEY_CURRENT_USER; each TestKey creates a randomly named
// subkey below it.
const WString kTestRoot = WSTR("Software\\LumbriskRegFileTest");

// Converts between UTF-8 std::string and WString, so expectations can be written and compared as
// UTF-8, and gtest prints failures as readable text.
WString W(std::string_view utf8) { return platform::FromUtf8(utf8); }
std::string U(WStringView text) { return platform::ToUtf8(text); }

// Splits each WCHAR into its low byte and then its high byte, giving UTF-16LE with no terminator.
// For example, "ab" gives 61 00 62 00. Tests use this for string values that deliberately lack
// their NUL.
Bytes Utf16(WStringView text) {
  Bytes bytes;
  for (const WCHAR c : text) {
    bytes.push_back(static_cast<BYTE>(c & 0xFF));
    bytes.push_back(static_cast<BYTE>(c >> 8));
  }
  return bytes;
}

// A string value as regedit stores "text": UTF-16LE with its NUL.
Bytes Sz(WStringView text) {
  // Adds a single two-byte UTF-16 NUL, so "plain" becomes 10 bytes of text plus 00 00, which is 12
  // bytes in all.
  Bytes bytes = Utf16(text);
  bytes.insert(bytes.end(), {0, 0});
  return bytes;
}

// Copies each byte into one char unchanged, so a UTF-16 byte sequence can be concatenated into a
// std::string file body.
std::string AsString(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// The file's text as UTF-16LE with a byte-order mark, as regedit writes it.
std::string Utf16File(std::string_view utf8) { return "\xFF\xFE" + AsString(Utf16(W(utf8))); }

// Puts a CR before every LF and copies everything else unchanged. Input must therefore use bare LF
// line ends, or existing CRs would be doubled.
std::string Crlf(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// Each search resumes after the text just inserted, so a replacement that itself contains `from`
// is not replaced again. For example, "[$KEY\\a]" with "$KEY" becomes
// "[HKEY_CURRENT_USER\\...\\a]" in one pass.
std::string Replace(std::string text, std::string_view from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// --- Reading the registry without the code under test ------------------------------------------

struct Stored {
  // REG_NONE is only the starting value; Query overwrites it with the type the registry reports.
  DWORD Type = REG_NONE;
  Bytes Data;
  // The defaulted comparison checks both type and bytes, so a test can EXPECT_EQ an
  // std::optional<Stored> from Query directly against a Stored.
  bool operator==(const Stored&) const = default;
};

// Owns one HKEY and closes it when it leaves scope, so the early returns in the helpers below
// leave no handle open. Reg* calls fill it through &key.Handle.
struct Key {
  HKEY Handle = nullptr;
  ~Key() {
    if (Handle != nullptr) ::RegCloseKey(Handle);
  }
};

// Reads a value with raw Win32 calls so the code under test is not involved. The first query
// passes no buffer and learns the type and size; the second fills the buffer. The result is
// std::nullopt if the key cannot be opened or either query fails; a zero return means success.
std::optional<Stored> Query(HKEY root, const WString& path, const WString& name) {
  Key key;
  if (::RegOpenKeyExW(root, path.c_str(), 0, KEY_QUERY_VALUE, &key.Handle) != 0) return std::nullopt;
  Stored stored;
  DWORD size = 0;
  if (::RegQueryValueExW(key.Handle, name.c_str(), nullptr, &stored.Type, nullptr, &size) != 0) return std::nullopt;
  // The buffer is one byte larger than the reported size. `size` is reset to the buffer's full
  // capacity because it is in/out, and the resize after the call trims the buffer to the bytes
  // actually returned.
  stored.Data.resize(size + 1);
  size = static_cast<DWORD>(stored.Data.size());
  if (::RegQueryValueExW(key.Handle, name.c_str(), nullptr, &stored.Type, stored.Data.data(), &size) != 0) {
    return std::nullopt;
  }
  stored.Data.resize(size);
  return stored;
}

// Opens the key only for querying, so a key that exists but refuses query access also reports
// false.
bool Exists(HKEY root, const WString& path) {
  Key key;
  return ::RegOpenKeyExW(root, path.c_str(), 0, KEY_QUERY_VALUE, &key.Handle) == 0;
}

// Enumerates from index 0 until the first failing call, which normally means there are no more
// items. Each name is read into a 512-WCHAR buffer and built from the returned length, so no
// terminator is needed.
std::vector<WString> SubkeyNames(HKEY key) {
  std::vector<WString> names;
  for (DWORD index = 0;; ++index) {
    WCHAR name[512];
    DWORD length = 512;
    if (::RegEnumKeyExW(key, index, name, &length, nullptr, nullptr, nullptr, nullptr) != 0) return names;
    names.emplace_back(name, length);
  }
}

// Every key below root\path with its values, in enumeration order, as text to compare.
std::string Dump(HKEY root, const WString& path, const std::string& indent = "") {
  // Produces one line per value, `"name" type N: xx xx ...`, then for each subkey a `[name]` line
  // followed by that subkey's dump indented by two more spaces. For example, a key holding only
  // "kept"="y" dumps as `"kept" type 1: 79 00 00 00`. A key that cannot be opened dumps as
  // "(missing)", so comparing dumps also detects a deleted root.
  Key key;
  if (::RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &key.Handle) != 0) return indent + "(missing)\n";
  std::string out;
  for (DWORD index = 0;; ++index) {
    // Both buffers and both lengths are set afresh for every index because RegEnumValueW
    // overwrites the in/out lengths. Values with names over 16384 WCHARs or data over 64 KiB make
    // the call fail, which ends the value loop.
    std::vector<WCHAR> name(16384);
    Bytes data(1 << 16);
    DWORD nameLength = static_cast<DWORD>(name.size());
    DWORD size = static_cast<DWORD>(data.size());
    DWORD type = 0;
    if (::RegEnumValueW(key.Handle, index, name.data(), &nameLength, nullptr, &type, data.data(), &size) != 0) break;
    out += indent + "\"" + U(WStringView(name.data(), nameLength)) + "\" type " + std::to_string(type) + ":";
    for (DWORD i = 0; i < size; ++i) {
      char hex[4];
      // Four chars hold a space, two hex digits and the terminating NUL.
      std::snprintf(hex, sizeof hex, " %02x", data[i]);
      out += hex;
    }
    out += "\n";
  }
  for (const WString& name : SubkeyNames(key.Handle)) {
    // Recursion reopens each subkey by its full path from the root, not through the open handle,
    // and nests the indentation one level deeper.
    out += indent + "[" + U(name) + "]\n" + Dump(root, path + WSTR("\\") + name, indent + "  ");
  }
  return out;
}

// Deletes depth first because RegDeleteKeyW does not remove a key that still has subkeys. A key
// that cannot be opened for reading, including a missing one, is left alone without error.
void DeleteTree(HKEY root, const WString& path) {
  {
    // The inner scope closes the handle before the key itself is deleted below.
    Key key;
    if (::RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &key.Handle) != 0) return;
    for (const WString& name : SubkeyNames(key.Handle)) DeleteTree(root, path + WSTR("\\") + name);
  }
  ::RegDeleteKeyW(root, path.c_str());
}

// RegCreateKeyExW creates every missing level of `path`. The function returns void because a
// failing gtest ASSERT returns only from this helper, not from the calling test.
void Create(HKEY root, const WString& path) {
  Key key;
  ASSERT_EQ(::RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key.Handle, nullptr), 0)
      << U(path);
}

// Creates the key if needed, then writes exactly `data` with the given type, with no conversion
// and no added NUL.
void Set(HKEY root, const WString& path, const WString& name, DWORD type, const Bytes& data) {
  Key key;
  ASSERT_EQ(::RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key.Handle, nullptr), 0)
      << U(path);
  // For empty data, a pointer to this zero byte is passed with size 0, so the call is never given
  // the empty vector's data pointer.
  static const BYTE none = 0;
  ASSERT_EQ(::RegSetValueExW(key.Handle, name.c_str(), 0, type, data.empty() ? &none : data.data(),
                             static_cast<DWORD>(data.size())),
            0)
      << U(name);
}

// A key of the test's own, HKEY_CURRENT_USER\Software\LumbriskRegFileTest\<random>, created
// empty and removed with everything below it at the end.
class TestKey {
public:
  // Derives a random decimal name so separate runs and separate tests do not share a key. Anything
  // left under that name is deleted before the empty key is created.
  TestKey() {
    std::random_device random;
    Path = kTestRoot + WSTR("\\") + W(std::to_string(random()));
    DeleteTree(HKEY_CURRENT_USER, Path);
    Create(HKEY_CURRENT_USER, Path);
  }
  // Deletes this test's tree first; the parent can only go once it has no subkeys left.
  ~TestKey() {
    DeleteTree(HKEY_CURRENT_USER, Path);
    ::RegDeleteKeyW(HKEY_CURRENT_USER, kTestRoot.c_str());  // only when no other test's key is left
  }
  // Copying is disabled because each copy would delete the same tree again when destroyed.
  TestKey(const TestKey&) = delete;
  TestKey& operator=(const TestKey&) = delete;

  // The key's name as a file writes it, and the file with every "$KEY" replaced by it.
  std::string Name() const { return "HKEY_CURRENT_USER\\" + U(Path); }
  // Substitutes the full key name for every "$KEY", so "[$KEY\\new]" becomes
  // "[HKEY_CURRENT_USER\\Software\\LumbriskRegFileTest\\<number>\\new]".
  std::string File(std::string_view text) const { return Replace(std::string(text), "$KEY", Name()); }

  // An empty path means the test key itself. Otherwise the path is appended after a backslash and
  // may span several levels, such as "tree\\a\\b".
  WString Sub(std::string_view path) const { return path.empty() ? Path : Path + WSTR("\\") + W(path); }
  // Reads through Query, bypassing the code under test, with `path` relative to the test key and
  // `name` as UTF-8 ("" for the default value).
  std::optional<Stored> Value(std::string_view path, std::string_view name) const {
    return Query(HKEY_CURRENT_USER, Sub(path), W(name));
  }
  // The leading :: selects the free Dump function, which this member of the same name would
  // otherwise hide.
  std::string Dump() const { return ::Dump(HKEY_CURRENT_USER, Path); }
  // Saves only this key's subtree into an in-memory file. gtest evaluates the streamed message
  // only when the expectation fails, so Error is dereferenced only when it is set.
  std::string Save() const {
    const regfile::Saved saved = regfile::Save({{HKEY_CURRENT_USER, Path}});
    EXPECT_FALSE(saved.Error) << saved.Error->Text();
    return saved.Bytes;
  }

  // Relative to HKEY_CURRENT_USER: kTestRoot, a backslash and the random number.
  WString Path;
};

// Reduces the optional problem to its text, "" on success, so ASSERT_EQ(Load(file), "") shows the
// problem when a load fails.
std::string Load(const std::string& file) {
  const std::optional<regfile::Problem> problem = regfile::Load(file);
  return problem ? problem->Text() : "";
}

// --- Parsing ------------------------------------------------------------------------------------

TEST(RegFileParse, EveryValueForm) {
  // One value line of the file together with the name, type and data it must parse to.
  struct Case {
    const char* Line;
    WString Name;
    DWORD Type;
    Bytes Data;
  };
  // Each row pairs a line with its parsed result. For instance, dword digits are zero-padded and
  // stored little-endian, so "dword:1" gives 01 00 00 00 and "FEDCBA98" gives 98 ba dc fe. hex(N)
  // takes its type from N, and deletions ("=-") expect REG_NONE with no data.
  const Case cases[] = {
      {R"("s"="plain")", WSTR("s"), REG_SZ, Sz(WSTR("plain"))},
      {R"("empty"="")", WSTR("empty"), REG_SZ, {0, 0}},
      {R"("escapes"="a\\b\"c\nd\re")", WSTR("escapes"), REG_SZ, Sz(WSTR("a\\b\"c\nd\re"))},
      {R"(@="default")", WSTR(""), REG_SZ, Sz(WSTR("default"))},
      {R"(""="also default")", WSTR(""), REG_SZ, Sz(WSTR("also default"))},
      {R"("@"="a value named @")", WSTR("@"), REG_SZ, Sz(WSTR("a value named @"))},
      {R"("quote\"and\\backslash"="x")", WSTR("quote\"and\\backslash"), REG_SZ, Sz(WSTR("x"))},
      {R"("with = sign"="x")", WSTR("with = sign"), REG_SZ, Sz(WSTR("x"))},
      {R"("spaced"  =  "x"  )", WSTR("spaced"), REG_SZ, Sz(WSTR("x"))},
      {R"("d"=dword:0000001f)", WSTR("d"), REG_DWORD, {0x1f, 0, 0, 0}},
      {R"("short"=dword:1)", WSTR("short"), REG_DWORD, {1, 0, 0, 0}},
      {R"("upper"=dword:FEDCBA98)", WSTR("upper"), REG_DWORD, {0x98, 0xba, 0xdc, 0xfe}},
      {R"("spaced dword"=dword: 12)", WSTR("spaced dword"), REG_DWORD, {0x12, 0, 0, 0}},
      {R"("bin"=hex:00,ff,7F)", WSTR("bin"), REG_BINARY, {0x00, 0xff, 0x7f}},
      {R"("one digit"=hex:1, a ,0f)", WSTR("one digit"), REG_BINARY, {0x01, 0x0a, 0x0f}},
      {R"("no bytes"=hex:)", WSTR("no bytes"), REG_BINARY, {}},
      {R"("trailing comma"=hex:01,)", WSTR("trailing comma"), REG_BINARY, {0x01}},
      {R"("expand"=hex(2):25,00,41,00,25,00,00,00)", WSTR("expand"), REG_EXPAND_SZ, Sz(WSTR("%A%"))},
      {R"("multi"=hex(7):61,00,00,00,62,00,00,00,00,00)", WSTR("multi"), REG_MULTI_SZ, Sz(WSTR("a\0b\0"sv))},
      {R"("qword"=hex(b):01,02,03,04,05,06,07,08)", WSTR("qword"), REG_QWORD, {1, 2, 3, 4, 5, 6, 7, 8}},
      {R"("binary by number"=hex(3):aa)", WSTR("binary by number"), REG_BINARY, {0xaa}},
      {R"("none"=hex(0):)", WSTR("none"), REG_NONE, {}},
      {R"("big type"=hex(FFFFFFFF):01)", WSTR("big type"), 0xFFFFFFFFu, {0x01}},
      {R"("sz without NUL"=hex(1):41,00)", WSTR("sz without NUL"), REG_SZ, {0x41, 0x00}},
      {"\"continued\"=hex:01,02,\\\n  03,04,\\\n\t05", WSTR("continued"), REG_BINARY, {1, 2, 3, 4, 5}},
      {"\"continued at once\"=hex(2):\\\n  41,00,00,00", WSTR("continued at once"), REG_EXPAND_SZ, Sz(WSTR("A"))},
      {R"("del"=-)", WSTR("del"), REG_NONE, {}},
      {R"(@=-)", WSTR(""), REG_NONE, {}},
  };
  std::string file = "Windows Registry Editor Version 5.00\n[HKEY_CURRENT_USER\\Software\\x]\n";
  for (const Case& c : cases) file += std::string(c.Line) + "\n";
  // Parse only reads the text; nothing here touches the registry.
  const regfile::Parsed parsed = regfile::Parse(file);
  ASSERT_FALSE(parsed.Error) << parsed.Error->Text();
  ASSERT_EQ(parsed.Changes.size(), 1u);
  const regfile::KeyChange& key = parsed.Changes[0];
  // Every case must yield exactly one value, so an error that joined or split lines would fail
  // here rather than mismatch later.
  ASSERT_EQ(key.Values.size(), std::size(cases));
  std::size_t line = 3;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.Line);
    const regfile::ValueChange& value = key.Values[i];
    EXPECT_EQ(value.Line, line);
    // Advances past the case's own line plus any embedded line breaks, so a value's Line is where
    // it starts. The "continued" case holds two '\n', so the next case starts three lines later.
    line += 1 + static_cast<std::size_t>(std::count(c.Line, c.Line + std::char_traits<char>::length(c.Line), '\n'));
    EXPECT_EQ(U(value.Name), U(c.Name));
    // A value counts as a deletion exactly when its line ends in "=-"; every such row expects
    // REG_NONE and no data.
    EXPECT_EQ(value.Delete, std::string_view(c.Line).ends_with("=-"));
    EXPECT_EQ(value.Type, c.Type);
    EXPECT_EQ(value.Data, c.Data);
  }
}

TEST(RegFileParse, KeyLines) {
  struct Case {
    const char* Line;
    HKEY Root;
    WString Path;
    bool Delete;
  };
  const Case cases[] = {
      {"[HKEY_LOCAL_MACHINE\\SOFTWARE\\Orvelle\\Kestrane]", HKEY_LOCAL_MACHINE, WSTR("SOFTWARE\\Orvelle\\Kestrane"), false},
      {"[hkey_current_user\\a]", HKEY_CURRENT_USER, WSTR("a"), false},
      {"[HKLM\\a]", HKEY_LOCAL_MACHINE, WSTR("a"), false},
      {"[HKCU\\a]", HKEY_CURRENT_USER, WSTR("a"), false},
      {"[HKCR\\.exe]", HKEY_CLASSES_ROOT, WSTR(".exe"), false},
      {"[HKEY_CLASSES_ROOT\\exefile\\shellex]", HKEY_CLASSES_ROOT, WSTR("exefile\\shellex"), false},
      {"[HKU\\.DEFAULT]", HKEY_USERS, WSTR(".DEFAULT"), false},
      {"[HKEY_USERS\\.DEFAULT]", HKEY_USERS, WSTR(".DEFAULT"), false},
      {"[HKCC\\System]", HKEY_CURRENT_CONFIG, WSTR("System"), false},
      {"[HKEY_CURRENT_CONFIG\\System]", HKEY_CURRENT_CONFIG, WSTR("System"), false},
      {"[HKEY_CURRENT_USER]", HKEY_CURRENT_USER, WSTR(""), false},
      {"  [HKEY_CURRENT_USER\\indented]  \t", HKEY_CURRENT_USER, WSTR("indented"), false},
      {"[HKEY_CURRENT_USER\\ spaces inside ]", HKEY_CURRENT_USER, WSTR(" spaces inside "), false},
      {"[HKEY_CURRENT_USER\\closing]bracket]", HKEY_CURRENT_USER, WSTR("closing]bracket"), false},
      {"[HKEY_CURRENT_USER\\[opening]", HKEY_CURRENT_USER, WSTR("[opening"), false},
      {"[HKEY_CURRENT_USER\\-dash\\@]", HKEY_CURRENT_USER, WSTR("-dash\\@"), false},
      {"[-HKEY_CURRENT_USER\\gone]", HKEY_CURRENT_USER, WSTR("gone"), true},
      {"[-HKCU\\gone\\deeper]", HKEY_CURRENT_USER, WSTR("gone\\deeper"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Line);
    // Only the first '[' and the last ']' delimit the path, so brackets inside it
    // ("closing]bracket", "[opening") belong to the name. Surrounding whitespace on the line is
    // ignored, while spaces inside the brackets are kept.
    const regfile::Parsed parsed = regfile::Parse(std::string("REGEDIT4\r\n") + c.Line + "\r\n");
    ASSERT_FALSE(parsed.Error) << parsed.Error->Text();
    ASSERT_EQ(parsed.Changes.size(), 1u);
    EXPECT_EQ(parsed.Changes[0].Line, 2u);
    EXPECT_EQ(parsed.Changes[0].Root, c.Root);
    EXPECT_EQ(U(parsed.Changes[0].Path), U(c.Path));
    EXPECT_EQ(parsed.Changes[0].Delete, c.Delete);
  }
}

// The same file in every encoding a .reg file comes in; the text must come out the same.
TEST(RegFileParse, TextEncodingsAndLineEnds) {
  const std::string utf8 =
      "Windows Registry Editor Version 5.00\n\n; Grüße\n[HKEY_CURRENT_USER\\Software\\Grüße]\n\"Zeichen\"=\"Grüße € ‘’ 𝄞\"\n";
  // The expected text, with the character beyond the Basic Multilingual Plane written as its
  // UTF-16 surrogate pair.
  const WString text = WSTR("Grüße € ‘’ \xD834\xDD1E");
  // Windows-1252 has no 𝄞; its file says "x" there.
  const WString ansiText = WSTR("Grüße € ‘’ x");
  // The same file in 8-bit Windows-1252 with CRLF; the string literal is split so the hex escapes
  // do not absorb the following letter 'e'.
  const std::string cp1252 =
      "Windows Registry Editor Version 5.00\r\n\r\n; Gr\xFC\xDF" "e\r\n[HKEY_CURRENT_USER\\Software\\Gr\xFC\xDF" "e]\r\n"
      "\"Zeichen\"=\"Gr\xFC\xDF" "e \x80 \x91\x92 x\"\r\n";
  struct Case {
    const char* What;
    std::string File;
    WString Expected;
  };
  const Case cases[] = {
      {"UTF-8", utf8, text},
      {"UTF-8, CRLF", Crlf(utf8), text},
      {"UTF-8, lone CR", Replace(utf8, "\n", "\r"), text},
      {"UTF-8 with a byte-order mark", "\xEF\xBB\xBF" + Crlf(utf8), text},
      {"UTF-16LE with a byte-order mark", Utf16File(Crlf(utf8)), text},
      {"UTF-16LE, LF", Utf16File(utf8), text},
      {"Windows-1252", cp1252, ansiText},
      {"REGEDIT4 in Windows-1252", Replace(cp1252, "Windows Registry Editor Version 5.00", "REGEDIT4"), ansiText},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    const regfile::Parsed parsed = regfile::Parse(c.File);
    ASSERT_FALSE(parsed.Error) << parsed.Error->Text();
    ASSERT_EQ(parsed.Changes.size(), 1u);
    // The line numbers must match for LF, CRLF and lone CR alike, so a lone CR must also count as
    // a line end.
    EXPECT_EQ(parsed.Changes[0].Line, 4u);
    EXPECT_EQ(U(parsed.Changes[0].Path), "Software\\Grüße");
    ASSERT_EQ(parsed.Changes[0].Values.size(), 1u);
    EXPECT_EQ(parsed.Changes[0].Values[0].Line, 5u);
    EXPECT_EQ(parsed.Changes[0].Values[0].Data, Sz(c.Expected));
  }
}

// REGEDIT4 files come from ANSI regedit: their string bytes are ANSI and stored widened. In a 5.00
// file the same bytes go in untouched, whatever the file's encoding.
TEST(RegFileParse, HexStringBytesAreAnsiOnlyInRegedit4) {
  // The same body follows both headers. Only hex(1), hex(2) and hex(7) are string types; hex: is
  // REG_BINARY.
  const std::string body =
      "[HKEY_CURRENT_USER\\x]\r\n"
      "\"sz\"=hex(1):41,e9,00\r\n"
      "\"expand\"=hex(2):25,41,25,00\r\n"
      "\"multi\"=hex(7):61,00,80,00,00\r\n"
      "\"binary\"=hex:41,e9,00\r\n";
  // Parsing the body after REGEDIT4 and after the 5.00 header shows how the header alone changes
  // the bytes.
  const regfile::Parsed ansi = regfile::Parse("REGEDIT4\r\n" + body);
  const regfile::Parsed unicode = regfile::Parse("Windows Registry Editor Version 5.00\r\n" + body);
  ASSERT_FALSE(ansi.Error);
  ASSERT_FALSE(unicode.Error);
  const auto& a = ansi.Changes[0].Values;
  const auto& u = unicode.Changes[0].Values;
  // Under REGEDIT4, each string byte is widened through the ANSI code page: "41,e9,00" becomes
  // "Aé" plus NUL as UTF-16, which is 6 bytes.
  EXPECT_EQ(a[0].Data, Sz(WSTR("Aé")));
  EXPECT_EQ(a[1].Data, Sz(WSTR("%A%")));
  EXPECT_EQ(a[2].Data, Sz(WSTR("a\0€\0"sv)));
  // Binary data stays byte for byte under either header.
  EXPECT_EQ(a[3].Data, (Bytes{0x41, 0xe9, 0x00}));
  // Under 5.00, the same hex bytes are stored as written, even when their length is odd or they
  // are not UTF-16.
  EXPECT_EQ(u[0].Data, (Bytes{0x41, 0xe9, 0x00}));
  EXPECT_EQ(u[1].Data, (Bytes{0x25, 0x41, 0x25, 0x00}));
  EXPECT_EQ(u[2].Data, (Bytes{0x61, 0x00, 0x80, 0x00, 0x00}));
  EXPECT_EQ(u[3].Data, (Bytes{0x41, 0xe9, 0x00}));
}

// --- Malformed files ----------------------------------------------------------------------------

struct Malformed {
  // Label shown by SCOPED_TRACE for the case.
  const char* What;
  std::string File;  // "$KEY" stands for the test key
  // The line the error must name; 1 for problems of the whole file, such as its header or
  // encoding.
  std::size_t Line;
  // Only has to occur somewhere in the error's message, not match it entirely.
  const char* Message;
};

std::vector<Malformed> MalformedFiles() {
  // The header with CRLF; cases that break the header or encoding use their own text instead.
  const std::string h = "Windows Registry Editor Version 5.00\r\n";
  // Lines 2 to 5 are good and would change the registry if anything were applied.
  const std::string good = h +
                           "[$KEY\\new]\r\n"
                           "\"x\"=\"1\"\r\n"
                           "[$KEY]\r\n"
                           "\"existing\"=-\r\n";
  // 513 "\\k" segments below HKEY_CURRENT_USER give a path one level deeper than the 512 the
  // parser allows.
  const std::string deep = [] {
    std::string path;
    for (int i = 0; i < 513; ++i) path += "\\k";
    return path;
  }();
  return {
      {"empty file", "", 1, "the file is empty"},
      {"only a byte-order mark", "\xFF\xFE", 1, "the file is empty"},
      {"another header", "Windows Registry Editor Version 4.00\r\n[$KEY]\r\n", 1, "expected the header"},
      {"header after a blank line", "\r\n" + h + "[$KEY]\r\n", 1, "expected the header"},
      {"header in lower case", "regedit4\r\n", 1, "expected the header"},
      {"UTF-16 big-endian", "\xFE\xFF\0W"s, 1, "big-endian"},
      {"odd UTF-16", Utf16File(h + "[$KEY]\r\n") + "x", 3, "middle of a UTF-16 character"},
      {"bad UTF-8 after its mark", "\xEF\xBB\xBF" + h + "[$KEY]\r\n\"a\"=\"\xC3(\"\r\n", 3, "invalid UTF-8"},
      {"NUL in the text", good + "\"a\"=\"x\0y\"\r\n"s, 6, "NUL character"},
      {"value before any key", h + "\"x\"=\"1\"\r\n", 2, "a value line must come after a key line"},
      {"value after a key deletion", good + "[-$KEY\\gone]\r\n\"x\"=\"1\"\r\n", 7, "cannot follow a key deletion"},
      {"stray text", good + "x=1\r\n", 6, "expected a key line"},
      {"key line without ']'", good + "[$KEY\\open\r\n", 6, "must end with ']'"},
      {"text after ']'", good + "[$KEY\\a] ; note\r\n", 6, "must end with ']'"},
      {"unknown root", good + "[HKEY_NOWHERE\\a]\r\n", 6, "unknown root key 'HKEY_NOWHERE'"},
      {"no root", good + "[]\r\n", 6, "missing root key"},
      {"doubled backslash", good + "[$KEY\\a\\\\b]\r\n", 6, "empty key name"},
      {"trailing backslash", good + "[$KEY\\a\\]\r\n", 6, "empty key name"},
      {"deleting a root", good + "[-HKEY_CURRENT_USER]\r\n", 6, "a root key cannot be deleted"},
      {"key name of 256 characters", good + "[$KEY\\" + std::string(256, 'k') + "]\r\n", 6, "longer than 255"},
      {"513 levels", good + "[HKEY_CURRENT_USER" + deep + "]\r\n", 6, "deeper than 512 levels"},
      {"no '='", good + "\"name\" \"value\"\r\n", 6, "expected '=' after the value name"},
      {"default without '='", good + "@\"value\"\r\n", 6, "expected '=' after the value name"},
      {"name not closed", good + "\"name=\"value\r\n", 6, "expected '=' after the value name"},
      {"name runs to the line's end", good + "\"name\\\"=x\r\n", 6, "the value name has no closing"},
      {"no data", good + "\"name\"=\r\n", 6, "expected the value's data"},
      {"string not closed", good + "\"name\"=\"value\r\n", 6, "the string has no closing"},
      {"text after the string", good + "\"name\"=\"value\" more\r\n", 6, "unexpected text after the string"},
      {"single backslash in a path", good + "\"path\"=\"C:\\Tools\\x.exe\"\r\n", 6, "unknown escape '\\T'"},
      {"unknown escape in a name", good + "\"a\\tb\"=\"x\"\r\n", 6, "unknown escape '\\t' in the value name"},
      {"dword of nine digits", good + "\"d\"=dword:123456789\r\n", 6, "1 to 8 hex digits"},
      {"dword without digits", good + "\"d\"=dword:\r\n", 6, "1 to 8 hex digits"},
      {"dword not hex", good + "\"d\"=dword:12g\r\n", 6, "1 to 8 hex digits"},
      {"type word in capitals", good + "\"d\"=DWORD:1\r\n", 6, "expected a string"},
      {"unknown type", good + "\"d\"=str(2):\"x\"\r\n", 6, "expected a string"},
      {"delete with extra text", good + "\"d\"=-1\r\n", 6, "expected a string"},
      {"empty byte", good + "\"b\"=hex:01,,02\r\n", 6, "expected a hex byte, not ','"},
      {"three-digit byte", good + "\"b\"=hex:123\r\n", 6, "one or two digits"},
      {"bytes without comma", good + "\"b\"=hex:01 02\r\n", 6, "expected ',' between hex bytes"},
      {"hex(N) not closed", good + "\"b\"=hex(2:01\r\n", 6, "expected hex(N):"},
      {"hex(N) empty", good + "\"b\"=hex():01\r\n", 6, "expected hex(N):"},
      {"hex(N) of nine digits", good + "\"b\"=hex(100000000):01\r\n", 6, "expected hex(N):"},
      {"hex(N) without ':'", good + "\"b\"=hex(2)01\r\n", 6, "expected hex(N):"},
      {"continuation without comma", good + "\"b\"=hex:01\\\r\n  02\r\n", 6, "must follow a comma"},
      {"text after the continuation", good + "\"b\"=hex:01,\\ 02\r\n", 6, "after the line continuation"},
      {"continuation into a blank line", good + "\"b\"=hex:01,\\\r\n\r\n[$KEY]\r\n", 7, "expected hex bytes on the line"},
      {"continuation into a comment", good + "\"b\"=hex:01,\\\r\n; c\r\n", 7, "expected a hex byte, not ';'"},
      {"continuation at the end", good + "\"b\"=hex:01,\\", 6, "continues past the end of the file"},
      {"bad byte on a continued line", good + "\"b\"=hex:01,\\\r\n  02,zz\r\n", 7, "expected a hex byte, not 'z'"},
  };
}

// Each malformed file is refused with its line and problem, and leaves the registry as it was,
// although lines before the broken one would have changed it.
TEST(RegFileLoad, MalformedFileIsRefusedWithItsLineAndChangesNothing) {
  // The test key gets a value and a subkey that lines of the malformed files would delete, so any
  // partial application would show in the dump.
  TestKey key;
  Set(HKEY_CURRENT_USER, key.Path, WSTR("existing"), REG_SZ, Sz(WSTR("kept")));
  Create(HKEY_CURRENT_USER, key.Sub("gone"));
  // Taken once; every case must leave the registry equal to this same snapshot.
  const std::string before = key.Dump();
  for (const Malformed& c : MalformedFiles()) {
    SCOPED_TRACE(c.What);
    const std::string file = key.File(c.File);
    // Parse alone must already refuse the file and return no changes at all, not the changes from
    // the lines before the error.
    const regfile::Parsed parsed = regfile::Parse(file);
    ASSERT_TRUE(parsed.Error);
    EXPECT_TRUE(parsed.Changes.empty());
    EXPECT_EQ(parsed.Error->Line, c.Line) << parsed.Error->Message;
    EXPECT_NE(parsed.Error->Message.find(c.Message), std::string::npos) << parsed.Error->Message;
    // Load must report the very problem Parse found, which shows it refuses before applying
    // anything.
    EXPECT_EQ(Load(file), parsed.Error->Text());
    EXPECT_EQ(key.Dump(), before);
  }
}

TEST(RegFileParse, ProblemTextNamesTheLine) {
  // A non-zero Line is prefixed as "line N: ".
  EXPECT_EQ((regfile::Problem{7, "expected '=' after the value name"}.Text()), "line 7: expected '=' after the value name");
  EXPECT_EQ((regfile::Problem{0, "cannot open x.reg"}.Text()), "cannot open x.reg");
}

// --- Loading into the registry ------------------------------------------------------------------

TEST(RegFileLoad, ValuesAndKeysReachTheRegistry) {
  // Covers comments, blank lines, escapes, an indented value, a continued hex line, expandable,
  // multi and qword strings, and a key line with no values.
  TestKey key;
  const std::string file = key.File(Crlf(R"(Windows Registry Editor Version 5.00

; comments and blank lines are skipped

[$KEY\Command]
@="Menu text"
"HelpString"="Help \"quoted\""
"Command"="\"C:\\Program Files\\Tool\\tool.exe\" /x \"%1\""
"Type"=dword:00000006
  "Indented"=hex:de,ad,\
    be,ef
"Expand"=hex(2):25,00,54,00,45,00,4d,00,50,00,25,00,00,00
"Multi"=hex(7):61,00,00,00,62,00,00,00,00,00
"Quad"=hex(b):ff,00,00,00,00,00,00,80

[$KEY\Empty\Nested\Keys]
)"));
  // An empty result means success; on failure the assertion prints the problem's text.
  ASSERT_EQ(Load(file), "");
  // Reads each value under the Command subkey; "" names the default value written with @.
  const auto at = [&](std::string_view name) { return key.Value("Command", name); };
  EXPECT_EQ(at(""), (Stored{REG_SZ, Sz(WSTR("Menu text"))}));
  EXPECT_EQ(at("HelpString"), (Stored{REG_SZ, Sz(WSTR("Help \"quoted\""))}));
  EXPECT_EQ(at("Command"), (Stored{REG_SZ, Sz(WSTR("\"C:\\Program Files\\Tool\\tool.exe\" /x \"%1\""))}));
  EXPECT_EQ(at("Type"), (Stored{REG_DWORD, {6, 0, 0, 0}}));
  // The bytes from the indented line and its continuation join into one four-byte value.
  EXPECT_EQ(at("Indented"), (Stored{REG_BINARY, {0xde, 0xad, 0xbe, 0xef}}));
  EXPECT_EQ(at("Expand"), (Stored{REG_EXPAND_SZ, Sz(WSTR("%TEMP%"))}));
  EXPECT_EQ(at("Multi"), (Stored{REG_MULTI_SZ, Sz(WSTR("a\0b\0"sv))}));
  EXPECT_EQ(at("Quad"), (Stored{REG_QWORD, {0xff, 0, 0, 0, 0, 0, 0, 0x80}}));
  // A key line with no values still creates the key and every level above it.
  EXPECT_TRUE(Exists(HKEY_CURRENT_USER, key.Sub("Empty\\Nested\\Keys")));
  // A key line naming a root opens it and changes nothing.
  EXPECT_EQ(Load("REGEDIT4\r\n[HKEY_CURRENT_USER]\r\n"), "");
}

// Builds a tree with nested subkeys, a key with three values, and a key that the file deletes and
// then recreates.
TEST(RegFileLoad, DeletingKeysAndValues) {
  TestKey key;
  Set(HKEY_CURRENT_USER, key.Sub("tree"), WSTR("v"), REG_SZ, Sz(WSTR("1")));
  Set(HKEY_CURRENT_USER, key.Sub("tree\\a\\b"), WSTR("w"), REG_DWORD, {1, 0, 0, 0});
  Create(HKEY_CURRENT_USER, key.Sub("tree\\c"));
  Set(HKEY_CURRENT_USER, key.Sub("values"), WSTR(""), REG_SZ, Sz(WSTR("default")));
  Set(HKEY_CURRENT_USER, key.Sub("values"), WSTR("gone"), REG_SZ, Sz(WSTR("x")));
  Set(HKEY_CURRENT_USER, key.Sub("values"), WSTR("kept"), REG_SZ, Sz(WSTR("y")));
  Set(HKEY_CURRENT_USER, key.Sub("replaced"), WSTR("old"), REG_SZ, Sz(WSTR("old")));
  Create(HKEY_CURRENT_USER, key.Sub("replaced\\sub"));

  // Deleting a key or value that does not exist is expected to succeed silently.
  const std::string file = key.File(Crlf(R"(Windows Registry Editor Version 5.00
[-$KEY\tree]
[-$KEY\never\there]
[$KEY\values]
"gone"=-
@=-
"never there"=-
[-$KEY\replaced]
[$KEY\replaced]
"new"="new"
)"));
  ASSERT_EQ(Load(file), "");
  // tree is gone with all its subkeys, and values keeps only "kept". replaced has been deleted and
  // recreated, so neither "old" nor "sub" remains, only "new". Keys appear in enumeration order.
  EXPECT_EQ(key.Dump(), "[replaced]\n"
                        "  \"new\" type 1: 6e 00 65 00 77 00 00 00\n"
                        "[values]\n"
                        "  \"kept\" type 1: 79 00 00 00\n");
}

// A file written by hand the way an administrator would: UTF-8 without a mark, LF line ends, short
// root names, indentation, comments and letters beyond ASCII.
TEST(RegFileLoad, HandWrittenUtf8File) {
  // key.File replaces "$KEY" first (none occurs here), then "$PATH" becomes the test key's path
  // below the short root HKCU.
  TestKey key;
  const std::string file = Replace(key.File(R"(Windows Registry Editor Version 5.00

; Kestrane commands for the test
[HKCU\$PATH\Öffnen]
    @="Mit „Werkzeug“ öffnen…"
    "HelpString" = "Öffnet die Datei"
    "Command"="\"C:\\Programme\\Werkzeug\\w.exe\" %*"
    "Type"=dword:4

[HKCU\$PATH\Register]
    @="Register"
    "Command"="regsvr32.exe \"%1\""
    "Type"=dword:00000002
)"),
                                   "$PATH", U(key.Path));
  // The UTF-8 text must load without a byte-order mark; leading spaces and spaces around '=' are
  // skipped.
  ASSERT_EQ(Load(file), "");
  EXPECT_EQ(key.Value("Öffnen", ""), (Stored{REG_SZ, Sz(WSTR("Mit „Werkzeug“ öffnen…"))}));
  EXPECT_EQ(key.Value("Öffnen", "HelpString"), (Stored{REG_SZ, Sz(WSTR("Öffnet die Datei"))}));
  EXPECT_EQ(key.Value("Öffnen", "Command"), (Stored{REG_SZ, Sz(WSTR("\"C:\\Programme\\Werkzeug\\w.exe\" %*"))}));
  EXPECT_EQ(key.Value("Öffnen", "Type"), (Stored{REG_DWORD, {4, 0, 0, 0}}));
  EXPECT_EQ(key.Value("Register", "Command"), (Stored{REG_SZ, Sz(WSTR("regsvr32.exe \"%1\""))}));
  EXPECT_EQ(key.Value("Register", "Type"), (Stored{REG_DWORD, {2, 0, 0, 0}}));
}

// An export in regedit's own layout (written by Wine's `reg export`; Windows' regedit lays it out
// the same way): it loads, and saving the key gives the same file byte for byte. Values and keys
// are in alphabetical order, the order in which every registry here enumerates them.
constexpr std::string_view kRegeditExport = R"(Windows Registry Editor Version 5.00

[$KEY]
@="Default text"
"Binary"=hex:00,25,4a,6f,94,b9,de,03,28,4d,72,97,bc,e1,06,2b,50,75,9a,bf,e4,09,\
  2e,53,78,9d,c2,e7,0c,31,56,7b,a0,c5,ea,0f,34,59,7e,a3,c8,ed,12,37,5c,81,a6,\
  cb,f0,15,3a,5f,84,a9,ce,f3,18,3d,62,87,ac,d1,f6,1b,40,65,8a,af,d4,f9,1e,43,\
  68,8d,b2,d7,fc,21,46,6b,90,b5,da,ff,24,49,6e,93,b8,dd
"Expand"=hex(2):25,00,53,00,79,00,73,00,74,00,65,00,6d,00,52,00,6f,00,6f,00,74,\
  00,25,00,5c,00,53,00,79,00,73,00,74,00,65,00,6d,00,33,00,32,00,5c,00,74,00,\
  6f,00,6f,00,6c,00,2e,00,65,00,78,00,65,00,00,00
"Flags"=dword:0000002a
"Multi"=hex(7):66,00,69,00,72,00,73,00,74,00,00,00,73,00,65,00,63,00,6f,00,6e,\
  00,64,00,00,00,00,00
"Path"="C:\\Program Files\\Tool\\tool.exe"
"Quad"=hex(b):88,77,66,55,44,33,22,11
"Quoted"="say \"hi\""
"Zero"=hex:

[$KEY\Empty]

[$KEY\Nested]
"Level"=dword:00000001

[$KEY\Nested\Deeper]
@="deep"

)";

// The export is given as UTF-16LE with a byte-order mark and CRLF, the same form Save writes.
TEST(RegFileLoad, RegeditExportLoadsAndSavesBackByteForByte) {
  TestKey key;
  const std::string file = Utf16File(key.File(Crlf(kRegeditExport)));
  ASSERT_EQ(Load(file), "");
  EXPECT_EQ(key.Value("", "Expand"), (Stored{REG_EXPAND_SZ, Sz(WSTR("%SystemRoot%\\System32\\tool.exe"))}));
  EXPECT_EQ(key.Value("", "Multi"), (Stored{REG_MULTI_SZ, Sz(WSTR("first\0second\0"sv))}));
  EXPECT_EQ(key.Value("", "Path"), (Stored{REG_SZ, Sz(WSTR("C:\\Program Files\\Tool\\tool.exe"))}));
  // Only the length is checked; the byte-for-byte comparison at the end covers the contents.
  EXPECT_EQ(key.Value("", "Binary")->Data.size(), 90u);
  // "hex:" with no bytes gives an empty REG_BINARY value.
  EXPECT_EQ(key.Value("", "Zero"), (Stored{REG_BINARY, {}}));
  EXPECT_EQ(key.Value("Nested\\Deeper", ""), (Stored{REG_SZ, Sz(WSTR("deep"))}));
  EXPECT_TRUE(Exists(HKEY_CURRENT_USER, key.Sub("Empty")));
  // Byte-for-byte equality requires Save to match the header, blank lines, escaping, order of
  // values and keys, hex wrapping and trailing blank line of the export.
  EXPECT_EQ(key.Save(), file);
}

// A change the registry refuses, after lines that changed it: the failing line is named and the
// earlier changes are undone (created keys removed, deleted trees and values back, in order).
TEST(RegFileLoad, FailedChangeUndoesTheLinesBeforeIt) {
  // Sets values of three types and a tree with nested and empty subkeys, all of which the file
  // changes before its failing line.
  TestKey key;
  Set(HKEY_CURRENT_USER, key.Path, WSTR("first"), REG_SZ, Sz(WSTR("1")));
  Set(HKEY_CURRENT_USER, key.Path, WSTR("second"), REG_DWORD, {2, 0, 0, 0});
  Set(HKEY_CURRENT_USER, key.Path, WSTR("third"), REG_BINARY, {3});
  Set(HKEY_CURRENT_USER, key.Sub("tree"), WSTR(""), REG_SZ, Sz(WSTR("tree")));
  Set(HKEY_CURRENT_USER, key.Sub("tree\\inner\\leaf"), WSTR("x"), REG_QWORD, {1, 2, 3, 4, 5, 6, 7, 8});
  Create(HKEY_CURRENT_USER, key.Sub("tree\\empty"));
  // The undo must restore the key exactly to this snapshot.
  const std::string before = key.Dump();

  // Value names are limited to 16383 characters; every registry refuses a longer one.
  const std::string tooLong(16384, 'n');
  const std::string file = key.File(Crlf(R"(Windows Registry Editor Version 5.00
[$KEY\created\below]
"v"="1"
[$KEY]
"first"=-
"second"="now a string"
"added"=dword:1
[-$KEY\tree]
[$KEY\tree]
"other"="x"
[$KEY\late]
")" + tooLong + R"("="x"
)"));
  const std::optional<regfile::Problem> problem = regfile::Load(file);
  ASSERT_TRUE(problem);
  EXPECT_EQ(problem->Line, 12u);
  // The message begins with the value's name.
  EXPECT_NE(problem->Message.find("cannot set the value 'nnnn"), std::string::npos) << problem->Message;
  // It also names the key the value was meant for and the system error code.
  EXPECT_NE(problem->Message.find(key.Name() + "\\late: invalid parameter (error 87)"), std::string::npos)
      << problem->Message;
  // PartlyApplied is false, so every earlier change was undone successfully.
  EXPECT_FALSE(problem->PartlyApplied) << problem->Message;
  // The new keys are gone, first and second are back with their old types, added is removed, and
  // tree has its inner, leaf and empty subkeys again without "other".
  EXPECT_EQ(key.Dump(), before);
}

TEST(RegFileLoad, FileThatCannotBeReadIsAProblemOfNoLine) {
  testsupport::TempDir dir;
  fs::create_directory(dir.Path() / "folder.reg");
  for (const char* name : {"absent.reg", "folder.reg"}) {
    SCOPED_TRACE(name);
    const std::optional<regfile::Problem> problem = regfile::LoadFile(dir.Path() / name);
    ASSERT_TRUE(problem);
    EXPECT_EQ(problem->Line, 0u);
    EXPECT_NE(problem->Message.find(name), std::string::npos) << problem->Message;
  }
}

// --- Saving -------------------------------------------------------------------------------------

// How each kind of value is written. Strings that "..." would not give back byte for byte go out
// as hex(1); Wine's RegSetValueExW appends a NUL to a string that lacks one, so there the
// registry holds a plain string and the row's second form is expected.
TEST(RegFileSave, EachValueIsWrittenInTheFormThatGivesItBack) {
  // LineIfNulAppended is set only for rows whose written bytes the registry may change by
  // appending a NUL.
  struct Case {
    const char* What;
    WString Name;
    DWORD Type;
    Bytes Data;
    const char* Line;
    const char* LineIfNulAppended = nullptr;
  };
  // A REG_DWORD is written as dword: only when it has exactly four bytes, read little-endian, so
  // 78 56 34 12 gives 12345678. Other sizes fall back to hex(4). Strings with no data, an odd
  // size, a missing NUL, an inner NUL or a line break are written as hex(1).
  const Case cases[] = {
      {"default", WSTR(""), REG_SZ, Sz(WSTR("text")), R"(@="text")"},
      {"escapes", WSTR("a\"b\\c"), REG_SZ, Sz(WSTR("\"x\\y\"")), R"("a\"b\\c"="\"x\\y\"")"},
      {"name with line breaks", WSTR("two\r\nlines"), REG_SZ, Sz(WSTR("v")), R"("two\r\nlines"="v")"},
      {"empty string", WSTR("s"), REG_SZ, {0, 0}, R"("s"="")"},
      {"no data", WSTR("s"), REG_SZ, {}, R"("s"=hex(1):)"},
      {"odd size", WSTR("s"), REG_SZ, {0x41, 0x00, 0x42}, R"("s"=hex(1):41,00,42)"},
      {"no NUL", WSTR("s"), REG_SZ, Utf16(WSTR("ab")), R"("s"=hex(1):61,00,62,00)", R"("s"="ab")"},
      {"NUL inside", WSTR("s"), REG_SZ, Sz(WSTR("a\0b"sv)), R"("s"=hex(1):61,00,00,00,62,00,00,00)"},
      {"line break inside", WSTR("s"), REG_SZ, Sz(WSTR("a\nb")), R"("s"=hex(1):61,00,0a,00,62,00,00,00)"},
      {"expandable", WSTR("e"), REG_EXPAND_SZ, Sz(WSTR("%A%")), R"("e"=hex(2):25,00,41,00,25,00,00,00)"},
      {"multi", WSTR("m"), REG_MULTI_SZ, Sz(WSTR("a\0"sv)), R"("m"=hex(7):61,00,00,00,00,00)"},
      {"dword", WSTR("d"), REG_DWORD, {0x78, 0x56, 0x34, 0x12}, R"("d"=dword:12345678)"},
      {"short dword", WSTR("d"), REG_DWORD, {1, 2}, R"("d"=hex(4):01,02)"},
      {"long dword", WSTR("d"), REG_DWORD, {1, 2, 3, 4, 5}, R"("d"=hex(4):01,02,03,04,05)"},
      {"big-endian dword", WSTR("d"), REG_DWORD_BIG_ENDIAN, {0, 0, 0, 1}, R"("d"=hex(5):00,00,00,01)"},
      {"qword", WSTR("q"), REG_QWORD, {1, 0, 0, 0, 0, 0, 0, 0}, R"("q"=hex(b):01,00,00,00,00,00,00,00)"},
      {"binary", WSTR("b"), REG_BINARY, {0xab}, R"("b"=hex:ab)"},
      {"empty binary", WSTR("b"), REG_BINARY, {}, R"("b"=hex:)"},
      {"none", WSTR("n"), REG_NONE, {0xff}, R"("n"=hex(0):ff)"},
      {"type of our own", WSTR("t"), 0x1234abcd, {0x01}, R"("t"=hex(1234abcd):01)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    // A fresh key per case, so each saved file holds exactly one value.
    TestKey key;
    Set(HKEY_CURRENT_USER, key.Path, c.Name, c.Type, c.Data);
    // Reads the value back to see whether the registry changed the bytes that Set wrote.
    const bool nulAppended = key.Value("", U(c.Name))->Data != c.Data;
    // Only rows that provide a second form may have had their bytes changed.
    ASSERT_TRUE(!nulAppended || c.LineIfNulAppended) << "the registry changed the bytes";
    // Save's layout: header, blank line, key line, value line, then a blank line, all with CRLF.
    const std::string expected = "Windows Registry Editor Version 5.00\r\n\r\n[" + key.Name() + "]\r\n" +
                                 (nulAppended ? c.LineIfNulAppended : c.Line) + "\r\n\r\n";
    EXPECT_EQ(key.Save(), Utf16File(expected));
  }
}

// regedit's wrapping: a hex line breaks once it is past 76 characters, so where the first break
// falls depends on the name's length, and a name too long for any byte breaks after the first.
TEST(RegFileSave, LongHexDataWrapsAsRegeditWrapsIt) {
  // Data bytes 0 to 29, so each byte's hex shows its position.
  TestKey key;
  Bytes data(30);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<BYTE>(i);
  Set(HKEY_CURRENT_USER, key.Path, WSTR("n"), REG_BINARY, data);
  Set(HKEY_CURRENT_USER, key.Path, WSTR("nnnn"), REG_BINARY, data);
  // With an 80-character name, the text before the first byte is 88 columns, already past 76, so a
  // break follows the very first byte.
  Set(HKEY_CURRENT_USER, key.Path, W(std::string(80, 'x')), REG_BINARY, Bytes(data.begin(), data.begin() + 2));
  // Continuation lines start with two spaces, and the seven or eight bytes left here fit without
  // another break.
  const std::string expected = "Windows Registry Editor Version 5.00\r\n\r\n[" + key.Name() +
                               "]\r\n"
                               // 8 + 23 * 3 = 77 columns before the break
                               "\"n\"=hex:00,01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f,10,11,12,13,14,15,16,\\\r\n"
                               "  17,18,19,1a,1b,1c,1d\r\n"
                               // 11 + 22 * 3 = 77
                               "\"nnnn\"=hex:00,01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f,10,11,12,13,14,15,\\\r\n"
                               "  16,17,18,19,1a,1b,1c,1d\r\n"
                               "\"" +
                               std::string(80, 'x') + "\"=hex:00,\\\r\n  01\r\n\r\n";
  EXPECT_EQ(key.Save(), Utf16File(expected));
}

// Everything a registry can hold, saved and loaded back over an emptied key: the same keys with
// their names' case, the same values with the same types and bytes; and saving again gives the
// same file.
TEST(RegFileSave, SaveThenLoadGivesBackTheSameRegistry) {
  // Fills the key with values whose bytes could go wrong on the way out or back in, then saves,
  // deletes, reloads and compares.
  TestKey key;
  const WString k = key.Path;
  // 300 bytes of i * 7, cut to one byte each, long enough to wrap over several lines.
  Bytes wrapping(300);
  for (std::size_t i = 0; i < wrapping.size(); ++i) wrapping[i] = static_cast<BYTE>(i * 7);
  struct ValueCase {
    WString Name;
    DWORD Type;
    Bytes Data;
  };
  // The values cover every type, sizes that do not suit their type, strings without or with an
  // inner NUL, a lone surrogate, names made of the file's own syntax characters, and a
  // 300-character name.
  const ValueCase values[] = {
      {WSTR(""), REG_SZ, Sz(WSTR("default"))},
      {WSTR("Plain"), REG_SZ, Sz(WSTR("text with \"quotes\" and \\backslashes\\"))},
      {WSTR("empty"), REG_SZ, {0, 0}},
      {WSTR("zero bytes"), REG_SZ, {}},
      {WSTR("odd"), REG_SZ, {0x41, 0x00, 0x42}},
      {WSTR("no NUL"), REG_SZ, Utf16(WSTR("abc"))},
      {WSTR("NUL inside"), REG_SZ, Sz(WSTR("a\0b"sv))},
      {WSTR("lines"), REG_SZ, Sz(WSTR("one\r\ntwo\n"))},
      {WSTR("unicode"), REG_SZ, Sz(WSTR("Grüße € \xD834\xDD1E"))},
      {WSTR("lone surrogate"), REG_SZ, Sz(WSTR("a\xD800z"))},
      {WSTR("expand"), REG_EXPAND_SZ, Sz(WSTR("%PATH%;x"))},
      {WSTR("expand without NUL"), REG_EXPAND_SZ, Utf16(WSTR("%X%"))},
      {WSTR("multi"), REG_MULTI_SZ, Sz(WSTR("a\0bc\0"sv))},
      {WSTR("dword"), REG_DWORD, {1, 2, 3, 4}},
      {WSTR("short dword"), REG_DWORD, {1, 2}},
      {WSTR("empty dword"), REG_DWORD, {}},
      {WSTR("big endian"), REG_DWORD_BIG_ENDIAN, {1, 2, 3, 4}},
      {WSTR("qword"), REG_QWORD, {1, 2, 3, 4, 5, 6, 7, 8}},
      {WSTR("binary"), REG_BINARY, wrapping},
      {WSTR("empty binary"), REG_BINARY, {}},
      {WSTR("none"), REG_NONE, {1, 2, 3}},
      {WSTR("link"), REG_LINK, Utf16(WSTR("\\Registry\\Machine"))},
      {WSTR("own type"), 0xFFFFFFFFu, {9}},
      {WSTR("quote\"name"), REG_SZ, Sz(WSTR("q"))},
      {WSTR("back\\slash"), REG_SZ, Sz(WSTR("b"))},
      {WSTR("equals=sign"), REG_SZ, Sz(WSTR("e"))},
      {WSTR("@"), REG_SZ, Sz(WSTR("not the default"))},
      {WSTR("[bracket]"), REG_SZ, Sz(WSTR("x"))},
      {WSTR(";semicolon"), REG_SZ, Sz(WSTR("x"))},
      {WSTR("-"), REG_SZ, Sz(WSTR("x"))},
      {WSTR("line\nbreak\rname"), REG_DWORD, {0, 0, 0, 0}},
      {WSTR("  spaces  "), REG_SZ, Sz(WSTR("  spaces  "))},
      {WSTR("Ünïcödé ✓"), REG_SZ, Sz(WSTR("ü"))},
      {W(std::string(300, 'L')), REG_BINARY, wrapping},
  };
  for (const ValueCase& v : values) Set(HKEY_CURRENT_USER, k, v.Name, v.Type, v.Data);
  // Key names containing characters significant in key lines, plus spaces, non-ASCII text and
  // nesting, including a mixed-case name.
  const char* const keys[] = {
      "Empty", "MixedCase\\Inner", "nested\\deeper\\deepest", "with ] bracket", "[opening", "-dash", " spaced ",
      "Ünï ✓", "@", "semi;colon", "quote\"key",
  };
  for (const char* name : keys) Create(HKEY_CURRENT_USER, key.Sub(name));
  // 255 characters, the longest key name the parser accepts; 256 is refused among the malformed
  // files.
  Create(HKEY_CURRENT_USER, k + WSTR("\\") + W(std::string(255, 'K')));
  Set(HKEY_CURRENT_USER, key.Sub("nested\\deeper"), WSTR(""), REG_DWORD, {7, 0, 0, 0});
  Set(HKEY_CURRENT_USER, key.Sub("MixedCase"), WSTR("MiXeD"), REG_SZ, Sz(WSTR("case")));

  // The dump records names with their case, so case changes in the round trip are detected.
  const std::string before = key.Dump();
  testsupport::TempDir dir;
  // The file name is built from a wide string so that a non-ASCII path is exercised.
  const fs::path file = dir.Path() / fs::path(W("registry ü.reg"));
  const std::optional<regfile::Problem> saved = regfile::SaveFile(file, {{HKEY_CURRENT_USER, k}});
  ASSERT_FALSE(saved) << saved->Text();

  // Removes the whole test key, so everything afterwards comes from the file alone.
  DeleteTree(HKEY_CURRENT_USER, k);
  ASSERT_FALSE(Exists(HKEY_CURRENT_USER, k));
  const std::optional<regfile::Problem> loaded = regfile::LoadFile(file);
  ASSERT_FALSE(loaded) << loaded->Text();
  // Keys, values, types, bytes and name case must all come back the same.
  EXPECT_EQ(key.Dump(), before);

  // Saving over the same file replaces it with the same bytes.
  std::ifstream in(file, std::ios::binary);
  // Reads the first saved file exactly as bytes.
  const std::string first((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Closed before SaveFile overwrites the same path.
  in.close();
  // Saves again over the existing file; a falsy result means no problem.
  ASSERT_FALSE(regfile::SaveFile(file, {{HKEY_CURRENT_USER, k}}));
  // The in-memory Save of the reloaded registry must equal what was saved before the reload.
  EXPECT_EQ(key.Save(), first);
  std::ifstream again(file, std::ios::binary);
  // Overwriting the file must leave exactly the same bytes.
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(again)), std::istreambuf_iterator<char>()), first);
  // The directory still holds just the one file, so saving leaves nothing else beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path()), fs::directory_iterator()), 1);
}

// Subtrees are written in the order given, not sorted, and an absent subtree is skipped without
// error.
TEST(RegFileSave, SubtreesInTheGivenOrderAndMissingOnesLeftOut) {
  TestKey key;
  Set(HKEY_CURRENT_USER, key.Sub("b"), WSTR("v"), REG_DWORD, {1, 0, 0, 0});
  Create(HKEY_CURRENT_USER, key.Sub("a"));
  const regfile::Saved saved =
      regfile::Save({{HKEY_CURRENT_USER, key.Sub("b")}, {HKEY_CURRENT_USER, key.Sub("absent")}, {HKEY_CURRENT_USER, key.Sub("a")}});
  ASSERT_FALSE(saved.Error) << saved.Error->Text();
  // An empty key is written as its key line followed by a blank line.
  EXPECT_EQ(saved.Bytes, Utf16File("Windows Registry Editor Version 5.00\r\n\r\n[" + key.Name() + "\\b]\r\n" +
                                   "\"v\"=dword:00000001\r\n\r\n[" + key.Name() + "\\a]\r\n\r\n"));
}

// A line break has no escape in a [KEY] line: such a registry cannot be saved, and a failed save
// leaves the file that was there.
TEST(RegFileSave, KeyNameWithLineBreakFailsTheSave) {
  TestKey key;
  // Created through the API, since a line break inside a key name cannot be written in a key line.
  Create(HKEY_CURRENT_USER, key.Path + WSTR("\\two\nlines"));
  const regfile::Saved saved = regfile::Save({{HKEY_CURRENT_USER, key.Path}});
  ASSERT_TRUE(saved.Error);
  // A failed Save returns no bytes at all, not a partial file.
  EXPECT_TRUE(saved.Bytes.empty());
  EXPECT_NE(saved.Error->Message.find("line break"), std::string::npos) << saved.Error->Message;

  testsupport::TempDir dir;
  // An existing file with other content, to check that a failed save keeps it.
  const fs::path file = dir.Write("kept.reg", {'o', 'l', 'd'});
  // The returned problem is set, so the save failed.
  EXPECT_TRUE(regfile::SaveFile(file, {{HKEY_CURRENT_USER, key.Path}}));
  std::ifstream in(file, std::ios::binary);
  // The old content is still in place after the failed save.
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), "old");
  // No other file was left in the directory by the failed save.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path()), fs::directory_iterator()), 1);
}

// Loads `file` into the test key, then `change` (a UTF-8 5.00 file), and saves the key into the
// first file's form. "$KEY" stands for the key's name, "$SHORT" for it under HKCU.
regfile::Saved SaveInForm(const TestKey& key, const std::string& file, const std::string& change) {
  // The test key's name with the short root, substituted for "$SHORT".
  const std::string shortName = "HKCU\\" + U(key.Path);
  // "$KEY" is replaced first and "$SHORT" after. Parsing also yields the file's Layout, which the
  // save below reuses.
  regfile::Parsed parsed = regfile::Parse(Replace(key.File(file), "$SHORT", shortName));
  EXPECT_FALSE(parsed.Error) << parsed.Error->Text();
  // Writes the first file's changes to the registry; a falsy result means success.
  EXPECT_FALSE(regfile::Apply(parsed.Changes));
  // The change is always given as UTF-8 5.00 text, whatever form the first file had.
  EXPECT_EQ(Load(key.File("Windows Registry Editor Version 5.00\n" + change)), "");
  // Saves the key in the first file's form: its encoding, header, line ends and comments.
  return regfile::Save({{HKEY_CURRENT_USER, key.Path}}, parsed.Layout);
}

// A save into a file keeps its encoding, header, line ends and comments: each comment above the
// key or value line it stood above, the preamble at the top, the rest at the end; the comments of
// a deleted key go with it.
TEST(RegFileSave, SavingIntoAFileKeepsItsForm) {
  // Each case has the first file, a change to apply after it, and the exact text the save must
  // give.
  struct Case {
    const char* Name;
    std::string File;
    std::string Change;
    std::string Expected;
    // Utf16 marks cases where File and Expected are both converted to UTF-16LE with CRLF before
    // use.
    bool Utf16 = false;  // File and Expected are written as UTF-16LE with CRLF
  };
  // In the first case, the subkey named through $SHORT comes back under its full root name. The
  // deleted Gone key loses its comments, the "Old"=- line disappears, and the new value, given in
  // UTF-8 in the change, is written in the file's 8-bit encoding. Every case gains a blank line
  // after the header.
  const std::vector<Case> cases = {
      {"8-bit REGEDIT4 in Windows-1252, its comments and ANSI hex strings",
       "REGEDIT4\n; the store of the test machine\n; kept at the top\n\n; the test key\n[$KEY]\n; its name\n"
       "\"Name\"=\"caf\xE9\"\n\n; going away\n[$KEY\\Gone]\n; inside the gone key\n\"x\"=\"1\"\n\n[$SHORT\\Stays]\n"
       "; above the expanded string\n\"Path\"=hex(2):25,00\n\"Old\"=-\n; the end\n",
       "[-$KEY\\Gone]\n[$KEY]\n\"New\"=\"\xE2\x82\xAC\"\n",
       "REGEDIT4\n\n; the store of the test machine\n; kept at the top\n\n; the test key\n[$KEY]\n; its name\n"
       "\"Name\"=\"caf\xE9\"\n\"New\"=\"\x80\"\n\n[$KEY\\Stays]\n; above the expanded string\n\"Path\"=hex(2):25,00\n\n"
       "; the end\n"},
      {"UTF-16LE 5.00 with CRLF", "Windows Registry Editor Version 5.00\n\n; mine\n[$KEY]\n",
       "[$KEY]\n\"Caf\xC3\xA9\"=\"\xC5\x82\"\n",
       "Windows Registry Editor Version 5.00\n\n; mine\n[$KEY]\n\"Caf\xC3\xA9\"=\"\xC5\x82\"\n\n", true},
      {"UTF-8 with its mark; a comment above a deleted value goes on to the next line",
       "\xEF\xBB\xBFWindows Registry Editor Version 5.00\n[$KEY]\n; above a deletion\n\"a\"=-\n\"b\"=\"1\"\n",
       "[$KEY]\n\"c\"=\"\xC5\x82\"\n",
       "\xEF\xBB\xBFWindows Registry Editor Version 5.00\n\n[$KEY]\n; above a deletion\n\"b\"=\"1\"\n"
       "\"c\"=\"\xC5\x82\"\n\n"},
      {"ASCII REGEDIT4 takes Windows-1252", "REGEDIT4\r\n[$KEY]\r\n", "[$KEY]\n@=\"\xC3\xA9\"\n",
       "REGEDIT4\r\n\r\n[$KEY]\r\n@=\"\xE9\"\r\n\r\n"},
      {"ASCII 5.00 takes UTF-8; a comment on a deleted value goes with it",
       "Windows Registry Editor Version 5.00\n[$KEY]\n; the old one\n\"old\"=\"1\"\n", "[$KEY]\n\"old\"=-\n@=\"\xC3\xA9\"\n",
       "Windows Registry Editor Version 5.00\n\n[$KEY]\n@=\"\xC3\xA9\"\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TestKey key;
    // Both the input and the expected text get the same $KEY substitution and, for UTF-16 cases,
    // the same conversion, so they compare as bytes.
    const auto form = [&](const std::string& text) { return c.Utf16 ? Utf16File(Crlf(key.File(text))) : key.File(text); };
    const regfile::Saved saved = SaveInForm(key, form(c.File), c.Change);
    ASSERT_FALSE(saved.Error) << saved.Error->Text();
    // Bytes are compared exactly, so encoding, line ends and comment placement must all match.
    EXPECT_EQ(saved.Bytes, form(c.Expected));
    // What was saved loads back into the same registry.
    const std::string before = key.Dump();
    DeleteTree(HKEY_CURRENT_USER, key.Path);
    // Load must accept the saved bytes in whichever encoding they came out.
    EXPECT_EQ(Load(saved.Bytes), "");
    EXPECT_EQ(key.Dump(), before);
  }
}

// Text that the file's encoding cannot hold fails the save, naming the encoding, rather than
// changing the file's encoding behind the administrator's back.
TEST(RegFileSave, TextTheFileCannotHoldFailsTheSave) {
  // Expected is only searched for in the error message.
  struct Case {
    const char* Name;
    std::string File;
    std::string Change;
    std::string Expected;  // in the message
  };
  // Each case fails a different way: text outside Windows-1252, an expanded string that REGEDIT4's
  // ANSI bytes cannot hold, 8-bit bytes that would read back as UTF-8, and a lone surrogate that
  // UTF-8 cannot encode.
  const std::vector<Case> cases = {
      {"a letter outside Windows-1252", "Windows Registry Editor Version 5.00\n[$KEY]\n@=\"\xE9\"\n",
       "[$KEY]\n\"x\"=\"\xC5\x82\"\n", "Windows-1252"},
      {"an expanded string outside Windows-1252 in REGEDIT4", "REGEDIT4\n[$KEY]\n", "[$KEY]\n\"x\"=hex(2):42,01,00,00\n",
       "REGEDIT4"},
      {"Windows-1252 bytes that would read back as UTF-8",
       "Windows Registry Editor Version 5.00\n[$KEY]\n\"a\"=\"\xC3\xA9\"\n\"b\"=\"\xE9\"\n", "[$KEY]\n\"b\"=-\n",
       "read back differently"},
      {"a lone surrogate in UTF-8", "Windows Registry Editor Version 5.00\n[$KEY]\n", "[$KEY]\n\"x\"=hex(1):00,d8,00,00\n",
       "UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TestKey key;
    // The first file and the change both load; only the save fails.
    const regfile::Saved saved = SaveInForm(key, c.File, c.Change);
    // The save fails as a whole and returns no bytes.
    ASSERT_TRUE(saved.Error);
    EXPECT_TRUE(saved.Bytes.empty());
    EXPECT_NE(saved.Error->Message.find(c.Expected), std::string::npos) << saved.Error->Message;
  }
}

#if LUMBRISK_PORTABLE
// --- Portable registry only: refused access and failing calls -----------------------------------

using platform::testing::Call;
using platform::testing::KeyAccess;

// Gives locked keys their access back and drops planned failures, whatever the checks found; it
// is declared after the TestKey so that it runs before the key is removed.
class Unlock {
public:
  // Holds a reference, so the TestKey must outlive this object; declaring it after the TestKey
  // ensures that.
  explicit Unlock(const TestKey& key) : Key(key) {}
  // Clears planned failures first, so the access changes below and the key's removal afterwards
  // are not made to fail.
  ~Unlock() {
    platform::testing::ClearInjectedFailures();
    // Restores full access to every path this object locked, whether or not the test failed.
    for (const std::string& path : Paths) {
      platform::testing::SetKeyAccess(HKEY_CURRENT_USER, Key.Sub(path).c_str(), KeyAccess::Full);
    }
  }
  // The path is recorded before access is set, so it is restored even if the assertion below
  // fails.
  void Lock(const std::string& path, KeyAccess access) {
    Paths.push_back(path);
    ASSERT_EQ(platform::testing::SetKeyAccess(HKEY_CURRENT_USER, Key.Sub(path).c_str(), access), 0) << path;
  }

private:
  const TestKey& Key;
  std::vector<std::string> Paths;
};

TEST(RegFileAccess, ReadOnlyKeyFailsItsLineAndUndoesTheLinesBefore) {
  // The file's first lines create a key and change a value before the locked key refuses the
  // write.
  TestKey key;
  Unlock unlock(key);
  Set(HKEY_CURRENT_USER, key.Path, WSTR("kept"), REG_SZ, Sz(WSTR("1")));
  Set(HKEY_CURRENT_USER, key.Sub("locked"), WSTR("v"), REG_SZ, Sz(WSTR("old")));
  unlock.Lock("locked", KeyAccess::ReadOnly);
  const std::string before = key.Dump();
  // Number of registry keys open before the load; it must be the same afterwards.
  const std::size_t handles = platform::testing::OpenRegistryKeyCount();

  const std::optional<regfile::Problem> problem = regfile::Load(key.File(Crlf(R"(Windows Registry Editor Version 5.00
[$KEY\new]
"a"="1"
[$KEY]
"kept"="changed"
[$KEY\locked]
"v"="new"
)")));
  ASSERT_TRUE(problem);
  // The whole text: the line, the key that could not be opened, and the system error.
  EXPECT_EQ(problem->Text(), "line 6: cannot create or open " + key.Name() + "\\locked: access denied (error 5)");
  // new is removed and kept has its old value again.
  EXPECT_EQ(key.Dump(), before);
  // No key is left open after the failed load and its undo.
  EXPECT_EQ(platform::testing::OpenRegistryKeyCount(), handles);
}

// The deletion gets part of the way (the tree's first subkey is gone when the locked one refuses);
// undoing puts the deleted keys back with their values and leaves the others alone.
TEST(RegFileAccess, TreeThatCannotBeDeletedWhollyIsPutBack) {
  // Subkeys a, b and c, each with a value, so a partial deletion and its undo show up in the dump.
  TestKey key;
  Unlock unlock(key);
  Set(HKEY_CURRENT_USER, key.Sub("tree"), WSTR(""), REG_SZ, Sz(WSTR("top")));
  Set(HKEY_CURRENT_USER, key.Sub("tree\\a\\under a"), WSTR("x"), REG_DWORD, {1, 0, 0, 0});
  Set(HKEY_CURRENT_USER, key.Sub("tree\\b\\locked"), WSTR("y"), REG_BINARY, {2});
  Set(HKEY_CURRENT_USER, key.Sub("tree\\c"), WSTR("z"), REG_SZ, Sz(WSTR("3")));
  // Makes tree\b\locked read-only, so deleting the tree fails partway through.
  unlock.Lock("tree\\b\\locked", KeyAccess::ReadOnly);
  const std::string before = key.Dump();
  const std::size_t handles = platform::testing::OpenRegistryKeyCount();

  const std::optional<regfile::Problem> problem =
      regfile::Load(key.File("Windows Registry Editor Version 5.00\r\n[-$KEY\\tree]\r\n"));
  ASSERT_TRUE(problem);
  // The problem names the key given in the file, not the locked subkey inside it.
  EXPECT_EQ(problem->Text(), "line 2: cannot delete " + key.Name() + "\\tree: access denied (error 5)");
  // Every deleted subkey and value is back, including those deleted before the refusal.
  EXPECT_EQ(key.Dump(), before);
  EXPECT_EQ(platform::testing::OpenRegistryKeyCount(), handles);
}

// An unreadable subkey blocks both deleting its parent and saving the key.
TEST(RegFileAccess, UnreadableKeyStopsItsDeletionAndTheSave) {
  TestKey key;
  Unlock unlock(key);
  Set(HKEY_CURRENT_USER, key.Sub("tree"), WSTR("v"), REG_SZ, Sz(WSTR("1")));
  Create(HKEY_CURRENT_USER, key.Sub("tree\\hidden"));
  // Unreadable: the key cannot be opened for reading, so its contents cannot be enumerated.
  unlock.Lock("tree\\hidden", KeyAccess::Unreadable);
  const std::string before = key.Dump();
  const std::size_t handles = platform::testing::OpenRegistryKeyCount();

  const std::optional<regfile::Problem> problem =
      regfile::Load(key.File("REGEDIT4\r\n[$KEY]\r\n\"v\"=\"1\"\r\n[-$KEY\\tree]\r\n"));
  ASSERT_TRUE(problem);
  // The problem names the unreadable subkey, not the tree given in the file.
  EXPECT_EQ(problem->Text(), "line 4: cannot read " + key.Name() + "\\tree\\hidden: access denied (error 5)");
  EXPECT_EQ(key.Dump(), before);

  const regfile::Saved saved = regfile::Save({{HKEY_CURRENT_USER, key.Path}});
  ASSERT_TRUE(saved.Error);
  EXPECT_EQ(saved.Error->Text(), "cannot read " + key.Name() + "\\tree\\hidden: access denied (error 5)");
  EXPECT_TRUE(saved.Bytes.empty());
  // No key is left open after either failure.
  EXPECT_EQ(platform::testing::OpenRegistryKeyCount(), handles);
}

// Whatever registry call fails, and at whichever point of the load: the file is either applied
// whole or not at all, and no key is left open. The same file with a last line that the registry
// refuses is never applied, even when a call before has failed unnoticed (a failed look whether a
// key exists counts as "it exists", and the key is then made all the same).
TEST(RegFileFaults, AnyFailingCallLeavesTheFileAppliedWholeOrNotAtAll) {
  // Every load below works on the run subkey, which is rebuilt before each attempt.
  TestKey key;
  Unlock unlock(key);
  // The subkey is named run so the scratch key made later is separate from the dumped state.
  const WString run = key.Sub("run");
  // Rebuilds the same starting state: two values, a tree with a subkey holding a value and an
  // empty subkey, and other with one value.
  const auto setUp = [&] {
    DeleteTree(HKEY_CURRENT_USER, run);
    Set(HKEY_CURRENT_USER, run, WSTR("v1"), REG_SZ, Sz(WSTR("one")));
    Set(HKEY_CURRENT_USER, run, WSTR("v2"), REG_SZ, Sz(WSTR("two")));
    Set(HKEY_CURRENT_USER, run + WSTR("\\tree"), WSTR(""), REG_SZ, Sz(WSTR("top")));
    Set(HKEY_CURRENT_USER, run + WSTR("\\tree\\a"), WSTR("x"), REG_DWORD, {1, 0, 0, 0});
    Create(HKEY_CURRENT_USER, run + WSTR("\\tree\\b"));
    Set(HKEY_CURRENT_USER, run + WSTR("\\other"), WSTR("keep"), REG_SZ, Sz(WSTR("k")));
  };
  // Thirteen lines: new keys, a deleted value, a retyped value, an added value, a tree deleted and
  // recreated, a changed default, and a deletion of a key that does not exist.
  const std::string file = Replace(Crlf(R"(Windows Registry Editor Version 5.00
[$RUN\new\deeper]
"a"="1"
[$RUN]
"v1"=-
"v2"=dword:2
"v3"="three"
[-$RUN\tree]
[$RUN\tree]
"back"="again"
[$RUN\other]
@="x"
[-$RUN\missing]
)"),
                                   "$RUN", "HKEY_CURRENT_USER\\" + U(run));
  // Reference run with no failures, to record the state a complete load produces.
  setUp();
  const std::string before = Dump(HKEY_CURRENT_USER, run);
  ASSERT_EQ(Load(file), "");
  const std::string after = Dump(HKEY_CURRENT_USER, run);
  // The file must really change the registry, or a load that did nothing would be mistaken for one
  // applied whole.
  ASSERT_NE(after, before);

  // A call of each kind that cannot fail by itself here, to tell whether a planned failure is
  // still waiting, that is whether the load made fewer calls than the failure skips.
  Key scratch;
  // Full access, so each probe below can succeed on its own.
  ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, key.Sub("scratch").c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &scratch.Handle, nullptr),
            0);
  // Makes one call of the given kind on the scratch key. These calls either succeed or fail for
  // reasons other than ERROR_ACCESS_DENIED, such as no more items or not found. So
  // ERROR_ACCESS_DENIED can only come from a planned failure the load never reached.
  const auto harmless = [&](Call call) -> LSTATUS {
    WCHAR name[64];
    DWORD length = 64;
    Key opened;
    switch (call) {
      case Call::RegOpenKeyExW:
        return ::RegOpenKeyExW(scratch.Handle, WSTR(""), 0, KEY_READ, &opened.Handle);
      case Call::RegCreateKeyExW:
        return ::RegCreateKeyExW(scratch.Handle, WSTR(""), 0, nullptr, 0, KEY_READ, nullptr, &opened.Handle, nullptr);
      case Call::RegEnumKeyExW:
        return ::RegEnumKeyExW(scratch.Handle, 0, name, &length, nullptr, nullptr, nullptr, nullptr);
      case Call::RegEnumValueW:
        return ::RegEnumValueW(scratch.Handle, 0, name, &length, nullptr, nullptr, nullptr, nullptr);
      case Call::RegQueryValueExW:
        return ::RegQueryValueExW(scratch.Handle, WSTR("none"), nullptr, nullptr, nullptr, nullptr);
      case Call::RegSetValueExW:
        return ::RegSetValueExW(scratch.Handle, WSTR("probe"), 0, REG_BINARY, reinterpret_cast<const BYTE*>("x"), 1);
      case Call::RegDeleteValueW:
        return ::RegDeleteValueW(scratch.Handle, WSTR("none"));
      case Call::RegDeleteKeyW:
        return ::RegDeleteKeyW(scratch.Handle, WSTR("none"));
      case Call::RegQueryInfoKeyW:
        return ::RegQueryInfoKeyW(scratch.Handle, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                  nullptr, nullptr, nullptr, nullptr);
      // Returns 0 for other kinds, which never counts as pending; the list below uses only the
      // nine kinds handled above.
      default:
        return 0;
    }
  };
  // Each kind of registry call the load may make; each one gets a planned failure at every
  // position in turn.
  const Call calls[] = {Call::RegOpenKeyExW,    Call::RegCreateKeyExW, Call::RegEnumKeyExW,
                        Call::RegEnumValueW,    Call::RegQueryValueExW, Call::RegSetValueExW,
                        Call::RegDeleteValueW,  Call::RegDeleteKeyW,    Call::RegQueryInfoKeyW};
  const std::string refused = file + "[HKEY_CURRENT_USER\\" + U(run) + "\\last]\r\n\"" + std::string(16384, 'n') +
                              "\"=\"x\"\r\n";
  setUp();
  const std::optional<regfile::Problem> refusal = regfile::Load(refused);
  ASSERT_TRUE(refusal);
  ASSERT_EQ(refusal->Line, 15u) << refusal->Text();
  ASSERT_EQ(Dump(HKEY_CURRENT_USER, run), before);
  // Counted across all runs to check the planned failures really struck, and that undo failures
  // are not the common case.
  std::size_t failedLoads = 0;
  std::size_t undoFailures = 0;
  // First the plain file, which may succeed, then the file whose last line is always refused.
  for (const bool lastLineRefused : {false, true}) {
    for (const Call call : calls) {
      // Raises skip until the planned failure is still waiting after the load, meaning the load
      // made no more than skip calls of this kind.
      for (unsigned skip = 0;; ++skip) {
        SCOPED_TRACE("call " + std::to_string(static_cast<int>(call)) + ", skip " + std::to_string(skip) +
                     (lastLineRefused ? ", last line refused" : ""));
        // Stops the test rather than loop forever if the failure never stays pending.
        ASSERT_LT(skip, 10000u);
        setUp();
        const std::size_t handles = platform::testing::OpenRegistryKeyCount();
        // Lets `skip` calls of this kind through and fails the next one with ERROR_ACCESS_DENIED.
        platform::testing::FailCall(call, ERROR_ACCESS_DENIED, skip);
        const std::optional<regfile::Problem> problem = regfile::Load(lastLineRefused ? refused : file);
        // Probed before the planned failures are cleared, so a failure the load did not reach
        // fires on this probe.
        const bool pending = harmless(call) == static_cast<LSTATUS>(ERROR_ACCESS_DENIED);
        platform::testing::ClearInjectedFailures();
        // Holds on success and on failure alike, including failures during undo.
        EXPECT_EQ(platform::testing::OpenRegistryKeyCount(), handles);
        // The refused file must fail whatever else happens; the plain file may succeed if the
        // failed call went unnoticed.
        EXPECT_TRUE(problem || !lastLineRefused);
        if (problem) {
          ++failedLoads;
          // Failures are reported on a line of the content, never on the header line.
          EXPECT_GT(problem->Line, 1u) << problem->Text();
          // With the refused line, the failure may strike the undoing, which then must say so.
          const bool undoFailed = problem->PartlyApplied;
          EXPECT_TRUE(lastLineRefused || !undoFailed) << problem->Text();
          undoFailures += undoFailed;
          if (!undoFailed) {
            // When the undo worked, nothing of the file remains.
            EXPECT_EQ(Dump(HKEY_CURRENT_USER, run), before) << problem->Text();
          }
        } else {
          // A load that reports success must match the fault-free result exactly, not a partial
          // one.
          EXPECT_EQ(Dump(HKEY_CURRENT_USER, run), after);
        }
        // The failure was never reached, so higher skip values would not reach it either; move on
        // to the next kind.
        if (pending) break;
      }
    }
  }
  // More than 40 failed loads across all kinds and positions show the planned failures really hit
  // the load.
  EXPECT_GT(failedLoads, 40u);
  // Most failed loads must still end with a full undo.
  EXPECT_LT(undoFailures, failedLoads / 2);
}

// When undoing fails too, the problem says that part of the file stays applied.
TEST(RegFileFaults, FailedUndoIsReported) {
  // Plans two failures of RegSetValueExW in sequence, before the load starts.
  TestKey key;
  Unlock unlock(key);
  // "a" holds "old", which the undo must write back and cannot.
  Set(HKEY_CURRENT_USER, key.Path, WSTR("a"), REG_SZ, Sz(WSTR("old")));
  // The second value written (line 5) fails, and so does the first write of the undoing.
  platform::testing::FailCall(Call::RegSetValueExW, ERROR_ACCESS_DENIED, 1);
  platform::testing::FailCall(Call::RegSetValueExW, ERROR_ACCESS_DENIED, 0);
  const std::optional<regfile::Problem> problem = regfile::Load(key.File(Crlf(R"(Windows Registry Editor Version 5.00
[$KEY]
"a"="new"
[$KEY\sub]
"b"="x"
)")));
  ASSERT_TRUE(problem);
  // The line of the refused write, not of the undo.
  EXPECT_EQ(problem->Line, 5u);
  EXPECT_TRUE(problem->PartlyApplied);
  // The message gives the original failure, then the undo's failure naming the key whose value
  // could not be restored.
  EXPECT_EQ(problem->Message, "cannot set the value 'b' of " + key.Name() +
                                  "\\sub: access denied (error 5); undoing the lines before it failed as well (" +
                                  key.Name() + ": access denied (error 5)), so some of them stay applied");
}

// The host's use: load a file into an empty registry, save all of it, and load that into an
// empty registry again. HKEY_CLASSES_ROOT's keys are saved once, under the machine's classes.
TEST(RegFileWholeRegistry, SavedOnceAndLoadedBackIntoAnEmptyRegistry) {
  // Starts from an empty portable registry, so the whole-registry save holds only what this file
  // adds.
  platform::testing::ResetRegistry();
  // One key under each of the five roots, HKEY_CLASSES_ROOT included.
  ASSERT_EQ(Load(Crlf(R"(Windows Registry Editor Version 5.00
[HKEY_CLASSES_ROOT\.exe]
@="exefile"
[HKEY_LOCAL_MACHINE\SOFTWARE\Orvelle\Kestrane\Register]
"Type"=dword:00000002
[HKEY_CURRENT_USER\Software\Mine]
[HKEY_USERS\.DEFAULT\Software]
[HKEY_CURRENT_CONFIG\System]
"v"=hex:01
)")),
            "");
  // Saves every root that WholeRegistry lists, in a single file.
  const regfile::Saved first = regfile::Save(regfile::WholeRegistry());
  ASSERT_FALSE(first.Error) << first.Error->Text();
  // Skips the two-byte byte-order mark and reads the rest as UTF-16 units, half as many as bytes,
  // to search it as UTF-8 text.
  const std::string text = U(WStringView(reinterpret_cast<const WCHAR*>(first.Bytes.data() + 2),
                                         (first.Bytes.size() - 2) / 2));
  // The key loaded under HKEY_CLASSES_ROOT comes out under HKEY_LOCAL_MACHINE\SOFTWARE\Classes.
  EXPECT_NE(text.find("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes\\.exe]\r\n@=\"exefile\""), std::string::npos) << text;
  // HKEY_CLASSES_ROOT is never written, so the key appears only once.
  EXPECT_EQ(text.find("HKEY_CLASSES_ROOT"), std::string::npos) << text;
  for (const char* expected : {"[HKEY_CURRENT_USER\\Software\\Mine]", "[HKEY_USERS\\.DEFAULT\\Software]",
                               "[HKEY_CURRENT_CONFIG\\System]\r\n\"v\"=hex:01"}) {
    EXPECT_NE(text.find(expected), std::string::npos) << expected;
  }

  // Empties the registry again, so the second load starts from nothing.
  platform::testing::ResetRegistry();
  ASSERT_EQ(Load(first.Bytes), "");
  const regfile::Saved second = regfile::Save(regfile::WholeRegistry());
  ASSERT_FALSE(second.Error);
  // The second save is byte for byte the first, so the saved file loads back into the same
  // registry.
  EXPECT_EQ(second.Bytes, first.Bytes);
  // Empties the portable registry again, so the keys loaded here do not remain.
  platform::testing::ResetRegistry();
}
#endif

}  // namespace
