// One verb of the lumbrisk command line ("classify", "menu", "invoke", ...). Each verb lives in a
// file of its own (register and unregister, two faces of one verb, share one) and is listed once
// in main.cpp's table.
#pragma once

#include <iosfwd>
#include <memory>
#include <string>

namespace CLI {
class App;
}

namespace host {

// Exit codes of the program.
inline constexpr int kExitOk = 0;       // the verb ran, whatever it found
inline constexpr int kExitFailure = 1;  // the verb could not finish (out of memory, output lost)
// The command line was wrong, or named something that is not there (a file, an item of the
// menu); one line on stderr says what.
inline constexpr int kExitUsage = 2;
// lumbrisk invoke: S_FALSE from InvokeCommand (the command applies to none of the files).
inline constexpr int kExitNothingApplies = 1;
// The call a verb exists to make returned a failure code (invoke, script, register, unregister);
// the code was printed.
inline constexpr int kExitCallFailed = 3;

class Verb {
public:
  virtual ~Verb() = default;
  // Adds the verb's subcommand, with its options, to the program's parser and returns it.
  virtual CLI::App* Declare(CLI::App& program) = 0;
  // Does the verb's work once the command line has been parsed into its options.
  virtual int Run(std::ostream& out, std::ostream& err) = 0;
  // The usage line after "lumbrisk VERB" when the options alone cannot say it (an operand that an
  // option replaces); empty to have it made from the declared options.
  virtual std::string Synopsis() const { return {}; }
};

std::unique_ptr<Verb> MakeClassifyVerb();
std::unique_ptr<Verb> MakeCatalogueVerb();
std::unique_ptr<Verb> MakeMenuVerb();
std::unique_ptr<Verb> MakeInvokeVerb();
std::unique_ptr<Verb> MakeScriptVerb();
std::unique_ptr<Verb> MakeRegisterVerb();
std::unique_ptr<Verb> MakeUnregisterVerb();
std::unique_ptr<Verb> MakeCheckVerb();

}  // namespace host
