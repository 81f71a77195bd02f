// The lumbrisk program as a whole, run as the user runs it: its version, its help, and what it
// says about a command line it cannot run. Every verb's errors take the same form: one line that
// says what is wrong in plain words, one that points to the help, on standard error, exit code 2.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/handler/environment.h"
#include "tests/host/host_fixture.h"

namespace {

using handlertest::ScopedVariable;
using hosttest::HostRun;
using hosttest::Lines;
using hosttest::RunHost;

const std::vector<std::string> kVerbs = {"classify", "catalogue", "menu",     "invoke",
                                         "script",   "register",  "unregister", "check"};
const std::string kVerbList = "(classify, catalogue, menu, invoke, script, register, unregister, check, help)";

std::string Shown(const std::vector<std::string>& arguments) {
  std::string shown = "lumbrisk";
  for (const std::string& argument : arguments) shown += " " + argument;
  return shown;
}

std::size_t Columns(const std::string& line) {
  return static_cast<std::size_t>(
      std::count_if(line.begin(), line.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

TEST(HostUsage, VersionIsTheProjects) {
  const HostRun run = RunHost({"--version"});
  EXPECT_EQ(run.ExitCode, 0) << run.Err;
  EXPECT_EQ(Lines(run.Out), std::vector<std::string>{"lumbrisk " LUMBRISK_PROJECT_VERSION});
  EXPECT_EQ(run.Err, "");
}

TEST(HostUsage, WrongCommandLinesSayWhatIsWrongInOneLine) {
  const struct {
    std::vector<std::string> Arguments;
    std::string Verb;  // whose help the hint names; empty: the program's
    std::string Message;
  } cases[] = {
      {{}, "", "no verb given " + kVerbList},
      {{"bogus"}, "", "'bogus' is not a lumbrisk verb " + kVerbList},
      {{"help", "bogus"}, "", "'bogus' is not a lumbrisk verb " + kVerbList},
      {{"help", "classify", "menu"}, "", "help takes one verb at most"},
      {{"--bogus"}, "", "unknown option '--bogus'"},
      {{"--json", "classify", "a.dll"}, "", "unknown option '--json'"},  // the option belongs to the verb
      {{"classify"}, "classify", "no FILE given"},
      {{"classify", "--json"}, "classify", "no FILE given"},
      {{"classify", "--bogus", "a.dll"}, "classify", "unknown option '--bogus'"},
      {{"classify", "--version", "a.dll"}, "classify", "unknown option '--version'"},
      {{"catalogue", "x"}, "catalogue", "unexpected argument 'x'"},
      {{"catalogue", "--", "-x"}, "catalogue", "unexpected argument '-x'"},
      {{"catalogue", "--registry"}, "catalogue", "no FILE given after --registry"},
      {{"catalogue", "--registry", "a.reg", "--registry", "b.reg"}, "catalogue", "--registry given more than once"},
      {{"menu", "--registry"}, "menu", "no FILE given after --registry"},
      {{"script", "--var"}, "script", "no NAME=VALUE given after --var"},
      {{"script"}, "script", "no FILE given"},
      {{"check", "--bogus"}, "check", "unknown option '--bogus'"},
      {{"register", "extra"}, "register", "unexpected argument 'extra'"},
      // A control character in an argument is shown escaped, on the one line.
      {{"bo\ngus"}, "", "'bo\\ngus' is not a lumbrisk verb " + kVerbList},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Shown(c.Arguments));
    const HostRun run = RunHost(c.Arguments);
    EXPECT_EQ(run.ExitCode, 2);
    EXPECT_EQ(run.Out, "");
    const std::string program = c.Verb.empty() ? "lumbrisk" : "lumbrisk " + c.Verb;
    EXPECT_EQ(Lines(run.Err), (std::vector<std::string>{program + ": " + c.Message, "Run '" + program + " --help'"}));
  }
}

// Help goes to standard output and succeeds, however it is asked for; it names each option's
// argument by its meaning, and none of the parser's own words reach the user.
TEST(HostUsage, HelpIsTheSameHoweverItIsAskedFor) {
  const HostRun program = RunHost({"--help"});
  EXPECT_EQ(program.ExitCode, 0);
  EXPECT_EQ(program.Err, "");
  EXPECT_EQ(Lines(program.Out).front(), "Usage: lumbrisk VERB [OPTIONS] [ARGUMENTS]");
  for (const std::string& verb : kVerbs) {
    EXPECT_NE(program.Out.find("\n  " + verb + " "), std::string::npos) << verb << " is listed";
  }
  for (const std::vector<std::string>& arguments : {std::vector<std::string>{"-h"}, std::vector<std::string>{"help"},
                                                    std::vector<std::string>{"help", "--help"}}) {
    SCOPED_TRACE(Shown(arguments));
    const HostRun run = RunHost(arguments);
    EXPECT_EQ(run.ExitCode, 0);
    EXPECT_EQ(run.Out, program.Out);
  }

  for (const std::string& verb : kVerbs) {
    SCOPED_TRACE(verb);
    const HostRun help = RunHost({verb, "--help"});
    EXPECT_EQ(help.ExitCode, 0);
    EXPECT_EQ(help.Err, "");
    EXPECT_EQ(Lines(help.Out).front().rfind("Usage: lumbrisk " + verb + " ", 0), 0u) << help.Out;
    for (const std::vector<std::string>& arguments : {std::vector<std::string>{"help", verb},
                                                      std::vector<std::string>{verb, "-h"}}) {
      EXPECT_EQ(RunHost(arguments).Out, help.Out) << Shown(arguments);
    }
    for (const char* jargon : {"TEXT", "REQUIRED", "INT", "Positionals", "[Option"}) {
      EXPECT_EQ(help.Out.find(jargon), std::string::npos) << jargon << " in:\n" << help.Out;
    }
  }

  const struct {
    std::string Verb;
    std::vector<std::string> Shows;
  } arguments[] = {
      {"classify", {"Usage: lumbrisk classify [--json] FILE...", "  FILE...  "}},
      {"menu", {"--registry FILE ", "FILE..."}},
      {"script", {"--var NAME=VALUE ", "--registry FILE "}},
      {"invoke", {"Usage: lumbrisk invoke [--registry FILE] (ITEM | --id N) FILE...", "--id N ", "  ITEM "}},
  };
  for (const auto& c : arguments) {
    const std::string help = RunHost({c.Verb, "--help"}).Out;
    for (const std::string& shown : c.Shows) {
      EXPECT_NE(help.find(shown), std::string::npos) << shown << " in:\n" << help;
    }
  }
}

// Help wraps to $COLUMNS, or 80 columns when neither it nor a terminal gives a width, and never
// narrower than 40. Only a word longer than a line may stand out, alone on its line.
TEST(HostUsage, HelpWrapsToTheWidthItIsGiven) {
  const struct {
    std::optional<std::string> Columns;
    std::size_t Width;
  } cases[] = {{"60", 60}, {"100", 100}, {std::nullopt, 80}, {"wide", 80}, {"0", 80}, {"10", 40}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Columns.value_or("(not set)"));
    const ScopedVariable columns("COLUMNS", c.Columns);
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"--help"}, std::vector<std::string>{"invoke", "--help"},
          std::vector<std::string>{"script", "--help"}}) {
      const HostRun run = RunHost(arguments);
      ASSERT_EQ(run.ExitCode, 0);
      std::size_t widest = 0;
      for (const std::string& line : Lines(run.Out)) {
        const std::size_t start = line.find_first_not_of(' ');
        const bool oneWord = start == std::string::npos || line.find(' ', start) == std::string::npos;
        if (!oneWord) {
          EXPECT_LE(Columns(line), c.Width) << Shown(arguments) << ": " << line;
        }
        widest = std::max(widest, Columns(line));
      }
      // The width is used, not just respected: some line comes near it.
      EXPECT_GT(widest, c.Width - 15) << Shown(arguments);
    }
  }
}

}  // namespace
