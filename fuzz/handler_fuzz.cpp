// Fuzz target for a whole right-click on the portable build: a catalogue written into the
// substitute's registry from the input (any value types and bytes), one to three files written to
// a private folder and classified for real, then Initialize through a CF_HDROP data object,
// QueryContextMenu, GetCommandString for every offset in both forms, and InvokeCommand, with
// process starts recorded instead of run. Beyond the sanitizers' own checks it holds every run to:
// - the catalogue is what a reading of the values written gives, in the registry's order;
// - every menu item has an identifier within the range given, the items are exactly the commands
//   that apply and fit, in catalogue order at indexMenu, and the result claims the right count;
// - help texts come back cut to the capacity, NUL-terminated, nothing written beyond it;
// - a started command line equals an expansion of the template written here from the template
//   rules, over the files the command applies to; a failed start shows the error box;
// - after the last Release no handle, view, key, drop-list block or module lock is left.
// The input's layout is described in handler_input.h.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "fuzz/fuzz_check.h"
#include "fuzz/handler_input.h"
#include "handler/quillet.h"
#include "handler/registry_key.h"
#include "host/drop_list_data_object.h"
#include "host/handler_session.h"
#include "platform/testing.h"
#include "platform/text.h"
#include "platform/win32.h"
#include "server/module_state.h"
#include "tools/make_samples/samples.h"

namespace {

using namespace handlerfuzz;
namespace testing = platform::testing;

// The limits the handler works to, restated here rather than taken from its headers.
constexpr std::size_t kPathLength = 259;            // a drop-list path is cut to this
constexpr std::size_t kValueBytes = 0xFFFE;         // the longest string value read
constexpr std::size_t kProgramBuffer = 260;         // the expanded program, with its NUL
constexpr std::size_t kCommandLineLimit = 32767;    // the platform's, with the NUL
constexpr HRESULT kTextCut = static_cast<HRESULT>(0x8007007Au);
constexpr DWORD kFaultError = ERROR_ACCESS_DENIED;

// Environment variables a program may name; one expands past the program buffer.
const char* const kVariables[][2] = {
    {"LUMBRISK_FUZZ_DIR", "/opt/fuzz tools"},
    {"LUMBRISK_FUZZ_LONG", nullptr},  // 300 characters, set in Setup
};

HRESULT FromWin32(DWORD error) { return static_cast<HRESULT>(0x80070000u | (error & 0xFFFF)); }

class Reader {
public:
  Reader(const std::uint8_t* data, std::size_t size) : Data(data), Size(size) {}

  std::uint8_t U8() { return At < Size ? Data[At++] : 0; }
  std::uint16_t U16() { return static_cast<std::uint16_t>(U8() | U8() << 8); }
  std::uint32_t U32() { return U16() | static_cast<std::uint32_t>(U16()) << 16; }
  std::string Blob() {
    const std::size_t length = std::min<std::size_t>(U16(), Size - At);
    std::string bytes(reinterpret_cast<const char*>(Data) + At, length);
    At += length;
    return bytes;
  }

private:
  const std::uint8_t* Data;
  std::size_t Size;
  std::size_t At = 0;
};

WString Utf16Le(std::string_view bytes) {
  WString text(bytes.size() / 2, 0);
  for (std::size_t i = 0; i < text.size(); ++i) {
    text[i] = static_cast<WCHAR>(static_cast<unsigned char>(bytes[2 * i]) |
                                 static_cast<unsigned char>(bytes[2 * i + 1]) << 8);
  }
  return text;
}

// A name that both the registry and the file system take as given: no separators, no control
// characters, no lone surrogates (which the file system's UTF-8 could not hold), at most 60 units.
WString NameFrom(std::string_view bytes) {
  WString name = Utf16Le(bytes).substr(0, 60);
  for (WCHAR& c : name) {
    if (c < 0x20 || c == WSTR('/') || c == WSTR('\\') || (c >= 0xD800 && c <= 0xDFFF)) c = WSTR('_');
  }
  return name;
}

// ---- The reference: what the catalogue, the menu and the launch must give ----

struct RefCommand {
  WString KeyName;
  WString MenuText;
  WString HelpText;
  DWORD Kinds = 7;
  WString Program;
  WString Arguments;
};

struct RawValue {
  DWORD Type = REG_NONE;
  std::string Bytes;
};

struct SubkeyPlan {
  WString Name;
  bool Unreadable = false;
  std::optional<RawValue> Default, Help, Command, Type;
};

// A string value as the catalogue reads it: its text with the terminating NUL, or empty when it is
// missing, of another type, too long, of odd size or not NUL-terminated. No data reads as empty.
WString ReadAsString(const std::optional<RawValue>& value) {
  if (!value || (value->Type != REG_SZ && value->Type != REG_EXPAND_SZ)) return {};
  const std::string& bytes = value->Bytes;
  if (bytes.size() > kValueBytes || bytes.size() % 2 != 0) return {};
  if (bytes.empty()) return {};
  const WString text = Utf16Le(bytes);
  if (text.back() != 0) return {};
  return text;
}

DWORD ReadAsKinds(const std::optional<RawValue>& value) {
  if (!value || value->Type != REG_DWORD || value->Bytes.size() != 4) return 7;
  DWORD kinds = 0;
  std::memcpy(&kinds, value->Bytes.data(), 4);
  return kinds;
}

// The template rules: a quoted program runs to the next quote, an unquoted one to the first
// space; the program's environment references are expanded (by the platform) into 260
// characters; the arguments are everything after the ending character. A program that needs more
// than the buffer, or a failed expansion, leaves the template empty; a program with no ending
// character leaves the arguments empty (both are the handler's documented choices).
void ParseTemplate(const WString& text, WString& program, WString& arguments) {
  program.clear();
  arguments.clear();
  if (text.empty()) return;
  const bool quoted = text[0] == WSTR('"');
  const std::size_t start = quoted ? 1 : 0;
  std::size_t end = start;
  while (end < text.size() && text[end] != (quoted ? WSTR('"') : WSTR(' '))) ++end;
  const WString raw = text.substr(start, end - start);
  WCHAR expanded[kProgramBuffer] = {};
  const DWORD needed = ::ExpandEnvironmentStringsW(raw.c_str(), expanded, kProgramBuffer);
  if (needed == 0 || needed > kProgramBuffer) return;
  program.assign(expanded, needed - 1);
  if (end < text.size()) arguments = text.substr(end + 1);
}

void AppendPath(WString& line, const WString& path) {
  line += WSTR('"');
  line += path;
  line += WSTR("\" ");
}

WString ExpandTemplate(const RefCommand& command, const std::vector<WString>& paths) {
  WString line = WSTR("\"") + command.Program + WSTR("\" ");
  const WString& a = command.Arguments;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] != WSTR('%')) {
      line += a[i];
    } else if (i + 1 == a.size()) {
      line += WSTR('%');
    } else {
      const WCHAR next = a[++i];
      if (next == WSTR('*')) {
        for (const WString& path : paths) AppendPath(line, path);
      } else if (next >= WSTR('1') && next <= WSTR('9')) {
        const std::size_t n = static_cast<std::size_t>(next - WSTR('0'));
        if (n <= paths.size()) AppendPath(line, paths[n - 1]);
      }
    }
  }
  return line;
}

WString UpToNul(const WString& text) { return text.substr(0, text.find(WSTR('\0'))); }

// ---- Setting the stage ----

const std::filesystem::path& Folder() {
  static const std::filesystem::path folder = [] {
    // Beside the fuzzer, one per process: parallel jobs don't meet, and a crashed run leaves
    // nothing behind elsewhere.
    std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe").parent_path() /
                                 "handler_fuzz.files" / std::to_string(::getpid());
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path);
    std::atexit([] { std::error_code ignored; std::filesystem::remove_all(Folder(), ignored); });
    return path;
  }();
  return folder;
}

const std::vector<samples::Sample>& Samples() {
  static const std::vector<samples::Sample> all = [] {
    std::vector<samples::Sample> mappable;
    for (samples::Sample& sample : samples::BundledSamples()) {
      if (!sample.Unmappable) mappable.push_back(std::move(sample));
    }
    return mappable;
  }();
  return all;
}

void Setup() {
  static const bool done = [] {
    ::setenv(kVariables[0][0], kVariables[0][1], 1);
    ::setenv(kVariables[1][0], std::string(300, 'x').c_str(), 1);
    testing::RecordProcessStarts(true);
    // What the module's start-up loads from its string table: the error box's caption. The
    // string table is not linked here, so the fuzzer stands in for start-up.
    DisplayName = ::SysAllocString(WSTR("Lumbrisk"));
    CHECK(DisplayName != nullptr);
    return true;
  }();
  (void)done;
}

void WriteValue(HKEY key, LPCWSTR name, const std::optional<RawValue>& value) {
  if (!value) return;
  CHECK(::RegSetValueExW(key, name, 0, value->Type, reinterpret_cast<const BYTE*>(value->Bytes.data()),
                         static_cast<DWORD>(value->Bytes.size())) == ERROR_SUCCESS);
}

std::optional<RawValue> ValueFrom(Reader& in) {
  RawValue value;
  const std::uint8_t selector = in.U8();
  value.Type = selector == kRawType ? in.U32() : kValueTypes[selector % std::size(kValueTypes)];
  const std::string data = in.Blob();
  const unsigned times = 1 + in.U8() * kRepeatUnit;
  // Enough to pass every limit; more only costs time.
  for (unsigned i = 0; i < times && value.Bytes.size() < 0x11000; ++i) value.Bytes += data;
  return value;
}

// Writes the catalogue and returns the reference of what the handler must load from it.
std::vector<RefCommand> WriteCatalogue(const std::vector<SubkeyPlan>& subkeys, bool withKey) {
  testing::ResetRegistry();
  if (!withKey) return {};
  CRegistryKey configuration;
  CHECK(::RegCreateKeyExW(HKEY_LOCAL_MACHINE, WSTR("SOFTWARE\\Orvelle\\Kestrane"), 0, nullptr, 0, KEY_ALL_ACCESS,
                          nullptr, &configuration.Key, nullptr) == ERROR_SUCCESS);
  for (const SubkeyPlan& plan : subkeys) {
    CRegistryKey key;
    CHECK(::RegCreateKeyExW(configuration.Key, plan.Name.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key.Key,
                            nullptr) == ERROR_SUCCESS);
    WriteValue(key.Key, nullptr, plan.Default);
    WriteValue(key.Key, WSTR("HelpString"), plan.Help);
    WriteValue(key.Key, WSTR("Command"), plan.Command);
    WriteValue(key.Key, WSTR("Type"), plan.Type);
  }
  for (const SubkeyPlan& plan : subkeys) {
    if (!plan.Unreadable) continue;
    const WString path = WSTR("SOFTWARE\\Orvelle\\Kestrane\\") + plan.Name;
    CHECK(testing::SetKeyAccess(HKEY_LOCAL_MACHINE, path.c_str(), testing::KeyAccess::Unreadable) == ERROR_SUCCESS);
  }

  // The registry's own order of the subkeys; every name starts with a letter of its own.
  std::vector<RefCommand> catalogue;
  for (DWORD index = 0;; ++index) {
    WCHAR name[256] = {};
    DWORD length = 256;
    if (::RegEnumKeyExW(configuration.Key, index, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
      break;
    const WString keyName(name, length);
    const auto plan = std::find_if(subkeys.begin(), subkeys.end(),
                                   [&](const SubkeyPlan& s) { return s.Name == keyName; });
    CHECK(plan != subkeys.end());
    if (plan->Unreadable) continue;
    RefCommand command;
    command.KeyName = keyName;
    command.MenuText = ReadAsString(plan->Default);
    command.HelpText = ReadAsString(plan->Help);
    command.Kinds = ReadAsKinds(plan->Type);
    ParseTemplate(ReadAsString(plan->Command), command.Program, command.Arguments);
    catalogue.push_back(std::move(command));
  }
  CHECK(catalogue.size() == static_cast<std::size_t>(std::count_if(
                                subkeys.begin(), subkeys.end(), [](const SubkeyPlan& s) { return !s.Unreadable; })));
  return catalogue;
}

struct FilePlan {
  WString Path;                  // as the drop list names it
  std::optional<DWORD> Kinds;    // known for an untouched sample or a missing file
};

std::vector<FilePlan> WriteFiles(Reader& in) {
  std::vector<FilePlan> files;
  const unsigned count = 1 + in.U8() % 3;
  const WString folder = platform::FromUtf8(Folder().string());
  for (unsigned i = 0; i < count; ++i) {
    FilePlan file;
    const auto source = static_cast<FileSource>(in.U8() % kFileSourceCount);
    if (source == kLongPath) {
      // Nothing by this name exists, nor by its first 259 characters.
      file.Path = folder + WSTR("/") + WString(kPathLength + 1 + in.U16() % 512, WSTR('L'));
      file.Kinds = 0;
      files.push_back(std::move(file));
      continue;
    }
    // A digit of its own keeps the names apart and never "." or "..".
    const WString name = static_cast<WCHAR>(WSTR('0') + i) + NameFrom(in.Blob());
    file.Path = folder + WSTR("/") + name;
    const std::filesystem::path onDisk = Folder() / platform::ToUtf8(name);
    if (source == kMissing) {
      file.Kinds = 0;
    } else {
      std::string bytes;
      if (source == kOwnBytes) {
        bytes = in.Blob();
      } else {
        const samples::Sample& sample = Samples()[in.U8() % Samples().size()];
        bytes.assign(sample.Bytes.begin(), sample.Bytes.end());
        const std::size_t offset = in.U16();
        const std::string patch = in.Blob();
        if (patch.empty()) file.Kinds = sample.Kinds;
        if (offset < bytes.size()) bytes.replace(offset, std::min(patch.size(), bytes.size() - offset), patch);
      }
      std::ofstream out(onDisk, std::ios::binary | std::ios::trunc);
      out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      CHECK(out.good());
    }
    files.push_back(std::move(file));
  }
  return files;
}

void RemoveFiles() {
  for (const auto& entry : std::filesystem::directory_iterator(Folder())) std::filesystem::remove(entry.path());
}

void IdRange(std::uint8_t mode, std::uint32_t a, std::uint32_t b, UINT& first, UINT& last) {
  switch (mode % 4) {
    case 0:  // small ranges around the catalogue's size, sometimes ending before they start
      first = a % 0x10000;
      last = first + b % 64 - 8;
      break;
    case 1:
      first = a;
      last = b;
      break;
    case 2:  // at the top, where first + offset would wrap
      first = 0xFFFFFFFFu - a % 32;
      last = 0xFFFFFFFFu;
      break;
    default:
      first = a % 256;
      last = 0xFFFFFFFFu;
      break;
  }
}

constexpr testing::Call kFaultCalls[] = {
    testing::Call::CreateProcessW, testing::Call::InsertMenuW,        testing::Call::FormatMessageW,
    testing::Call::GlobalLock,     testing::Call::CreateFileW,        testing::Call::CreateFileMappingW,
    testing::Call::MapViewOfFileEx, testing::Call::GetFileSize,
};

struct Fault {
  bool On = false;
  testing::Call Call = testing::Call::CreateProcessW;
  unsigned Skip = 0;
  // Calls of the failing kind made so far, while that number is known.
  unsigned Calls = 0;
  bool CountKnown = true;

  bool Is(testing::Call call) const { return On && Call == call; }
  // Whether the next call of this kind fails.
  bool Pending(testing::Call call) const { return Is(call) && CountKnown && Calls == Skip; }
  // Whether it may fail, when the count is no longer known.
  bool MayFail(testing::Call call) const { return Is(call) && (!CountKnown || Calls == Skip); }
  // Whether the call that fails could be one that classifying a file makes.
  bool InClassification() const {
    return Is(testing::Call::CreateFileW) || Is(testing::Call::CreateFileMappingW) ||
           Is(testing::Call::MapViewOfFileEx) || Is(testing::Call::GetFileSize);
  }
};

// ---- The right-click ----

struct MenuRow {
  UINT Id;
  WString Text;
  bool operator==(const MenuRow&) const = default;
};

std::vector<MenuRow> RowsOf(HMENU menu) {
  std::vector<MenuRow> rows;
  const int count = ::GetMenuItemCount(menu);
  CHECK(count >= 0);
  for (int position = 0; position < count; ++position) {
    const int needed = ::GetMenuStringW(menu, static_cast<UINT>(position), nullptr, 0, MF_BYPOSITION);
    std::vector<WCHAR> text(static_cast<std::size_t>(std::max(needed, 0)) + 1);
    const int length =
        ::GetMenuStringW(menu, static_cast<UINT>(position), text.data(), static_cast<int>(text.size()), MF_BYPOSITION);
    rows.push_back({::GetMenuItemID(menu, position), WString(text.data(), static_cast<std::size_t>(std::max(length, 0)))});
  }
  return rows;
}

void CheckCatalogue(const CQuillet& handler, const std::vector<RefCommand>& reference) {
  CHECK(handler.Catalogue != nullptr);
  CHECK(handler.Catalogue->size() == reference.size());
  for (std::size_t i = 0; i < reference.size(); ++i) {
    const Command& got = (*handler.Catalogue)[i];
    const RefCommand& want = reference[i];
    CHECK(got.KeyName == want.KeyName);
    CHECK(got.MenuText == want.MenuText);
    CHECK(got.HelpText == want.HelpText);
    CHECK(got.Kinds == want.Kinds);
    CHECK(got.Template.Program == want.Program);
    CHECK(got.Template.Arguments == want.Arguments);
  }
}

// Calls InvokeCommand and checks its result, the started command line and the error box.
void Invoke(CQuillet& handler, std::uint8_t mode, std::uint16_t raw, const std::vector<RefCommand>& catalogue,
            const std::vector<SelectedFile>& files, Fault& fault) {
  static const char kVerb[] = "open";
  CMINVOKECOMMANDINFO info{};
  info.cbSize = sizeof info;
  std::size_t offset = 0;
  bool stringVerb = false;
  switch (mode % kVerbModeCount) {
    case kOffsetInRange:
      offset = raw % (catalogue.size() + 2);
      break;
    case kStringVerb:
      stringVerb = true;
      break;
    default:
      offset = raw;
      break;
  }
  info.lpVerb = stringVerb ? kVerb : reinterpret_cast<LPCSTR>(static_cast<ULONG_PTR>(offset));
  const HRESULT hr = static_cast<IContextMenu&>(handler).InvokeCommand(&info);
  const std::vector<WString> started = testing::TakeStartedCommandLines();
  const std::vector<testing::MessageBoxRecord> boxes = testing::TakeMessageBoxes();

  if (stringVerb || offset >= catalogue.size()) {
    CHECK(hr == E_INVALIDARG);
    CHECK(started.empty() && boxes.empty());
    return;
  }
  const RefCommand& command = catalogue[offset];
  std::vector<WString> paths;
  for (const SelectedFile& file : files) {
    if ((file.Kinds & command.Kinds) != 0) paths.push_back(file.Path);
  }
  if (paths.empty()) {
    CHECK(hr == S_FALSE);
    CHECK(started.empty() && boxes.empty());
    return;
  }
  const WString line = UpToNul(ExpandTemplate(command, paths));
  const bool tooLong = line.size() + 1 > kCommandLineLimit;
  HRESULT expected = S_OK;
  if (tooLong) {
    expected = FromWin32(ERROR_FILENAME_EXCED_RANGE);
  } else if (command.Program.empty()) {
    expected = FromWin32(ERROR_INVALID_PARAMETER);  // no program token to start
  }
  const HRESULT injected = FromWin32(kFaultError);
  const bool pending = fault.Pending(testing::Call::CreateProcessW);
  if (hr == injected && hr != expected) {
    CHECK(fault.MayFail(testing::Call::CreateProcessW));
    fault.Calls = fault.Skip + 1;
    fault.CountKnown = true;
  } else {
    CHECK(hr == expected);
    if (!tooLong) {
      // The start was tried: it went through, so it was not the one to fail.
      CHECK(!pending);
      if (fault.Is(testing::Call::CreateProcessW)) ++fault.Calls;
    } else if (!pending && fault.Is(testing::Call::CreateProcessW)) {
      // A line over the limit may be refused before the platform is asked, or by it.
      fault.CountKnown = false;
    }
  }
  if (hr == S_OK) {
    CHECK(started.size() == 1);
    CHECK(started[0] == line);
    CHECK(boxes.empty());
    return;
  }
  CHECK(started.empty());
  // One box, with the system's text, or "Error 0x" and the code when there is none (some codes
  // lack one; FormatMessageW may fail).
  CHECK(boxes.size() == 1);
  const testing::MessageBoxRecord& box = boxes[0];
  CHECK(box.Caption == WString(DisplayName));
  CHECK(box.Type == MB_ICONERROR);
  CHECK(!box.Text.empty());
  if (fault.Is(testing::Call::FormatMessageW)) {
    if (fault.Calls++ == fault.Skip) {
      constexpr char kHex[] = "0123456789ABCDEF";
      WString code = WSTR("Error 0x");
      for (int shift = 28; shift >= 0; shift -= 4) {
        code.push_back(static_cast<WCHAR>(kHex[(static_cast<DWORD>(hr) >> shift) & 0xF]));
      }
      CHECK(box.Text == code);
    }
  }
}

// GetCommandString for one offset and request: the result and the buffer against the help text.
void HelpText(CQuillet& handler, UINT_PTR offset, UINT type, std::uint16_t capacitySelector,
              const std::vector<RefCommand>& catalogue) {
  const bool badCapacity = capacitySelector == kCapacityTooLarge || capacitySelector == kCapacityZero;
  const UINT capacity = capacitySelector == kCapacityTooLarge ? 0x80000000u
                        : capacitySelector == kCapacityZero   ? 0u
                                                              : 1 + capacitySelector % kMaxCapacity;
  const bool wide = (type & GCS_UNICODE) != 0;
  const std::size_t unit = wide ? sizeof(WCHAR) : 1;
  // Exactly the capacity promised, so the sanitizer sees any write past it; a refused capacity
  // gets a small buffer that must stay untouched.
  const std::size_t places = badCapacity ? 8 : capacity;
  std::vector<unsigned char> buffer(places * unit, 0xA5);
  const HRESULT hr = static_cast<IContextMenu&>(handler).GetCommandString(
      offset, type, nullptr, reinterpret_cast<CHAR*>(buffer.data()), capacity);

  const bool refused = offset >= catalogue.size() || (type & (GCS_HELPTEXTA | GCS_UNICODE)) == 0 || badCapacity;
  if (refused) {
    CHECK(hr == E_INVALIDARG);
    CHECK(std::all_of(buffer.begin(), buffer.end(), [](unsigned char b) { return b == 0xA5; }));
    return;
  }
  const WString help = UpToNul(catalogue[offset].HelpText);
  std::basic_string<unsigned char> want;
  if (wide) {
    want.assign(reinterpret_cast<const unsigned char*>(help.data()), help.size() * sizeof(WCHAR));
  } else {
    // The thread's ANSI code page, as the platform converts it.
    const int units = static_cast<int>(help.size()) + 1;
    const int size = ::WideCharToMultiByte(CP_THREAD_ACP, 0, help.c_str(), units, nullptr, 0, nullptr, nullptr);
    CHECK(size > 0);
    std::string converted(static_cast<std::size_t>(size), '\0');
    CHECK(::WideCharToMultiByte(CP_THREAD_ACP, 0, help.c_str(), units, converted.data(), size, nullptr, nullptr) ==
          size);
    converted.resize(converted.find('\0'));
    want.assign(converted.begin(), converted.end());
  }
  const std::size_t length = want.size() / unit;
  const std::size_t copied = std::min<std::size_t>(length, capacity - 1);
  CHECK(hr == (copied == length ? S_OK : kTextCut));
  CHECK(std::memcmp(buffer.data(), want.data(), copied * unit) == 0);
  for (std::size_t b = 0; b < unit; ++b) CHECK(buffer[copied * unit + b] == 0);
  for (std::size_t b = (copied + 1) * unit; b < buffer.size(); ++b) CHECK(buffer[b] == 0xA5);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Setup();
  Reader in(data, size);
  const std::uint8_t shape = in.U8();
  const std::uint8_t faultByte = in.U8();
  const std::uint8_t idMode = in.U8();
  const std::uint32_t a = in.U32();
  const std::uint32_t b = in.U32();
  const UINT flags = in.U32();
  const std::uint8_t menuShape = in.U8();
  const std::uint8_t verbMode = in.U8();
  const std::uint16_t verb = in.U16();

  std::vector<SubkeyPlan> subkeys(shape & kCommandCountMask);
  for (std::size_t i = 0; i < subkeys.size(); ++i) {
    SubkeyPlan& plan = subkeys[i];
    const std::uint8_t present = in.U8();
    plan.Unreadable = (present & kUnreadable) != 0;
    plan.Name = static_cast<WCHAR>(WSTR('A') + i) + NameFrom(in.Blob());
    if (present & kHasDefault) plan.Default = ValueFrom(in);
    if (present & kHasHelp) plan.Help = ValueFrom(in);
    if (present & kHasCommand) plan.Command = ValueFrom(in);
    if (present & kHasType) plan.Type = ValueFrom(in);
  }
  const std::vector<RefCommand> catalogue = WriteCatalogue(subkeys, (shape & kNoConfigurationKey) == 0);
  const std::vector<FilePlan> filePlans = WriteFiles(in);

  // The menu that QueryContextMenu fills, made before any call is set to fail.
  UINT first = 0, last = 0;
  IdRange(idMode, a, b, first, last);
  const host::PopupMenu menu;
  CHECK(menu.Handle != nullptr);
  const unsigned existing = menuShape & 3;
  for (unsigned i = 0; i < existing; ++i) {
    const WString text = WString(WSTR("item ")) + static_cast<WCHAR>(WSTR('0') + i);
    CHECK(::InsertMenuW(menu.Handle, 0xFFFFFFFFu, MF_BYPOSITION, 0xF000 + i, text.c_str()));
  }
  const std::vector<MenuRow> menuBefore = RowsOf(menu.Handle);

  Fault fault;
  if ((shape & kInjectFault) != 0) {
    fault.On = true;
    fault.Call = kFaultCalls[(faultByte & 0x0F) % std::size(kFaultCalls)];
    fault.Skip = faultByte >> 4;
    testing::FailCall(fault.Call, kFaultError, fault.Skip);
  }

  const LONG locksBefore = CurrentLockCount();
  auto* handler = new CComObject<CQuillet>;
  handler->AddRef();
  CHECK(CurrentLockCount() == locksBefore + 1);

  // Initialize, once or twice with the same list.
  std::vector<WString> dropList;
  for (const FilePlan& file : filePlans) dropList.push_back(file.Path);
  const unsigned rounds = (shape & kInitializeTwice) != 0 ? 2 : 1;
  for (unsigned round = 0; round < rounds; ++round) {
    host::DropListDataObject object(dropList);
    const std::size_t before = handler->Files.size();
    const HRESULT hr = static_cast<IShellExtInit&>(*handler).Initialize(nullptr, &object, nullptr);
    if (hr == E_INVALIDARG && fault.Is(testing::Call::GlobalLock)) {
      CHECK(handler->Files.size() == before);
      continue;
    }
    CHECK(hr == S_OK);
    CHECK(handler->Files.size() == before + filePlans.size());
    for (std::size_t i = 0; i < filePlans.size(); ++i) {
      const SelectedFile& file = handler->Files[before + i];
      CHECK(file.Path == filePlans[i].Path.substr(0, kPathLength));
      CHECK(file.Kinds == 0 || file.Kinds == 1 || file.Kinds == 3 || file.Kinds == 4 || file.Kinds == 6);
      if (filePlans[i].Kinds && !fault.InClassification()) CHECK(file.Kinds == *filePlans[i].Kinds);
    }
    CHECK(object.References == 1);
  }
  const std::vector<SelectedFile> files = handler->Files;

  if ((shape & kInvokeEarly) != 0) Invoke(*handler, verbMode, verb, catalogue, files, fault);

  // QueryContextMenu, below, into a menu that may hold items already.
  const UINT indexMenu = (menuShape >> 2) & 7;
  const bool catalogueLoaded = handler->Catalogue != nullptr;
  const HRESULT claimed =
      static_cast<IContextMenu&>(*handler).QueryContextMenu(menu.Handle, indexMenu, first, last, flags);
  const std::vector<MenuRow> after = RowsOf(menu.Handle);
  if ((flags & CMF_DEFAULTONLY) != 0) {
    CHECK(claimed == S_OK);
    CHECK(after == menuBefore);
    CHECK((handler->Catalogue != nullptr) == catalogueLoaded);
  } else {
    CheckCatalogue(*handler, catalogue);
    std::vector<MenuRow> items;
    for (std::size_t offset = 0; offset < catalogue.size(); ++offset) {
      const std::uint64_t id = std::uint64_t{first} + offset;
      if (id > last) continue;
      const RefCommand& command = catalogue[offset];
      if (!std::any_of(files.begin(), files.end(), [&](const SelectedFile& f) { return (f.Kinds & command.Kinds) != 0; }))
        continue;
      items.push_back({static_cast<UINT>(id), UpToNul(command.MenuText.empty() ? command.KeyName : command.MenuText)});
    }
    HRESULT expected = last < first ? 0 : static_cast<HRESULT>(std::min<std::uint64_t>(
                                              catalogue.size(), std::uint64_t{last} - first + 1));
    // The items go in from the last to the first, so a failed insertion leaves the last ones.
    if (fault.Is(testing::Call::InsertMenuW) && fault.Skip < items.size()) {
      items.erase(items.begin(), items.end() - fault.Skip);
      expected = FromWin32(kFaultError);
    }
    CHECK(claimed == expected);
    // Every identifier given lies within the range asked for.
    for (const MenuRow& row : items) CHECK(row.Id >= first && row.Id <= last);
    // Each item goes in at indexMenu, from the last to the first; a position past the end
    // appends, so a menu shorter than indexMenu gets them in reverse order.
    std::vector<MenuRow> want = menuBefore;
    for (auto item = items.rbegin(); item != items.rend(); ++item) {
      const std::size_t at = std::min<std::size_t>(indexMenu, want.size());
      want.insert(want.begin() + static_cast<std::ptrdiff_t>(at), *item);
    }
    if (after != want) {
      // The two menus, for whoever reads the crash.
      for (const std::vector<MenuRow>* rows : {static_cast<const std::vector<MenuRow>*>(&want), &after}) {
        std::fprintf(stderr, rows == &want ? "expected:\n" : "got:\n");
        for (const MenuRow& row : *rows) std::fprintf(stderr, "  %u \"%s\"\n", row.Id, platform::ToUtf8(row.Text).c_str());
      }
    }
    CHECK(after == want);
  }

  // GetCommandString for every offset and one past, in both forms and one request of the input's.
  for (std::size_t offset = 0; offset <= catalogue.size(); ++offset) {
    HelpText(*handler, offset, GCS_HELPTEXTW, in.U16(), catalogue);
    HelpText(*handler, offset, GCS_HELPTEXTA, in.U16(), catalogue);
    const UINT type = in.U8();
    HelpText(*handler, offset, type, in.U16(), catalogue);
  }
  HelpText(*handler, ~UINT_PTR{0}, GCS_HELPTEXTW, 16, catalogue);
  CheckCatalogue(*handler, catalogue);

  Invoke(*handler, verbMode, verb, catalogue, files, fault);

  CHECK(handler->Release() == 0);
  testing::ClearInjectedFailures();
  CHECK(CurrentLockCount() == locksBefore);
  CHECK(testing::OpenHandleCount() == 0);
  CHECK(testing::MappedViewCount() == 0);
  CHECK(testing::OpenRegistryKeyCount() == 0);
  CHECK(testing::GlobalBlockCount() == 0);
  // Nothing of this input outlives it, so the fuzzer's leak check sees only what the run lost.
  RemoveFiles();
  testing::ResetRegistry();
  testing::TakeReleaseLog();
  return 0;
}
