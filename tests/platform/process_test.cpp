// Starting programs with CreateProcessW, on both targets: the command line that the started
// program receives, and the error codes of a start that cannot happen. The substitute's own
// parts (program search, handles, reaping, injected failures) are tested on the portable target.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/win32.h"
#include "tests/support/temp_dir.h"

#if LUMBRISK_PORTABLE
#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/testing.h"
#endif

namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;
using testsupport::Wide;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void SetRecordFile(const fs::path& path) {
#if LUMBRISK_PORTABLE
  ::setenv("LUMBRISK_RECORD_FILE", path.c_str(), 1);
#else
  ::SetEnvironmentVariableW(L"LUMBRISK_RECORD_FILE", path.wstring().c_str());
#endif
}

struct Started {
  BOOL Ok;
  DWORD Error;
  PROCESS_INFORMATION Info;
};

// Calls CreateProcessW as a launch does: application name null, a writable copy of the line,
// no environment and no folder of its own.
Started Start(const WString& commandLine) {
  std::vector<WCHAR> buffer(commandLine.begin(), commandLine.end());
  buffer.push_back(0);
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info{};
  SetLastError(0);
  const BOOL ok = CreateProcessW(nullptr, buffer.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                 nullptr, &startup, &info);
  return {ok, ok ? 0 : GetLastError(), info};
}

// Waits for a started process and closes both of its handles; returns its exit code.
DWORD Finish(const PROCESS_INFORMATION& info) {
  EXPECT_EQ(WaitForSingleObject(info.hProcess, 20000), WAIT_OBJECT_0);
  DWORD code = 0xDEAD;
  EXPECT_TRUE(GetExitCodeProcess(info.hProcess, &code));
  EXPECT_TRUE(CloseHandle(info.hProcess));
  EXPECT_TRUE(CloseHandle(info.hThread));
  return code;
}

WString RecorderCommand(WStringView arguments) {
  const fs::path recorder = fs::absolute(fs::path(LUMBRISK_RECORDER)).make_preferred();
  return WSTR("\"") + Wide(recorder) + WSTR("\"") + WString(arguments);
}

// The arguments that the recorder received after its own name.
std::vector<std::string> RecordedArguments(const TempDir& dir, const WString& commandLine) {
  const fs::path record = dir.Path() / "record.txt";
  SetRecordFile(record);
  const Started started = Start(commandLine);
  if (!started.Ok) {
    ADD_FAILURE() << "CreateProcessW failed with " << started.Error;
    return {};
  }
  EXPECT_EQ(Finish(started.Info), 0u);
  const std::string text = ReadFile(record);
  std::vector<std::string> arguments;
#if LUMBRISK_PORTABLE
  // One argument per line.
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      ADD_FAILURE() << "unterminated last line in " << text;
      break;
    }
    arguments.push_back(text.substr(start, end - start));
    start = end + 1;
  }
#else
  // The raw command line, exactly as passed; split it as the program's start-up would.
  EXPECT_EQ(text, platform::ToUtf8(commandLine));
  int count = 0;
  LPWSTR* argv = CommandLineToArgvW(platform::FromUtf8(text).c_str(), &count);
  if (argv == nullptr) {
    ADD_FAILURE() << "CommandLineToArgvW failed";
    return {};
  }
  for (int i = 1; i < count; ++i) arguments.push_back(platform::ToUtf8(argv[i]));
  LocalFree(argv);
#endif
  return arguments;
}

TEST(ProcessStart, TheProgramReceivesItsArgumentsSplitByWindowsRules) {
  struct Case {
    const char* Arguments;  // what follows the quoted program
    std::vector<std::string> Expected;
  };
  const Case cases[] = {
      {" a b", {"a", "b"}},
      {"   lead \t trail  ", {"lead", "trail"}},
      {" \"with space\" x", {"with space", "x"}},
      {" a\"b c\"d", {"ab cd"}},
      {" \"\" x", {"", "x"}},
      {" a\\\\b c\\", {"a\\\\b", "c\\"}},  // backslashes before no quote stay
      {" \\\"x\\\"", {"\"x\""}},             // an odd run escapes the quote
      {" \"a\\\\\" b", {"a\\", "b"}},        // an even run halves and the quote closes
      {" \"a\\\\\\\"b\" c", {"a\\\"b", "c"}},
      // Two quotes inside quotes: one literal quote, and the quoting ends.
      {" \"a\"\"b c\" d", {"a\"b", "c d"}},
      {" Grüße ünï", {"Grüße", "ünï"}},
      {"", {}},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Arguments);
    EXPECT_EQ(RecordedArguments(dir, RecorderCommand(platform::FromUtf8(c.Arguments))), c.Expected);
  }
}

TEST(ProcessStart, FailuresGiveWindowsErrorCodes) {
  TempDir dir;
  const fs::path notes = dir.Write("notes.txt", {'j', 'u', 's', 't', ' ', 't', 'e', 'x', 't', '\n'});
  const fs::path folder = dir.Path() / "folder";
  fs::create_directory(folder);
  const auto quoted = [](const fs::path& path) {
    return WSTR("\"") + Wide(fs::path(path).make_preferred()) + WSTR("\" argument");
  };
  struct Case {
    const char* Name;
    WString CommandLine;
    DWORD Error;
  };
  const Case cases[] = {
      {"missing program", quoted(dir.Path() / "missing.exe"), ERROR_FILE_NOT_FOUND},
      // Windows searches for the program and says "file not found" for a missing folder too.
      {"missing folder", quoted(dir.Path() / "nowhere" / "missing.exe"), ERROR_FILE_NOT_FOUND},
      {"a folder", quoted(folder), ERROR_ACCESS_DENIED},
      {"a document", quoted(notes), 193 /* ERROR_BAD_EXE_FORMAT */},
      // What an empty command template expands to.
      {"empty program", WSTR("\"\" "), ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const Started started = Start(c.CommandLine);
    EXPECT_FALSE(started.Ok);
    EXPECT_EQ(started.Error, c.Error);
    EXPECT_EQ(started.Info.hProcess, nullptr);
    EXPECT_EQ(started.Info.hThread, nullptr);
    if (started.Ok) Finish(started.Info);
  }
}

#if LUMBRISK_PORTABLE

class ScopedCurrentFolder {
public:
  explicit ScopedCurrentFolder(const fs::path& folder) : Saved(fs::current_path()) {
    fs::current_path(folder);
  }
  ~ScopedCurrentFolder() { fs::current_path(Saved); }

private:
  fs::path Saved;
};

fs::path WriteScript(const TempDir& dir, const std::string& name, const std::string& body) {
  const std::string text = "#!/bin/sh\n" + body + "\n";
  const fs::path path = dir.Write(name, std::vector<std::uint8_t>(text.begin(), text.end()));
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

TEST(ProcessStartPortable, ProgramWithoutFolderIsFoundInTheCurrentFolderThenAlongPath) {
  TempDir dir;
  WriteScript(dir, "local-program", "exit 5");
  const ScopedCurrentFolder inside(dir.Path());
  struct Case {
    const char16_t* CommandLine;
    DWORD ExitCode;
  };
  const Case cases[] = {{u"local-program", 5}, {u"sh -c \"exit 7\"", 7}, {u"\"sh\" -c \"exit 9\"", 9}};
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::ToUtf8(c.CommandLine));
    const Started started = Start(c.CommandLine);
    ASSERT_TRUE(started.Ok) << started.Error;
    EXPECT_EQ(Finish(started.Info), c.ExitCode);
  }
  const Started missing = Start(u"no-such-program-anywhere x");
  EXPECT_FALSE(missing.Ok);
  EXPECT_EQ(missing.Error, ERROR_FILE_NOT_FOUND);
}

TEST(ProcessStartPortable, ARunnableFileThatIsNoProgramIsABadFormat) {
  TempDir dir;
  const fs::path junk = dir.Write("junk", {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08});
  fs::permissions(junk, fs::perms::owner_all);
  const Started started = Start(WSTR("\"") + Wide(junk) + WSTR("\""));
  EXPECT_FALSE(started.Ok);
  EXPECT_EQ(started.Error, 193u);
}

TEST(ProcessStartPortable, HandlesAreRealAndTheChildIsReapedWithoutAWait) {
  TempDir dir;
  const fs::path release = dir.Path() / "release";
  const std::size_t before = platform::testing::OpenHandleCount();
  const Started started =
      Start(WSTR("sh -c \"while [ ! -e '") + Wide(release) + WSTR("' ]; do sleep 0.02; done; exit 3\""));
  ASSERT_TRUE(started.Ok) << started.Error;
  EXPECT_EQ(platform::testing::OpenHandleCount(), before + 2);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeProcess(started.Info.hProcess, &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  EXPECT_EQ(WaitForSingleObject(started.Info.hThread, 0), WAIT_TIMEOUT);

  // A launch closes both handles at once and never waits; the child must still be reaped.
  const auto pid = static_cast<pid_t>(started.Info.dwProcessId);
  EXPECT_TRUE(CloseHandle(started.Info.hProcess));
  EXPECT_TRUE(CloseHandle(started.Info.hThread));
  EXPECT_EQ(platform::testing::OpenHandleCount(), before);
  dir.Write("release", {});
  bool reaped = false;
  for (int i = 0; i < 1000 && !reaped; ++i) {
    // Once reaped the pid is no longer our child; a zombie would still answer kill(pid, 0).
    reaped = ::kill(pid, 0) != 0 && errno == ESRCH;
    if (!reaped) ::usleep(10000);
  }
  EXPECT_TRUE(reaped) << "child " << pid << " left behind";
}

TEST(ProcessStartPortable, InjectedFailureStartsNothing) {
  TempDir dir;
  const fs::path record = dir.Path() / "record.txt";
  SetRecordFile(record);
  platform::testing::FailCall(platform::testing::Call::CreateProcessW, ERROR_NOT_ENOUGH_MEMORY);
  const std::size_t before = platform::testing::OpenHandleCount();
  const Started started = Start(RecorderCommand(u" a"));
  EXPECT_FALSE(started.Ok);
  EXPECT_EQ(started.Error, ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(platform::testing::OpenHandleCount(), before);
  ::usleep(100000);
  EXPECT_FALSE(fs::exists(record));
}

TEST(ProcessStartPortable, ACommandLineOverWindowsLimitIsRefused) {
  // Windows documents 32767 characters with the null as the most; Wine starts longer ones.
  struct Case {
    std::size_t Length;
    bool Starts;
  };
  for (const Case c : {Case{32766, true}, Case{32767, false}}) {
    SCOPED_TRACE(c.Length);
    WString line = u"true ";
    line.append(c.Length - line.size(), u'x');
    const Started started = Start(line);
    EXPECT_EQ(started.Ok, c.Starts ? TRUE : FALSE);
    if (started.Ok) {
      Finish(started.Info);
    } else {
      EXPECT_EQ(started.Error, ERROR_FILENAME_EXCED_RANGE);
    }
  }
}

TEST(ProcessStartPortable, WaitingOnSomethingElseFails) {
  DWORD code = 0;
  SetLastError(0);
  EXPECT_EQ(WaitForSingleObject(reinterpret_cast<HANDLE>(0x7FFC), 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(GetExitCodeProcess(reinterpret_cast<HANDLE>(0x7FFC), &code));
}

#endif

}  // namespace
