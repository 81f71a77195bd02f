#include "handler/command.h"

#include <algorithm>
#include <cstring>

#include "common/hresult.h"

namespace {

// Subkey names can be up to 255 characters on Windows, but the buffer takes whatever the
// registry can report; a name that still does not fit ends the enumeration.
constexpr DWORD kNameBufferLength = 0x8000;
// Value text: 0x10000 bytes of buffer, of which at most 0x7FFF characters (0xFFFE bytes) are
// offered, so no text longer than 32766 characters before its NUL is ever accepted.
constexpr std::size_t kValueBufferLength = 0x10000 / sizeof(WCHAR);
constexpr ULONG kValueCount = 0x7FFF;

}  // namespace

bool Command::AppliesTo(const SelectedFile& file) const { return (Kinds & file.Kinds) != 0; }

bool Command::AppliesToAny(std::span<const SelectedFile> files) const {
  return std::any_of(files.begin(), files.end(), [this](const SelectedFile& file) { return AppliesTo(file); });
}

WString ReadStringValue(const CRegistryKey& key, LPCWSTR valueName) {
  std::vector<WCHAR> buffer(kValueBufferLength, WSTR('\0'));
  ULONG count = kValueCount;
  const LONG result = key.QueryString(valueName, buffer.data(), &count);
  ThrowIfOutOfMemory(static_cast<DWORD>(result));
  if (result != ERROR_SUCCESS) return {};
  return WString(buffer.data(), count);
}

Command ReadCommand(const CRegistryKey& key, const WString& keyName) {
  Command command;
  command.Kinds = kAllKinds;
  command.KeyName = keyName;
  command.HelpText = ReadStringValue(key, WSTR("HelpString"));
  command.MenuText = ReadStringValue(key, nullptr);
  command.Template.Parse(ReadStringValue(key, WSTR("Command")));

  // Only a REG_DWORD of exactly four bytes is a kind mask. A longer value (REG_QWORD among
  // others) does not fit the buffer; a REG_DWORD shorter than four bytes is taken as unusable
  // too, like every other malformed "Type", rather than guessing its missing bytes.
  BYTE data[sizeof(DWORD)] = {};
  DWORD size = sizeof data;
  DWORD type = REG_NONE;
  const LONG result = ::RegQueryValueExW(key.Key, WSTR("Type"), nullptr, &type, data, &size);
  ThrowIfOutOfMemory(static_cast<DWORD>(result));
  if (result == ERROR_SUCCESS && type == REG_DWORD && size == sizeof data) {
    std::memcpy(&command.Kinds, data, sizeof data);
  }
  return command;
}

void LoadCatalogue(CommandCatalogue& catalogue) {
  // Every failure ends the load quietly with what was read, except running out of memory, which
  // throws: a catalogue missing commands for that reason would be kept for the object's life.
  CRegistryKey configuration;
  const LONG opened = configuration.Open(HKEY_LOCAL_MACHINE, kCatalogueKeyPath, KEY_READ);
  ThrowIfOutOfMemory(static_cast<DWORD>(opened));
  if (opened != ERROR_SUCCESS) return;

  std::vector<WCHAR> name(kNameBufferLength);
  for (DWORD index = 0;; ++index) {
    std::fill(name.begin(), name.end(), WSTR('\0'));
    DWORD length = kNameBufferLength;
    FILETIME written{};
    // Any error ends the list, not only ERROR_NO_MORE_ITEMS: the commands read so far stay.
    const LONG listed =
        ::RegEnumKeyExW(configuration.Key, index, name.data(), &length, nullptr, nullptr, nullptr, &written);
    ThrowIfOutOfMemory(static_cast<DWORD>(listed));
    if (listed != ERROR_SUCCESS) break;
    const WString keyName(name.data(), std::min<DWORD>(length, kNameBufferLength));

    CRegistryKey subkey;
    const LONG result = subkey.Open(configuration.Key, keyName.c_str(), KEY_READ);
    ThrowIfOutOfMemory(static_cast<DWORD>(result));
    if (result != ERROR_SUCCESS) continue;
    catalogue.push_back(ReadCommand(subkey, keyName));
    subkey.Close();
  }
  configuration.Close();
}
