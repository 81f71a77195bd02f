// lumbrisk: the extension's logic at the command line, one verb per file (see verb.h).
#include <exception>
#include <iostream>
#include <utility>
#include <vector>

#include <CLI/CLI.hpp>

#include "host/verb.h"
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

int Run(std::vector<std::string> arguments, std::ostream& out, std::ostream& err) {
  CLI::App program{"Lumbrisk: the context-menu extension's logic at the command line.", "lumbrisk"};
  program.require_subcommand(1);
  // Windows paths may begin with a slash ("/tmp/x" is rooted on the current drive): only dashes
  // start an option, as on every other target. Verbs inherit this.
  program.allow_windows_style_options(false);
  std::vector<std::pair<CLI::App*, std::unique_ptr<Verb>>> verbs;
  for (const VerbFactory make : kVerbs) {
    std::unique_ptr<Verb> verb = make();
    CLI::App* command = verb->Declare(program);
    verbs.emplace_back(command, std::move(verb));
  }

  if (arguments.empty()) arguments.emplace_back("lumbrisk");
  std::vector<const char*> argv;
  for (const std::string& argument : arguments) argv.push_back(argument.c_str());
  try {
    program.parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::CallForHelp&) {
    out << program.help();
    return kExitOk;
  } catch (const CLI::ParseError& error) {
    // help() describes the verb that was being parsed, or the whole program before one was named.
    err << "lumbrisk: " << error.what() << "\n\n" << program.help();
    return kExitUsage;
  }

  for (const auto& [command, verb] : verbs) {
    if (command->parsed()) return verb->Run(out, err);
  }
  return kExitUsage;  // require_subcommand(1) leaves no way here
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
