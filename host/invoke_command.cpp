// lumbrisk invoke [--registry FILE.reg] ITEM FILE...: picks one item of the handler's context
// menu for the selected files, as Explorer does when the user clicks it, and reports the result
// code. ITEM is a command offset (handed to InvokeCommand as it is, whether or not that command
// got an item, so the handler's own answer shows) or an item's menu text.
#include <charconv>
#include <ostream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "host/handler_session.h"
#include "host/registry_selection.h"
#include "host/selection_check.h"
#include "host/server_module.h"
#include "host/verb.h"
#include "platform/text.h"

namespace host {
namespace {

// A decimal command offset that fits the 16 bits a verb number has.
std::optional<UINT> OffsetOf(const std::string& item) {
  UINT offset = 0;
  const auto [end, error] = std::from_chars(item.data(), item.data() + item.size(), offset);
  if (error != std::errc{} || end != item.data() + item.size() || item.empty() || offset > 0xFFFF) {
    return std::nullopt;
  }
  return offset;
}

class InvokeVerb final : public Verb {
public:
  CLI::App* Declare(CLI::App& program) override {
    CLI::App* verb = program.add_subcommand(
        "invoke", "Invoke one item of the context menu for the files and print the result code. "
                  "Exit code 0 for S_OK, 1 for S_FALSE (the command applies to none of the files), 3 for a failure.");
    Registry.Declare(*verb);
    verb->add_option("ITEM", Item, "A command offset (decimal, 0 to 65535) or an item's menu text")->required();
    verb->add_option("FILE", Files, "The selected files, in selection order")->required();
    return verb;
  }

  int Run(std::ostream& out, std::ostream& err) override {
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
    if (const HRESULT hr = session.QueryContextMenu(menu.Handle); FAILED(hr)) {
      err << "lumbrisk invoke: QueryContextMenu failed: " << HexCode(hr) << '\n';
      return kExitCallFailed;
    }

    std::optional<UINT> offset = OffsetOf(Item);
    if (!offset) {
      const WString text = platform::FromUtf8(Item);
      for (const MenuItem& item : session.ReadMenu(menu.Handle)) {
        if (item.Text == text) {
          offset = item.Offset;
          break;
        }
      }
    }
    if (!offset) {
      err << "lumbrisk invoke: \"" << Item << "\" is neither a command offset nor the text of an item of the menu\n";
      return kExitUsage;
    }

    const HRESULT hr = session.Invoke(*offset);
    out << HexCode(hr);
    if (FAILED(hr)) {
      const std::string text = SystemText(hr);
      if (!text.empty()) out << ' ' << text;
    }
    out << '\n';
    if (hr == S_OK) return kExitOk;
    if (hr == S_FALSE) return kExitNothingApplies;
    return FAILED(hr) ? kExitCallFailed : kExitOk;
  }

private:
  RegistrySelection Registry;
  std::string Item;
  std::vector<std::string> Files;
};

}  // namespace

std::unique_ptr<Verb> MakeInvokeVerb() { return std::make_unique<InvokeVerb>(); }

}  // namespace host
