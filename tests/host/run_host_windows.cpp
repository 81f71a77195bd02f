/*
 * Runs the host on Windows with the same contract as the POSIX version. It builds a single UTF-16
 * command line from quoted arguments and gives the child inheritable handles to its input and two
 * output files. It waits up to a minute, then reads the outputs. Each handle is owned by a Handle
 * inside an inner block, so the files are closed before ReadAll opens them.
 */
#include "tests/host/run_host.h"

#include <fstream>
#include <iterator>

#include <windows.h>

#include <gtest/gtest.h>

#include "platform/text.h"
#include "tests/support/temp_dir.h"

namespace hosttest {
namespace {

std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct Handle {
  // INVALID_HANDLE_VALUE, which CreateFileW returns on failure, becomes nullptr, so a single null
  // check covers every failure.
  explicit Handle(HANDLE handle = nullptr) : Value(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
  ~Handle() {
    if (Value != nullptr) ::CloseHandle(Value);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE Value;
};

// Quotes one argument so that CommandLineToArgvW (and the C runtime) give it back unchanged:
// backslashes are literal except before a quote, where they and the quote are escaped.
void AppendQuoted(std::wstring& line, const std::wstring& argument) {
  // An argument with no blank or quote goes in bare; an empty one is quoted, or it would vanish as
  // "".
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += argument;
    return;
  }
  line += L'"';
  std::size_t backslashes = 0;
  for (const wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // For a\"b, the one backslash before the quote becomes three followed by the quote, giving
    // "a\\\"b", which parses back to a\"b.
    line.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  line.append(2 * backslashes, L'\\');
  line += L'"';
}

std::filesystem::path OwnFolder() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    // A result equal to the buffer size means truncation, so the buffer doubles (260, 520, …)
    // until the path fits.
    if (length < path.size()) {
      path.resize(length);
      return std::filesystem::path(path).parent_path();
    }
    path.resize(path.size() * 2);
  }
}

Handle InheritableFile(const std::filesystem::path& path, DWORD access, DWORD disposition) {
  // bInheritHandle TRUE, together with TRUE for inheritance in CreateProcessW, lets the child
  // receive these handles.
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  return Handle(::CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, disposition,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
}

}  // namespace

HostRun RunHost(const std::vector<std::string>& arguments, const std::filesystem::path& workDir) {
  return RunHostWithInput(arguments, {}, workDir);
}

HostRun RunHostWithInput(const std::vector<std::string>& arguments, const std::filesystem::path& input,
                         const std::filesystem::path& workDir) {
  // make_preferred turns any forward slashes into backslashes before quoting.
  const std::wstring host = (OwnFolder() / LUMBRISK_HOST_FROM_TEST).make_preferred().wstring();
  std::wstring line;
  AppendQuoted(line, host);
  for (const std::string& argument : arguments) {
    line += L' ';
    AppendQuoted(line, platform::FromUtf8(argument));
  }

  HostRun run;
  const testsupport::TempDir streams;
  const std::filesystem::path outPath = streams.Path() / "out";
  const std::filesystem::path errPath = streams.Path() / "err";
  {
    // An empty input becomes the NUL device, so the child never reads the test's own console.
    const Handle in = InheritableFile(input.empty() ? std::filesystem::path(L"NUL") : input, GENERIC_READ, OPEN_EXISTING);
    const Handle out = InheritableFile(outPath, GENERIC_WRITE, CREATE_ALWAYS);
    const Handle err = InheritableFile(errPath, GENERIC_WRITE, CREATE_ALWAYS);
    if (in.Value == nullptr || out.Value == nullptr || err.Value == nullptr) {
      ADD_FAILURE() << "cannot open the input or create the output files: error " << ::GetLastError();
      return run;
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    // Without STARTF_USESTDHANDLES the hStd fields are ignored.
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = in.Value;
    startup.hStdOutput = out.Value;
    startup.hStdError = err.Value;
    PROCESS_INFORMATION started{};
    const std::wstring folder = workDir.wstring();
    // On a heavily loaded machine Wine now and then fails a start with ERROR_INTERNAL_ERROR before
    // the host runs at all; only that start is tried again, never anything the host did.
    BOOL ok = FALSE;
    for (int attempt = 0; attempt < 3 && !ok; ++attempt) {
      if (attempt > 0) ::Sleep(200);
      // CreateProcessW needs a writable command line, hence line.data().
      ok = ::CreateProcessW(host.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                            folder.empty() ? nullptr : folder.c_str(), &startup, &started);
      if (!ok && ::GetLastError() != ERROR_INTERNAL_ERROR) break;
    }
    if (!ok) {
      ADD_FAILURE() << "cannot start the host: error " << ::GetLastError();
      return run;
    }
    // Both handles close when the block ends; the thread handle is otherwise unused.
    const Handle process(started.hProcess);
    const Handle thread(started.hThread);
    // 60,000 ms is one minute; after TerminateProcess, the second wait makes sure the child is
    // gone before its files are read.
    if (::WaitForSingleObject(process.Value, 60'000) != WAIT_OBJECT_0) {
      ::TerminateProcess(process.Value, 255);
      ::WaitForSingleObject(process.Value, INFINITE);
      ADD_FAILURE() << "the host ran for more than a minute";
      return run;
    }
    DWORD code = 0;
    ::GetExitCodeProcess(process.Value, &code);
    // Exit codes above INT_MAX, such as 0xC0000005, come out negative.
    run.ExitCode = static_cast<int>(code);
  }
  // Runs after the inner block has closed every handle, so the output files are complete.
  run.Out = ReadAll(outPath);
  run.Err = ReadAll(errPath);
  return run;
}

}  // namespace hosttest
