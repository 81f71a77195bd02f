/*
 * Each selected path is decoded one UTF-8 sequence at a time by DecodeAt, which both
 * LinuxNameProblem and Quoted walk with. SelectionProblem runs the Linux-only name rules on the
 * portable build, then measures the path in UTF-16 units on every build. CheckedSelection checks
 * every argument, writes one line per refused path with the path shown through Quoted, and
 * converts the arguments only when none was refused. Hex builds the fixed-width digits behind the
 * byte offsets, the U+ names and the escapes.
 */
#include "host/selection_check.h"

#include <cstdint>

#include "host/handler_session.h"
#include "platform/win32.h"

namespace host {
namespace {

// One UTF-8 sequence: its code point and its length in bytes; length 0 for a byte that starts
// no valid sequence (a stray continuation byte, a cut sequence, an overlong form, a surrogate, a
// code point beyond U+10FFFF).
struct CodePoint {
  char32_t Code = 0;
  std::size_t Length = 0;
};

// Expects `at` < text.size(). For example, C3 A9 gives lead bits 0x03, then (0x03 << 6) | 0x29 =
// 0xE9, length 2; C0 80 decodes to 0, below the smallest 0x80, and is refused as overlong.
CodePoint DecodeAt(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return {lead, 1};
  std::size_t length = 0;
  char32_t code = 0;
  char32_t smallest = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, code = lead & 0x1F, smallest = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, code = lead & 0x0F, smallest = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, code = lead & 0x07, smallest = 0x10000;
  } else {
    return {};
  }
  // Cannot wrap, since `at` is inside the text; a sequence cut off by the end of the text is
  // refused here rather than read past it.
  if (text.size() - at < length) return {};
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char next = byte(at + i);
    if ((next & 0xC0) != 0x80) return {};
    code = (code << 6) | (next & 0x3F);
  }
  // Rejects overlong forms, values past U+10FFFF and UTF-16 surrogate halves.
  if (code < smallest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return {};
  return {code, length};
}

// Characters that change what a terminal shows beyond themselves.
bool Unprintable(char32_t code) {
  return code < 0x20 || (code >= 0x7F && code <= 0x9F) || code == 0x061C || code == 0x200E || code == 0x200F ||
         (code >= 0x202A && code <= 0x202E) || (code >= 0x2066 && code <= 0x2069);
}

std::string Hex(std::uint32_t value, int digits) {
  constexpr char kHex[] = "0123456789ABCDEF";
  std::string text(static_cast<std::size_t>(digits), '0');
  // Fills from the right and keeps only the lowest `digits` hex digits, so Hex(0x1F, 4) is "001F".
  // Callers pass 2 for bytes and 4 for code points no higher than U+2069.
  for (int i = digits - 1; i >= 0; --i, value >>= 4) text[static_cast<std::size_t>(i)] = kHex[value & 0xF];
  return text;
}

std::string CodeName(char32_t code) { return "U+" + Hex(static_cast<std::uint32_t>(code), 4); }

// The rules a Linux file name may break and a Windows one cannot.
std::optional<std::string> LinuxNameProblem(std::string_view path) {
  for (std::size_t at = 0; at < path.size();) {
    const CodePoint point = DecodeAt(path, at);
    // Reports the first bad byte with its offset; nothing after it is checked.
    if (point.Length == 0) {
      return "is not valid UTF-8 (byte 0x" + Hex(static_cast<unsigned char>(path[at]), 2) + " at offset " +
             std::to_string(at) + "): the handler takes UTF-16 paths, and none of them names this file";
    }
    if (point.Code == U'"') {
      return "holds a double quote (U+0022), which no Windows file name may hold: on a started program's command "
             "line it would end the path and split it into several arguments";
    }
    if (point.Code < 0x20) {
      return "holds the control character " + CodeName(point.Code) +
             ", which no Windows file name may hold";
    }
    at += point.Length;
  }
  // Backslashes before the quote that closes the path would escape it, and the path would run
  // on into the next one.
  if (!path.empty() && path.back() == '\\') {
    return "ends in a backslash, which on a started program's command line would escape the quote closing the path";
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> SelectionProblem(std::string_view path) {
  if (LUMBRISK_PORTABLE) {
    if (std::optional<std::string> problem = LinuxNameProblem(path)) return problem;
  }
  // Counts UTF-16 units, so a character beyond U+FFFF counts twice. A path of 200 characters, 60
  // of them outside the BMP, is 260 units and is refused.
  const std::size_t length = platform::FromUtf8(path).size();
  if (length > kLongestSelectedPath) {
    return "is " + std::to_string(length) + " UTF-16 characters long: the handler keeps only the first " +
           std::to_string(kLongestSelectedPath) + ", which name another file or none";
  }
  return std::nullopt;
}

std::optional<std::vector<WString>> CheckedSelection(std::string_view verbName,
                                                     const std::vector<std::string>& arguments, std::ostream& err) {
  // Set rather than returning at once, so that every bad path is reported in one run.
  bool refused = false;
  for (const std::string& argument : arguments) {
    const std::string path = SelectedPath(argument);
    if (const std::optional<std::string> problem = SelectionProblem(path)) {
      err << "lumbrisk " << verbName << ": " << Quoted(path) << ' ' << *problem << '\n';
      refused = true;
    }
  }
  if (refused) {
    err << "lumbrisk " << verbName << ": the selection is refused; nothing was run\n";
    return std::nullopt;
  }
  // Converts the original arguments afresh; the checked paths only decide whether to go on.
  return SelectionFromArguments(arguments);
}

std::string Quoted(std::string_view text) {
  std::string quoted = "\"";
  for (std::size_t at = 0; at < text.size();) {
    const CodePoint point = DecodeAt(text, at);
    // An undecodable byte is escaped alone and decoding resumes at the next byte.
    if (point.Length == 0) {
      quoted += "\\x" + Hex(static_cast<unsigned char>(text[at]), 2);
      ++at;
      continue;
    }
    switch (point.Code) {
      case U'"': quoted += "\\\""; break;
      case U'\\': quoted += "\\\\"; break;
      case U'\t': quoted += "\\t"; break;
      case U'\n': quoted += "\\n"; break;
      case U'\r': quoted += "\\r"; break;
      default:
        if (Unprintable(point.Code)) {
          quoted += "\\u" + Hex(static_cast<std::uint32_t>(point.Code), 4);
        } else {
          // Printable characters keep their original bytes.
          quoted.append(text.substr(at, point.Length));
        }
    }
    at += point.Length;
  }
  return quoted + '"';
}

}  // namespace host
