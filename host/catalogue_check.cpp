/*
 * Checks the catalogue of context-menu commands under HKEY_LOCAL_MACHINE\kCatalogueKeyPath and
 * reports what would go wrong in the menu. CheckCatalogue runs a Checker once: Run opens the
 * catalogue, enumerates its subkeys, opens each one, parses it with ReadCommand and passes it to
 * CheckCommand, which runs the menu-text, help-text, template and kind checks in that order.
 * Findings go into one CatalogueCheck. A per-command finding carries the key name and an offset
 * counting only the keys that opened; a catalogue-wide finding carries neither. The Shown map
 * holds state across commands so that duplicate menu texts are caught, and CheckViews compares the
 * 32-bit and 64-bit registry views last.
 */
#include "host/catalogue_check.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <system_error>
#include <utility>

#include "handler/command.h"
#include "platform/text.h"

namespace host {
namespace {

constexpr WCHAR kQuote = WSTR('"');
constexpr WCHAR kSpace = WSTR(' ');
constexpr WCHAR kPercent = WSTR('%');
constexpr WCHAR kNul = WSTR('\0');

// The handler offers 0x7FFF characters, 0xFFFE bytes, to the registry for a string value.
constexpr DWORD kMaxStringBytes = 0xFFFE;
// The handler's enumeration buffer, in characters.
constexpr DWORD kNameBufferLength = 0x8000;

// Built once, during static initialisation, and used as the key's full name in every
// catalogue-wide message.
const std::string kCatalogueKey = "HKEY_LOCAL_MACHINE\\" + platform::ToUtf8(kCatalogueKeyPath);

// Text for a one-line message, in double quotes: control characters are written as \0, \t, \xNN,
// so that a NUL or a line break in a registry value cannot break the report's lines.
std::string Quoted(WStringView text) {
  // Example: the text a, TAB, b, U+0001 becomes "a\tb\x01", quotes included.
  std::string out = "\"";
  std::size_t plainFrom = 0;
  const auto flush = [&](std::size_t upTo) { out += platform::ToUtf8(text.substr(plainFrom, upTo - plainFrom)); };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const WCHAR c = text[i];
    // Runs of printable characters are collected and converted to UTF-8 in one flush. Only
    // characters below 0x20 and 0x7F get past this test, so two hex digits always cover them: 0x7F
    // is written as \x7f.
    if (c >= 0x20 && c != 0x7F) continue;
    flush(i);
    plainFrom = i + 1;
    constexpr char kHex[] = "0123456789abcdef";
    switch (c) {
      case 0: out += "\\0"; break;
      case WSTR('\t'): out += "\\t"; break;
      default:
        out += "\\x";
        out += kHex[(c >> 4) & 0xF];
        out += kHex[c & 0xF];
    }
  }
  flush(text.size());
  return out + "\"";
}

// The text up to its first NUL: what the menu and the platform read of a value.
WStringView UpToNul(WStringView text) { return text.substr(0, std::min(text.find(kNul), text.size())); }

// The array index is the registry type code, 0 to 11. Any other code is printed as a number: 13
// gives "type 13".
std::string TypeName(DWORD type) {
  static const char* const kNames[] = {"REG_NONE",      "REG_SZ",        "REG_EXPAND_SZ",
                                       "REG_BINARY",    "REG_DWORD",     "REG_DWORD_BIG_ENDIAN",
                                       "REG_LINK",      "REG_MULTI_SZ",  "REG_RESOURCE_LIST",
                                       "REG_FULL_RESOURCE_DESCRIPTOR", "REG_RESOURCE_REQUIREMENTS_LIST",
                                       "REG_QWORD"};
  if (type < std::size(kNames)) return kNames[type];
  return "type " + std::to_string(type);
}

std::string ErrorText(LONG error) {
  if (error == ERROR_ACCESS_DENIED) return "access denied (error 5)";
  if (error == ERROR_FILE_NOT_FOUND) return "not found (error 2)";
  return "error " + std::to_string(error);
}

// Always eight digits, padded with zeros: 0x12 gives "0x00000012".
std::string Hex(DWORD value) {
  constexpr char kHex[] = "0123456789abcdef";
  std::string text = "0x";
  for (int shift = 28; shift >= 0; shift -= 4) text += kHex[(value >> shift) & 0xF];
  return text;
}

// Joins the names of the known bits that are set, in bit order. Kinds 5 gives "native images and
// managed images". With no known bit set the text is empty.
std::string KindList(DWORD kinds) {
  static const std::pair<DWORD, const char*> kKinds[] = {
      {KIND_NATIVE, "native images"}, {KIND_COM_SERVER, "COM servers"}, {KIND_MANAGED, "managed images"}};
  std::string text;
  for (const auto& [bit, name] : kKinds) {
    if ((kinds & bit) == 0) continue;
    if (!text.empty()) text += " and ";
    text += name;
  }
  return text;
}

// Long texts in a message are cut, so that the message stays a line.
std::string Shortened(WStringView text) {
  // A text of 61 or more characters keeps its first 60, and the "..." goes outside the closing
  // quote.
  constexpr std::size_t kShown = 60;
  if (text.size() <= kShown) return Quoted(text);
  return Quoted(text.substr(0, kShown)) + "...";
}

// Why an unusable string value reads as empty.
std::string Reason(const StringValue& value) {
  // Usable and Missing fall through to the generic text; callers only ask for a reason for the
  // other states.
  switch (value.State) {
    case StringState::NotString: return "is " + TypeName(value.Type) + ", not REG_SZ or REG_EXPAND_SZ";
    case StringState::TooLong:
      // 65534 bytes is kMaxStringBytes, the most the handler offers the registry.
      return "holds " + std::to_string(value.Size) + " bytes, more than the 65534 (32766 characters) that are read";
    case StringState::OddSize: return "has an odd size (" + std::to_string(value.Size) + " bytes), which no UTF-16 text has";
    case StringState::NoData: return "holds no data at all, not even the terminating NUL";
    case StringState::Unterminated: return "does not end with a NUL character";
    case StringState::Unreadable: return "cannot be read: " + ErrorText(value.Error);
    case StringState::Usable:
    case StringState::Missing: break;
  }
  return "cannot be used";
}

// Environment expansion as the handler's program gets it, into a buffer as large as needed.
// Nothing when the expansion fails.
std::optional<WString> ExpandAll(const WString& text) {
  // The first attempt uses the handler's program buffer size. A result that does not fit makes the
  // call return the size it needs, NUL included, and the buffer grows to exactly that size. After
  // four attempts that still do not fit, nothing is returned.
  std::vector<WCHAR> buffer(CommandTemplate::kProgramBufferLength);
  for (int attempt = 0; attempt < 4; ++attempt) {
    const DWORD needed = ::ExpandEnvironmentStringsW(text.c_str(), buffer.data(), static_cast<DWORD>(buffer.size()));
    if (needed == 0) return std::nullopt;
    // needed counts the terminating NUL, which is left out of the returned string.
    if (needed <= buffer.size()) return WString(buffer.data(), needed - 1);
    buffer.assign(needed, kNul);  // the environment may change between calls: try again
  }
  return std::nullopt;
}

// Expansion leaves a reference to an undefined name as it is written. So a result equal to
// "%NAME%", or a failed expansion, both count as undefined.
bool Defined(WStringView name) {
  const WString reference = WSTR("%") + WString(name) + WSTR("%");
  const std::optional<WString> value = ExpandAll(reference);
  return value && *value != reference;
}

// The program part of a "Command" text, cut off as CommandTemplate::Parse cuts it.
struct ProgramPart {
  bool Quoted = false;
  bool Ended = false;  // met its ending character: the closing quote, or a space
  WString Raw;         // the raw program up to its first NUL, which is what expansion reads
};

// Examples: "C:\a b\x.exe" %1 gives Quoted, Ended and Raw C:\a b\x.exe; notepad %1 gives Raw
// notepad; an unclosed "C:\x gives Quoted, not Ended and Raw C:\x.
ProgramPart SplitProgram(WStringView text) {
  ProgramPart part;
  part.Quoted = !text.empty() && text.front() == kQuote;
  const std::size_t start = part.Quoted ? 1 : 0;
  // The ending character is searched for in the whole text, beyond any NUL. Only Raw is then cut
  // at the first NUL.
  const std::size_t end = text.find(part.Quoted ? kQuote : kSpace, start);
  part.Ended = end != WStringView::npos;
  part.Raw = WString(UpToNul(text.substr(start, part.Ended ? end - start : WStringView::npos)));
  return part;
}

// The names of %NAME% references in a program that this environment does not define, paired as
// the expansion pairs them.
std::vector<WString> UndefinedVariables(WStringView raw) {
  // Percent signs are paired from left to right. %A%x%B% yields A and B, %% names nothing, and a %
  // with no partner ends the scan.
  std::vector<WString> names;
  std::size_t at = 0;
  while (at < raw.size()) {
    const std::size_t open = raw.find(kPercent, at);
    if (open == WStringView::npos) break;
    const std::size_t close = raw.find(kPercent, open + 1);
    if (close == WStringView::npos) break;
    const WStringView name = raw.substr(open + 1, close - open - 1);
    if (!name.empty() && !Defined(name)) names.emplace_back(name);
    at = close + 1;
  }
  return names;
}

// The path is built from UTF-8 as char8_t, so its conversion does not depend on the narrow locale.
std::filesystem::path PathOf(WStringView text) {
  const std::string utf8 = platform::ToUtf8(text);
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

// Whether this machine can tell if the program exists: on Windows always, on Linux only for
// an absolute Linux path (a catalogue checked on Linux may well name Windows programs).
bool Checkable(WStringView program) { return !program.empty() && (!LUMBRISK_PORTABLE || program.front() == WSTR('/')); }

// Nothing when the program can be started; else what is wrong with it.
std::optional<std::string> ProgramProblem(WStringView program) {
  // The error_code overload of status does not throw. A path that cannot be examined gives a
  // status for which exists is false.
  std::error_code error;
  const auto judge = [&](const std::filesystem::path& path) -> std::optional<std::string> {
    const std::filesystem::file_status status = std::filesystem::status(path, error);
    if (!std::filesystem::exists(status)) return "does not exist";
    if (std::filesystem::is_directory(status)) return "is a folder";
    if (!std::filesystem::is_regular_file(status)) return "is not a regular file";
    using std::filesystem::perms;
    // Only on the portable build: at least one execute bit must be set.
    if (LUMBRISK_PORTABLE && (status.permissions() & (perms::owner_exec | perms::group_exec | perms::others_exec)) ==
                                 perms::none) {
      return "is not executable";
    }
    return std::nullopt;
  };
  // On Linux there is no search: the path is judged exactly as given.
  if (LUMBRISK_PORTABLE) return judge(PathOf(program));

  // Windows: CreateProcessW appends .exe to a name without an extension, and looks for a name
  // without a folder in the starting program's folder (Explorer's: the Windows folder), the
  // current folder, the system folders and PATH.
  const std::filesystem::path given = PathOf(program);
  std::vector<std::filesystem::path> names{given};
  // "notepad" is tried as notepad and then as notepad.exe; "app.cmd" is tried only as it is.
  if (!given.has_extension()) names.push_back(std::filesystem::path(given).concat(".exe"));
  // A name with no backslash, slash or colon is searched for in folders, as CreateProcessW would.
  const bool bare = program.find_first_of(WSTR("\\/:")) == WStringView::npos;
  std::vector<std::filesystem::path> folders;
  if (bare) {
    // A result still holding % means SystemRoot is undefined, and those two folders are skipped.
    // Otherwise System32 is tried before the Windows folder itself.
    if (const auto root = ExpandAll(WSTR("%SystemRoot%")); root && root->find(kPercent) == WString::npos) {
      folders.push_back(PathOf(*root) / "System32");
      folders.push_back(PathOf(*root));
    }
    // PATH splits at ';' and empty entries are skipped: C:\a;;C:\b yields C:\a and C:\b.
    if (const auto path = ExpandAll(WSTR("%PATH%")); path && *path != WSTR("%PATH%")) {
      WStringView rest = *path;
      while (!rest.empty()) {
        const std::size_t cut = std::min(rest.find(WSTR(';')), rest.size());
        if (cut > 0) folders.push_back(PathOf(rest.substr(0, cut)));
        // The min covers the last entry, which has no ';' after it.
        rest.remove_prefix(std::min(cut + 1, rest.size()));
      }
    }
  } else {
    // A path with a folder part gets one empty folder, so each name is judged as written, relative
    // to the current folder.
    folders.emplace_back();
  }
  for (const auto& folder : folders) {
    for (const auto& name : names) {
      // Folders form the outer loop and names the inner one; the first candidate that is a usable
      // file ends the search.
      if (!judge(folder.empty() ? name : folder / name)) return std::nullopt;
    }
  }
  return bare ? "is not found in the Windows folder, the system folder or PATH" : "does not exist";
}

// What the launch makes of the arguments: whether any placeholder passes files, and the pairs
// that a % takes away. Walks them as CommandTemplate::Expand does: up to the first NUL that no %
// takes, a % as the very last character being written as it is.
struct ArgumentScan {
  bool Placeholder = false;
  std::vector<WString> Dropped;
};

// Example: -x %1 50%off gives Placeholder for %1 and drops %o. A % directly before a NUL takes the
// NUL too, giving the pair "%" NUL, which DroppedList calls the % at the end.
ArgumentScan ScanArguments(WStringView arguments) {
  ArgumentScan scan;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const WCHAR c = arguments[i];
    if (c == kNul) break;
    if (c != kPercent) continue;
    // A % as the last character is written as it is, so it is neither a placeholder nor dropped.
    if (i + 1 == arguments.size()) break;
    const WCHAR next = arguments[++i];
    if (next == WSTR('*') || (next >= WSTR('1') && next <= WSTR('9'))) {
      scan.Placeholder = true;
    } else {
      scan.Dropped.push_back(WString{kPercent, next});
    }
  }
  return scan;
}

// Three pairs read "%a", "%b" and "%c"; control characters are escaped by Quoted.
std::string DroppedList(const std::vector<WString>& dropped) {
  std::string text;
  for (std::size_t i = 0; i < dropped.size(); ++i) {
    if (i > 0) text += i + 1 == dropped.size() ? " and " : ", ";
    if (dropped[i][1] == kNul) {
      text += "the % at the end";
    } else if (dropped[i][1] == kSpace) {
      text += "\"% \" (a % before a space)";
    } else {
      text += Quoted(dropped[i]);
    }
  }
  return text;
}

// Used once per check: Run moves Result out, so a second Run would start from a moved-from result.
class Checker {
public:
  CatalogueCheck Run();

private:
  // A finding tied to one command, by its key name and offset.
  void Add(const Command& command, std::size_t offset, const char* code, Severity level, std::string message) {
    Result.Findings.push_back({command.KeyName, offset, code, level, std::move(message)});
  }
  // A finding about the whole catalogue, with no key name and no offset.
  void AddWide(const char* code, Severity level, std::string message) {
    Result.Findings.push_back({std::nullopt, std::nullopt, code, level, std::move(message)});
  }

  void CheckCommand(const CRegistryKey& key, const Command& command, std::size_t offset);
  void CheckMenuText(const CRegistryKey& key, const Command& command, std::size_t offset);
  void CheckKinds(const CRegistryKey& key, const Command& command, std::size_t offset);
  void CheckTemplate(const CRegistryKey& key, const Command& command, std::size_t offset);
  void CheckProgram(WStringView text, const ProgramPart& part, const Command& command, std::size_t offset);
  void CheckViews();

  CatalogueCheck Result;
  // Menu texts of the commands that can show, with the offset of the first to show each.
  std::map<WString, std::pair<std::size_t, WString>> Shown;
};

// The first half judges the raw default value. The second half uses command.MenuText as
// ReadCommand parsed it, and falls back to the key name when that text is empty.
void Checker::CheckMenuText(const CRegistryKey& key, const Command& command, std::size_t offset) {
  const std::string name = Quoted(command.KeyName);
  const StringValue value = InspectStringValue(key, nullptr);
  if (value.State == StringState::Missing) {
    Add(command, offset, "menu-text-missing", Severity::Warning,
        "No menu text: the item shows the key's name " + name + "; set the key's default value to the text to show.");
  } else if (value.State != StringState::Usable) {
    Add(command, offset, "value-unusable", Severity::Warning,
        "The default value (menu text) " + Reason(value) + ", so the item shows the key's name " + name +
            "; make it a REG_SZ string.");
  } else if (UpToNul(value.Text).empty()) {
    Add(command, offset, "menu-text-empty", Severity::Warning,
        "The menu text is empty: the item shows no text at all; set the key's default value to the text to show.");
  }

  // What the menu shows, for the commands that can show at all.
  if ((command.Kinds & kAllKinds) == 0) return;
  // A text whose first character is NUL shows nothing, and nothing is recorded for it in Shown.
  const WString shown(command.MenuText.empty() ? WStringView(command.KeyName) : UpToNul(command.MenuText));
  if (shown.empty()) return;
  // try_emplace keeps the first command's offset and key name, so each later duplicate is reported
  // against the first one. The texts are compared exactly, case included.
  const auto [first, inserted] = Shown.try_emplace(shown, offset, command.KeyName);
  if (!inserted) {
    Add(command, offset, "menu-text-duplicate", Severity::Warning,
        "The item shows " + Quoted(shown) + ", like the command " + Quoted(first->second.second) + " at offset " +
            std::to_string(first->second.first) + ": users cannot tell the two apart; give one another text.");
  }
}

// The first query asks only for the type and size, with no buffer. A missing "Type" value gives no
// finding.
void Checker::CheckKinds(const CRegistryKey& key, const Command& command, std::size_t offset) {
  DWORD type = REG_NONE;
  DWORD size = 0;
  const LONG result = ::RegQueryValueExW(key.Key, WSTR("Type"), nullptr, &type, nullptr, &size);
  if (result == ERROR_FILE_NOT_FOUND) return;
  if (result != ERROR_SUCCESS || type != REG_DWORD || size != sizeof(DWORD)) {
    // Example: a REG_DWORD of 8 bytes gives "is a REG_DWORD of 8 bytes".
    const std::string what = result != ERROR_SUCCESS ? "cannot be read: " + ErrorText(result)
                             : type != REG_DWORD     ? "is " + TypeName(type)
                                                     : "is a REG_DWORD of " + std::to_string(size) + " bytes";
    Add(command, offset, "type-ignored", Severity::Warning,
        "\"Type\" " + what + ", not a 4-byte REG_DWORD, so it is ignored and the command is offered for every "
            "kind of file; write it as dword:0000000N.");
    return;
  }
  // The kinds come from the parsed command, not from this second read.
  const DWORD kinds = command.Kinds;
  // Type 0x10 has no kind bit, so the command never shows. Type 0x11 is reported with unknown bits
  // 0x00000010 and shows for native images only.
  if ((kinds & kAllKinds) == 0) {
    Add(command, offset, "kinds-never", Severity::Warning,
        "\"Type\" is " + Hex(kinds) + ", which has none of the kind bits 1 (native), 2 (COM server), 4 (managed): "
            "the command never shows; set those bits, or remove the command.");
  } else if ((kinds & ~kAllKinds) != 0) {
    Add(command, offset, "kinds-unknown-bits", Severity::Warning,
        "\"Type\" is " + Hex(kinds) + ", with bits other than 1, 2 and 4 (" + Hex(kinds & ~kAllKinds) +
            "), which mean nothing; the command shows for " + KindList(kinds) + " only.");
  }
}

// The checks run in this order: empty program, undefined variables, whether the program can be
// checked here, whether it exists, and last a hint about quoting.
void Checker::CheckProgram(WStringView text, const ProgramPart& part, const Command& command, std::size_t offset) {
  const WString& program = command.Template.Program;
  if (program.empty()) {
    Add(command, offset, "program-empty", Severity::Error,
        std::string(part.Quoted ? "The program in quotes is empty"
                                : "The command begins with a space, so its program is empty") +
            ": picking the item fails to start anything; write the program first, without a space before it.");
    return;
  }
  // The unexpanded Raw text is scanned, because once expanded an undefined reference would look
  // like an ordinary name.
  if (const std::vector<WString> undefined = UndefinedVariables(part.Raw); !undefined.empty()) {
    std::string names;
    for (const WString& name : undefined) names += (names.empty() ? "%" : ", %") + platform::ToUtf8(name) + "%";
    Add(command, offset, "program-undefined-variable", Severity::Warning,
        "The program names " + names + ", not defined here: it stays as written and the program " +
            Quoted(program) + " is not found unless the user's environment defines it; use a defined variable or a "
            "full path.");
    return;  // the path is not the one the user's environment will make of it
  }
  // On Linux a program that is not an absolute Linux path is not judged at all.
  if (!Checkable(program)) return;
  const std::optional<std::string> problem = ProgramProblem(program);
  if (!problem) return;

  std::string hint;
  // The hint is only for an unquoted program that was cut off at a space.
  if (!part.Quoted && part.Ended) {
    // An unquoted program ends at its first space: perhaps a longer prefix was meant.
    const WStringView line = UpToNul(text);
    // Each longer prefix that ends before a space is expanded and judged. Example: for C:\Program
    // Files\App\app.exe %1 the program is C:\Program, and the prefix ending before " %1" is found,
    // so it is named in the hint.
    for (std::size_t space = line.find(kSpace); space != WStringView::npos; space = line.find(kSpace, space + 1)) {
      // A space at position 0 would give an empty prefix.
      if (space == 0) continue;
      const std::optional<WString> longer = ExpandAll(WString(line.substr(0, space)));
      if (!longer || *longer == program || !Checkable(*longer) || ProgramProblem(*longer)) continue;
      hint = " The program is not in quotes, so it ends at the first space, but " + Quoted(*longer) +
             " exists: put the program's path in double quotes.";
      break;
    }
    // With no existing prefix, a slash or backslash after the program still suggests a path that
    // was split at a space.
    if (hint.empty() && line.substr(part.Raw.size()).find_first_of(WSTR("\\/")) != WStringView::npos) {
      hint = " If the program's path holds a space, put it in double quotes: without them the program ends at the "
             "first space.";
    }
  }
  Add(command, offset, "program-not-found", Severity::Error,
      "The program " + Quoted(program) + " " + *problem + ": picking the item shows an error instead of starting it." +
          (hint.empty() ? " Correct the path in \"Command\"." : hint));
}

// Reads "Command" itself, apart from the parsed template. Every error stops the later checks for
// this command.
void Checker::CheckTemplate(const CRegistryKey& key, const Command& command, std::size_t offset) {
  const StringValue value = InspectStringValue(key, WSTR("Command"));
  if (value.State == StringState::Missing) {
    Add(command, offset, "command-empty", Severity::Error,
        "No \"Command\" value: picking the item starts nothing useful; set \"Command\" to the program and its "
        "arguments.");
    return;
  }
  if (value.State != StringState::Usable) {
    Add(command, offset, "value-unusable", Severity::Error,
        "\"Command\" " + Reason(value) + ", so it reads as empty and picking the item starts nothing useful; make it "
            "a REG_SZ string.");
    return;
  }
  const WStringView text = value.Text;
  if (UpToNul(text).empty()) {
    Add(command, offset, "command-empty", Severity::Error,
        "\"Command\" is empty: picking the item starts nothing useful; set it to the program and its arguments.");
    return;
  }

  const ProgramPart part = SplitProgram(text);
  WCHAR buffer[CommandTemplate::kProgramBufferLength] = {};
  // needed counts the terminating NUL, so a result that does not fit the handler's buffer has
  // needed - 1 characters of text.
  const DWORD needed = ::ExpandEnvironmentStringsW(part.Raw.c_str(), buffer, CommandTemplate::kProgramBufferLength);
  if (needed == 0 || needed > CommandTemplate::kProgramBufferLength) {
    Add(command, offset, "program-expansion-failed", Severity::Error,
        "The program " + Shortened(part.Raw) +
            (needed == 0 ? " cannot be expanded"
                         : " expands to " + std::to_string(needed - 1) + " characters, more than the 259 allowed") +
            ", so the whole command is dropped and picking the item starts nothing; shorten the program's path.");
    return;
  }
  // With an unclosed quote the whole value is the program, so only the program is judged and the
  // argument checks are skipped.
  if (part.Quoted && !part.Ended) {
    Add(command, offset, "quote-unclosed", Severity::Warning,
        "The program's opening quote is never closed, so the program takes in the whole value and no arguments "
        "are passed; close the quote after the program's path.");
    CheckProgram(text, part, command, offset);
    return;
  }
  CheckProgram(text, part, command, offset);
  // The arguments are taken from the parsed template, so the scan sees what CommandTemplate made
  // of the value.
  const ArgumentScan scan = ScanArguments(command.Template.Arguments);
  if (!scan.Dropped.empty()) {
    Add(command, offset, "percent-dropped", Severity::Warning,
        "The arguments hold " + DroppedList(scan.Dropped) +
            ": a % takes the character after it away unless it is %* or %1 to %9, so these vanish from the command "
            "line; the arguments can hold no literal % and no environment variable.");
  }
  // Reported even when pairs were dropped, since dropped pairs pass no files.
  if (!scan.Placeholder) {
    Add(command, offset, "no-placeholder", Severity::Warning,
        "The arguments have no %* or %1 to %9: the program starts without the selected files; add %* (every file) "
        "or %1 (the first).");
  }
}

// Findings for one command come out in this order: menu text, help text, template, kinds.
void Checker::CheckCommand(const CRegistryKey& key, const Command& command, std::size_t offset) {
  CheckMenuText(key, command, offset);
  const StringValue help = InspectStringValue(key, WSTR("HelpString"));
  if (help.State != StringState::Usable && help.State != StringState::Missing) {
    Add(command, offset, "value-unusable", Severity::Warning,
        "\"HelpString\" " + Reason(help) + ", so the item has no help text; make it a REG_SZ string.");
  }
  CheckTemplate(key, command, offset);
  CheckKinds(key, command, offset);
}

// The 64-bit Lumbrisk reads the 64-bit registry view and the 32-bit one the 32-bit view: on
// 64-bit Windows both are loaded (Explorer, and 32-bit programs' file dialogs). On 32-bit
// Windows, and on the Linux substitute, the view bits are ignored and both opens find one key.
void Checker::CheckViews() {
  // False when the key cannot be opened in that view or has no subkeys.
  const auto hasCommands = [](REGSAM view) {
    CRegistryKey key;
    if (key.Open(HKEY_LOCAL_MACHINE, kCatalogueKeyPath, KEY_READ | view) != ERROR_SUCCESS) return false;
    return key.HasSubkeys();
  };
  const bool in32 = hasCommands(KEY_WOW64_32KEY);
  const bool in64 = hasCommands(KEY_WOW64_64KEY);
  // Both views having commands, or neither, gives no finding here; an empty catalogue is reported
  // by Run.
  if (in32 == in64) return;
  const std::string has = in64 ? "64-bit" : "32-bit";
  const std::string lacks = in64 ? "32-bit" : "64-bit";
  AddWide("one-view-only", Severity::Warning,
          "Only the " + has + " registry view has commands under " + kCatalogueKey + ": the " + lacks +
              " Lumbrisk shows none; import the catalogue into both views (reg import FILE /reg:32 and /reg:64).");
}

CatalogueCheck Checker::Run() {
  CRegistryKey configuration;
  // No view bits are given, so this reads the process's own registry view.
  const LONG opened = configuration.Open(HKEY_LOCAL_MACHINE, kCatalogueKeyPath, KEY_READ);
  if (opened == ERROR_FILE_NOT_FOUND) {
    AddWide("catalogue-missing", Severity::Warning,
            "There is no " + kCatalogueKey + ": the menu gets no items; import a catalogue.");
  } else if (opened != ERROR_SUCCESS) {
    AddWide("catalogue-unreadable", Severity::Error,
            kCatalogueKey + " cannot be opened for reading (" + ErrorText(opened) +
                "): the menu gets no items; let users read the key.");
  } else {
    std::vector<WCHAR> name(kNameBufferLength);
    std::size_t subkeys = 0;
    for (DWORD index = 0;; ++index) {
      // The buffer is cleared before each call, so no characters are left from a longer earlier
      // name.
      std::fill(name.begin(), name.end(), kNul);
      DWORD length = kNameBufferLength;
      FILETIME written{};
      const LONG listed =
          ::RegEnumKeyExW(configuration.Key, index, name.data(), &length, nullptr, nullptr, nullptr, &written);
      if (listed == ERROR_NO_MORE_ITEMS) break;
      if (listed != ERROR_SUCCESS) {
        AddWide("enumeration-stopped", Severity::Error,
                "Listing the commands stopped after " + std::to_string(index) + " keys (" + ErrorText(listed) +
                    "): the menu leaves out every later command.");
        break;
      }
      ++subkeys;
      // The min keeps the string inside the buffer, whatever length the call reports.
      const WString keyName(name.data(), std::min<DWORD>(length, kNameBufferLength));
      CRegistryKey subkey;
      // A key that cannot be opened is reported with its name but no offset, and it takes no
      // offset from the commands after it.
      if (const LONG error = subkey.Open(configuration.Key, keyName.c_str(), KEY_READ); error != ERROR_SUCCESS) {
        Result.Findings.push_back({keyName, std::nullopt, "key-unreadable", Severity::Error,
                                   "The command's key cannot be opened for reading (" + ErrorText(error) +
                                       "): the menu leaves the command out; let users read the key."});
        continue;
      }
      // Offsets number the commands that opened, from 0, in enumeration order.
      const std::size_t offset = Result.Commands++;
      CheckCommand(subkey, ReadCommand(subkey, keyName), offset);
    }
    // subkeys also counts keys that could not be opened, so it is 0 only when the catalogue lists
    // no subkeys at all.
    if (subkeys == 0) {
      AddWide("catalogue-missing", Severity::Warning,
              kCatalogueKey + " has no command subkeys: the menu gets no items; import a catalogue.");
    }
  }
  // Runs even when the catalogue is missing or unreadable in this view, since the other view may
  // still hold commands.
  CheckViews();
  return std::move(Result);
}

}  // namespace

// Two reads: the first asks only for the type and size, the second fetches exactly that many
// bytes. A missing value comes back with the StringValue untouched.
StringValue InspectStringValue(const CRegistryKey& key, LPCWSTR valueName) {
  StringValue value;
  const LONG queried = ::RegQueryValueExW(key.Key, valueName, nullptr, &value.Type, nullptr, &value.Size);
  if (queried == ERROR_FILE_NOT_FOUND) return value;
  if (queried != ERROR_SUCCESS) {
    value.State = StringState::Unreadable;
    value.Error = queried;
    return value;
  }
  // The tests run in this order: type, size limit, odd size, zero size. A REG_DWORD is NotString
  // whatever its size, and a REG_SZ of 7 bytes is OddSize.
  if (value.Type != REG_SZ && value.Type != REG_EXPAND_SZ) {
    value.State = StringState::NotString;
  } else if (value.Size > kMaxStringBytes) {
    value.State = StringState::TooLong;
  } else if (value.Size % sizeof(WCHAR) != 0) {
    value.State = StringState::OddSize;
  } else if (value.Size == 0) {
    value.State = StringState::NoData;
  } else {
    std::vector<WCHAR> data(value.Size / sizeof(WCHAR));
    DWORD size = value.Size;
    DWORD type = REG_NONE;
    const LONG read =
        ::RegQueryValueExW(key.Key, valueName, nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size);
    // A different result, type or size on the second read means the value changed between the two
    // reads.
    if (read != ERROR_SUCCESS || type != value.Type || size != value.Size) {
      // Changed between the two reads.
      value.State = StringState::Unreadable;
      value.Error = read != ERROR_SUCCESS ? read : ERROR_INVALID_DATA;
    } else if (data.back() != kNul) {
      value.State = StringState::Unterminated;
    } else {
      value.State = StringState::Usable;
      value.Text.assign(data.begin(), data.end());
    }
  }
  return value;
}

CatalogueCheck CheckCatalogue() { return Checker().Run(); }

}  // namespace host
