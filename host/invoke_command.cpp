// lumbrisk invoke [--registry FILE.reg] (ITEM | --id N) FILE...: picks one item of the handler's
// context menu for the selected files, as Explorer does when the user clicks it, and reports the
// result code. ITEM is a command offset or an item's menu text; --id the identifier the menu gave
// the item (as `lumbrisk menu` shows it). An offset the handler claimed is handed to InvokeCommand
// as it is, whether or not that command got an item, so the handler's own answer shows (S_FALSE
// for a command that applies to none of the files); anything else is no item of this menu.
#include <charconv>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "host/handler_session.h"
#include "host/registry_selection.h"
#include "host/selection_check.h"
#include "host/server_module.h"
#include "host/text_table.h"
#include "host/usage.h"
#include "host/verb.h"
#include "platform/text.h"

namespace host {
namespace {

// A decimal number no larger than `largest`.
std::optional<UINT> NumberOf(const std::string& text, UINT largest) {
  UINT number = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (error != std::errc{} || end != text.data() + text.size() || text.empty() || number > largest) {
    return std::nullopt;
  }
  return number;
}

// A command offset fits the 16 bits of a verb number.
constexpr UINT kLargestOffset = 0xFFFF;
// The menu shows at most this many items in a "no such item" message.
constexpr std::size_t kItemsListed = 10;

// "no such item: WHAT; the menu has 0 "Open", 2 "Print"", naming what there is to pick.
std::string NoSuchItem(const std::string& what, const std::vector<MenuItem>& items) {
  std::string message = "no such item: " + what;
  if (items.empty()) return message + "; the menu has no items for these files";
  message += "; the menu has";
  for (std::size_t i = 0; i < items.size() && i < kItemsListed; ++i) {
    message += (i == 0 ? " " : ", ") + std::to_string(items[i].Offset) + ' ' + QuotedCell(items[i].Text);
  }
  if (items.size() > kItemsListed) message += " and " + std::to_string(items.size() - kItemsListed) + " more";
  return message;
}

class InvokeVerb final : public Verb {
public:
  CLI::App* Declare(CLI::App& program) override {
    CLI::App* verb = program.add_subcommand(
        "invoke", "Invoke one item of the context menu for the files, as Explorer does when the user picks it, and "
                  "print the result code.");
    Registry.Declare(*verb);
    IdOption = verb->add_option("--id", Id,
                                "The item's menu identifier, as the ID column of `lumbrisk menu` shows it (the "
                                "command offset plus " + std::to_string(kFirstId) + "), instead of ITEM");
    IdOption->type_name("N");
    // Neither operand is required by the parser: with --id, the first one is a file.
    ItemOption = verb->add_option("ITEM", Item,
                                  "A command offset (decimal, as the OFFSET column of `lumbrisk menu` shows it) or "
                                  "an item's menu text");
    verb->add_option("FILE", Files, "The selected files, in selection order");
    verb->footer("Prints the result code. Exit code 0 for S_OK (the command started); 1 for S_FALSE (the command "
                 "applies to none of the selected files: nothing started); 2 for a wrong command line or no such "
                 "item (an offset or identifier past the commands the handler claimed, or a text that no item of "
                 "the menu has: the message lists the items); 3 when the handler failed (the code and the system's "
                 "text are printed).");
    return verb;
  }

  std::string Synopsis() const override { return "[--registry FILE] (ITEM | --id N) FILE..."; }

  int Run(std::ostream& out, std::ostream& err) override {
    std::optional<UINT> id;
    if (IdOption->count() > 0) {
      id = NumberOf(Id, kLastId);
      if (!id || *id < kFirstId) {
        return UsageError(err, "invoke",
                          "--id " + QuotedCell(platform::FromUtf8(Id)) + " is no menu identifier (a number from " +
                              std::to_string(kFirstId) + " to " + std::to_string(kLastId) + ")");
      }
      if (ItemOption->count() > 0) Files.insert(Files.begin(), Item);
    } else if (ItemOption->count() == 0) {
      return UsageError(err, "invoke", "no ITEM given");
    }
    if (Files.empty()) return UsageError(err, "invoke", "no FILE given");

    // Before anything is loaded or started: a refused selection leaves no trace.
    const std::optional<std::vector<WString>> selection = CheckedSelection("invoke", Files, err);
    if (!selection) return kExitUsage;
    if (const int code = Registry.Apply("invoke", err); code != kExitOk) return code;
    const std::unique_ptr<ServerModule> server = LoadServerModule("invoke", err);
    if (server == nullptr) return kExitCallFailed;
    HandlerSession session;  // released before the server goes
    if (const HRESULT hr = session.Create(*server); FAILED(hr)) {
      err << "lumbrisk invoke: cannot create the handler object: " << HexCode(hr) << '\n';
      return kExitCallFailed;
    }
    if (const HRESULT hr = session.Initialize(*selection); FAILED(hr)) {
      err << "lumbrisk invoke: Initialize failed: " << HexCode(hr) << '\n';
      return kExitCallFailed;
    }
    // Explorer always builds the menu before an item can be picked.
    const PopupMenu menu;
    if (menu.Handle == nullptr) {
      err << "lumbrisk invoke: no menu could be created\n";
      return kExitCallFailed;
    }
    const HRESULT claimedOrFailure = session.QueryContextMenu(menu.Handle);
    if (FAILED(claimedOrFailure)) {
      err << "lumbrisk invoke: QueryContextMenu failed: " << HexCode(claimedOrFailure) << '\n';
      return kExitCallFailed;
    }

    // The handler claims one identifier for each command of its catalogue, item or not.
    const auto claimed = static_cast<UINT>(claimedOrFailure);
    const std::vector<MenuItem> items = session.ReadMenu(menu.Handle);
    std::optional<UINT> offset;
    std::string asked;
    if (id) {
      offset = *id - kFirstId;
      asked = "identifier " + std::to_string(*id);
    } else if ((offset = NumberOf(Item, kLargestOffset))) {
      asked = "offset " + std::to_string(*offset);
    } else {
      const WString text = platform::FromUtf8(Item);
      for (const MenuItem& item : items) {
        if (item.Text == text) {
          offset = item.Offset;
          break;
        }
      }
      asked = QuotedCell(text);
    }
    if (!offset || *offset >= claimed) {
      err << "lumbrisk invoke: " << NoSuchItem(asked, items) << '\n';
      return kExitUsage;
    }

    const HRESULT hr = session.Invoke(*offset);
    if (hr == S_FALSE) {
      out << "S_FALSE: the command applies to none of the selected files\n";
      return kExitNothingApplies;
    }
    out << HexCode(hr);
    if (FAILED(hr)) {
      const std::string text = SystemText(hr);
      if (!text.empty()) out << ' ' << text;
    }
    out << '\n';
    return FAILED(hr) ? kExitCallFailed : kExitOk;
  }

private:
  RegistrySelection Registry;
  std::string Id;
  CLI::Option* IdOption = nullptr;
  std::string Item;
  CLI::Option* ItemOption = nullptr;
  std::vector<std::string> Files;
};

}  // namespace

std::unique_ptr<Verb> MakeInvokeVerb() { return std::make_unique<InvokeVerb>(); }

}  // namespace host
