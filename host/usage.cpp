/*
 * Builds the help text and the usage error messages for a CLI11 command line. HelpLayout,
 * installed as the program's formatter by UseHelpLayout, renders program or verb help as wrapped
 * two-column lists sized by HelpWidth. GatherOperandsAfterMark rewrites an argument list so that a
 * verb's operands before "--" join those after it. After a failed parse, ExplainParseError turns
 * the parser's exception into a short message plus the verb it concerns, and UsageError prints
 * that message with a pointer to --help.
 */
#include "host/usage.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <utility>
#include <vector>

#include <CLI/CLI.hpp>

#include "host/text_table.h"
#include "host/verb.h"
#include "platform/console.h"

namespace host {
namespace {

// Used when COLUMNS is unset or unusable and the terminal width is unknown; a width below 40 is
// raised to 40.
constexpr unsigned kDefaultWidth = 80;
constexpr unsigned kNarrowestWidth = 40;
// Names wider than this put their description on the next line rather than push every
// description of the list to the right.
constexpr std::size_t kWidestNameColumn = 28;

// What an option's argument means, for the options whose verbs leave the parser's type name.
struct KnownArgument {
  std::string_view Option;
  std::string_view Name;
};
// Matched by exact long name, dashes included; a type name the verb set itself takes precedence
// over these.
constexpr KnownArgument kKnownArguments[] = {
    {"--registry", "FILE"},
    {"--var", "NAME=VALUE"},
};

// The names the parser gives a value by its C++ type: they say nothing to a user.
bool IsParserTypeName(std::string_view name) {
  // An empty type name counts too, so an option without one still gets a readable name.
  constexpr std::string_view kParserNames[] = {"TEXT", "INT", "UINT", "FLOAT", "BOOLEAN", "CHAR", "ENUM", "VALUE"};
  return name.empty() || std::find(std::begin(kParserNames), std::end(kParserNames), name) != std::end(kParserNames);
}

// A flag expects no value; an option expecting more than one item is repeatable and gets "..." in
// usage.
bool IsFlag(const CLI::Option& option) { return option.get_expected_max() == 0; }
bool IsRepeatable(const CLI::Option& option) { return option.get_items_expected_max() > 1; }

// "-h, --help" or "--registry FILE"; a positional's own name, with "..." when it takes several.
std::string Label(const CLI::Option& option) {
  if (option.get_positional()) return option.get_name() + (IsRepeatable(option) ? "..." : "");
  std::string label;
  // Short names come first with one dash, then long names with two: "-h, --help".
  for (const std::string& name : option.get_snames()) label += (label.empty() ? "-" : ", -") + name;
  for (const std::string& name : option.get_lnames()) label += (label.empty() ? "--" : ", --") + name;
  if (!IsFlag(option)) label += ' ' + ArgumentName(option);
  return label;
}

// How the option appears on the usage line: "[--json]", "[--var NAME=VALUE]...", "FILE...".
std::string UsageWord(const CLI::Option& option) {
  if (option.get_positional()) {
    const std::string name = Label(option);
    return option.get_required() ? name : "[" + name + "]";
  }
  const std::vector<std::string>& longNames = option.get_lnames();
  // The usage line shows a single name, the first long one when there is any.
  std::string word = longNames.empty() ? "-" + option.get_snames().front() : "--" + longNames.front();
  if (!IsFlag(option)) word += ' ' + ArgumentName(option);
  return option.get_required() ? word : "[" + word + "]" + (IsRepeatable(option) ? "..." : "");
}

std::string FirstSentence(const std::string& text) {
  // Ends at the first period followed by a space, keeping the period; text with none, including
  // text whose only period is its last character, is kept whole.
  const std::size_t end = text.find(". ");
  return end == std::string::npos ? text : text.substr(0, end + 1);
}

struct Entry {
  std::string Name;
  std::string Description;
};

// Entries as two columns: names indented by two, descriptions wrapped beside them.
std::string EntryList(const std::vector<Entry>& entries, std::size_t width) {
  std::size_t nameColumn = 0;
  for (const Entry& entry : entries) nameColumn = std::max(nameColumn, DisplayWidth(entry.Name));
  // Example: names 5 and 40 wide give a name column of 28 and descriptions at column 32; the
  // 40-wide name then gets its description on the next line, indented to 32.
  nameColumn = std::min(nameColumn, kWidestNameColumn);
  const std::size_t textColumn = 2 + nameColumn + 2;
  std::string list;
  for (const Entry& entry : entries) {
    std::string line = "  " + entry.Name;
    const std::size_t used = 2 + DisplayWidth(entry.Name);
    // The name plus the two-space gap would run past the description column.
    if (used + 2 > textColumn) {
      line += "\n" + std::string(textColumn, ' ');
    } else {
      line += std::string(textColumn - used, ' ');
    }
    // Wrap is told the text starts at textColumn and indents continuation lines to the same
    // column.
    list += line + Wrap(entry.Description, width, textColumn, textColumn) + "\n";
  }
  return list;
}

class HelpLayout final : public CLI::FormatterBase {
public:
  explicit HelpLayout(std::map<const CLI::App*, std::string> synopses) : Synopses(std::move(synopses)) {}

  std::string make_help(const CLI::App* app, std::string /*name*/, CLI::AppFormatMode /*mode*/) const override {
    const std::size_t width = HelpWidth();
    // Only the program itself has no parent; every verb is a subcommand of it.
    return app->get_parent() == nullptr ? ProgramHelp(*app, width) : VerbHelp(*app, width);
  }

private:
  std::string ProgramHelp(const CLI::App& program, std::size_t width) const {
    const std::string start = "Usage: lumbrisk ";
    std::string help = start + Wrap("VERB [OPTIONS] [ARGUMENTS]", width, start.size(), start.size()) + "\n" +
                       "       lumbrisk help [VERB]\n"
                       "       lumbrisk --version\n\n";
    help += Wrap(program.get_description(), width, 0, 0) + "\n\nVerbs:\n";
    std::vector<Entry> verbs;
    for (const CLI::App* verb : program.get_subcommands([](const CLI::App*) { return true; })) {
      verbs.push_back({verb->get_name(), FirstSentence(verb->get_description())});
    }
    // Listed by hand after the subcommands, just as VerbNames ends with it.
    verbs.push_back({"help", "Show this help, or with a verb's name that verb's help."});
    help += EntryList(verbs, width) + "\nOptions:\n" + EntryList(Options(program), width);
    if (const std::string footer = program.get_footer(); !footer.empty()) {
      help += "\n" + Wrap(footer, width, 0, 0) + "\n";
    }
    return help;
  }

  std::string VerbHelp(const CLI::App& verb, std::size_t width) const {
    const std::string start = "Usage: lumbrisk " + verb.get_name() + ' ';
    std::string synopsis;
    // A synopsis given to UseHelpLayout replaces the generated one.
    if (const auto custom = Synopses.find(&verb); custom != Synopses.end()) {
      synopsis = custom->second;
    } else {
      // Two passes: options first, then positionals, each in declaration order, with the help
      // option left out.
      for (const bool positional : {false, true}) {
        for (const CLI::Option* option : verb.get_options()) {
          if (option == verb.get_help_ptr() || option->get_positional() != positional) continue;
          synopsis += (synopsis.empty() ? "" : " ") + UsageWord(*option);
        }
      }
    }
    std::string help = start + Wrap(synopsis, width, start.size(), start.size()) + "\n\n";
    help += Wrap(verb.get_description(), width, 0, 0) + "\n";
    std::vector<Entry> operands;
    for (const CLI::Option* option : verb.get_options()) {
      if (option->get_positional()) operands.push_back({Label(*option), option->get_description()});
    }
    if (!operands.empty()) help += "\nArguments:\n" + EntryList(operands, width);
    help += "\nOptions:\n" + EntryList(Options(verb), width);
    // A verb starts with the program's footer; only one of its own belongs here.
    const std::string footer = verb.get_footer();
    if (!footer.empty() && footer != verb.get_parent()->get_footer()) help += "\n" + Wrap(footer, width, 0, 0) + "\n";
    return help;
  }

  static std::vector<Entry> Options(const CLI::App& app) {
    std::vector<Entry> options;
    for (const CLI::Option* option : app.get_options()) {
      if (option->get_positional()) continue;
      // The help option gets a fixed description in place of its own.
      options.push_back({Label(*option), option == app.get_help_ptr() ? "Show this help" : option->get_description()});
    }
    return options;
  }

  // Keyed by address, so a synopsis is found only for the very App object it was registered with.
  const std::map<const CLI::App*, std::string> Synopses;
};

// The option of `app` that a parser message is about: its messages start with the option's name
// and a colon.
const CLI::Option* OptionNamedIn(const CLI::App& app, const std::string& message) {
  // Everything before the first colon is compared with each option's name; a message without a
  // colon names no option.
  const std::size_t colon = message.find(':');
  if (colon == std::string::npos) return nullptr;
  const std::string name = message.substr(0, colon);
  for (const CLI::Option* option : app.get_options()) {
    if (option->get_name() == name) return option;
  }
  return nullptr;
}

// A lone "-" does not count, so it stays an operand (standard input).
bool LooksLikeOption(const std::string& argument) { return argument.size() > 1 && argument.front() == '-'; }

// The first argument that `app` could not place, and whether it came after "--" (an operand
// then, whatever it looks like).
std::optional<std::pair<std::string, bool>> FirstLeftOver(const CLI::App& app) {
  bool afterMark = false;
  // remaining(false) gives only this app's own leftovers, not those of its subcommands.
  for (const std::string& argument : app.remaining(false)) {
    // Only the first "--" is the mark; a second one is returned as an operand.
    if (argument == "--" && !afterMark) {
      afterMark = true;
      continue;
    }
    return std::make_pair(argument, afterMark);
  }
  return std::nullopt;
}

}  // namespace

// Converted to wide text and escaped by Printable, so a control or bidirectional character in an
// argument cannot garble the message.
std::string Quote(const std::string& argument) { return "'" + Printable(platform::FromUtf8(argument)) + "'"; }

std::string VerbNames(const CLI::App& program) {
  std::string names;
  for (const CLI::App* verb : program.get_subcommands([](const CLI::App*) { return true; })) {
    names += verb->get_name() + ", ";
  }
  // Example: verbs "a" and "b" give "a, b, help".
  return names + "help";
}

std::string NotAVerb(const CLI::App& program, const std::string& argument) {
  return Quote(argument) + " is not a lumbrisk verb (" + VerbNames(program) + ")";
}

unsigned HelpWidth() {
  unsigned width = 0;
  // COLUMNS is used only when it is all digits and nonzero; "120x" or "" falls back to the
  // terminal's width, then to 80, and any result under 40 becomes 40.
  if (const char* columns = std::getenv("COLUMNS"); columns != nullptr) {
    const std::string_view text(columns);
    unsigned value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error == std::errc{} && end == text.data() + text.size()) width = value;
  }
  if (width == 0) width = platform::TerminalColumns().value_or(kDefaultWidth);
  return std::max(width, kNarrowestWidth);
}

// Breaks at spaces by code-point width, and each newline in the text starts a new line at indent.
// A word wider than the line stays whole on a line of its own. firstColumn is where the caller has
// already placed the text's start.
std::string Wrap(std::string_view text, std::size_t width, std::size_t indent, std::size_t firstColumn) {
  std::string wrapped;
  std::size_t column = firstColumn;
  bool lineEmpty = true;
  std::size_t at = 0;
  // The <= lets text ending in a newline produce its empty last line, which then ends the loop at
  // the break below.
  while (at <= text.size()) {
    const std::size_t lineEnd = std::min(text.find('\n', at), text.size());
    const std::string_view line = text.substr(at, lineEnd - at);
    std::size_t word = 0;
    while (word < line.size()) {
      // A run of spaces collapses into the single space written between words.
      if (line[word] == ' ') {
        ++word;
        continue;
      }
      const std::size_t wordEnd = std::min(line.find(' ', word), line.size());
      const std::string_view piece = line.substr(word, wordEnd - word);
      const std::size_t pieceWidth = DisplayWidth(piece);
      // Example: at width 80 and column 75, a 5-wide word would need column 81, so it moves to a
      // new line at indent. The first word on a line never moves.
      if (!lineEmpty && column + 1 + pieceWidth > width) {
        wrapped += '\n' + std::string(indent, ' ');
        column = indent;
        lineEmpty = true;
      }
      if (!lineEmpty) {
        wrapped += ' ';
        ++column;
      }
      wrapped += piece;
      column += pieceWidth;
      lineEmpty = false;
      word = wordEnd;
    }
    if (lineEnd == text.size()) break;
    wrapped += '\n' + std::string(indent, ' ');
    column = indent;
    lineEmpty = true;
    at = lineEnd + 1;
  }
  return wrapped;
}

void UseHelpLayout(CLI::App& program, std::map<const CLI::App*, std::string> synopses) {
  program.formatter(std::make_shared<HelpLayout>(std::move(synopses)));
}

int UsageError(std::ostream& err, std::string_view verbName, std::string_view message) {
  const std::string program = verbName.empty() ? std::string("lumbrisk") : "lumbrisk " + std::string(verbName);
  // Example: verb "set" prints "lumbrisk set: message" and then "Run 'lumbrisk set --help'"; the
  // caller exits with kExitUsage.
  err << program << ": " << message << "\nRun '" << program << " --help'\n";
  return kExitUsage;
}

// Moves the operands a verb got before its "--" to just after it, keeping options and their values
// ahead of the mark, so the parser sees all operands together. It returns an error only when the
// verb takes no operands but was given some.
std::optional<PlainError> GatherOperandsAfterMark(const CLI::App& program, std::vector<std::string>& arguments) {
  // The verb is the first argument that is no option: the program's own options take no value.
  std::size_t verbAt = 1;
  while (verbAt < arguments.size() && LooksLikeOption(arguments[verbAt]) && arguments[verbAt] != "--") ++verbAt;
  // Without a verb, or with "--" before the verb, the arguments are left alone.
  if (verbAt >= arguments.size() || arguments[verbAt] == "--") return std::nullopt;
  const CLI::App* verb = nullptr;
  for (const CLI::App* command : program.get_subcommands([](const CLI::App*) { return true; })) {
    if (command->get_name() == arguments[verbAt]) verb = command;
  }
  if (verb == nullptr) return std::nullopt;
  // Only the first "--" after the verb is the mark; later ones stay among the operands after it.
  const auto mark = std::find(arguments.begin() + static_cast<std::ptrdiff_t>(verbAt) + 1, arguments.end(), "--");
  if (mark == arguments.end()) return std::nullopt;

  std::vector<std::string> options;
  std::vector<std::string> operands;
  for (auto at = arguments.begin() + static_cast<std::ptrdiff_t>(verbAt) + 1; at != mark; ++at) {
    if (!LooksLikeOption(*at)) {
      operands.push_back(*at);
      continue;
    }
    options.push_back(*at);
    // An option that takes a value and was not given one with "=" takes the next argument.
    const std::string name = at->substr(0, at->find('='));
    const CLI::Option* option = verb->get_option_no_throw(name);
    // "--registry x" keeps x with its option; "--registry=x", a flag, an unknown option or a value
    // that would be the mark takes nothing.
    if (option != nullptr && !IsFlag(*option) && name.size() == at->size() && std::next(at) != mark) {
      options.push_back(*++at);
    }
  }
  const bool takesOperands =
      !verb->get_options([](const CLI::Option* option) { return option->get_positional(); }).empty();
  std::vector<std::string> after(std::next(mark), arguments.end());
  // For a verb without positionals, a bare "--" is simply dropped; any operand is an error that
  // names the first one, taking those before the mark first.
  if (!takesOperands) {
    if (after.empty() && operands.empty()) {
      arguments.erase(mark);
      return std::nullopt;
    }
    const std::string& first = operands.empty() ? after.front() : operands.front();
    return PlainError{verb->get_name(), "unexpected argument " + Quote(first)};
  }

  // Example: "prog VERB a --var N=V -- b" becomes "prog VERB --var N=V -- a b".
  std::vector<std::string> gathered(arguments.begin(), arguments.begin() + static_cast<std::ptrdiff_t>(verbAt) + 1);
  gathered.insert(gathered.end(), options.begin(), options.end());
  gathered.push_back("--");
  gathered.insert(gathered.end(), operands.begin(), operands.end());
  gathered.insert(gathered.end(), after.begin(), after.end());
  arguments = std::move(gathered);
  return std::nullopt;
}

// A type name the verb set wins; else the known name for its long option; else "VALUE".
std::string ArgumentName(const CLI::Option& option) {
  const std::string& typeName = option.get_type_name();
  if (!IsParserTypeName(typeName)) return typeName;
  for (const KnownArgument& known : kKnownArguments) {
    for (const std::string& name : option.get_lnames()) {
      if ("--" + name == known.Option) return std::string(known.Name);
    }
  }
  return "VALUE";
}

PlainError ExplainParseError(const CLI::App& program, const CLI::ParseError& error) {
  // The verb being parsed; one named after "--" is parsed without being listed as selected.
  const CLI::App* verb = nullptr;
  for (const CLI::App* command : program.get_subcommands([](const CLI::App* command) { return command->parsed(); })) {
    verb = command;
  }
  PlainError plain;
  // With no verb parsed, the message names the program only.
  if (verb != nullptr) plain.VerbName = verb->get_name();
  const std::string what = error.what();

  if (dynamic_cast<const CLI::ExtrasError*>(&error) != nullptr) {
    // What the program itself could not place comes before the verb: "lumbrisk bogus".
    if (const auto leftOver = FirstLeftOver(program)) {
      // Cleared so that UsageError names the program rather than the verb.
      plain.VerbName.clear();
      const auto& [argument, operand] = *leftOver;
      // After "--" an argument is never an unknown option, even when it starts with "-".
      plain.Message = !operand && LooksLikeOption(argument) ? "unknown option " + Quote(argument)
                                                            : NotAVerb(program, argument);
      return plain;
    }
    if (verb != nullptr) {
      if (const auto leftOver = FirstLeftOver(*verb)) {
        const auto& [argument, operand] = *leftOver;
        plain.Message = !operand && LooksLikeOption(argument) ? "unknown option " + Quote(argument)
                                                              : "unexpected argument " + Quote(argument);
        return plain;
      }
    }
  } else if (dynamic_cast<const CLI::RequiredError*>(&error) != nullptr) {
    if (verb != nullptr) {
      for (const CLI::Option* option : verb->get_options()) {
        // The first required option, in declaration order, that was not given is named: a
        // positional by its name, an option by its label, as in "no --registry FILE given".
        if (option->get_required() && option->count() == 0) {
          plain.Message = "no " + (option->get_positional() ? option->get_name() : Label(*option)) + " given";
          return plain;
        }
      }
    }
  } else if (dynamic_cast<const CLI::ArgumentMismatch*>(&error) != nullptr) {
    // Looked up in the verb first, then in the program; a program option clears the verb name.
    const CLI::Option* option = verb != nullptr ? OptionNamedIn(*verb, what) : nullptr;
    if (option == nullptr) {
      option = OptionNamedIn(program, what);
      if (option != nullptr) plain.VerbName.clear();
    }
    if (option != nullptr) {
      // At least 1 even for an option expecting fewer items; more results than that means the
      // option was repeated, otherwise its value was missing.
      const auto most = static_cast<std::size_t>(std::max(1, option->get_items_expected_max()));
      const bool tooMany = option->results().size() > most;
      plain.Message = tooMany ? option->get_name() + " given more than once"
                              : "no " + ArgumentName(*option) + " given after " + option->get_name();
      return plain;
    }
  } else if (dynamic_cast<const CLI::ConversionError*>(&error) != nullptr) {
    const CLI::Option* option = verb != nullptr ? OptionNamedIn(*verb, what) : nullptr;
    // Only a flag's conversion error is reworded; any other keeps the parser's text below.
    if (option != nullptr && IsFlag(*option)) {
      plain.Message = option->get_name() + " takes no value";
      return plain;
    }
  }
  // Nothing above matched: the parser's own words are better than none.
  plain.Message = what;
  return plain;
}

}  // namespace host
