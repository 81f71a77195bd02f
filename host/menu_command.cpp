// lumbrisk menu [--json] [--registry FILE.reg] FILE...: the context menu that the handler builds
// for the selected files, driven through its COM interfaces as Explorer drives it.
#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "host/handler_session.h"
#include "host/registry_selection.h"
#include "host/selection_check.h"
#include "host/server_module.h"
#include "host/text_table.h"
#include "host/verb.h"
#include "platform/text.h"

namespace host {
namespace {

// The success code from QueryContextMenu is printed as a plain number, the identifiers claimed; it
// can exceed the item count, as in "3 identifiers claimed, 2 items", and the table follows only
// when there is an item.
void PrintTable(HRESULT result, const std::vector<MenuItem>& items, std::ostream& out) {
  out << "QueryContextMenu: " << result << " identifier" << (result == 1 ? "" : "s") << " claimed, "
      << items.size() << " item" << (items.size() == 1 ? "" : "s") << '\n';
  if (items.empty()) return;
  using Row = std::vector<std::string>;
  std::vector<Row> rows{{"POSITION", "ID", "OFFSET", "TEXT", "HELP TEXT"}};
  for (const MenuItem& item : items) {
    // Only the wide help text is shown; MenuItem's ANSI help text and both help result codes are
    // left out.
    rows.push_back({std::to_string(item.Position), std::to_string(item.Id), std::to_string(item.Offset),
                    platform::ToUtf8(item.Text), platform::ToUtf8(item.HelpText)});
  }
  PrintColumns(rows, out);
}

void PrintJson(HRESULT result, const std::vector<MenuItem>& items, std::ostream& out) {
  // ordered_json keeps keys in the order they are set, so result comes before items and each
  // entry's fields come in this order.
  nlohmann::ordered_json object;
  object["result"] = result;
  auto array = nlohmann::ordered_json::array();
  for (const MenuItem& item : items) {
    nlohmann::ordered_json entry;
    entry["position"] = item.Position;
    entry["id"] = item.Id;
    entry["offset"] = item.Offset;
    entry["text"] = platform::ToUtf8(item.Text);
    entry["helpText"] = platform::ToUtf8(item.HelpText);
    array.push_back(std::move(entry));
  }
  // items is an empty array, not absent, when the menu has none.
  object["items"] = std::move(array);
  // An indent of two, non-ASCII written as is, and text that is not valid UTF-8 replaced by U+FFFD
  // instead of throwing.
  out << object.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << '\n';
}

class MenuVerb final : public Verb {
public:
  CLI::App* Declare(CLI::App& program) override {
    CLI::App* verb = program.add_subcommand(
        "menu", "Show the context menu that the handler builds for the files, as Explorer would show it.");
    verb->add_flag("--json", Json, "Print one JSON object: the QueryContextMenu result and the items");
    Registry.Declare(*verb);
    // required() lets the parser refuse a menu with no file before Run is reached.
    verb->add_option("FILE", Files, "The selected files, in selection order")->required();
    verb->footer("Each item's ID is what `lumbrisk invoke --id` takes, its OFFSET what `lumbrisk invoke` takes as "
                 "ITEM. Exit code 0 when the menu was built, 1 when the handler failed, 2 for a wrong command line.");
    return verb;
  }

  // Each step needs the one before it, and each failure stops the run with a message on err and
  // nothing on out.
  int Run(std::ostream& out, std::ostream& err) override {
    // Before anything is loaded or started: a refused selection leaves no trace.
    const std::optional<std::vector<WString>> selection = CheckedSelection("menu", Files, err);
    if (!selection) return kExitUsage;
    if (const int code = Registry.Apply("menu", err); code != kExitOk) return code;
    const std::unique_ptr<ServerModule> server = LoadServerModule("menu", err);
    if (server == nullptr) return kExitFailure;
    // Declared after server, so it is destroyed first and its interface references go while the
    // module is still loaded.
    HandlerSession session;  // released before the server goes
    if (const HRESULT hr = session.Create(*server); FAILED(hr)) {
      err << "lumbrisk menu: cannot create the handler object: " << HexCode(hr) << '\n';
      return kExitFailure;
    }
    if (const HRESULT hr = session.Initialize(*selection); FAILED(hr)) {
      err << "lumbrisk menu: Initialize failed: " << HexCode(hr) << '\n';
      return kExitFailure;
    }
    // Lives until Run returns; ReadMenu copies the texts out, so items does not depend on it.
    const PopupMenu menu;
    if (menu.Handle == nullptr) {
      err << "lumbrisk menu: no menu could be created\n";
      return kExitFailure;
    }
    const HRESULT result = session.QueryContextMenu(menu.Handle);
    if (FAILED(result)) {
      err << "lumbrisk menu: QueryContextMenu failed: " << HexCode(result) << ' ' << SystemText(result) << '\n';
      return kExitFailure;
    }
    const std::vector<MenuItem> items = session.ReadMenu(menu.Handle);
    if (Json) {
      PrintJson(result, items, out);
    } else {
      PrintTable(result, items, out);
    }
    return kExitOk;
  }

private:
  bool Json = false;
  RegistrySelection Registry;
  // Passed to CheckedSelection in the order given on the command line.
  std::vector<std::string> Files;
};

}  // namespace

// Listed in main's kVerbs, which calls it once per run to declare and then run the verb.
std::unique_ptr<Verb> MakeMenuVerb() { return std::make_unique<MenuVerb>(); }

}  // namespace host
