// How lumbrisk explains its command line: the help text, laid out by this program rather than by
// the parser so that it speaks of FILE and NAME=VALUE and wraps to the terminal, and the one-line
// messages for a command line that cannot be run.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace CLI {
class App;
class Option;
class ParseError;
}  // namespace CLI

namespace host {

// The width help is wrapped to: $COLUMNS when it holds a number, else the terminal's width, else
// 80; never below 40, so that a hanging indent always leaves room for words.
unsigned HelpWidth();

// Breaks `text` into lines of at most `width` columns (a longer word stands alone on its line),
// the first starting at column `firstColumn` of its line and every later one indented by `indent`
// spaces. Line breaks in `text` are kept.
std::string Wrap(std::string_view text, std::size_t width, std::size_t indent, std::size_t firstColumn);

// Installs the help layout on `program`; verbs added afterwards inherit it. `synopses` gives the
// usage line of verbs whose options alone cannot say it (an operand that an option replaces).
void UseHelpLayout(CLI::App& program, std::map<const CLI::App*, std::string> synopses = {});

// Writes "lumbrisk VERB: MESSAGE" and the line that points to the help, on `err`, and returns
// kExitUsage. `verbName` is empty for the program itself.
int UsageError(std::ostream& err, std::string_view verbName, std::string_view message);

// What the parser's `error` means for the user, in plain words, and the verb it concerns (empty:
// the program). `program` is the parser that threw it, in the state the failed parse left it.
struct PlainError {
  std::string VerbName;
  std::string Message;
};
PlainError ExplainParseError(const CLI::App& program, const CLI::ParseError& error);

// The parser ends a verb at "--" once the verb's required operands are there, and hands what
// follows back to the program: "classify a.dll -- -b.dll" would make "-b.dll" a verb. So the
// operands of the verb in `arguments` (the program's name first) that stand before its "--" move
// to just after it, in their order; the parser then meets "--" before any operand and reads all
// that follows as operands, which is what "--" means everywhere. Gives the error to report when
// operands follow "--" for a verb that takes none.
std::optional<PlainError> GatherOperandsAfterMark(const CLI::App& program, std::vector<std::string>& arguments);

// A command-line argument in single quotes, escaped as Printable escapes it.
std::string Quote(const std::string& argument);

// "classify, catalogue, ..., help": the verbs of `program`.
std::string VerbNames(const CLI::App& program);

// "'ARGUMENT' is not a lumbrisk verb (classify, ...)": every verb listed.
std::string NotAVerb(const CLI::App& program, const std::string& argument);

// The name an option's argument is shown with in help and messages: "FILE" for --registry, what
// the verb set with type_name otherwise.
std::string ArgumentName(const CLI::Option& option);

}  // namespace host
