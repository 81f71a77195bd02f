// lumbrisk check [--json] [--registry FILE.reg]: the traps of the command catalogue, one finding
// per problem, before a user right-clicks. Exit 0 when no finding is an error, 1 when one is.
//
// The registry is chosen as host/registry_selection.h says; the checks are in catalogue_check.h.
#include <ostream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "host/catalogue_check.h"
#include "host/registry_selection.h"
#include "host/text_table.h"
#include "host/verb.h"
#include "platform/text.h"

namespace host {
namespace {

const char* SeverityName(Severity level) { return level == Severity::Error ? "error" : "warning"; }

// A key name for one table cell: control characters written as \xNN so they cannot break lines.
std::string KeyCell(const std::optional<WString>& name) {
  if (!name) return "-";
  std::string cell;
  for (const WCHAR c : *name) {
    if (c >= 0x20 && c != 0x7F) {
      cell += platform::ToUtf8(WStringView(&c, 1));
      continue;
    }
    constexpr char kHex[] = "0123456789abcdef";
    cell += "\\x";
    cell += kHex[(c >> 4) & 0xF];
    cell += kHex[c & 0xF];
  }
  return cell;
}

void PrintTable(const CatalogueCheck& check, std::ostream& out) {
  std::size_t errors = 0;
  using Row = std::vector<std::string>;
  std::vector<Row> rows{{"OFFSET", "KEY", "SEVERITY", "CODE", "MESSAGE"}};
  for (const Finding& finding : check.Findings) {
    if (finding.Level == Severity::Error) ++errors;
    rows.push_back({finding.Offset ? std::to_string(*finding.Offset) : "-", KeyCell(finding.KeyName),
                    SeverityName(finding.Level), finding.Code, finding.Message});
  }
  const std::string commands = std::to_string(check.Commands) + (check.Commands == 1 ? " command" : " commands");
  if (check.Findings.empty()) {
    out << "No problems found in " << commands << ".\n";
    return;
  }
  PrintColumns(rows, out);
  const std::size_t warnings = check.Findings.size() - errors;
  out << "\n"
      << errors << (errors == 1 ? " error, " : " errors, ") << warnings << (warnings == 1 ? " warning" : " warnings")
      << " in " << commands << ".\n";
}

void PrintJson(const CatalogueCheck& check, std::ostream& out) {
  auto array = nlohmann::ordered_json::array();
  for (const Finding& finding : check.Findings) {
    nlohmann::ordered_json item;
    item["keyName"] = finding.KeyName ? nlohmann::ordered_json(platform::ToUtf8(*finding.KeyName)) : nullptr;
    item["offset"] = finding.Offset ? nlohmann::ordered_json(*finding.Offset) : nullptr;
    item["code"] = finding.Code;
    item["severity"] = SeverityName(finding.Level);
    item["message"] = finding.Message;
    array.push_back(std::move(item));
  }
  out << array.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << '\n';
}

class CheckVerb final : public Verb {
public:
  CLI::App* Declare(CLI::App& program) override {
    CLI::App* verb = program.add_subcommand(
        "check", "Find the traps of the command catalogue: commands that will not show, show the wrong text, or "
                 "start nothing. Exit 1 when a finding is an error.");
    verb->add_flag("--json", Json,
                   "Print one JSON array, one object per finding (keyName, offset, code, severity, message)");
    Registry.Declare(*verb);
    return verb;
  }

  int Run(std::ostream& out, std::ostream& err) override {
    if (const int code = Registry.Apply("check", err); code != kExitOk) return code;
    const CatalogueCheck check = CheckCatalogue();
    if (Json) {
      PrintJson(check, out);
    } else {
      PrintTable(check, out);
    }
    for (const Finding& finding : check.Findings) {
      if (finding.Level == Severity::Error) return kExitFindings;
    }
    return kExitOk;
  }

private:
  // A finding of severity "error": some command will fail the user.
  static constexpr int kExitFindings = 1;

  bool Json = false;
  RegistrySelection Registry;
};

}  // namespace

std::unique_ptr<Verb> MakeCheckVerb() { return std::make_unique<CheckVerb>(); }

}  // namespace host
