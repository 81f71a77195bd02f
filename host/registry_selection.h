// The registry a verb reads the catalogue from. On Windows that is the real registry. The Linux
// build's registry is the portable substitute, which starts empty in every process: a verb first
// loads it from a .reg file, the one given with --registry or else the default store.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "host/store_file.h"
#include "platform/reg_file.h"

namespace CLI {
class App;
class Option;
}  // namespace CLI

namespace host {

std::filesystem::path PathFromUtf8(const std::string& utf8);
std::string Utf8(const std::filesystem::path& path);

// Where the Linux build keeps its registry between runs: $LUMBRISK_REGISTRY when set, else
// lumbrisk/registry.reg in the XDG data folder ($XDG_DATA_HOME, by default ~/.local/share).
// Nothing when no folder can be named.
std::optional<std::filesystem::path> DefaultStore();

// The default store and what named it, for messages: "from LUMBRISK_REGISTRY", "from
// XDG_DATA_HOME", "the default store".
struct StoreLocation {
  std::filesystem::path Path;
  std::string Origin;
};
std::optional<StoreLocation> LocateDefaultStore();

class RegistrySelection {
public:
  enum class Access { Read, ReadWrite };
  // Adds the --registry FILE option to `verb`. `-` names standard input, which a verb that writes
  // the registry back cannot use: the parser refuses it there.
  void Declare(CLI::App& verb, Access access = Access::Read);
  // Loads the selected file, or standard input, into the substitute registry (Linux). Returns
  // kExitOk, or kExitUsage after telling `err` why: --registry given on Windows, or a file that
  // cannot be loaded. A default store that does not exist yet is an empty registry; that, and a
  // store without the catalogue key, is said on `err` (the verb still runs, and exits as it would
  // with an empty catalogue).
  int Apply(std::string_view verbName, std::ostream& err) const;

  // For the verbs that write the registry (Linux): opens the store for writing, which locks it
  // against other writers until this object is gone (see store_file.h), refuses a store that
  // could not be replaced, and loads it; notes what the registry held and the file's form. A
  // store that does not exist yet starts as a fresh Windows machine has it: with the key of the
  // approved shell extensions, which registration writes to and never creates.
  // Returns kExitOk or kExitUsage. On Windows: Apply.
  int ApplyForWriting(std::string_view verbName, std::ostream& err);
  // Writes the whole substitute registry back to the store if it differs from what was loaded, in
  // the file's own form (encoding, header, comments), atomically: a failed save leaves the file as
  // it was. Returns kExitOk, or kExitFailure after telling `err` why. Does nothing on Windows,
  // whose registry is the real one.
  int SaveBack(std::string_view verbName, std::ostream& err);

private:
  // The file given with --registry, else the default store.
  std::optional<std::filesystem::path> Selected() const;

  std::string File;
  CLI::Option* Option = nullptr;
  std::string Loaded;  // the registry as ApplyForWriting left it, in .reg form
  platform::regfile::Form Layout;  // the store's form, kept when it is written back
  std::unique_ptr<StoreWriter> Store;  // held from before the read until the write is done
};

}  // namespace host
