/*
 * Reads and writes .reg files. Parse decodes the file's bytes and a Parser turns its lines into
 * KeyChange records, keeping the file's Form: header kind, line end, preamble, trailer and the
 * comments tied to keys and values. Apply runs those changes through a Transaction, which logs an
 * undo entry before each registry change and plays the log backwards at the first failure. Save
 * goes the other way: a Writer reads each subtree with ReadTree and prints it in the Form's
 * layout, Encode turns the text into the Form's encoding, and DecodeText reads it back to prove
 * the round trip. SaveFile writes a uniquely named partial file and renames it over the target.
 */
#include "platform/reg_file.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <system_error>
#include <utility>

#include "platform/utf8.h"

namespace platform::regfile {
namespace {

// Windows' own limits on key names and depth; checked while parsing so that a file breaking them
// is refused with its line, whatever registry it is loaded into.
constexpr std::size_t kMaxKeyNameLength = 255;
// Also caps the recursion of ReadTree, which stops with kTooDeep past this many levels below the
// key it starts from.
constexpr std::size_t kMaxKeyDepth = 512;
// regedit breaks a hex line once it has grown past this many characters.
constexpr std::size_t kHexWrapColumn = 76;
// Longest piece of the file quoted in a message.
constexpr std::size_t kQuoteLength = 40;
// Stands for "deeper than kMaxKeyDepth" where a registry error code is expected.
constexpr LSTATUS kTooDeep = -1;

// The two headers the first line may hold; they are compared exactly, case included, after
// trailing blanks are cut.
constexpr std::string_view kHeader5 = "Windows Registry Editor Version 5.00";
constexpr std::string_view kHeader4 = "REGEDIT4";

// A root key's long and short spelling, both accepted on key lines without regard to ASCII case;
// Full is the spelling written back and shown in messages.
struct RootName {
  const char* Full;
  const char* Short;
  HKEY Key;
};

// Built on first use: the predefined handles are casts, not constants, on Windows.
const std::vector<RootName>& Roots() {
  // This order is the order in which KeyLine tries names and FindRoot searches handles; as a
  // function-local static it is built once, on the first call.
  static const std::vector<RootName> roots = {
      {"HKEY_LOCAL_MACHINE", "HKLM", HKEY_LOCAL_MACHINE}, {"HKEY_CURRENT_USER", "HKCU", HKEY_CURRENT_USER},
      {"HKEY_CLASSES_ROOT", "HKCR", HKEY_CLASSES_ROOT},   {"HKEY_USERS", "HKU", HKEY_USERS},
      {"HKEY_CURRENT_CONFIG", "HKCC", HKEY_CURRENT_CONFIG},
  };
  return roots;
}

// ---------------------------------------------------------------------------------------------
// Small text helpers

WString Widen(std::string_view ascii) { return WString(ascii.begin(), ascii.end()); }

// Only space and tab count as blank; any other whitespace stays part of the text.
bool IsBlank(WCHAR c) { return c == u' ' || c == u'\t'; }

WStringView TrimLeft(WStringView text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  return text;
}

WStringView TrimRight(WStringView text) {
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

// Compares UTF-16 text with an ASCII string of the same length; ignoreCase folds only a to z, so
// any other character must match exactly. Example: "hklm" equals "HKLM" with ignoreCase.
bool EqualsAscii(WStringView text, std::string_view ascii, bool ignoreCase) {
  if (text.size() != ascii.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    WCHAR a = text[i];
    WCHAR b = static_cast<unsigned char>(ascii[i]);
    if (ignoreCase) {
      if (a >= u'a' && a <= u'z') a = static_cast<WCHAR>(a - u'a' + u'A');
      if (b >= u'a' && b <= u'z') b = static_cast<WCHAR>(b - u'a' + u'A');
    }
    if (a != b) return false;
  }
  return true;
}

bool StartsWithAscii(WStringView text, std::string_view ascii) {
  // Case matters here, so "DWORD:" is not taken as the dword: prefix and falls through to the
  // error for unknown data.
  return text.size() >= ascii.size() && EqualsAscii(text.substr(0, ascii.size()), ascii, false);
}

// The value of one hex digit in either case, or -1 for anything else; callers test for a negative
// result to reject a character.
int HexValue(WCHAR c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

// A piece of the file for a message, in quotes, shortened when long.
std::string Quote(WStringView text) {
  // Takes at most kQuoteLength UTF-16 units and marks a cut with "...": a 50-unit name shows its
  // first 40 units followed by the dots.
  std::string quoted = "'" + ToUtf8(text.substr(0, kQuoteLength));
  if (text.size() > kQuoteLength) quoted += "...";
  return quoted + "'";
}

// Turns a status into words for messages; kTooDeep is this file's own code from ReadTree, and any
// code not listed below is shown by its number.
std::string ErrorText(LSTATUS status) {
  switch (status) {
    case kTooDeep:
      return "keys nested deeper than " + std::to_string(kMaxKeyDepth) + " levels";
    case static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND):
      return "not found (error 2)";
    case static_cast<LSTATUS>(ERROR_ACCESS_DENIED):
      return "access denied (error 5)";
    case static_cast<LSTATUS>(ERROR_INVALID_HANDLE):
      return "invalid handle (error 6)";
    case static_cast<LSTATUS>(ERROR_NOT_ENOUGH_MEMORY):
    case static_cast<LSTATUS>(ERROR_OUTOFMEMORY):
      // Both memory codes share one text and are told apart by the number shown.
      return "not enough memory (error " + std::to_string(status) + ")";
    case static_cast<LSTATUS>(ERROR_INVALID_PARAMETER):
      return "invalid parameter (error 87)";
    case static_cast<LSTATUS>(ERROR_KEY_DELETED):
      return "the key has been deleted (error 1018)";
    default:
      return "error " + std::to_string(status);
  }
}

// Little-endian UTF-16 bytes with no terminator, the layout of registry string data; callers add
// the NUL themselves. Example: "A" gives 41 00.
std::vector<BYTE> Utf16Bytes(WStringView text) {
  std::vector<BYTE> bytes;
  bytes.reserve(text.size() * 2);
  for (const WCHAR c : text) {
    bytes.push_back(static_cast<BYTE>(c & 0xFF));
    bytes.push_back(static_cast<BYTE>((c >> 8) & 0xFF));
  }
  return bytes;
}

// ---------------------------------------------------------------------------------------------
// Decoding the file's bytes into UTF-16

// Windows-1252 from 0x80 to 0x9F; the five unassigned bytes map to the C1 controls of the same
// value, as Windows' conversion does. The rest of the page is Latin-1.
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

// Only bytes 0x80 to 0x9F go through the table; every other byte is its own code point.
WCHAR FromCp1252(BYTE b) {
  return b >= 0x80 && b < 0xA0 ? static_cast<WCHAR>(kCp1252High[b - 0x80]) : static_cast<WCHAR>(b);
}

// Line of a position: one more than the line breaks before it (CRLF, LF or a lone CR).
template <typename Char>
std::size_t LineAt(std::basic_string_view<Char> text, std::size_t position) {
  std::size_t line = 1;
  for (std::size_t i = 0; i < position && i < text.size(); ++i) {
    if (text[i] == Char('\n') || (text[i] == Char('\r') && (i + 1 >= text.size() || text[i + 1] != Char('\n')))) ++line;
  }
  return line;
}

// Strict UTF-8 to UTF-16: the offset of the first malformed sequence, or npos when all is well.
std::size_t DecodeUtf8(std::string_view bytes, WString& out) {
  // out is cleared first and may hold a partial decode when an offset is returned; DecodeText
  // clears it again before its fallback.
  out.clear();
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    std::size_t length = 0;
    char32_t c = 0;
    char32_t minimum = 0;
    // The lead byte gives the sequence length and its payload bits; a continuation byte or a lead
    // of 0xF8 and above leaves length 0, which fails below.
    if (lead < 0x80) {
      length = 1, c = lead;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2, c = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3, c = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4, c = lead & 0x07, minimum = 0x10000;
    }
    // A sequence cut off by the end of the input counts as malformed too.
    bool valid = length != 0 && i + length <= bytes.size();
    for (std::size_t k = 1; valid && k < length; ++k) {
      const auto next = static_cast<unsigned char>(bytes[i + k]);
      valid = (next & 0xC0) == 0x80;
      c = (c << 6) | (next & 0x3F);
    }
    // Refuses overlong forms (below the minimum for the length), values past U+10FFFF and encoded
    // surrogates. Example: C0 80 decodes to 0, below the minimum 0x80, so the offset of C0 is
    // returned.
    if (!valid || c < minimum || c > 0x10FFFF || (c >= 0xD800 && c < 0xE000)) return i;
    // Code points above the BMP become a surrogate pair: U+1F600 minus 0x10000 is 0xF600, which
    // gives D83D followed by DE00.
    if (c < 0x10000) {
      out += static_cast<WCHAR>(c);
    } else {
      out += static_cast<WCHAR>(0xD800 + ((c - 0x10000) >> 10));
      out += static_cast<WCHAR>(0xDC00 + ((c - 0x10000) & 0x3FF));
    }
    i += length;
  }
  return std::string_view::npos;
}

// Thrown while decoding and parsing and caught in Parse and in Save's read-back; Line counts from
// 1.
struct ParseError {
  std::size_t Line;
  std::string Message;
};

// The file's text; `encoding` says how it was read, and `ascii` whether an 8-bit file held ASCII
// alone (and so could be either 8-bit encoding).
WString DecodeText(std::string_view bytes, Encoding& encoding, bool& ascii) {
  // Checks in this order: the UTF-16LE mark, the big-endian mark, UTF-8 with or without its mark,
  // and Windows-1252 only for unmarked text that is not valid UTF-8.
  ascii = false;
  if (bytes.size() >= 2 && static_cast<BYTE>(bytes[0]) == 0xFF && static_cast<BYTE>(bytes[1]) == 0xFE) {
    encoding = Encoding::Utf16Le;
    bytes.remove_prefix(2);
    WString text;
    text.reserve(bytes.size() / 2);
    // Pairs of bytes become units, low byte first; an odd last byte is left out of the text and
    // then refused with the line it falls on.
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
      text += static_cast<WCHAR>(static_cast<BYTE>(bytes[i]) | (static_cast<BYTE>(bytes[i + 1]) << 8));
    }
    if (bytes.size() % 2 != 0) {
      throw ParseError{LineAt(WStringView(text), text.size()), "the file ends in the middle of a UTF-16 character"};
    }
    return text;
  }
  if (bytes.size() >= 2 && static_cast<BYTE>(bytes[0]) == 0xFE && static_cast<BYTE>(bytes[1]) == 0xFF) {
    // Big-endian text is refused outright rather than being read as Windows-1252 bytes.
    throw ParseError{1, "UTF-16 big-endian text is not read; save the file as UTF-16LE or UTF-8"};
  }
  const bool utf8Mark = bytes.size() >= 3 && static_cast<BYTE>(bytes[0]) == 0xEF &&
                        static_cast<BYTE>(bytes[1]) == 0xBB && static_cast<BYTE>(bytes[2]) == 0xBF;
  // The mark is dropped so that it never reaches the header comparison.
  if (utf8Mark) bytes.remove_prefix(3);
  WString text;
  const std::size_t bad = DecodeUtf8(bytes, text);
  if (bad == std::string_view::npos) {
    encoding = utf8Mark ? Encoding::Utf8WithMark : Encoding::Utf8;
    // Equal sizes mean that each byte decoded to one character below 0x80, so the text is plain
    // ASCII; a marked file never counts as ASCII, so Parse keeps its encoding as it is.
    ascii = !utf8Mark && text.size() == bytes.size();
    return text;
  }
  // Invalid UTF-8 in a marked file is an error rather than a cue to fall back; the line is counted
  // on the raw bytes, which are valid up to the bad offset.
  if (utf8Mark) throw ParseError{LineAt(bytes, bad), "invalid UTF-8 in a file marked as UTF-8"};
  // Any other invalid UTF-8 means an 8-bit file; each byte maps on its own, so this path cannot
  // fail.
  encoding = Encoding::Windows1252;
  text.clear();
  std::transform(bytes.begin(), bytes.end(), std::back_inserter(text),
                 [](char b) { return FromCp1252(static_cast<BYTE>(b)); });
  return text;
}

// ---------------------------------------------------------------------------------------------
// Parsing

class Parser {
public:
  // Holds only a view, so the text must outlive the parser, as the local string in Parse does.
  explicit Parser(WStringView text) : Text(text) {}

  // Checks the header, records the line end, then sorts each line by its first non-blank
  // character; comment and blank lines wait in Pending until a key or value line takes them, and
  // what is left at the end becomes the trailer.
  std::vector<KeyChange> Run() {
    WStringView line;
    if (!NextLine(line)) throw ParseError{1, "the file is empty; it must start with the header " + Headers()};
    const WStringView header = TrimRight(line);
    // Only trailing blanks were trimmed, so leading blanks or a different case fail the header.
    if (EqualsAscii(header, kHeader4, false)) {
      Regedit4 = true;
    } else if (!EqualsAscii(header, kHeader5, false)) {
      throw ParseError{1, "expected the header " + Headers()};
    }
    // Regedit4 stays on the parser as well, since ValueLine needs it to widen hex(N) string data.
    Layout.Regedit4 = Regedit4;
    // The first line break says how the file ends its lines.
    const std::size_t lineBreak = Text.find_first_of(WSTR("\r\n"));
    // With no line break in the text at all, the Form keeps the LineEnd it starts with.
    if (lineBreak != WStringView::npos) {
      // CRLF when the first break is CR followed by LF, otherwise the one character found, so a
      // file broken by lone CRs is written back with CR.
      Layout.LineEnd = Text.substr(lineBreak, Text.compare(lineBreak, 2, WSTR("\r\n")) == 0 ? 2 : 1);
    }
    while (NextLine(line)) {
      // whole keeps the comment's leading blanks so that it is written back as it stood; only its
      // trailing blanks go.
      const WStringView whole = TrimRight(line);
      line = TrimLeft(line);
      if (line.empty()) {
        // An empty string in Pending stands for a blank line; Trimmed and TakePreamble rely on
        // that, and comment lines are never empty since they start with ';'.
        Pending.emplace_back();
        continue;
      }
      if (line.front() == u';') {
        Pending.emplace_back(whole);
        continue;
      }
      // Only the first line that is neither blank nor a comment splits off the preamble.
      if (!SeenLine) TakePreamble();
      if (line.front() == u'[') {
        KeyLine(TrimRight(line));
        // KeyLine either appends a change or throws, so back() is the key just read.
        const KeyChange& key = Changes.back();
        // A deletion gets no anchor: the comments above it stay pending and go to the next key or
        // value line that takes them, or to the trailer.
        if (!key.Delete) Anchor(key, false, {});
      } else if (line.front() == u'"' || line.front() == u'@') {
        ValueLine(line);
        const ValueChange& value = Changes.back().Values.back();
        if (!value.Delete) Anchor(Changes.back(), true, value.Name);
      } else {
        // Any other first character fails with the number of the current line.
        Fail("expected a key line [...], a value line \"name\"=... or @=..., or a comment ';'");
      }
    }
    // Comments that no key or value line took, trimmed of surrounding blank lines.
    Layout.Trailer = Trimmed(std::move(Pending));
    return std::move(Changes);
  }

  // Filled by Run and read by Parse once Run returns; its Text field, the encoding, is set by
  // Parse.
  Form Layout;

private:
  static std::string Headers() {
    return "\"" + std::string(kHeader5) + "\" or \"" + std::string(kHeader4) + "\"";
  }

  // Every parse error goes through here with the line last read by NextLine, which for hex data
  // may be a continuation line.
  [[noreturn]] void Fail(std::string message) const { throw ParseError{LineNumber, std::move(message)}; }

  // Comment lines without the blank lines around them (an empty line is a blank one).
  static std::vector<WString> Trimmed(std::vector<WString> lines) {
    // Keeps everything from the first comment to the last, blank lines between them included.
    // Example: {"", ";a", "", ";b", ""} gives {";a", "", ";b"}.
    const auto comment = [](const WString& line) { return !line.empty(); };
    const auto first = std::find_if(lines.begin(), lines.end(), comment);
    const auto last = std::find_if(lines.rbegin(), lines.rend(), comment).base();
    // When every line is blank the first comment is not found before the last one, so nothing is
    // kept.
    if (first >= last) return {};
    return std::vector<WString>(std::make_move_iterator(first), std::make_move_iterator(last));
  }

  // Before the file's first line that is not a comment: what stands above a blank line is the
  // file's own preamble, not the first key's.
  void TakePreamble() {
    // The last blank line in Pending splits it: what stands before it is the preamble, what
    // follows stays pending for the first key; with no blank line all of it stays with the first
    // key.
    SeenLine = true;
    const auto blank = std::find_if(Pending.rbegin(), Pending.rend(), [](const WString& l) { return l.empty(); });
    if (blank == Pending.rend()) return;
    // base() points just past the blank line, so the blank goes with the preamble and is trimmed
    // away there.
    const auto split = blank.base();
    Layout.Preamble = Trimmed(std::vector<WString>(Pending.begin(), split));
    Pending.erase(Pending.begin(), split);
  }

  // The pending comments belong to this key line or value line.
  void Anchor(const KeyChange& key, bool aboveValue, const WString& value) {
    // Pending is emptied whether or not any comment remains, so blank lines never carry over to a
    // later line.
    std::vector<WString> lines = Trimmed(std::move(Pending));
    Pending.clear();
    if (lines.empty()) return;
    // The block records root, path and value name as the file gave them; the Writer looks blocks
    // up by the full key name that KeyName builds.
    Layout.Comments.push_back({key.Root, key.Path, aboveValue, value, std::move(lines)});
  }

  // Ends a line at LF, CR or CRLF, the same rule LineAt counts by, and moves Position past the
  // break; LineNumber counts each line returned.
  bool NextLine(WStringView& line) {
    if (Position >= Text.size()) return false;
    std::size_t end = Position;
    while (end < Text.size() && Text[end] != u'\n' && Text[end] != u'\r') ++end;
    line = Text.substr(Position, end - Position);
    // Takes the LF of a CRLF pair with its CR, so the pair does not yield an extra empty line.
    if (end < Text.size() && Text[end] == u'\r' && end + 1 < Text.size() && Text[end + 1] == u'\n') ++end;
    Position = end + 1;
    ++LineNumber;
    // No parsed name or string may hold a NUL character.
    if (line.find(WCHAR(0)) != WStringView::npos) Fail("the line holds a NUL character");
    return true;
  }

  // The line comes trimmed on both sides; the brackets are cut, a leading '-' marks a deletion,
  // the text before the first backslash must name a root, and each path component is checked
  // against the limits.
  void KeyLine(WStringView line) {
    if (line.size() < 2 || line.back() != u']') Fail("a key line must end with ']'");
    // Everything between the brackets, blanks included, is part of the name.
    WStringView name = line.substr(1, line.size() - 2);
    KeyChange change;
    change.Line = LineNumber;
    if (!name.empty() && name.front() == u'-') {
      change.Delete = true;
      name.remove_prefix(1);
    }
    const std::size_t slash = name.find(u'\\');
    // With no backslash substr takes the whole name, so "[HKCU]" is the root alone with an empty
    // Path.
    const WStringView rootName = name.substr(0, slash);
    const auto& roots = Roots();
    const auto root = std::find_if(roots.begin(), roots.end(), [&](const RootName& r) {
      return EqualsAscii(rootName, r.Full, true) || EqualsAscii(rootName, r.Short, true);
    });
    if (root == roots.end()) {
      Fail(rootName.empty() ? std::string("missing root key name in the key line")
                            : "unknown root key " + Quote(rootName));
    }
    change.Root = root->Key;
    if (slash != WStringView::npos) {
      const WStringView path = name.substr(slash + 1);
      std::size_t depth = 0;
      // Walks the components: a doubled or trailing backslash leaves an empty component and fails,
      // and "Software\App" reaches depth 2.
      for (std::size_t start = 0;;) {
        // find returns npos past the last component, which min turns into the path's end.
        const std::size_t end = std::min(path.find(u'\\', start), path.size());
        if (end == start) Fail("empty key name in the path " + Quote(name));
        if (end - start > kMaxKeyNameLength) {
          Fail("key name longer than " + std::to_string(kMaxKeyNameLength) + " characters: " +
               Quote(path.substr(start, end - start)));
        }
        if (++depth > kMaxKeyDepth) Fail("key path deeper than " + std::to_string(kMaxKeyDepth) + " levels");
        if (end == path.size()) break;
        start = end + 1;
      }
      // The path is stored as written, without any change to its case.
      change.Path = WString(path);
    }
    // "[-HKLM]" is refused, while "[HKLM]" can still open the root to set its values.
    if (change.Delete && change.Path.empty()) Fail("a root key cannot be deleted");
    Changes.push_back(std::move(change));
  }

  // A quoted name or string starting at line[position], which is '"'; leaves position after the
  // closing quote.
  WString Quoted(WStringView line, std::size_t& position, const char* what) const {
    // Only \\, \", \n and \r are escapes; any other pair starting with a backslash fails, so the
    // file text "C:\\Temp" gives C:\Temp and "C:\Temp" is an error.
    WString text;
    for (++position;; ++position) {
      // Reaching the end of the line before a closing quote fails, so a string never spans lines.
      if (position >= line.size()) Fail(std::string("the ") + what + " has no closing '\"'");
      const WCHAR c = line[position];
      if (c == u'"') break;
      if (c != u'\\') {
        text += c;
        continue;
      }
      if (++position >= line.size()) Fail(std::string("the ") + what + " has no closing '\"'");
      switch (line[position]) {
        case u'\\': text += u'\\'; break;
        case u'"': text += u'"'; break;
        case u'n': text += u'\n'; break;
        case u'r': text += u'\r'; break;
        default:
          Fail("unknown escape " + Quote(line.substr(position - 1, 2)) + " in the " + what +
               "; write a backslash as \\\\");
      }
    }
    // Steps past the closing quote so that the caller can check what follows it.
    ++position;
    return text;
  }

  void ValueLine(WStringView line) {
    // Values belong to the last key line read.
    if (Changes.empty()) Fail("a value line must come after a key line");
    KeyChange& key = Changes.back();
    if (key.Delete) Fail("a value line cannot follow a key deletion [-...]");
    ValueChange value;
    value.Line = LineNumber;
    std::size_t position = 0;
    // '@' names the default value, which is kept as an empty Name.
    if (line.front() == u'@') {
      position = 1;
    } else {
      value.Name = Quoted(line, position, "value name");
    }
    while (position < line.size() && IsBlank(line[position])) ++position;
    // Blanks may stand between the name and '=' and after it.
    if (position >= line.size() || line[position] != u'=') Fail("expected '=' after the value name");
    const WStringView data = TrimRight(TrimLeft(line.substr(position + 1)));
    if (data.empty()) Fail("expected the value's data after '='");
    // A lone '-' deletes the value.
    if (data == WSTR("-")) {
      value.Delete = true;
    } else if (data.front() == u'"') {
      std::size_t end = 0;
      const WString text = Quoted(data, end, "string");
      // end is an offset into data, which is trimmed, so only trailing blanks may follow the
      // closing quote.
      if (end != data.size()) Fail("unexpected text after the string's closing '\"'");
      value.Type = REG_SZ;
      // REG_SZ data is the UTF-16 bytes plus a two-byte NUL: "ab" becomes 61 00 62 00 00 00.
      value.Data = Utf16Bytes(text);
      value.Data.insert(value.Data.end(), 2, 0);
    } else if (StartsWithAscii(data, "dword:")) {
      // Blanks after the colon are allowed; 1 to 8 digits fit a DWORD without overflow, so
      // "dword:1f" is 0x1F.
      const WStringView digits = TrimLeft(data.substr(6));
      if (digits.empty() || digits.size() > 8 ||
          !std::all_of(digits.begin(), digits.end(), [](WCHAR c) { return HexValue(c) >= 0; })) {
        Fail("dword: takes 1 to 8 hex digits, as in dword:0000001f");
      }
      DWORD number = 0;
      for (const WCHAR c : digits) number = (number << 4) | static_cast<DWORD>(HexValue(c));
      value.Type = REG_DWORD;
      // Stored low byte first: 0x0000001F becomes 1F 00 00 00.
      for (int shift = 0; shift < 32; shift += 8) value.Data.push_back(static_cast<BYTE>(number >> shift));
    } else if (StartsWithAscii(data, "hex:")) {
      value.Type = REG_BINARY;
      value.Data = HexBytes(data.substr(4));
    } else if (StartsWithAscii(data, "hex(")) {
      // The type number is the hex between "hex(" and ")", and ':' must follow at once:
      // "hex(2):41,00" is REG_EXPAND_SZ with the bytes 41 00.
      const std::size_t close = data.find(u')');
      const WStringView digits = data.substr(4, close == WStringView::npos ? 0 : close - 4);
      if (close == WStringView::npos || close + 1 >= data.size() || data[close + 1] != u':' || digits.empty() ||
          digits.size() > 8 || !std::all_of(digits.begin(), digits.end(), [](WCHAR c) { return HexValue(c) >= 0; })) {
        Fail("expected hex(N): with N of 1 to 8 hex digits, as in hex(2):");
      }
      // Up to 8 hex digits fill a DWORD exactly, so any type number is accepted, not only the
      // known ones.
      for (const WCHAR c : digits) value.Type = (value.Type << 4) | static_cast<DWORD>(HexValue(c));
      value.Data = HexBytes(data.substr(close + 2));
      // A REGEDIT4 file holds string types as ANSI bytes, so each byte is widened through
      // Windows-1252, terminator included: hex(2):41,00 becomes 41 00 00 00.
      if (Regedit4 && (value.Type == REG_SZ || value.Type == REG_EXPAND_SZ || value.Type == REG_MULTI_SZ)) {
        WString text;
        std::transform(value.Data.begin(), value.Data.end(), std::back_inserter(text), FromCp1252);
        value.Data = Utf16Bytes(text);
      }
    } else {
      Fail("expected a string \"...\", dword:, hex:, hex(N): or - after '=', not " + Quote(data));
    }
    key.Values.push_back(std::move(value));
  }

  // Comma-separated hex bytes, continued on the next line after a ",\".
  std::vector<BYTE> HexBytes(WStringView text) {
    // Alternates between a byte and a comma; a backslash is allowed only where a byte is expected,
    // that is right after a comma, and pulls in the next file line, which moves LineNumber on.
    std::vector<BYTE> bytes;
    bool needComma = false;
    std::size_t i = 0;
    for (;;) {
      while (i < text.size() && IsBlank(text[i])) ++i;
      // The data may end after a byte or after a trailing comma; no digits at all give an empty
      // list.
      if (i >= text.size()) return bytes;
      const WCHAR c = text[i];
      if (c == u'\\') {
        if (needComma) Fail("a line continuation '\\' must follow a comma");
        // Nothing but blanks may follow the backslash.
        if (!TrimLeft(text.substr(i + 1)).empty()) Fail("unexpected text after the line continuation '\\'");
        WStringView next;
        if (!NextLine(next)) Fail("the hex data continues past the end of the file");
        text = TrimRight(TrimLeft(next));
        // A continuation line of blanks alone is refused.
        if (text.empty()) Fail("expected hex bytes on the line after the continuation '\\'");
        i = 0;
      } else if (needComma) {
        if (c != u',') Fail("expected ',' between hex bytes, not " + Quote(text.substr(i, 1)));
        needComma = false;
        ++i;
      } else {
        if (HexValue(c) < 0) Fail("expected a hex byte, not " + Quote(text.substr(i, 1)));
        int byte = HexValue(c);
        ++i;
        // A byte has one or two digits: "a" is 0x0A, "4f" is 0x4F, and "41f" fails on the next
        // line.
        if (i < text.size() && HexValue(text[i]) >= 0) byte = byte * 16 + HexValue(text[i++]);
        if (i < text.size() && HexValue(text[i]) >= 0) Fail("a hex byte has one or two digits");
        bytes.push_back(static_cast<BYTE>(byte));
        needComma = true;
      }
    }
  }

  // A view into the text being parsed; Position is the offset of the next unread line.
  WStringView Text;
  std::size_t Position = 0;
  // Number of the line that NextLine returned last, counting from 1, or 0 before the first.
  std::size_t LineNumber = 0;
  bool Regedit4 = false;
  // Changes in file order; each KeyChange collects the value lines that follow it.
  std::vector<KeyChange> Changes;
  std::vector<WString> Pending;  // comment and blank lines not yet given to a line
  bool SeenLine = false;         // a line that is neither blank nor a comment has been read
};

// ---------------------------------------------------------------------------------------------
// Reading the registry

class OwnedKey {
public:
  // Closes the handle it holds when it goes out of scope; it cannot be copied, so each handle has
  // one owner to close it.
  OwnedKey() = default;
  OwnedKey(const OwnedKey&) = delete;
  OwnedKey& operator=(const OwnedKey&) = delete;
  ~OwnedKey() { Close(); }

  // Sets Key back to null after closing, so a later Close or the destructor does nothing more.
  void Close() {
    if (Key != nullptr) ::RegCloseKey(Key);
    Key = nullptr;
  }

  HKEY Key = nullptr;
};

// One registry value as read: its name (empty for the default value), type and raw bytes.
struct Value {
  WString Name;
  DWORD Type = REG_NONE;
  std::vector<BYTE> Data;
};

// A key with its values and subkeys in enumeration order; Name is relative to the parent and is
// left unset on the tree ReadTree starts from.
struct KeyTree {
  WString Name;
  std::vector<Value> Values;
  std::vector<KeyTree> Subkeys;
};

// Sizes of a key's longest names and data, for the enumeration buffers.
struct KeySizes {
  // Names are lengths in characters without the NUL, data a length in bytes, as RegQueryInfoKeyW
  // reports them.
  DWORD SubkeyName = 0;
  DWORD ValueName = 0;
  DWORD ValueData = 0;
};

// Passes null for every other field, so only the three maxima are fetched.
LSTATUS QuerySizes(HKEY key, KeySizes& sizes) {
  return ::RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, &sizes.SubkeyName, nullptr, nullptr,
                            &sizes.ValueName, &sizes.ValueData, nullptr, nullptr);
}

// Enumerates by index with buffers sized from QuerySizes; returns 0 with values filled, or the
// first failing status.
LSTATUS ReadValues(HKEY key, std::vector<Value>& values) {
  values.clear();
  KeySizes sizes;
  if (const LSTATUS status = QuerySizes(key, sizes); status != 0) return status;
  // One more than the longest, for the NUL; data at least a byte, so that the buffer is never
  // null (a null buffer asks only for the size and "succeeds").
  WString name(std::size_t{sizes.ValueName} + 1, 0);
  std::vector<BYTE> data(std::max<DWORD>(sizes.ValueData, 1));
  for (DWORD index = 0;;) {
    // Both sizes are in-out and are reset before each call, since RegEnumValueW overwrites them
    // with what it stored.
    DWORD nameLength = static_cast<DWORD>(name.size());
    DWORD dataSize = static_cast<DWORD>(data.size());
    DWORD type = REG_NONE;
    const LSTATUS status = ::RegEnumValueW(key, index, name.data(), &nameLength, nullptr, &type, data.data(), &dataSize);
    // The end of the enumeration counts as success.
    if (status == static_cast<LSTATUS>(ERROR_NO_MORE_ITEMS)) return 0;
    if (status == static_cast<LSTATUS>(ERROR_MORE_DATA)) {
      // Changed since the sizes were taken: grow and read the same index again.
      name.resize(name.size() * 2);
      // After ERROR_MORE_DATA dataSize holds the size needed, so data grows to the larger of
      // double and that; the name buffer doubles.
      data.resize(std::max<std::size_t>(data.size() * 2, dataSize));
      continue;
    }
    if (status != 0) return status;
    // Caps the size at the buffer's length before the copy, so the copy stays within data.
    dataSize = std::min<DWORD>(dataSize, static_cast<DWORD>(data.size()));
    values.push_back({WString(name.data(), nameLength), type, std::vector<BYTE>(data.begin(), data.begin() + dataSize)});
    // The index moves only on success, so a retry after growing reads the same value again.
    ++index;
  }
}

// Names of the subkeys in enumeration order.
LSTATUS ReadSubkeyNames(HKEY key, std::vector<WString>& names) {
  // Same pattern as ReadValues for names only; the in-out length counts characters.
  names.clear();
  KeySizes sizes;
  if (const LSTATUS status = QuerySizes(key, sizes); status != 0) return status;
  WString name(std::size_t{sizes.SubkeyName} + 1, 0);
  for (DWORD index = 0;;) {
    DWORD length = static_cast<DWORD>(name.size());
    const LSTATUS status = ::RegEnumKeyExW(key, index, name.data(), &length, nullptr, nullptr, nullptr, nullptr);
    if (status == static_cast<LSTATUS>(ERROR_NO_MORE_ITEMS)) return 0;
    if (status == static_cast<LSTATUS>(ERROR_MORE_DATA)) {
      name.resize(name.size() * 2);
      continue;
    }
    if (status != 0) return status;
    names.emplace_back(name.data(), length);
    ++index;
  }
}

// Reads the key `name` below `parent` with everything under it. On failure, `where` is the path
// (below `parent`) of the key that could not be read.
LSTATUS ReadTree(HKEY parent, const WString& name, KeyTree& tree, WString& where, std::size_t depth = 0) {
  where = name;
  // Past kMaxKeyDepth levels below the starting key the read stops with kTooDeep, and where names
  // the key it reached.
  if (depth > kMaxKeyDepth) return kTooDeep;
  OwnedKey key;
  // With an empty name RegOpenKeyExW opens parent itself, which is how a whole root is read.
  if (const LSTATUS status = ::RegOpenKeyExW(parent, name.c_str(), 0, KEY_READ, &key.Key); status != 0) return status;
  if (const LSTATUS status = ReadValues(key.Key, tree.Values); status != 0) return status;
  std::vector<WString> names;
  if (const LSTATUS status = ReadSubkeyNames(key.Key, names); status != 0) return status;
  for (WString& subkeyName : names) {
    // The subkey is added before it is read, so after a failure the tree holds a partly read
    // subkey; both callers drop the tree then.
    KeyTree& subkey = tree.Subkeys.emplace_back();
    subkey.Name = std::move(subkeyName);
    WString inner;
    // Each level puts its own name in front of the failing subkey's path, so where ends as the
    // full path below the starting parent.
    if (const LSTATUS status = ReadTree(key.Key, subkey.Name, subkey, inner, depth + 1); status != 0) {
      where = name.empty() ? inner : name + WSTR("\\") + inner;
      return status;
    }
  }
  where.clear();
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Changing the registry

const RootName* FindRoot(HKEY root) {
  // Matches the handle value; a handle that is not one of Roots, such as an opened key, gives
  // null.
  const auto& roots = Roots();
  const auto found = std::find_if(roots.begin(), roots.end(), [&](const RootName& r) { return r.Key == root; });
  return found == roots.end() ? nullptr : &*found;
}

WString KeyName(HKEY root, WStringView path) {
  const RootName* name = FindRoot(root);
  // Example: HKCU with "Software\App" gives "HKEY_CURRENT_USER\Software\App", and an empty path
  // gives the root's name alone.
  WString full = Widen(name != nullptr ? name->Full : "(unknown root)");
  if (!path.empty()) full.append(WSTR("\\")).append(path);
  return full;
}

// An empty path stands for the root, which takes the name alone.
WString Join(const WString& path, const WString& name) { return path.empty() ? name : path + WSTR("\\") + name; }

// The first `count` components of a path.
WString PathPrefix(const WString& path, std::size_t count) {
  // Finds the count-th backslash: "A\B\C" with 2 gives "A\B", with 5 the whole path, and with 0 an
  // empty path.
  std::size_t end = 0;
  for (std::size_t i = 0; i < count; ++i) {
    end = path.find(u'\\', i == 0 ? 0 : end + 1);
    if (end == WString::npos) return path;
  }
  return path.substr(0, end);
}

// Deletes the key `name` below `parent` and everything under it, leaves first.
LSTATUS DeleteTree(HKEY parent, const WString& name) {
  {
    // The inner scope closes the key before RegDeleteKeyW deletes it.
    OwnedKey key;
    if (const LSTATUS status = ::RegOpenKeyExW(parent, name.c_str(), 0, KEY_READ, &key.Key); status != 0) {
      return status;
    }
    // Names are read again after each pass, since deleting subkeys changes the enumeration; a pass
    // that finds none ends the loop.
    for (;;) {
      std::vector<WString> names;
      if (const LSTATUS status = ReadSubkeyNames(key.Key, names); status != 0) return status;
      if (names.empty()) break;
      for (const WString& subkey : names) {
        // A failure deep down stops the whole deletion, and the keys already deleted stay deleted.
        if (const LSTATUS status = DeleteTree(key.Key, subkey); status != 0) return status;
      }
    }
  }
  // RegDeleteKeyW removes only a key without subkeys, hence the leaves-first order.
  return ::RegDeleteKeyW(parent, name.c_str());
}

// Gives a non-null pointer even for empty data, which goes with a size of 0.
const BYTE* DataPointer(const std::vector<BYTE>& data) {
  static const BYTE empty = 0;
  return data.empty() ? &empty : data.data();
}

// Sets the values in order and stops at the first failure, leaving the earlier ones set.
LSTATUS WriteValues(HKEY key, const std::vector<Value>& values) {
  for (const Value& value : values) {
    const LSTATUS status = ::RegSetValueExW(key, value.Name.c_str(), 0, value.Type, DataPointer(value.Data),
                                            static_cast<DWORD>(value.Data.size()));
    if (status != 0) return status;
  }
  return 0;
}

// Opens root\path with `access`, creating what is missing. The missing keys are created one level
// per call, each below the one before, so that each call's disposition tells whether it made its
// level (and no call makes more than the 32 levels RegCreateKeyExW allows), at a cost linear in the
// depth. `created` is the depth of the first key made, 0 when none was: set also when a later
// level fails, so that the caller can take the made ones away again.
LSTATUS CreateKey(HKEY root, const WString& path, REGSAM access, OwnedKey& key, std::size_t& created) {
  created = 0;
  // Opening first covers the common case; any answer but not found, success included, is returned
  // as it is.
  const LSTATUS opened = ::RegOpenKeyExW(root, path.c_str(), 0, access, &key.Key);
  if (opened != static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND)) return opened;
  std::vector<WString> names;
  // Splits the path into its components: "A\B\C" gives A, B and C.
  for (std::size_t start = 0;;) {
    const std::size_t end = std::min(path.find(u'\\', start), path.size());
    names.push_back(path.substr(start, end - start));
    if (end == path.size()) break;
    start = end + 1;
  }
  // The deepest key on the way that is there, by halving: a key's ancestors are all there. Any
  // answer but "not found" counts as there; a wrong one shows when that key is opened below.
  std::size_t there = 0;
  // there is a depth known to exist (0, the root) and missing one known not to; halving moves them
  // until they are next to each other. Example: five components of which only A\B exists probe
  // depth 2, then 3, and end with there at 2.
  std::size_t missing = names.size();
  while (missing - there > 1) {
    const std::size_t middle = there + (missing - there) / 2;
    OwnedKey probe;
    // Query access is enough for a probe, and probe closes its handle at the end of each
    // iteration.
    const LSTATUS status = ::RegOpenKeyExW(root, PathPrefix(path, middle).c_str(), 0, KEY_QUERY_VALUE, &probe.Key);
    (status == static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND) ? missing : there) = middle;
  }
  OwnedKey parent;
  // With there at 0 no parent is opened and the first level is created below the root handle.
  if (there > 0) {
    const LSTATUS status =
        ::RegOpenKeyExW(root, PathPrefix(path, there).c_str(), 0, KEY_CREATE_SUB_KEY, &parent.Key);
    if (status != 0) return status;
  }
  // Creates the levels below there one at a time; the levels on the way need only
  // KEY_CREATE_SUB_KEY, and only the last gets the caller's access.
  for (std::size_t level = there + 1; level <= names.size(); ++level) {
    OwnedKey next;
    DWORD disposition = 0;
    const LSTATUS status = ::RegCreateKeyExW(parent.Key != nullptr ? parent.Key : root, names[level - 1].c_str(), 0,
                                             nullptr, REG_OPTION_NON_VOLATILE,
                                             level == names.size() ? access : KEY_CREATE_SUB_KEY, nullptr, &next.Key,
                                             &disposition);
    if (status != 0) return status;
    // Only the first level this call made is recorded: deleting that key with its tree takes away
    // every level made after it.
    if (created == 0 && disposition == REG_CREATED_NEW_KEY) created = level;
    // The swap hands the new handle to parent and the old one to next, which closes it at the end
    // of the iteration.
    std::swap(parent.Key, next.Key);
  }
  std::swap(key.Key, parent.Key);
  return 0;
}

// Puts a deleted tree back. A key that is still there has kept its values, since a deletion takes
// whole keys, so only the keys made again get their values; an existing one may be read-only.
LSTATUS WriteTree(HKEY root, const WString& path, const KeyTree& tree) {
  OwnedKey key;
  std::size_t created = 0;
  // Access 0 is enough because the handle is closed at once; this call only makes sure the key
  // exists.
  if (const LSTATUS status = CreateKey(root, path, 0, key, created); status != 0) return status;
  key.Close();
  // Only a key this call made again gets its saved values, through a fresh handle with
  // KEY_SET_VALUE.
  if (created != 0) {
    if (const LSTATUS status = ::RegOpenKeyExW(root, path.c_str(), 0, KEY_SET_VALUE, &key.Key); status != 0) {
      return status;
    }
    if (const LSTATUS status = WriteValues(key.Key, tree.Values); status != 0) return status;
    key.Close();
  }
  // Subkeys are put back depth first with full paths from the root, stopping at the first failure.
  for (const KeyTree& subkey : tree.Subkeys) {
    if (const LSTATUS status = WriteTree(root, Join(path, subkey.Name), subkey); status != 0) return status;
  }
  return 0;
}

// Replaces every value of a key with the given ones, in their order.
LSTATUS ReplaceValues(HKEY root, const WString& path, const std::vector<Value>& values) {
  OwnedKey key;
  if (const LSTATUS status = ::RegOpenKeyExW(root, path.c_str(), 0, KEY_QUERY_VALUE | KEY_SET_VALUE, &key.Key);
      status != 0) {
    return status;
  }
  // Reads the current values, deletes each by name, then writes the saved ones, so values added
  // since are gone.
  std::vector<Value> present;
  if (const LSTATUS status = ReadValues(key.Key, present); status != 0) return status;
  for (const Value& value : present) {
    if (const LSTATUS status = ::RegDeleteValueW(key.Key, value.Name.c_str()); status != 0) return status;
  }
  return WriteValues(key.Key, values);
}

// Applies changes, logging how to undo each.
class Transaction {
public:
  // Applies each key change in file order; at the first problem it rolls back all that is logged
  // and reports that problem, marked PartlyApplied when the rollback failed too.
  std::optional<Problem> Run(const std::vector<KeyChange>& changes) {
    for (const KeyChange& change : changes) {
      std::optional<Problem> problem = change.Delete ? DeleteKey(change) : ChangeKey(change);
      if (problem) {
        if (const std::optional<std::string> failure = Rollback()) {
          problem->Message += "; undoing the lines before it failed as well (" + *failure +
                              "), so some of them stay applied";
          problem->PartlyApplied = true;
        }
        return problem;
      }
    }
    return std::nullopt;
  }

private:
  // DeleteTree removes keys a change created, RestoreTree rebuilds a key a deletion took, and
  // RestoreValues puts back a key's values as they were before a change set them.
  enum class UndoKind { DeleteTree, RestoreTree, RestoreValues };
  struct Undo {
    UndoKind Kind;
    HKEY Root;
    WString Path;
    KeyTree Tree;  // RestoreTree: the key as it was; RestoreValues: its values
  };

  static Problem Failure(std::size_t line, std::string what, HKEY root, const WString& path, LSTATUS status) {
    // Example: "cannot delete HKEY_CURRENT_USER\Software\App: access denied (error 5)".
    return {line, std::move(what) + " " + ToUtf8(KeyName(root, path)) + ": " + ErrorText(status)};
  }

  std::optional<Problem> DeleteKey(const KeyChange& change) {
    // The whole tree is read before it is deleted, so the log can rebuild it.
    Undo undo{UndoKind::RestoreTree, change.Root, change.Path, {}};
    WString where;
    const LSTATUS read = ReadTree(change.Root, change.Path, undo.Tree, where);
    // A key already missing needs no change; comparing where makes sure that this key, and not
    // something below it, was the one not found.
    if (read == static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND) && where == change.Path) return std::nullopt;
    if (read != 0) return Failure(change.Line, "cannot read", change.Root, where, read);
    // Logged before the deletion, so a deletion that stops halfway is still rebuilt on rollback.
    Log.push_back(std::move(undo));
    if (const LSTATUS status = DeleteTree(change.Root, change.Path); status != 0) {
      return Failure(change.Line, "cannot delete", change.Root, change.Path, status);
    }
    return std::nullopt;
  }

  std::optional<Problem> ChangeKey(const KeyChange& change) {
    // A key line with no values only makes sure the key exists, so read access is enough.
    const REGSAM access = change.Values.empty() ? KEY_QUERY_VALUE : KEY_QUERY_VALUE | KEY_SET_VALUE;
    OwnedKey key;
    std::size_t created = 0;
    const LSTATUS status = CreateKey(change.Root, change.Path, access, key, created);
    // The first created level is logged even when a deeper level failed, so rollback removes the
    // partial chain: creating A\B\C where only A existed logs A\B.
    if (created != 0) Log.push_back({UndoKind::DeleteTree, change.Root, PathPrefix(change.Path, created), {}});
    if (status != 0) return Failure(change.Line, "cannot create or open", change.Root, change.Path, status);
    if (change.Values.empty()) return std::nullopt;
    // A key this change made needs no value undo, since deleting the key takes its values; an
    // existing key's values are saved first.
    if (created == 0) {
      Undo undo{UndoKind::RestoreValues, change.Root, change.Path, {}};
      if (const LSTATUS read = ReadValues(key.Key, undo.Tree.Values); read != 0) {
        return Failure(change.Line, "cannot read the values of", change.Root, change.Path, read);
      }
      Log.push_back(std::move(undo));
    }
    for (const ValueChange& value : change.Values) {
      // Used only in messages, where the default value reads "the default value".
      const std::string name = value.Name.empty() ? "the default value" : "the value " + Quote(value.Name);
      if (value.Delete) {
        const LSTATUS deleted = ::RegDeleteValueW(key.Key, value.Name.c_str());
        // Deleting a value that is not there counts as done.
        if (deleted != 0 && deleted != static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND)) {
          return Failure(value.Line, "cannot delete " + name + " of", change.Root, change.Path, deleted);
        }
      } else {
        const LSTATUS set = ::RegSetValueExW(key.Key, value.Name.c_str(), 0, value.Type, DataPointer(value.Data),
                                             static_cast<DWORD>(value.Data.size()));
        if (set != 0) return Failure(value.Line, "cannot set " + name + " of", change.Root, change.Path, set);
      }
    }
    return std::nullopt;
  }

  // Undoes the log, last change first; a description of the first failure, if any.
  std::optional<std::string> Rollback() {
    std::optional<std::string> failure;
    for (auto undo = Log.rbegin(); undo != Log.rend(); ++undo) {
      LSTATUS status = 0;
      switch (undo->Kind) {
        case UndoKind::DeleteTree:
          status = DeleteTree(undo->Root, undo->Path);
          // A created key that is already gone counts as undone.
          if (status == static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND)) status = 0;
          break;
        case UndoKind::RestoreTree:
          status = WriteTree(undo->Root, undo->Path, undo->Tree);
          break;
        case UndoKind::RestoreValues:
          status = ReplaceValues(undo->Root, undo->Path, undo->Tree.Values);
          break;
      }
      if (status != 0 && !failure) failure = ToUtf8(KeyName(undo->Root, undo->Path)) + ": " + ErrorText(status);
    }
    Log.clear();
    return failure;
  }

  std::vector<Undo> Log;
};

// ---------------------------------------------------------------------------------------------
// Writing the file

void AppendAscii(WString& out, std::string_view text) { out.append(text.begin(), text.end()); }

// Two lowercase hex digits, high nibble first: 0x1F gives "1f".
void AppendHexByte(WString& out, BYTE b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out += static_cast<WCHAR>(kDigits[b >> 4]);
  out += static_cast<WCHAR>(kDigits[b & 0xF]);
}

// Writes the four escapes that Parser::Quoted reads back: backslash, quote, LF and CR.
void AppendEscaped(WString& out, WStringView text) {
  for (const WCHAR c : text) {
    switch (c) {
      case u'\\': AppendAscii(out, "\\\\"); break;
      case u'"': AppendAscii(out, "\\\""); break;
      case u'\n': AppendAscii(out, "\\n"); break;
      case u'\r': AppendAscii(out, "\\r"); break;
      default: out += c;
    }
  }
}

// A REG_SZ that "..." gives back byte for byte: whole UTF-16 units, one NUL at the end and none
// before it, and no line break (regedit would write it raw and break the line).
bool IsPlainString(const std::vector<BYTE>& data) {
  // Example: 41 00 00 00 is plain; 41 00 without a NUL, an odd size, or a NUL before the end is
  // not, and such data goes out as hex(1):.
  if (data.size() < 2 || data.size() % 2 != 0) return false;
  // Checks each unit but the last pair, which must be the terminator.
  for (std::size_t i = 0; i + 2 < data.size(); i += 2) {
    const WCHAR c = static_cast<WCHAR>(data[i] | (data[i + 1] << 8));
    if (c == 0 || c == u'\n' || c == u'\r') return false;
  }
  return data[data.size() - 2] == 0 && data[data.size() - 1] == 0;
}

// The Windows-1252 byte of a character, or -1 when the code page has none.
int ToCp1252(WCHAR c) {
  // ASCII and A0 to FF map to themselves; other units are looked up in the table, so only the
  // characters it lists, the five C1 controls among them, have a byte from 80 to 9F.
  if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) return c;
  const auto* found = std::find(std::begin(kCp1252High), std::end(kCp1252High), static_cast<char16_t>(c));
  return found == std::end(kCp1252High) ? -1 : static_cast<int>(0x80 + (found - std::begin(kCp1252High)));
}

// Text in the file's encoding, byte-order mark included. The offset of the first character that
// the encoding cannot hold, or npos.
std::size_t Encode(WStringView text, Encoding encoding, std::string& out) {
  // out is cleared first; on failure the offset counts UTF-16 units of text, and out holds the
  // bytes for the text before it.
  out.clear();
  switch (encoding) {
    case Encoding::Utf16Le:
      out.reserve(2 + text.size() * 2);
      // Each mark written here is the one DecodeText looks for, so the file reads back in the same
      // encoding.
      out += "\xFF\xFE";
      for (const WCHAR c : text) {
        out += static_cast<char>(c & 0xFF);
        out += static_cast<char>((c >> 8) & 0xFF);
      }
      return WStringView::npos;
    case Encoding::Windows1252:
      out.reserve(text.size());
      for (std::size_t i = 0; i < text.size(); ++i) {
        const int b = ToCp1252(text[i]);
        if (b < 0) return i;
        out += static_cast<char>(b);
      }
      return WStringView::npos;
    case Encoding::Utf8WithMark:
    case Encoding::Utf8:
      out.reserve(text.size() + 3);
      if (encoding == Encoding::Utf8WithMark) out += "\xEF\xBB\xBF";
      for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t c = text[i];
        if (c >= 0xD800 && c < 0xE000) {
          // A lone surrogate has no UTF-8 form.
          if (c >= 0xDC00 || i + 1 >= text.size() || text[i + 1] < 0xDC00 || text[i + 1] >= 0xE000) return i;
          c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
        }
        AppendUtf8(out, c);
      }
      return WStringView::npos;
  }
  return 0;
}

// Names of the encodings, for messages.
const char* EncodingName(Encoding encoding) {
  switch (encoding) {
    case Encoding::Utf16Le: return "UTF-16LE";
    case Encoding::Utf8WithMark: return "UTF-8 with a byte-order mark";
    case Encoding::Utf8: return "UTF-8";
    case Encoding::Windows1252: return "Windows-1252";
  }
  return "?";
}

// Orders names as the registry compares them, without regard to case.
struct NoCase {
  // Orders through lstrcmpiW, so names that differ only in case are one key of a map.
  bool operator()(const WString& a, const WString& b) const { return ::lstrcmpiW(a.c_str(), b.c_str()) < 0; }
};

// Writes keys in a file's form: its line ends, its comments above the keys and values they
// belong to, and in a REGEDIT4 file its ANSI hex strings.
class Writer {
public:
  // Groups the Form's comment blocks by full key name and then by value name, both without regard
  // to case; blocks for the same place are joined in file order.
  explicit Writer(const Form& form) : Layout(form) {
    for (const CommentBlock& block : form.Comments) {
      // Form's key names go through KeyName, so a short root spelling in the file matches the long
      // one that the writer prints.
      Anchors& anchors = ByKey[KeyName(block.Root, block.Path)];
      auto& lines = block.AboveValue ? anchors.ByValue[block.Value] : anchors.AboveKey;
      lines.insert(lines.end(), block.Lines.begin(), block.Lines.end());
    }
  }

  // Writes the header, a blank line, the preamble, each subtree and the trailer; the first problem
  // stops it and is returned, and Text then holds only part of the file.
  std::optional<std::string> Run(const std::vector<Subtree>& subtrees) {
    AppendAscii(Text, Layout.Regedit4 ? kHeader4 : kHeader5);
    Text += Layout.LineEnd;
    Text += Layout.LineEnd;
    if (!Layout.Preamble.empty()) {
      Lines(Layout.Preamble);
      Text += Layout.LineEnd;
    }
    for (const Subtree& subtree : subtrees) {
      // Only the predefined roots have a name to print.
      if (FindRoot(subtree.Root) == nullptr) return "cannot save a key that is not under a root key";
      KeyTree tree;
      WString where;
      const LSTATUS status = ReadTree(subtree.Root, subtree.Path, tree, where);
      // A subtree whose own key is missing is skipped, while a subkey that goes missing during the
      // read is an error.
      if (status == static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND) && where == subtree.Path) continue;
      if (status != 0) return "cannot read " + ToUtf8(KeyName(subtree.Root, where)) + ": " + ErrorText(status);
      if (auto problem = Key(KeyName(subtree.Root, subtree.Path), tree)) return problem;
    }
    Lines(Layout.Trailer);
    return std::nullopt;
  }

  const WString& Result() const { return Text; }

private:
  // AboveKey goes before the key line; ByValue maps a value name to the lines written before that
  // value.
  struct Anchors {
    std::vector<WString> AboveKey;
    std::map<WString, std::vector<WString>, NoCase> ByValue;
  };

  void Lines(const std::vector<WString>& lines) {
    for (const WString& line : lines) {
      Text += line;
      Text += Layout.LineEnd;
    }
  }

  const Anchors* Find(const WString& key) const {
    const auto found = ByKey.find(key);
    return found == ByKey.end() ? nullptr : &found->second;
  }

  // Writes the key line, the default value, the other values in enumeration order and a blank
  // line, then the subkeys depth first with their full names.
  std::optional<std::string> Key(const WString& name, const KeyTree& tree) {
    // The parser ends a line at CR or LF, so such a name could not be read back.
    if (name.find_first_of(WSTR("\r\n")) != WString::npos) {
      return ToUtf8(name) + ": a key name with a line break cannot be written to a .reg file";
    }
    const Anchors* anchors = Find(name);
    if (anchors != nullptr) Lines(anchors->AboveKey);
    Text += u'[';
    Text += name;
    Text += u']';
    Text += Layout.LineEnd;
    const auto byDefault = [](const Value& value) { return value.Name.empty(); };
    // Two passes over the values put the default value before the named ones.
    for (const bool defaultValue : {true, false}) {
      for (const Value& value : tree.Values) {
        if (byDefault(value) != defaultValue) continue;
        if (anchors != nullptr) {
          // Comments whose value no longer exists are not written.
          if (const auto found = anchors->ByValue.find(value.Name); found != anchors->ByValue.end()) {
            Lines(found->second);
          }
        }
        if (auto problem = ValueLine(name, value)) return problem;
      }
    }
    Text += Layout.LineEnd;
    for (const KeyTree& subkey : tree.Subkeys) {
      if (auto problem = Key(name + WSTR("\\") + subkey.Name, subkey)) return problem;
    }
    return std::nullopt;
  }

  // A REGEDIT4 file holds string types as ANSI bytes; the registry's UTF-16 text narrowed back.
  static std::optional<std::vector<BYTE>> Narrowed(const std::vector<BYTE>& data) {
    // Turns each UTF-16 unit into one Windows-1252 byte, the reverse of the widening in
    // Parser::ValueLine; an odd size or a character with no byte refuses. Example: 41 00 00 00
    // becomes 41 00.
    if (data.size() % 2 != 0) return std::nullopt;
    std::vector<BYTE> narrow;
    narrow.reserve(data.size() / 2);
    for (std::size_t i = 0; i < data.size(); i += 2) {
      const int b = ToCp1252(static_cast<WCHAR>(data[i] | (data[i + 1] << 8)));
      if (b < 0) return std::nullopt;
      narrow.push_back(static_cast<BYTE>(b));
    }
    return narrow;
  }

  std::optional<std::string> ValueLine(const WString& key, const Value& value) {
    // Where the current output line starts, for wrapping long hex lists.
    std::size_t lineStart = Text.size();
    if (value.Name.empty()) {
      Text += u'@';
    } else {
      Text += u'"';
      AppendEscaped(Text, value.Name);
      Text += u'"';
    }
    Text += u'=';
    // A string that IsPlainString accepts goes out as "...", written unit by unit without its
    // final NUL.
    if (value.Type == REG_SZ && IsPlainString(value.Data)) {
      Text += u'"';
      for (std::size_t i = 0; i + 2 < value.Data.size(); i += 2) {
        const WCHAR c = static_cast<WCHAR>(value.Data[i] | (value.Data[i + 1] << 8));
        AppendEscaped(Text, WStringView(&c, 1));
      }
      Text += u'"';
    } else if (value.Type == REG_DWORD && value.Data.size() == 4) {
      AppendAscii(Text, "dword:");
      for (std::size_t i = 4; i-- > 0;) AppendHexByte(Text, value.Data[i]);
    } else {
      std::optional<std::vector<BYTE>> narrow;
      // In a REGEDIT4 file, string types that are not written as "..." are narrowed, so the
      // parser's widening gives the same bytes back.
      if (Layout.Regedit4 && (value.Type == REG_SZ || value.Type == REG_EXPAND_SZ || value.Type == REG_MULTI_SZ)) {
        narrow = Narrowed(value.Data);
        if (!narrow) {
          return "the value " + (value.Name.empty() ? std::string("@") : Quote(value.Name)) + " of " + ToUtf8(key) +
                 " cannot be written to a REGEDIT4 file: its text is not Windows-1252 (save the store as version 5.00)";
        }
      }
      const std::vector<BYTE>& data = narrow ? *narrow : value.Data;
      if (value.Type == REG_BINARY) {
        AppendAscii(Text, "hex:");
      } else {
        char type[16];
        // The type in lowercase hex with no leading zeros, as REG_EXPAND_SZ gives hex(2):; the
        // longest, hex(ffffffff): with its NUL, fits 16 characters.
        std::snprintf(type, sizeof type, "hex(%x):", static_cast<unsigned>(value.Type));
        AppendAscii(Text, type);
      }
      for (std::size_t i = 0; i < data.size(); ++i) {
        AppendHexByte(Text, data[i]);
        // No comma follows the last byte.
        if (i + 1 == data.size()) break;
        Text += u',';
        // Once the line has grown past kHexWrapColumn characters after a comma, it breaks with a
        // backslash, and the next line starts with two blanks.
        if (Text.size() - lineStart > kHexWrapColumn) {
          Text += u'\\';
          Text += Layout.LineEnd;
          AppendAscii(Text, "  ");
          // lineStart is set two characters back so that the indent counts toward the new line's
          // length.
          lineStart = Text.size() - 2;
        }
      }
    }
    Text += Layout.LineEnd;
    return std::nullopt;
  }

  // Refers to the caller's Form, which must outlive the writer.
  const Form& Layout;
  std::map<WString, Anchors, NoCase> ByKey;
  WString Text;
};

}  // namespace

std::string Problem::Text() const { return Line == 0 ? Message : "line " + std::to_string(Line) + ": " + Message; }

Parsed Parse(std::string_view fileBytes) {
  Parsed parsed;
  try {
    Encoding encoding = Encoding::Utf16Le;
    bool ascii = false;
    const WString text = DecodeText(fileBytes, encoding, ascii);
    Parser parser(text);
    parsed.Changes = parser.Run();
    parsed.Layout = std::move(parser.Layout);
    // A REGEDIT4 file of plain ASCII is saved as Windows-1252, while a version 5.00 file of plain
    // ASCII stays UTF-8.
    parsed.Layout.Text = ascii && parsed.Layout.Regedit4 ? Encoding::Windows1252 : encoding;
  } catch (ParseError& error) {
    // On error no changes are returned, so nothing from a bad file is applied.
    parsed.Changes.clear();
    parsed.Error = Problem{error.Line, std::move(error.Message)};
  }
  return parsed;
}

// A fresh Transaction for each call, so its undo log covers this call's changes only.
std::optional<Problem> Apply(const std::vector<KeyChange>& changes) { return Transaction().Run(changes); }

// Parsing finishes before any registry change, so a syntax error anywhere in the file changes
// nothing.
std::optional<Problem> Load(std::string_view fileBytes) {
  Parsed parsed = Parse(fileBytes);
  if (parsed.Error) return parsed.Error;
  return Apply(parsed.Changes);
}

std::optional<Problem> LoadFile(const std::filesystem::path& path) {
  const std::u8string name = path.u8string();
  std::error_code ignored;
  // A folder opens as a stream on POSIX and reads as nothing.
  if (std::filesystem::is_directory(path, ignored)) {
    return Problem{0, "cannot read " + std::string(name.begin(), name.end()) + ": it is a folder"};
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return Problem{0, "cannot open " + std::string(name.begin(), name.end())};
  // Reads the whole file as bytes; Parse decides the encoding.
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Only a stream error counts; reaching the end of the file is the normal finish.
  if (in.bad()) return Problem{0, "cannot read " + std::string(name.begin(), name.end())};
  return Load(bytes);
}

// The subtrees a full save reads, each a whole root with an empty path.
std::vector<Subtree> WholeRegistry() {
#if LUMBRISK_PORTABLE
  // The substitute keeps the user's, the users' and the configuration's keys apart.
  return {{HKEY_LOCAL_MACHINE, {}}, {HKEY_CURRENT_USER, {}}, {HKEY_USERS, {}}, {HKEY_CURRENT_CONFIG, {}}};
#else
  // The current user is one of HKEY_USERS, the current configuration a key of the machine.
  return {{HKEY_LOCAL_MACHINE, {}}, {HKEY_USERS, {}}};
#endif
}

// Builds the text, encodes it in form.Text and decodes it again; the bytes are returned only when
// that round trip gives the same text.
Saved Save(const std::vector<Subtree>& subtrees, const Form& form) {
  Writer writer(form);
  // A problem from the writer returns no bytes.
  if (auto problem = writer.Run(subtrees)) return {{}, Problem{0, std::move(*problem)}};
  const WString& text = writer.Result();
  std::string bytes;
  const std::size_t bad = Encode(text, form.Text, bytes);
  // Read back as a load would: 8-bit text that happens to be valid UTF-8 would come back otherwise.
  bool sameText = false;
  if (bad == WStringView::npos) {
    try {
      Encoding encoding = form.Text;
      bool ascii = false;
      // encoding is only an output here, and the comparison is on the decoded text; a ParseError
      // from the read-back leaves sameText false.
      sameText = DecodeText(bytes, encoding, ascii) == text;
    } catch (const ParseError&) {
    }
  }
  if (!sameText) {
    // For a character with no code, begin and finish bound the output line that holds it, for the
    // quote in the message.
    const std::size_t at = bad == WStringView::npos ? 0 : bad;
    const std::size_t lineBreak = text.find_last_of(WSTR("\r\n"), at);
    const std::size_t begin = lineBreak == WString::npos ? 0 : lineBreak + 1;
    const std::size_t finish = std::min(text.find_first_of(WSTR("\r\n"), at), text.size());
    std::string message = std::string("the registry cannot be written in the file's encoding, ") +
                          EncodingName(form.Text) + ": ";
    if (bad != WStringView::npos) {
      // LineAt counts on the written text, so the line number is the saved file's line.
      message += "line " + std::to_string(LineAt(WStringView(text), bad)) + ", " +
                 Quote(WStringView(text).substr(begin, finish - begin)) + ", holds a character it has no code for";
    } else {
      message += "the text would read back differently";
    }
    return {{}, Problem{0, message + "; convert the file to UTF-16LE or UTF-8 to keep such text"}};
  }
  return {std::move(bytes), std::nullopt};
}

std::optional<Problem> SaveFile(const std::filesystem::path& path, const std::vector<Subtree>& subtrees) {
  // The whole file is built in memory before anything is written, so a failed build leaves the
  // target untouched.
  Saved saved = Save(subtrees);
  if (saved.Error) return saved.Error;
  const std::u8string name = path.u8string();
  const std::string shownName(name.begin(), name.end());
  // A name of this save's own, so that two saves into one file never write the same partial file.
  std::filesystem::path partial;
  std::random_device random;
  // Suffixes of two random 32-bit numbers are drawn until the name is not taken.
  do {
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, ".%08x%08x.partial", static_cast<unsigned>(random()),
                  static_cast<unsigned>(random()));
    partial = path;
    partial += suffix;
  } while (std::filesystem::exists(partial));
  {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    out.write(saved.Bytes.data(), static_cast<std::streamsize>(saved.Bytes.size()));
    out.close();
    // close() flushes, so a write error shows in the stream state here; the partial file is then
    // removed.
    if (!out) {
      std::error_code ignored;
      std::filesystem::remove(partial, ignored);
      return Problem{0, "cannot write " + shownName};
    }
  }
  std::error_code error;
  // rename replaces an existing target file; when it fails the partial file is removed and the
  // target is left as it was.
  std::filesystem::rename(partial, path, error);
  if (error) {
    std::error_code ignored;
    std::filesystem::remove(partial, ignored);
    return Problem{0, "cannot replace " + shownName + ": " + error.message()};
  }
  return std::nullopt;
}

}  // namespace platform::regfile
