#include "handler/command_template.h"

#include "common/hresult.h"

namespace {

constexpr WCHAR kQuote = WSTR('"');
constexpr WCHAR kSpace = WSTR(' ');
constexpr WCHAR kPercent = WSTR('%');

// A command line that refuses to grow past its limit, so a refused line never costs more than
// the limit's worth of memory.
class BoundedLine {
public:
  explicit BoundedLine(std::size_t limit) : m_limit(limit) {}

  // False, with nothing appended, when the line and a NUL after it would exceed the limit.
  bool Append(WStringView text) {
    if (m_line.size() + text.size() >= m_limit) return false;
    m_line += text;
    return true;
  }
  bool Append(WCHAR c) { return Append(WStringView(&c, 1)); }
  bool AppendQuotedPath(const WString& path) {
    if (m_line.size() + path.size() + 3 >= m_limit) return false;
    m_line += kQuote;
    m_line += path;
    m_line += kQuote;
    m_line += kSpace;
    return true;
  }
  // The line's own NUL ends it: it counts as the platform's terminator.
  bool AppendNul() {
    if (m_line.size() + 1 > m_limit) return false;
    m_line += WSTR('\0');
    return true;
  }

  WString Take() { return std::move(m_line); }

private:
  std::size_t m_limit;
  WString m_line;
};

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
  // Out of memory is no property of the program: the load fails rather than keep it empty.
  if (needed == 0) ThrowIfOutOfMemory(::GetLastError());
  // A result that needs more than the buffer is a failed expansion, like 0: the buffer then holds
  // a cut-off path at best, and running a truncated program name would start the wrong file.
  if (needed == 0 || needed > kProgramBufferLength) return;
  Program.assign(expanded, needed - 1);
  if (end != WStringView::npos) Arguments.assign(text.substr(end + 1));
}

std::optional<WString> CommandTemplate::Expand(std::span<const WString> paths,
                                               std::size_t limit) const {
  BoundedLine line(limit);
  if (!line.Append(kQuote) || !line.Append(Program) || !line.Append(kQuote) || !line.Append(kSpace)) {
    return std::nullopt;
  }
  for (std::size_t i = 0; i < Arguments.size(); ++i) {
    const WCHAR c = Arguments[i];
    if (c == WSTR('\0')) {
      // Normally the value's terminating NUL; the platform reads nothing after it, so nothing
      // after it is built.
      if (!line.AppendNul()) return std::nullopt;
      break;
    }
    if (c != kPercent) {
      if (!line.Append(c)) return std::nullopt;
      continue;
    }
    if (i + 1 == Arguments.size()) {
      if (!line.Append(kPercent)) return std::nullopt;
      break;
    }
    // Every other % takes the next character with it, whatever it is (a NUL too).
    const WCHAR placeholder = Arguments[++i];
    if (placeholder == WSTR('*')) {
      for (const WString& path : paths) {
        if (!line.AppendQuotedPath(path)) return std::nullopt;
      }
    } else if (placeholder >= WSTR('1') && placeholder <= WSTR('9')) {
      const std::size_t position = static_cast<std::size_t>(placeholder - WSTR('1'));
      if (position < paths.size() && !line.AppendQuotedPath(paths[position])) return std::nullopt;
    }
  }
  return line.Take();
}
