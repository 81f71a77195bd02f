// lumbrisk classify [--json] FILE...: the kinds that the context-menu handler gives each file.
// "-" names standard input, read whole (up to a bound) and classified as a file of those bytes.
#include <algorithm>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "host/file_report.h"
#include "host/store_file.h"
#include "host/text_table.h"
#include "host/verb.h"
#include "platform/text.h"

namespace host {
namespace {

// What the table shows for "-"; the report's path (and JSON) keep the argument as given.
constexpr std::string_view kStandardInputShown = "(standard input)";
// Standard input is held in memory to be classified; a file of its size is better named.
constexpr std::size_t kMaxStandardInput = 256u << 20;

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
    // A name can hold any character but NUL on Linux: escaped, so that it keeps to its line.
    const std::string path = report.Path == kStandardInputArgument ? std::string(kStandardInputShown)
                                                                    : Printable(platform::FromUtf8(report.Path));
    rows.push_back({path, KindsText(report.Kinds),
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
    verb->add_option("FILE", Files,
                     "Files to classify; - classifies the bytes read from standard input (at most " +
                         SizeText(kMaxStandardInput) + "). Put -- before a name that starts with -")
        ->required();
    verb->footer("Exit code 0 when every file could be read, whatever its kind; 1 when one could not (the report "
                 "still lists every file, with a NOTE saying why); 2 for a wrong command line.");
    return verb;
  }

  int Run(std::ostream& out, std::ostream& /*err*/) override {
    std::vector<FileReport> reports;
    reports.reserve(Files.size());
    std::optional<FileReport> standardInput;  // read once, however often "-" is given
    for (const std::string& file : Files) {
      if (file != kStandardInputArgument) {
        reports.push_back(ReportOn(file));
        continue;
      }
      if (!standardInput) standardInput = ReportOnStandardInput();
      reports.push_back(*standardInput);
    }
    if (Json) {
      PrintJson(reports, out);
    } else {
      PrintTable(reports, out);
    }
    const bool allRead =
        std::all_of(reports.begin(), reports.end(), [](const FileReport& report) { return report.Error.empty(); });
    return allRead ? kExitOk : kExitUnreadable;
  }

private:
  // Some file could not be read; the report lists it with the reason.
  static constexpr int kExitUnreadable = 1;

  static FileReport ReportOnStandardInput() {
    const FileBytes input = ReadStandardInput(kMaxStandardInput);
    if (input.Bytes) return ReportOnBytes(std::string(kStandardInputArgument), *input.Bytes);
    FileReport report;
    report.Path = kStandardInputArgument;
    report.Error = "standard input: " + input.Error;
    return report;
  }

  bool Json = false;
  std::vector<std::string> Files;
};

}  // namespace

std::unique_ptr<Verb> MakeClassifyVerb() { return std::make_unique<ClassifyVerb>(); }

}  // namespace host
