// The command catalogue: the commands an administrator configured under
// HKEY_LOCAL_MACHINE\SOFTWARE\Orvelle\Kestrane, one subkey per command, read in enumeration order.
#pragma once

#include <span>
#include <vector>

#include "handler/command_template.h"
#include "handler/registry_key.h"
#include "image/pe_image.h"

// The configuration key, below HKEY_LOCAL_MACHINE.
inline constexpr const WCHAR* kCatalogueKeyPath = WSTR("SOFTWARE\\Orvelle\\Kestrane");

// Kind mask of a command without a usable "Type": every kind.
inline constexpr DWORD kAllKinds = KIND_NATIVE | KIND_COM_SERVER | KIND_MANAGED;

// Text read from a string value keeps the value's terminating NUL as its last character; a value
// that could not be read is the empty string. Consumers use the text up to its first NUL.
struct Command {
  DWORD Kinds = kAllKinds;
  WString KeyName;  // exactly as the enumeration reported it, no NUL inside
  WString HelpText;
  WString MenuText;
  CommandTemplate Template;

  // Whether the command's kind mask and the file's kinds share a bit.
  bool AppliesTo(const SelectedFile& file) const;
  // Whether it applies to at least one of `files`; stops at the first that matches.
  bool AppliesToAny(std::span<const SelectedFile> files) const;
};

// The commands in enumeration order; a command's position is its command offset.
using CommandCatalogue = std::vector<Command>;

// Fills an empty catalogue from the configuration key. Reports nothing: a missing or unreadable
// key, a subkey that cannot be opened and an enumeration error all just leave fewer commands.
void LoadCatalogue(CommandCatalogue& catalogue);

// Builds one command from its open subkey and the subkey's name.
Command ReadCommand(const CRegistryKey& key, const WString& keyName);

// The text of a REG_SZ or REG_EXPAND_SZ value with its terminating NUL (null name: the default
// value); the empty string when the value is missing, not a string, holds more than 0xFFFE
// bytes, has an odd byte size or does not end with a NUL.
WString ReadStringValue(const CRegistryKey& key, LPCWSTR valueName);
