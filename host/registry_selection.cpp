/*
 * Finds and loads the registry the verbs run against. On the Windows build (LUMBRISK_PORTABLE
 * false) it only refuses --registry; on the portable build it loads a .reg file into the
 * substitute registry. Reading verbs call Apply before the server loads; register and unregister
 * call ApplyForWriting before the module runs and SaveBack after it has shut down, with Store,
 * Loaded and Layout carrying the open store, a snapshot and the file's form between the two calls.
 * The default store comes from the first of LUMBRISK_REGISTRY, XDG_DATA_HOME and HOME that is set
 * and not empty.
 */
#include "host/registry_selection.h"

#include <cstdlib>
#include <utility>

#include <CLI/CLI.hpp>

#include "common/hresult.h"
#include "handler/command.h"
#include "host/handler_session.h"
#include "host/verb.h"
#include "platform/reg_file.h"
#include "platform/text.h"
#include "platform/win32.h"

namespace host {

// Goes through u8string, so the argument's bytes are taken as UTF-8 on every target; Utf8 below
// turns a path back the same way.
std::filesystem::path PathFromUtf8(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string Utf8(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

namespace {

// The key that a fresh Windows machine has and registration expects: it adds its approved value
// there and never creates the key.
constexpr const WCHAR* kFreshMachineApprovedKey =
    WSTR("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Shell Extensions\\Approved");

// Says on `err` that the substitute registry holds no catalogue key, naming where it came from.
void NoteMissingCatalogue(std::string_view verbName, const std::string& source, std::ostream& err) {
  // Only a note: the verb goes on with an empty catalogue, so this never changes the exit code.
  HKEY key = nullptr;
  const LONG status = ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kCatalogueKeyPath, 0, KEY_READ, &key);
  if (status == ERROR_SUCCESS) {
    ::RegCloseKey(key);
    return;
  }
  err << "lumbrisk " << verbName << ": " << source << " has no catalogue key (HKEY_LOCAL_MACHINE\\"
      << platform::ToUtf8(kCatalogueKeyPath) << "); the catalogue is empty\n";
}

}  // namespace

std::optional<StoreLocation> LocateDefaultStore() {
  const auto variable = [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
  };
  if (const auto file = variable("LUMBRISK_REGISTRY")) return StoreLocation{PathFromUtf8(*file), "from LUMBRISK_REGISTRY"};
  if (const auto data = variable("XDG_DATA_HOME")) {
    return StoreLocation{PathFromUtf8(*data) / "lumbrisk" / "registry.reg", "from XDG_DATA_HOME"};
  }
  if (const auto home = variable("HOME")) {
    return StoreLocation{PathFromUtf8(*home) / ".local" / "share" / "lumbrisk" / "registry.reg", "the default store"};
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> DefaultStore() {
  // Drops Origin for callers that need only the path.
  std::optional<StoreLocation> location = LocateDefaultStore();
  if (!location) return std::nullopt;
  return std::move(location->Path);
}

void RegistrySelection::Declare(CLI::App& verb, Access access) {
  if (access == Access::Read) {
    Option = verb.add_option("--registry", File,
                             "Linux only: load this .reg file into the substitute registry instead of the default "
                             "store ($LUMBRISK_REGISTRY, else ~/.local/share/lumbrisk/registry.reg); - reads it from "
                             "standard input");
  } else {
    Option = verb.add_option("--registry", File,
                             "Linux only: the .reg file to load into the substitute registry and write the result back "
                             "to, instead of the default store ($LUMBRISK_REGISTRY, else "
                             "~/.local/share/lumbrisk/registry.reg); the default store is created when missing, a named file "
                             "must exist");
    // Standard input cannot take the result back: refused while parsing, before anything runs.
    Option->check(CLI::Validator(
        [](const std::string& value) -> std::string {
          // A CLI11 validator passes on an empty string and fails with the text it returns, so
          // only - is refused.
          if (value != kStandardInputArgument) return {};
          return "standard input (-) cannot be written back; give a .reg file";
        },
        "", "writable file"));
  }
  Option->type_name("FILE");
}

std::optional<std::filesystem::path> RegistrySelection::Selected() const {
  // The named file wins over the default store; nullopt only when nothing is named and no variable
  // gives a store.
  if (Option != nullptr && Option->count() > 0) return PathFromUtf8(File);
  return DefaultStore();
}

int RegistrySelection::Apply(std::string_view verbName, std::ostream& err) const {
  const bool named = Option != nullptr && Option->count() > 0;
  // --registry on Windows is a usage error; without it the real registry needs no loading.
  if (!LUMBRISK_PORTABLE && named) {
    err << "lumbrisk " << verbName
        << ": --registry is for the Linux build's substitute registry; on Windows the "
           "real registry is used (import a file there with `reg import FILE`).\n";
    return kExitUsage;
  }
  if (!LUMBRISK_PORTABLE) return kExitOk;
  std::string source;
  FileBytes file;
  if (named) {
    source = InputName(File);
    // - reads standard input, any other name a file through ReadBoundedFile.
    file = File == kStandardInputArgument ? ReadStandardInput() : ReadBoundedFile(PathFromUtf8(File));
  } else {
    const std::optional<StoreLocation> store = LocateDefaultStore();
    if (!store) {
      err << "lumbrisk " << verbName
          << ": no registry: neither LUMBRISK_REGISTRY, XDG_DATA_HOME nor HOME is set; the catalogue is empty\n";
      return kExitOk;
    }
    source = Utf8(store->Path);
    file = ReadBoundedFile(store->Path);
    // A default store that does not exist yet is an empty registry, which is said: a misspelt
    // LUMBRISK_REGISTRY would otherwise look like an empty catalogue.
    if (file.Missing) {
      err << "lumbrisk " << verbName << ": no registry at " << source << " (" << store->Origin
          << "); the catalogue is empty\n";
      return kExitOk;
    }
  }
  // A file that was named must be there.
  if (!file.Bytes) {
    // Reached by a named file that could not be read and also by a default store that exists but
    // could not be read; both are usage errors.
    err << "lumbrisk " << verbName << ": " << source << ": " << file.Error << '\n';
    return kExitUsage;
  }
  // A file that fails to load stops the verb before the server is loaded.
  if (const auto problem = platform::regfile::Load(*file.Bytes)) {
    err << "lumbrisk " << verbName << ": " << source << ": " << problem->Text() << '\n';
    return kExitUsage;
  }
  NoteMissingCatalogue(verbName, source, err);
  return kExitOk;
}

int RegistrySelection::ApplyForWriting(std::string_view verbName, std::ostream& err) {
  if (!LUMBRISK_PORTABLE) return Apply(verbName, err);
  const bool named = Option != nullptr && Option->count() > 0;
  const std::optional<std::filesystem::path> store = Selected();
  if (!store) {
    err << "lumbrisk " << verbName
        << ": no registry file to write to: give --registry FILE.reg, or set LUMBRISK_REGISTRY or HOME\n";
    return kExitUsage;
  }
  // A named file must be there: checked before the store's folder and lock file are made for it.
  std::error_code ignored;
  // exists follows symbolic links, so is_symlink keeps a dangling link from counting as missing
  // here.
  if (named && !std::filesystem::exists(*store, ignored) && !std::filesystem::is_symlink(*store, ignored)) {
    err << "lumbrisk " << verbName << ": " << Utf8(*store) << ": no such file\n";
    return kExitUsage;
  }
  std::string problem;
  Store = StoreWriter::Open(*store, problem);
  if (Store == nullptr) {
    err << "lumbrisk " << verbName << ": " << problem << '\n';
    return kExitUsage;
  }
  // A store with bytes is parsed and applied; Layout keeps the file's form so that SaveBack can
  // write it the same way.
  if (Store->Bytes()) {
    platform::regfile::Parsed parsed = platform::regfile::Parse(*Store->Bytes());
    std::optional<platform::regfile::Problem> failed = parsed.Error;
    if (!failed) failed = platform::regfile::Apply(parsed.Changes);
    if (failed) {
      err << "lumbrisk " << verbName << ": " << Utf8(*store) << ": " << failed->Text() << '\n';
      // Resetting Store drops the writer, and SaveBack then fails if it is called anyway.
      Store.reset();
      return kExitUsage;
    }
    Layout = std::move(parsed.Layout);
  } else if (named) {
    // A named file that Open found without bytes is refused with the same message as the check
    // above.
    err << "lumbrisk " << verbName << ": " << Utf8(*store) << ": no such file\n";
    Store.reset();
    return kExitUsage;
  } else {
    // A new store: written only if the verb changes something, so a run that does nothing
    // leaves no file behind.
    HKEY approved = nullptr;
    // Created in the substitute registry before the snapshot below, so a run that changes nothing
    // still compares equal in SaveBack and no file is written.
    const LONG status = ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, kFreshMachineApprovedKey, 0, nullptr,
                                          REG_OPTION_NON_VOLATILE, KEY_READ, nullptr, &approved, nullptr);
    if (status != ERROR_SUCCESS) {
      err << "lumbrisk " << verbName << ": cannot prepare a new registry: " << HexCode(HResultFromWin32(static_cast<DWORD>(status)))
          << '\n';
      Store.reset();
      return kExitFailure;
    }
    ::RegCloseKey(approved);
  }
  // The snapshot in the default form; SaveBack compares a second one against it.
  platform::regfile::Saved saved = platform::regfile::Save(platform::regfile::WholeRegistry());
  if (saved.Error) {
    err << "lumbrisk " << verbName << ": " << saved.Error->Text() << '\n';
    Store.reset();
    return kExitUsage;
  }
  Loaded = std::move(saved.Bytes);
  return kExitOk;
}

int RegistrySelection::SaveBack(std::string_view verbName, std::ostream& err) {
  if (!LUMBRISK_PORTABLE) return kExitOk;
  if (Store == nullptr) return kExitFailure;  // ApplyForWriting refused to start without one
  // Whatever happens below, the lock goes when this returns.
  const std::unique_ptr<StoreWriter> store = std::move(Store);
  platform::regfile::Saved saved = platform::regfile::Save(platform::regfile::WholeRegistry());
  if (saved.Error) {
    err << "lumbrisk " << verbName << ": " << saved.Error->Text() << '\n';
    return kExitFailure;
  }
  // An unchanged registry leaves the file alone, byte for byte, in whatever form it was written.
  if (saved.Bytes == Loaded) return kExitOk;
  // Only a changed registry is written, and in Layout, the form the loaded file had.
  platform::regfile::Saved inForm = platform::regfile::Save(platform::regfile::WholeRegistry(), Layout);
  if (inForm.Error) {
    err << "lumbrisk " << verbName << ": " << Utf8(store->Target()) << ": " << inForm.Error->Text()
        << "; nothing was written\n";
    return kExitFailure;
  }
  // Replace returns a problem text on failure and nothing on success.
  if (const auto problem = store->Replace(inForm.Bytes)) {
    err << "lumbrisk " << verbName << ": " << *problem << '\n';
    return kExitFailure;
  }
  return kExitOk;
}

}  // namespace host
