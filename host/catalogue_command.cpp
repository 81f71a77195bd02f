// lumbrisk catalogue [--json] [--registry FILE.reg]: the command catalogue as the handler loads
// it from HKEY_LOCAL_MACHINE\SOFTWARE\Orvelle\Kestrane.
//
// On Windows that is the real registry. The Linux build's registry is the portable substitute,
// which starts empty in every process: the verb first loads it from a .reg file, the one given
// with --registry or else the default store (see DefaultStore), and reads the catalogue from it.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "handler/command.h"
#include "host/file_report.h"
#include "host/verb.h"
#include "platform/reg_file.h"
#include "platform/text.h"

namespace host {
namespace {

std::filesystem::path PathFromUtf8(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string Utf8(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// Where the Linux build keeps its registry between runs: $LUMBRISK_REGISTRY when set, else
// lumbrisk/registry.reg in the XDG data folder ($XDG_DATA_HOME, by default ~/.local/share).
// Nothing when no folder can be named.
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

// Text as loaded, made printable for one table cell: in quotes, NUL shown as \0 and other control
// characters as \t, \n, \r or \xNN. The JSON output gives the exact strings.
std::string Cell(WStringView text) {
  std::string cell = "\"";
  std::size_t plainFrom = 0;
  const auto flush = [&](std::size_t upTo) { cell += platform::ToUtf8(text.substr(plainFrom, upTo - plainFrom)); };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const WCHAR c = text[i];
    if (c >= 0x20 && c != 0x7F) continue;
    flush(i);
    plainFrom = i + 1;
    switch (c) {
      case 0: cell += "\\0"; break;
      case WSTR('\t'): cell += "\\t"; break;
      case WSTR('\n'): cell += "\\n"; break;
      case WSTR('\r'): cell += "\\r"; break;
      default: {
        constexpr char kHex[] = "0123456789abcdef";
        cell += "\\x";
        cell += kHex[(c >> 4) & 0xF];
        cell += kHex[c & 0xF];
      }
    }
  }
  flush(text.size());
  return cell + "\"";
}

std::string MaskText(DWORD kinds) {
  constexpr char kHex[] = "0123456789abcdef";
  std::string text = "0x";
  for (int shift = 28; shift >= 0; shift -= 4) text += kHex[(kinds >> shift) & 0xF];
  return text;
}

std::string AppliesToText(DWORD kinds) {
  std::string text;
  for (const std::string_view name : KindNames(kinds)) {
    if (!text.empty()) text += ", ";
    text += name;
  }
  return text.empty() ? "nothing" : text;
}

// Columns are padded by code points, so that accented names line up too.
std::size_t DisplayWidth(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

void PrintTable(const CommandCatalogue& catalogue, std::ostream& out) {
  if (catalogue.empty()) {
    out << "No commands under HKEY_LOCAL_MACHINE\\" << platform::ToUtf8(kCatalogueKeyPath) << ".\n";
    return;
  }
  using Row = std::vector<std::string>;
  std::vector<Row> rows{{"OFFSET", "KEY", "MENU TEXT", "HELP TEXT", "PROGRAM", "ARGUMENTS", "KINDS", "APPLIES TO"}};
  for (std::size_t offset = 0; offset < catalogue.size(); ++offset) {
    const Command& command = catalogue[offset];
    rows.push_back({std::to_string(offset), Cell(command.KeyName), Cell(command.MenuText), Cell(command.HelpText),
                    Cell(command.Template.Program), Cell(command.Template.Arguments), MaskText(command.Kinds),
                    AppliesToText(command.Kinds)});
  }
  std::vector<std::size_t> widths(rows.front().size(), 0);
  for (const Row& row : rows) {
    for (std::size_t column = 0; column < row.size(); ++column) {
      widths[column] = std::max(widths[column], DisplayWidth(row[column]));
    }
  }
  for (const Row& row : rows) {
    for (std::size_t column = 0; column + 1 < row.size(); ++column) {
      out << row[column] << std::string(widths[column] - DisplayWidth(row[column]) + 2, ' ');
    }
    out << row.back() << '\n';
  }
}

void PrintJson(const CommandCatalogue& catalogue, std::ostream& out) {
  auto array = nlohmann::ordered_json::array();
  for (std::size_t offset = 0; offset < catalogue.size(); ++offset) {
    const Command& command = catalogue[offset];
    nlohmann::ordered_json item;
    item["offset"] = offset;
    item["keyName"] = platform::ToUtf8(command.KeyName);
    item["menuText"] = platform::ToUtf8(command.MenuText);
    item["helpText"] = platform::ToUtf8(command.HelpText);
    item["program"] = platform::ToUtf8(command.Template.Program);
    item["arguments"] = platform::ToUtf8(command.Template.Arguments);
    item["kinds"] = command.Kinds;
    array.push_back(std::move(item));
  }
  // The texts are valid UTF-8 by now (unpaired surrogates became U+FFFD), but the dump must never
  // throw on output, so it replaces rather than fails.
  out << array.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << '\n';
}

class CatalogueVerb final : public Verb {
public:
  CLI::App* Declare(CLI::App& program) override {
    CLI::App* verb = program.add_subcommand(
        "catalogue", "Show the configured commands as the context menu loads them from the registry.");
    verb->add_flag("--json", Json, "Print one JSON array, one object per command in catalogue order");
    Registry = verb->add_option("--registry", RegistryFile,
                     "Linux only: load this .reg file into the substitute registry instead of the default store "
                     "($LUMBRISK_REGISTRY, else ~/.local/share/lumbrisk/registry.reg)");
    return verb;
  }

  int Run(std::ostream& out, std::ostream& err) override {
    const bool named = Registry->count() > 0;
    if (!LUMBRISK_PORTABLE && named) {
      err << "lumbrisk catalogue: --registry is for the Linux build's substitute registry; on Windows the "
             "catalogue is read from the real registry (import a file there with `reg import FILE`).\n";
      return kExitUsage;
    }
    if (LUMBRISK_PORTABLE) {
      const std::optional<std::filesystem::path> store = named ? PathFromUtf8(RegistryFile) : DefaultStore();
      // A default store that does not exist yet is an empty registry; a file that was named must be there.
      std::error_code ignored;
      if (store && (named || std::filesystem::exists(*store, ignored))) {
        if (const auto problem = platform::regfile::LoadFile(*store)) {
          err << "lumbrisk catalogue: " << Utf8(*store) << ": " << problem->Text() << '\n';
          return kExitUsage;
        }
      }
    }

    CommandCatalogue catalogue;
    LoadCatalogue(catalogue);
    if (Json) {
      PrintJson(catalogue, out);
    } else {
      PrintTable(catalogue, out);
    }
    return kExitOk;
  }

private:
  bool Json = false;
  std::string RegistryFile;
  CLI::Option* Registry = nullptr;
};

}  // namespace

std::unique_ptr<Verb> MakeCatalogueVerb() { return std::make_unique<CatalogueVerb>(); }

}  // namespace host
