// lumbrisk catalogue [--json] [--registry FILE.reg]: the command catalogue as the handler loads
// it from HKEY_LOCAL_MACHINE\SOFTWARE\Orvelle\Kestrane.
//
// The registry is chosen as host/registry_selection.h says.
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
#include "host/registry_selection.h"
#include "host/text_table.h"
#include "host/verb.h"
#include "platform/text.h"

namespace host {
namespace {

// Writes all eight hex digits, most significant nibble first. For example, kinds 0x5 gives
// "0x00000005", and the top nibble comes from shift 28.
std::string MaskText(DWORD kinds) {
  constexpr char kHex[] = "0123456789abcdef";
  std::string text = "0x";
  for (int shift = 28; shift >= 0; shift -= 4) text += kHex[(kinds >> shift) & 0xF];
  return text;
}

// Joins the known kind names with ", ". A mask with none of the known flags, including 0, shows
// "nothing" instead of an empty cell.
std::string AppliesToText(DWORD kinds) {
  std::string text;
  for (const std::string_view name : KindNames(kinds)) {
    if (!text.empty()) text += ", ";
    text += name;
  }
  return text.empty() ? "nothing" : text;
}

void PrintTable(const CommandCatalogue& catalogue, std::ostream& out) {
  // An empty catalogue prints one sentence naming the key instead of a table that has only
  // headers.
  if (catalogue.empty()) {
    out << "No commands under HKEY_LOCAL_MACHINE\\" << platform::ToUtf8(kCatalogueKeyPath) << ".\n";
    return;
  }
  using Row = std::vector<std::string>;
  // The header row comes first. Each command row below fills the same eight cells in the same
  // order.
  std::vector<Row> rows{{"OFFSET", "KEY", "MENU TEXT", "HELP TEXT", "PROGRAM", "ARGUMENTS", "KINDS", "APPLIES TO"}};
  // The offset is the command's position in the catalogue as loaded, which is the same numbering
  // the JSON output uses.
  for (std::size_t offset = 0; offset < catalogue.size(); ++offset) {
    const Command& command = catalogue[offset];
    // QuotedCell is applied to every text from the registry. The kinds cells are generated here,
    // so they need no quoting.
    rows.push_back({std::to_string(offset), QuotedCell(command.KeyName), QuotedCell(command.MenuText),
                    QuotedCell(command.HelpText), QuotedCell(command.Template.Program),
                    QuotedCell(command.Template.Arguments), MaskText(command.Kinds), AppliesToText(command.Kinds)});
  }
  PrintColumns(rows, out);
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
    // JSON carries the raw numeric mask only. The table shows it both as hex and as names.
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
    Registry.Declare(*verb);
    return verb;
  }

  int Run(std::ostream& out, std::ostream& err) override {
    // The selected registry must be applied before the catalogue is loaded. Any non-OK code from
    // it is returned at once, and nothing is written to out.
    if (const int code = Registry.Apply("catalogue", err); code != kExitOk) return code;

    CommandCatalogue catalogue;
    // The load reports no failure here, so after a successful registry selection the verb always
    // exits with kExitOk, even when the catalogue is empty.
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
  RegistrySelection Registry;
};

}  // namespace

// Each call returns a new verb with its own --json flag and registry selection.
std::unique_ptr<Verb> MakeCatalogueVerb() { return std::make_unique<CatalogueVerb>(); }

}  // namespace host
