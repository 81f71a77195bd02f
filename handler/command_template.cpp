#include "handler/command_template.h"

namespace {

constexpr WCHAR kQuote = WSTR('"');
constexpr WCHAR kSpace = WSTR(' ');
constexpr WCHAR kPercent = WSTR('%');

void AppendQuotedPath(WString& line, const WString& path) {
  line += kQuote;
  line += path;
  line += kQuote;
  line += kSpace;
}

}  // namespace

void CommandTemplate::Parse(WStringView text) {
  Program.clear();
  Arguments.clear();
  if (text.empty()) return;

  // Only one character ends the program: the closing quote, or else the first space. Leading
  // spaces are not skipped, so a text that starts with one has an empty program.
  const bool quoted = text.front() == kQuote;
  const std::size_t start = quoted ? 1 : 0;
  const std::size_t end = text.find(quoted ? kQuote : kSpace, start);
  // A program that runs to the end of the text (no space after it, or a quote never closed)
  // takes the rest of the text, the value's terminating NUL included; the expansion reads up to
  // that NUL. Nothing follows an ending character that was never met, so Arguments stays empty
  // and no NUL is carried to the command line: the NUL ended the program, and the expanded
  // command line is a complete string without it.
  const WString raw(text.substr(start, end == WStringView::npos ? WStringView::npos : end - start));

  WCHAR expanded[kProgramBufferLength] = {};
  const DWORD needed = ::ExpandEnvironmentStringsW(raw.c_str(), expanded, kProgramBufferLength);
  // A result that needs more than the buffer is a failed expansion, like 0: the buffer then holds
  // a cut-off path at best, and running a truncated program name would start the wrong file.
  if (needed == 0 || needed > kProgramBufferLength) return;
  Program.assign(expanded, needed - 1);
  if (end != WStringView::npos) Arguments.assign(text.substr(end + 1));
}

WString CommandTemplate::Expand(std::span<const WString> paths) const {
  WString line;
  line += kQuote;
  line += Program;
  line += kQuote;
  line += kSpace;
  for (std::size_t i = 0; i < Arguments.size(); ++i) {
    const WCHAR c = Arguments[i];
    if (c != kPercent) {
      line += c;  // the terminating NUL too: it ends the string that the launch hands over
      continue;
    }
    if (i + 1 == Arguments.size()) {
      line += kPercent;
      break;
    }
    // Every other % takes the next character with it, whatever it is.
    const WCHAR placeholder = Arguments[++i];
    if (placeholder == WSTR('*')) {
      for (const WString& path : paths) AppendQuotedPath(line, path);
    } else if (placeholder >= WSTR('1') && placeholder <= WSTR('9')) {
      const std::size_t position = static_cast<std::size_t>(placeholder - WSTR('1'));
      if (position < paths.size()) AppendQuotedPath(line, paths[position]);
    }
  }
  return line;
}
