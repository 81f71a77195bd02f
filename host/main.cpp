// lumbrisk: the extension's logic at the command line, one verb per file (see verb.h).
#include <exception>
#include <iostream>
#include <map>
#include <utility>
#include <vector>

#include <CLI/CLI.hpp>

#include "host/usage.h"
#include "host/verb.h"
#include "lumbrisk_version.h"
#include "platform/console.h"

namespace host {
namespace {

using VerbFactory = std::unique_ptr<Verb> (*)();

constexpr VerbFactory kVerbs[] = {
    MakeClassifyVerb,
    MakeCatalogueVerb,
    MakeMenuVerb,
    MakeInvokeVerb,
    MakeScriptVerb,
    MakeRegisterVerb,
    MakeUnregisterVerb,
    MakeCheckVerb,
};

// The version the DLL's version resource and the packages carry, without the resource's fourth
// number, which is always 0.
std::string VersionText() {
  constexpr unsigned kNumbers[] = {LUMBRISK_VERSION_NUMBERS};
  return std::to_string(kNumbers[0]) + '.' + std::to_string(kNumbers[1]) + '.' + std::to_string(kNumbers[2]);
}

int Run(std::vector<std::string> arguments, std::ostream& out, std::ostream& err) {
  CLI::App program{"Lumbrisk: the context-menu extension's logic at the command line.", "lumbrisk"};
  // Windows paths may begin with a slash ("/tmp/x" is rooted on the current drive): only dashes
  // start an option, as on every other target. Verbs inherit this.
  program.allow_windows_style_options(false);
  program.footer(
      "Run 'lumbrisk VERB --help' or 'lumbrisk help VERB' for a verb's arguments and options. Every verb exits "
      "with 2 for a wrong command line; its help gives its other exit codes.");
  bool version = false;
  program.add_flag("--version", version, "Print the program's version and exit");
  std::map<const CLI::App*, std::string> synopses;
  std::vector<std::pair<CLI::App*, std::unique_ptr<Verb>>> verbs;
  for (const VerbFactory make : kVerbs) {
    std::unique_ptr<Verb> verb = make();
    CLI::App* command = verb->Declare(program);
    if (std::string synopsis = verb->Synopsis(); !synopsis.empty()) synopses.emplace(command, std::move(synopsis));
    verbs.emplace_back(command, std::move(verb));
  }
  // Each verb took a copy of the program's layout when it was added: all get the one that knows
  // the synopses.
  UseHelpLayout(program, synopses);
  for (const auto& [command, verb] : verbs) UseHelpLayout(*command, synopses);

  if (arguments.empty()) arguments.emplace_back("lumbrisk");
  // "lumbrisk help [VERB]", as git has it.
  if (arguments.size() > 1 && arguments[1] == "help") {
    if (arguments.size() == 2 || (arguments.size() == 3 && (arguments[2] == "--help" || arguments[2] == "-h"))) {
      out << program.help();
      return kExitOk;
    }
    if (arguments.size() > 3) return UsageError(err, "", "help takes one verb at most");
    for (const auto& [command, verb] : verbs) {
      if (command->get_name() == arguments[2]) {
        out << command->help();
        return kExitOk;
      }
    }
    return UsageError(err, "", NotAVerb(program, arguments[2]));
  }

  if (const std::optional<PlainError> error = GatherOperandsAfterMark(program, arguments)) {
    return UsageError(err, error->VerbName, error->Message);
  }
  std::vector<const char*> argv;
  for (const std::string& argument : arguments) argv.push_back(argument.c_str());
  try {
    program.parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::CallForHelp&) {
    // help() describes the verb that was being parsed, or the whole program before one was named.
    out << program.help();
    return kExitOk;
  } catch (const CLI::ParseError& error) {
    const PlainError plain = ExplainParseError(program, error);
    return UsageError(err, plain.VerbName, plain.Message);
  }

  if (version) {
    out << "lumbrisk " << VersionText() << '\n';
    return kExitOk;
  }
  for (const auto& [command, verb] : verbs) {
    if (command->parsed()) return verb->Run(out, err);
  }
  return UsageError(err, "", "no verb given (" + VerbNames(program) + ")");
}

}  // namespace
}  // namespace host

int main(int argc, char** argv) {
  try {
    const platform::Utf8Console console;
    const int code = host::Run(platform::Utf8Arguments(argc, argv), std::cout, std::cerr);
    std::cout.flush();
    if (!std::cout) {
      std::cerr << "lumbrisk: could not write the output\n";
      return host::kExitFailure;
    }
    return code;
  } catch (const std::exception& error) {
    std::cerr << "lumbrisk: " << error.what() << '\n';
    return host::kExitFailure;
  }
}
