// .reg files, the text that regedit exports and `reg import` reads: loaded into the registry and
// saved from it through the Win32 registry calls alone, so the same code serves Windows and the
// portable registry.
//
// Reading. A file is parsed whole into a list of key changes before anything is applied; a
// malformed file gives a Problem naming its line and nothing of it is applied.
// - Text: UTF-16LE after a byte-order mark FF FE; UTF-8 after EF BB BF (it must be valid then);
//   other 8-bit text is UTF-8 when the whole file is valid UTF-8, else Windows-1252, the ANSI code
//   page of the machines that write such files (a Windows-1252 text with letters beyond ASCII is
//   almost never valid UTF-8). UTF-16BE is refused. Lines end with CRLF, LF or a lone CR. A NUL
//   character anywhere is an error: names are NUL-terminated in the registry calls.
// - The first line is "Windows Registry Editor Version 5.00" or "REGEDIT4". After it, a line is
//   blank, a comment (';'), a key line or a value line; leading and trailing spaces and tabs are
//   ignored. Anything else is an error, where regedit would skip the line silently.
// - [ROOT\path] opens (creating as needed) a key; [-ROOT\path] deletes a key with its whole tree,
//   and deleting a key that is not there is no error. ROOT is HKEY_LOCAL_MACHINE,
//   HKEY_CURRENT_USER, HKEY_CLASSES_ROOT, HKEY_USERS or HKEY_CURRENT_CONFIG, or the short forms
//   HKLM, HKCU, HKCR, HKU, HKCC that reg.exe (Windows' and Wine's) accepts; without regard to
//   case. The key name runs to the last ']' of the line, which must end there. A path has no
//   empty component, no component over 255 characters and at most 512 levels (Windows' limits);
//   a root cannot be deleted.
// - Value lines: "name"=DATA, or @=DATA for the default value ("" names it too). A value line
//   before the first key line, or after a [-KEY] line, is an error (regedit drops it). DATA is
//   - (delete the value; a missing value is no error), "text" (REG_SZ, stored with its NUL),
//   dword:X with 1 to 8 hex digits, hex:BYTES (REG_BINARY) or hex(N):BYTES with N in hex (any
//   type, hex(b) being REG_QWORD). BYTES are comma-separated hex bytes of one or two digits; a
//   '\' after a comma continues them on the next line, whose leading spaces are skipped. Type
//   words are lower case, as regedit writes and Wine reads them.
// - Escapes in names and strings: \\ and \" as regedit writes them, and \n and \r (line feed,
//   carriage return) as Wine's regedit writes them. Any other backslash is an error: regedit
//   drops it silently, so a hand-written "C:\Tools\x.exe" would become "C:Toolsx.exe".
// - hex(N) bytes go to the registry as written, except in REGEDIT4 files, whose hex(1), hex(2)
//   and hex(7) bytes are ANSI (Windows-1252) text that is widened to UTF-16LE, as the ANSI
//   registry calls store it. (Wine's reg also widens them in 8-bit 5.00 files; we do not: the
//   5.00 format defines them as UTF-16LE, whatever the file's own encoding.)
//
// Applying. The changes are made in file order through the registry calls. A key line opens its
// key, creating the missing levels one RegCreateKeyExW per level (each call's disposition says
// whether it made the level); its values are read before they are changed (so a key that may be
// written but not read is refused) and then set or deleted. A deletion reads the tree, then
// removes it leaves first with RegDeleteKeyW. Each change is logged with what it replaced. When
// one fails (access denied, a name the registry refuses), the log is undone in reverse order: keys
// that were made are deleted, deleted trees are put back (the keys that went, with their values),
// and changed keys get their former values back in their former order. The registry is then as it
// was and the Problem names the failing line. Only if undoing fails as well (the registry changed
// under us) does part of the file stay applied; the Problem says so and is PartlyApplied.
//
// Saving. The 5.00 format as regedit exports it: UTF-16LE with a byte-order mark, CRLF, a blank
// line after the header and after each key; every key (empty ones too) gets a [KEY] line, in
// enumeration order, depth first; the default value comes first as @, then the others in
// enumeration order. A REG_SZ that is a proper NUL-terminated string without NULs or line breaks
// inside is written "..." (\\ and \" escaped); a REG_DWORD of exactly 4 bytes is dword:%08x;
// everything else is hex: (REG_BINARY) or hex(N): with regedit's wrapping (a line breaks with
// ",\" once it is past 76 characters, and goes on indented by two spaces). Strings that are not
// proper strings go out as hex(1) or hex(2) bytes, so loading the file gives back the same bytes.
// Line breaks in value names are written as \n and \r; a key name with a line break cannot be
// written and fails the save.
//
// Saving into an existing file keeps its form (see Form): its encoding, header and line ends, and
// its comments, each above the key or value line it stood above. A REGEDIT4 file gets its hex(1),
// hex(2) and hex(7) bytes as Windows-1252 text again. Text that the file's encoding cannot hold
// (a character outside Windows-1252, a lone UTF-16 surrogate in a UTF-8 file) fails the save
// rather than change the encoding: the caller writes nothing.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win32.h"

namespace platform::regfile {

// What went wrong, and where: Line is the file's line (from 1) or 0 when no line is to blame.
struct Problem {
  std::size_t Line = 0;
  std::string Message;  // UTF-8
  bool PartlyApplied = false;  // a failed apply that could not be wholly undone

  // "line 7: expected '=' after the value name", or just the message when Line is 0.
  std::string Text() const;
};

struct ValueChange {
  std::size_t Line = 0;
  WString Name;  // empty for the default value
  bool Delete = false;
  DWORD Type = REG_NONE;
  std::vector<BYTE> Data;
};

// One key line of a file with the value lines below it.
struct KeyChange {
  std::size_t Line = 0;
  HKEY Root = nullptr;
  WString Path;  // below Root, components joined by '\'; empty for the root itself
  bool Delete = false;
  std::vector<ValueChange> Values;  // always empty for a deletion
};

// How a file's bytes are text. An 8-bit file of ASCII alone is Windows-1252 when it is a REGEDIT4
// file (the ANSI code page regedit wrote them in), else UTF-8.
enum class Encoding { Utf16Le, Utf8WithMark, Utf8, Windows1252 };

// Comment lines (with blank lines between them) above a key line, or above a value line of it.
struct CommentBlock {
  HKEY Root = nullptr;
  WString Path;
  bool AboveValue = false;
  WString Value;  // the value's name when AboveValue; empty for the default value
  std::vector<WString> Lines;
};

// What a save into a file keeps of it. A comment belongs to the line below it that sets something:
// a key line [KEY] or a value line "name"=DATA; comments above a deletion go on to the next such
// line. Comments above the first line of all that are set apart from it by a blank line are the
// file's preamble and stay at its top; comments after the last line stay at its end. A comment
// whose key or value is gone when saving goes with it.
struct Form {
  Encoding Text = Encoding::Utf16Le;
  bool Regedit4 = false;
  WString LineEnd = WSTR("\r\n");
  std::vector<WString> Preamble;
  std::vector<CommentBlock> Comments;
  std::vector<WString> Trailer;
};

struct Parsed {
  std::vector<KeyChange> Changes;
  std::optional<Problem> Error;  // set when the file is malformed; Changes is then empty
  Form Layout;                   // the file's form, for saving back into it
};

// Parses a whole file, applying nothing.
Parsed Parse(std::string_view fileBytes);

// Applies parsed changes in order; on failure undoes what it did (see above).
std::optional<Problem> Apply(const std::vector<KeyChange>& changes);

// Parse and Apply.
std::optional<Problem> Load(std::string_view fileBytes);
// Reads the file and loads it; a file that cannot be read is a Problem of line 0.
std::optional<Problem> LoadFile(const std::filesystem::path& path);

// A key to save with everything below it: Root and a path below it (empty for the root). The
// path is written as given; the names below it as the registry has them.
struct Subtree {
  HKEY Root = nullptr;
  WString Path;
};

// The whole registry, each key once. HKEY_CLASSES_ROOT is a view of
// HKEY_LOCAL_MACHINE\SOFTWARE\Classes (on Windows merged with the user's classes), so it is never
// among them. On Windows the current user is a key of HKEY_USERS and the current configuration
// one of HKEY_LOCAL_MACHINE: the machine and the users. The portable registry keeps the current
// user, the users and the configuration apart: all four.
std::vector<Subtree> WholeRegistry();

struct Saved {
  std::string Bytes;             // the file; empty when Error is set
  std::optional<Problem> Error;  // a key that cannot be read or written, with its name
};

// Saves the subtrees, in the given order, into one file of the given form (by default regedit's
// own: UTF-16LE, version 5.00, CRLF). A subtree whose key does not exist is left out; one that
// cannot be read, or text the form's encoding cannot hold, fails the save.
Saved Save(const std::vector<Subtree>& subtrees, const Form& form = {});
// Saves into a file in regedit's form: written to a uniquely named file beside it first and
// renamed over it, so a failed save leaves the old file as it was. (The host's store keeps its
// file's form, lock and identity: see host/store_file.h.)
std::optional<Problem> SaveFile(const std::filesystem::path& path, const std::vector<Subtree>& subtrees);

}  // namespace platform::regfile
