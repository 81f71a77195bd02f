// lumbrisk classify [--json] FILE...: the kinds that the context-menu handler gives each file.
#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "host/file_report.h"
#include "host/text_table.h"
#include "host/verb.h"

namespace host {
namespace {

std::string KindsText(DWORD kinds) {
  std::string text;
  for (const std::string_view name : KindNames(kinds)) {
    if (!text.empty()) text += ", ";
    text += name;
  }
  return text.empty() ? "-" : text;
}

void PrintTable(const std::vector<FileReport>& reports, std::ostream& out) {
  // A NOTE column only when some file has one; a row without a note ends at its format.
  std::vector<std::vector<std::string>> rows{{"PATH", "KINDS", "FORMAT"}};
  bool anyNote = false;
  for (const FileReport& report : reports) {
    rows.push_back({report.Path, KindsText(report.Kinds),
                    report.Format ? std::string(FormatName(*report.Format)) : "-"});
    if (!report.Error.empty()) {
      rows.back().push_back(report.Error);
      anyNote = true;
    }
  }
  if (anyNote) rows.front().push_back("NOTE");
  PrintColumns(rows, out);
}

void PrintJson(const std::vector<FileReport>& reports, std::ostream& out) {
  auto array = nlohmann::ordered_json::array();
  for (const FileReport& report : reports) {
    nlohmann::ordered_json item;
    item["path"] = report.Path;
    item["kinds"] = report.Kinds;
    item["kindNames"] = nlohmann::ordered_json::array();
    for (const std::string_view name : KindNames(report.Kinds)) item["kindNames"].push_back(name);
    item["format"] = report.Format ? nlohmann::ordered_json(FormatName(*report.Format)) : nullptr;
    if (!report.Error.empty()) {
      item["error"] = report.Error;
      item["errorCode"] = report.ErrorCode ? nlohmann::ordered_json(*report.ErrorCode) : nullptr;
    }
    array.push_back(std::move(item));
  }
  // Paths are valid UTF-8 by now (the conversion to UTF-16 replaced anything else), but the dump
  // must never throw on output, so it replaces rather than fails.
  out << array.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << '\n';
}

class ClassifyVerb final : public Verb {
public:
  CLI::App* Declare(CLI::App& program) override {
    CLI::App* verb = program.add_subcommand(
        "classify", "Show the kinds the context menu gives each file: native, COM server, managed.");
    verb->add_flag("--json", Json, "Print one JSON array, one object per file in argument order");
    verb->add_option("FILE", Files, "Files to classify (put -- before a name that starts with -)")->required();
    return verb;
  }

  int Run(std::ostream& out, std::ostream& /*err*/) override {
    std::vector<FileReport> reports;
    reports.reserve(Files.size());
    for (const std::string& file : Files) reports.push_back(ReportOn(file));
    if (Json) {
      PrintJson(reports, out);
    } else {
      PrintTable(reports, out);
    }
    return kExitOk;
  }

private:
  bool Json = false;
  std::vector<std::string> Files;
};

}  // namespace

std::unique_ptr<Verb> MakeClassifyVerb() { return std::make_unique<ClassifyVerb>(); }

}  // namespace host
