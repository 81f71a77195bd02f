#include "host/registry_selection.h"

#include <cstdlib>
#include <utility>

#include <CLI/CLI.hpp>

#include "host/verb.h"
#include "platform/reg_file.h"
#include "platform/win32.h"

namespace host {

std::filesystem::path PathFromUtf8(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string Utf8(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

std::optional<std::filesystem::path> DefaultStore() {
  const auto variable = [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
  };
  if (const auto file = variable("LUMBRISK_REGISTRY")) return PathFromUtf8(*file);
  if (const auto data = variable("XDG_DATA_HOME")) return PathFromUtf8(*data) / "lumbrisk" / "registry.reg";
  if (const auto home = variable("HOME")) return PathFromUtf8(*home) / ".local" / "share" / "lumbrisk" / "registry.reg";
  return std::nullopt;
}

void RegistrySelection::Declare(CLI::App& verb) {
  Option = verb.add_option("--registry", File,
                           "Linux only: load this .reg file into the substitute registry instead of the default store "
                           "($LUMBRISK_REGISTRY, else ~/.local/share/lumbrisk/registry.reg)");
}

std::optional<std::filesystem::path> RegistrySelection::Selected() const {
  if (Option != nullptr && Option->count() > 0) return PathFromUtf8(File);
  return DefaultStore();
}

int RegistrySelection::Apply(std::string_view verbName, std::ostream& err) const {
  const bool named = Option != nullptr && Option->count() > 0;
  if (!LUMBRISK_PORTABLE && named) {
    err << "lumbrisk " << verbName
        << ": --registry is for the Linux build's substitute registry; on Windows the "
           "real registry is used (import a file there with `reg import FILE`).\n";
    return kExitUsage;
  }
  if (!LUMBRISK_PORTABLE) return kExitOk;
  const std::optional<std::filesystem::path> store = Selected();
  if (!store) return kExitOk;
  const FileBytes file = ReadBoundedFile(*store);
  // A default store that does not exist yet is an empty registry; a file that was named must be there.
  if (file.Missing && !named) return kExitOk;
  if (!file.Bytes) {
    err << "lumbrisk " << verbName << ": " << Utf8(*store) << ": " << file.Error << '\n';
    return kExitUsage;
  }
  if (const auto problem = platform::regfile::Load(*file.Bytes)) {
    err << "lumbrisk " << verbName << ": " << Utf8(*store) << ": " << problem->Text() << '\n';
    return kExitUsage;
  }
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
  if (Store->Bytes()) {
    platform::regfile::Parsed parsed = platform::regfile::Parse(*Store->Bytes());
    std::optional<platform::regfile::Problem> failed = parsed.Error;
    if (!failed) failed = platform::regfile::Apply(parsed.Changes);
    if (failed) {
      err << "lumbrisk " << verbName << ": " << Utf8(*store) << ": " << failed->Text() << '\n';
      Store.reset();
      return kExitUsage;
    }
    Layout = std::move(parsed.Layout);
  } else if (named) {
    err << "lumbrisk " << verbName << ": " << Utf8(*store) << ": no such file\n";
    Store.reset();
    return kExitUsage;
  }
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
  platform::regfile::Saved inForm = platform::regfile::Save(platform::regfile::WholeRegistry(), Layout);
  if (inForm.Error) {
    err << "lumbrisk " << verbName << ": " << Utf8(store->Target()) << ": " << inForm.Error->Text()
        << "; nothing was written\n";
    return kExitFailure;
  }
  if (const auto problem = store->Replace(inForm.Bytes)) {
    err << "lumbrisk " << verbName << ": " << *problem << '\n';
    return kExitFailure;
  }
  return kExitOk;
}

}  // namespace host
