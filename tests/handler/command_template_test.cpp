// Command-line templates: parsing a "Command" value into program and arguments, and expanding
// them into the command line of the process to start.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "handler/command_template.h"
#include "tests/handler/environment.h"
#include "tests/handler/wide_text.h"

namespace {

using handlertest::ScopedVariable;
using handlertest::Shown;
using handlertest::W;

// Every ParseCase expects these two paths: %1 writes the first, %2 the second, and %* both in this
// order.
const std::vector<WString> kPaths = {W("C:\\a\\one.dll"), W("C:\\b\\two.exe")};

// In these strings the two characters \0 mark a NUL, as the case names show, so a Text ending in
// one mirrors a value read with its terminator.
struct ParseCase {
  const char* Name;
  std::string Text;  // as the catalogue hands it over
  std::string Program;
  std::string Arguments;
  std::string CommandLine;  // for kPaths
};

// Parses over a template that holds something already, so a field left unset would show.
void ExpectParses(const ParseCase& c) {
  SCOPED_TRACE(c.Name);
  CommandTemplate parsed;
  parsed.Program = W("left over");
  parsed.Arguments = W("left over");
  parsed.Parse(W(c.Text));
  EXPECT_EQ(Shown(parsed.Program), c.Program);
  EXPECT_EQ(Shown(parsed.Arguments), c.Arguments);
  // Expanding as well ties each parse to the line that would be started, so a field that parses
  // right but expands wrong still fails.
  EXPECT_EQ(Shown(parsed.Expand(kPaths)), c.CommandLine);
}

TEST(CommandTemplateParse, ProgramAndArgumentsAsWritten) {
  // The program part expands environment references, so these three fix what it sees: two known
  // values and one variable that is sure to be absent.
  const ScopedVariable systemRoot("SystemRoot", "C:\\Windows");
  const ScopedVariable tools("LUMBRISK_TOOLS", "C:\\My Tools");
  const ScopedVariable undefined("NOSUCHVAR", std::nullopt);
  // Traced for the first case: the closing quote ends the program, so Arguments keep the space
  // before %*. The line is the quoted program, one space, then " %*\0", where %* gives each path
  // quoted and followed by a space. That is where the two spaces after the program and the one
  // before the final \0 come from.
  const ParseCase cases[] = {
      {"quoted program, all paths", R"("C:\tools\view.exe" %*\0)", R"(C:\tools\view.exe)", R"( %*\0)",
       R"("C:\tools\view.exe"  "C:\a\one.dll" "C:\b\two.exe" \0)"},
      {"environment reference in the program, paths out of order",
       R"(%SystemRoot%\system32\view.exe %2 -x %1\0)", R"(C:\Windows\system32\view.exe)", R"(%2 -x %1\0)",
       R"("C:\Windows\system32\view.exe" "C:\b\two.exe"  -x "C:\a\one.dll" \0)"},
      {"unquoted program, first path", R"(view.exe %1\0)", "view.exe", R"(%1\0)", R"("view.exe" "C:\a\one.dll" \0)"},
      {"quoted program and nothing after it", R"("C:\Program Files\Tool\view.exe"\0)",
       R"(C:\Program Files\Tool\view.exe)", R"(\0)", R"("C:\Program Files\Tool\view.exe" \0)"},
      {"quoted program holding spaces", R"("C:\My Tools\view.exe" %*\0)", R"(C:\My Tools\view.exe)", R"( %*\0)",
       R"("C:\My Tools\view.exe"  "C:\a\one.dll" "C:\b\two.exe" \0)"},
      {"argument right after the closing quote", R"("view.exe"%1\0)", "view.exe", R"(%1\0)",
       R"("view.exe" "C:\a\one.dll" \0)"},
      {"empty quoted program", R"("" %1\0)", "", R"( %1\0)", R"(""  "C:\a\one.dll" \0)"},
      {"a tab does not end an unquoted program", "view.exe\t/a %1\\0", "view.exe\t/a", R"(%1\0)",
       "\"view.exe\t/a\" \"C:\\a\\one.dll\" \\0"},
      {"leading space: empty program", R"( view.exe %1\0)", "", R"(view.exe %1\0)",
       R"("" view.exe "C:\a\one.dll" \0)"},
      {"only the first space ends the program", R"(view.exe   -a\0)", "view.exe", R"(  -a\0)",
       R"("view.exe"   -a\0)"},
      {"missing placeholders write nothing, spaces stay", R"(view.exe %3 %0 %%\0)", "view.exe", R"(%3 %0 %%\0)",
       "\"view.exe\"   \\0"},
      {"a final % takes the terminating NUL with it", R"(view.exe 100%\0)", "view.exe", R"(100%\0)",
       R"("view.exe" 100)"},
      {"environment references in the arguments are not expanded", R"(view.exe /t:%TEMP% %3\0)", "view.exe",
       R"(/t:%TEMP% %3\0)", R"("view.exe" /t:EMP\0)"},
      {"names of variables are not case-sensitive", R"(%lumbrisk_tools%\view.exe %1\0)", R"(C:\My Tools\view.exe)",
       R"(%1\0)", R"("C:\My Tools\view.exe" "C:\a\one.dll" \0)"},
      {"a space inside a variable's value does not end the program", R"(%LUMBRISK_TOOLS%\view.exe %1\0)",
       R"(C:\My Tools\view.exe)", R"(%1\0)", R"("C:\My Tools\view.exe" "C:\a\one.dll" \0)"},
      {"an undefined variable stays as written", R"(%NOSUCHVAR%\view.exe %1\0)", R"(%NOSUCHVAR%\view.exe)",
       R"(%1\0)", R"("%NOSUCHVAR%\view.exe" "C:\a\one.dll" \0)"},
      {"the expansion reads the program up to its first NUL", R"(vi\0ew.exe %1\0)", "vi", R"(%1\0)",
       R"("vi" "C:\a\one.dll" \0)"},
      {"text that did not come from the registry: no NUL", "view.exe %1", "view.exe", "%1",
       R"("view.exe" "C:\a\one.dll" )"},
      {"empty text", "", "", "", R"("" )"},
  };
  // The TEMP case traces the argument rules: %T is a pair that writes nothing, EMP is copied, "% "
  // writes nothing and %3 has no path, which leaves /t:EMP and the NUL.
  for (const ParseCase& c : cases) ExpectParses(c);
}

// With no ending character there is nothing after it: the NUL ended the program, and the
// arguments stay empty.
TEST(CommandTemplateParse, ProgramRunningToTheEndTakesNoArguments) {
  // No case here has a space or a closing quote before the NUL, so the program takes everything up
  // to it, even the %1 of the unclosed quote.
  const ParseCase cases[] = {
      {"unquoted program alone", R"(view.exe\0)", "view.exe", "", R"("view.exe" )"},
      {"the terminating NUL alone", R"(\0)", "", "", R"("" )"},
      {"quote never closed", R"("C:\My Tools\view.exe %1\0)", R"(C:\My Tools\view.exe %1)", "",
       R"("C:\My Tools\view.exe %1" )"},
      {"opening quote alone", R"("\0)", "", "", R"("" )"},
  };
  for (const ParseCase& c : cases) ExpectParses(c);
}

// The program must fit 260 characters with its NUL. A longer one is dropped with the arguments:
// a cut-off path would start a different file.
TEST(CommandTemplateParse, ProgramLongerThanTheBufferLeavesTheTemplateEmpty) {
  // 259 characters plus the NUL fill the 260-character buffer exactly; 260 characters leave no
  // room for it.
  const std::string fits(259, 'p');
  const std::string tooLong(260, 'p');
  // 250 f's, a backslash and 8 digits expand to 259 characters. A ninth digit makes 260, and that
  // template is dropped whole, even though its text before expansion is short.
  const ScopedVariable longFolder("LUMBRISK_LONG_FOLDER", std::string(250, 'f'));
  const ParseCase cases[] = {
      {"259 characters", fits + R"( %1\0)", fits, R"(%1\0)", "\"" + fits + R"(" "C:\a\one.dll" \0)"},
      {"260 characters", tooLong + R"( %1\0)", "", "", R"("" )"},
      {"259 characters once expanded", R"(%LUMBRISK_LONG_FOLDER%\12345678 %1\0)",
       std::string(250, 'f') + R"(\12345678)", R"(%1\0)",
       "\"" + std::string(250, 'f') + R"(\12345678" "C:\a\one.dll" \0)"},
      {"260 characters once expanded", R"("%LUMBRISK_LONG_FOLDER%\123456789" %1\0)", "", "", R"("" )"},
  };
  for (const ParseCase& c : cases) ExpectParses(c);
}

TEST(CommandTemplateParse, ProgramIsExpandedOnceWhenParsed) {
  const ScopedVariable tools("LUMBRISK_TOOLS", "C:\\Before");
  CommandTemplate parsed;
  parsed.Parse(W(R"(%LUMBRISK_TOOLS%\view.exe %1\0)"));
  // Changing the variable after Parse shows that Program holds the expanded text, not the
  // reference: neither it nor Expand sees C:\After.
  tools.Set("C:\\After");
  EXPECT_EQ(Shown(parsed.Program), R"(C:\Before\view.exe)");
  EXPECT_EQ(Shown(parsed.Expand(kPaths)), R"("C:\Before\view.exe" "C:\a\one.dll" \0)");
}

TEST(CommandTemplateParse, ParsingAgainReplacesBothFields) {
  CommandTemplate parsed;
  parsed.Parse(W(R"(first.exe -a\0)"));
  // The second text has no arguments, so Arguments must be cleared rather than keep -a from the
  // first parse.
  parsed.Parse(W(R"(second.exe\0)"));
  EXPECT_EQ(Shown(parsed.Program), "second.exe");
  EXPECT_EQ(Shown(parsed.Arguments), "");
}

struct ExpandCase {
  const char* Name;
  std::string Arguments;
  std::vector<std::string> Paths;
  std::string CommandLine;
};

TEST(CommandTemplateExpand, Placeholders) {
  const std::vector<std::string> nine = {"1", "2", "3", "4", "5", "6", "7", "8", "9"};
  // Only one digit follows a %, so %10 is %1 and then 0. A % pairs with the character after it, so
  // %%% is one pair that writes nothing plus a final % with nothing after it, which is copied.
  const ExpandCase cases[] = {
      {"all paths of an empty list", "a %* b", {}, R"("p" a  b)"},
      {"ninth path", "%9", nine, R"("p" "9" )"},
      {"no tenth: %1 then a literal 0", "%10", nine, R"("p" "1" 0)"},
      {"every path, twice", "%*%*", {"x", "y"}, R"("p" "x" "y" "x" "y" )"},
      {"a path repeated", "%1 %1", {"x"}, R"("p" "x"  "x" )"},
      {"a %-pair of any other character writes nothing", "[%%][%0][%a][% ][%\t][%\"]", {"x"},
       R"("p" [][][][][][])"},
      {"a % as the last character is written", "50%", {"x"}, R"("p" 50%)"},
      {"a lone %", "%", {}, R"("p" %)"},
      {"an odd run of % keeps the last", "%%%", {}, R"("p" %)"},
      {"paths are written without escaping", "%1", {R"(C:\a "b"\%1 %*.dll)"}, R"("p" "C:\a "b"\%1 %*.dll" )"},
      // The platform reads the line up to its first NUL; nothing after it is built.
      {"the first NUL ends the line", R"(%1\0%2%*)", {"x", "y"}, R"("p" "x" \0)"},
      {"a NUL taken by a % does not end it", R"(%1%\0%2)", {"x", "y"}, R"("p" "x" "y" )"},
  };
  for (const ExpandCase& c : cases) {
    SCOPED_TRACE(c.Name);
    CommandTemplate command;
    // With the program p, every expected line starts with the 4 characters "p" and a space.
    command.Program = W("p");
    command.Arguments = W(c.Arguments);
    std::vector<WString> paths;
    for (const std::string& path : c.Paths) paths.push_back(W(path));
    EXPECT_EQ(Shown(command.Expand(paths)), c.CommandLine);
    // Expand must build its line aside and leave Arguments exactly as the case wrote them.
    EXPECT_EQ(Shown(command.Arguments), Shown(W(c.Arguments))) << "expansion changed the template";
  }
}

struct LimitCase {
  const char* Name;
  std::string Arguments;
  std::size_t Paths;  // of "x"
  std::size_t Limit;
  std::string CommandLine;
};

// The limit counts the NUL that the platform needs after the line. "p" and a space take 4
// characters, each "x" with its quotes and space 4 more.
TEST(CommandTemplateExpand, RefusesALineThatWouldPassTheLimit) {
  // Traced: %1 with one x builds "p" "x" and a space, 8 characters, and the NUL makes 9, so a
  // limit of 9 passes and 8 refuses. With %1\0 the value's NUL serves as the terminator, still 9.
  // abcdef needs 4 + 6 + 1 = 11. Two paths under %* need 4 + 4 + 4 + 1 = 13, past 12.
  const LimitCase cases[] = {
      {"room for the NUL after the line", "%1", 1, 9, R"("p" "x" )"},
      {"no room for the NUL", "%1", 1, 8, "(too long)"},
      {"the value's own NUL ends the line", R"(%1\0)", 1, 9, R"("p" "x" \0)"},
      {"no room for the value's NUL", R"(%1\0)", 1, 8, "(too long)"},
      {"plain text that fits", "abcdef", 0, 11, R"("p" abcdef)"},
      {"plain text one over", "abcdef", 0, 10, "(too long)"},
      {"a final % one over", "abcde%", 0, 10, "(too long)"},
      {"the quoted program alone is too long", "", 0, 4, "(too long)"},
      {"a path past the limit in the middle of %*", "%*", 2, 12, "(too long)"},
      {"text after the first NUL costs nothing", R"(%1\0%*%*%*)", 3, 9, R"("p" "x" \0)"},
  };
  for (const LimitCase& c : cases) {
    SCOPED_TRACE(c.Name);
    CommandTemplate command;
    command.Program = W("p");
    command.Arguments = W(c.Arguments);
    const std::vector<WString> paths(c.Paths, W("x"));
    // A refused line comes back empty, which Shown writes as (too long).
    EXPECT_EQ(Shown(command.Expand(paths, c.Limit)), c.CommandLine);
  }
}

// CreateProcessW takes 32767 characters with the NUL. Many %* over a large selection would build
// tens of megabytes; the expansion gives up at the limit instead.
TEST(CommandTemplateExpand, TheDefaultLimitIsThePlatformsCommandLineLimit) {
  CommandTemplate command;
  command.Program = W("p");
  // 4 characters for "p" and a space plus 32762 a's give 32766, one under kMaxCommandLine, which
  // leaves room for the NUL; the next a tips it over.
  command.Arguments = WString(32762, WSTR('a'));
  const std::optional<WString> longest = command.Expand({});
  ASSERT_TRUE(longest.has_value());
  EXPECT_EQ(longest->size(), CommandTemplate::kMaxCommandLine - 1);
  command.Arguments += WSTR('a');
  EXPECT_FALSE(command.Expand({}).has_value());

  command.Arguments = WString(1000, WSTR('%'));
  // Odd positions become *, so the 1000 characters are 500 copies of %*.
  for (std::size_t i = 1; i < command.Arguments.size(); i += 2) command.Arguments[i] = WSTR('*');
  // Each path writes 259 characters, two quotes and a space, 262 in all. One %* over 8000 of them
  // is already 2,096,000 characters, far past the limit.
  const std::vector<WString> selection(8000, WString(259, WSTR('f')));
  EXPECT_FALSE(command.Expand(selection).has_value());
}

TEST(CommandTemplateExpand, NonAsciiTextIsCopiedUnchanged) {
  CommandTemplate command;
  // The quoted program keeps its following space in Arguments, hence the two spaces before the
  // path in the expected line.
  command.Parse(W(R"("C:\Outils\visionneuse é.exe" %1\0)"));
  const std::vector<WString> paths = {W("C:\\Données\\日本語.dll")};
  EXPECT_EQ(Shown(command.Expand(paths)), R"("C:\Outils\visionneuse é.exe"  "C:\Données\日本語.dll" \0)");
}

}  // namespace
