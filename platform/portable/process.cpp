// Processes of the substitute: CreateProcessW over posix_spawn. Exec errors come back from
// posix_spawn itself, so a failed start is reported by the call, as on Windows. Each child gets
// a reaper thread that waits for it, so no zombie stays behind whether or not anyone waits.
// Everything that can fail (memory, handles, the reaper thread) is had before the child is
// spawned: a call that fails has started nothing, and one that started a child cannot fail.
#include "platform/portable/process.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <memory>
#include <mutex>
#include <new>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/portable/fault_injection.h"
#include "platform/portable/file_errors.h"
#include "platform/portable/kernel_objects.h"
#include "platform/portable/win32_call.h"
#include "platform/text.h"

extern char** environ;

namespace platform::portable {
namespace {

using platform::testing::Call;

// Windows refuses a command line of more than 32767 characters with its null.
constexpr std::size_t kMaxCommandLine = 32767;
constexpr DWORD ERROR_BAD_EXE_FORMAT_CODE = 193;

struct ChildState {
  std::mutex Lock;
  // Signalled when the child has been spawned (or will not be) and when it has ended.
  std::condition_variable Changed;
  bool Spawned = false;
  bool Abandoned = false;
  pid_t Pid = 0;
  bool Exited = false;
  DWORD ExitCode = 0;
};

// The reaper: waits until the child exists, then for its end, and records its exit code.
void Reap(const std::shared_ptr<ChildState>& state) {
  pid_t pid = 0;
  {
    std::unique_lock lock(state->Lock);
    state->Changed.wait(lock, [&] { return state->Spawned || state->Abandoned; });
    if (state->Abandoned) return;
    pid = state->Pid;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  std::lock_guard guard(state->Lock);
  state->Exited = true;
  state->ExitCode = WIFEXITED(status)     ? static_cast<DWORD>(WEXITSTATUS(status))
                    : WIFSIGNALED(status) ? static_cast<DWORD>(128 + WTERMSIG(status))
                                          : 1;
  state->Changed.notify_all();
}

// Handle entries taken before the spawn, given back unless the child started.
class ReservedHandles {
public:
  ReservedHandles() : Process(ReserveHandle()) {
    try {
      Thread = ReserveHandle();
    } catch (...) {
      RemoveHandle(Process);
      throw;
    }
  }
  ReservedHandles(const ReservedHandles&) = delete;
  ReservedHandles& operator=(const ReservedHandles&) = delete;
  ~ReservedHandles() {
    if (Kept) return;
    RemoveHandle(Process);
    RemoveHandle(Thread);
  }

  HANDLE Process;
  HANDLE Thread = nullptr;
  bool Kept = false;
};

class ProcessObject final : public KernelObject {
public:
  explicit ProcessObject(std::shared_ptr<ChildState> state) : State(std::move(state)) {}
  const char* KindName() const override { return "process"; }
  const std::shared_ptr<ChildState> State;
};

// A process's one thread: signalled when the process ends.
class ThreadObject final : public KernelObject {
public:
  explicit ThreadObject(std::shared_ptr<ChildState> state) : State(std::move(state)) {}
  const char* KindName() const override { return "thread"; }
  const std::shared_ptr<ChildState> State;
};

// platform::testing::RecordProcessStarts: starts that were only recorded.
std::atomic<bool> Recording{false};
std::mutex RecordLock;
std::vector<WString>& Recorded() {
  static std::vector<WString> lines;
  return lines;
}

bool IsBlank(WCHAR c) { return c == u' ' || c == u'\t'; }

// The program token: quoted, up to the closing quote (or the end); else up to the first blank.
// `rest` is set to what follows it.
WString ProgramToken(WStringView line, WStringView& rest) {
  std::size_t i = 0;
  while (i < line.size() && IsBlank(line[i])) ++i;
  if (i < line.size() && line[i] == u'"') {
    const std::size_t close = line.find(u'"', i + 1);
    const std::size_t end = close == WStringView::npos ? line.size() : close;
    rest = line.substr(close == WStringView::npos ? line.size() : close + 1);
    return WString(line.substr(i + 1, end - i - 1));
  }
  std::size_t end = i;
  while (end < line.size() && !IsBlank(line[end])) ++end;
  rest = line.substr(end);
  return WString(line.substr(i, end - i));
}

// The arguments after the program, split as a Windows program's start-up code splits them:
// blanks separate arguments outside quotes; 2n backslashes before a quote give n backslashes and
// the quote opens or closes quoting; 2n+1 give n backslashes and a literal quote; backslashes
// before anything else stand as they are; inside quotes, two quotes give one literal quote and
// end the quoting (CommandLineToArgvW's rule, which Wine shows).
std::vector<WString> SplitArguments(WStringView text) {
  std::vector<WString> arguments;
  std::size_t i = 0;
  for (;;) {
    while (i < text.size() && IsBlank(text[i])) ++i;
    if (i >= text.size()) return arguments;
    WString argument;
    bool quoted = false;
    while (i < text.size() && (quoted || !IsBlank(text[i]))) {
      if (text[i] == u'\\') {
        std::size_t count = 0;
        while (i < text.size() && text[i] == u'\\') {
          ++count;
          ++i;
        }
        if (i < text.size() && text[i] == u'"') {
          argument.append(count / 2, u'\\');
          if (count % 2 == 1) {
            argument.push_back(u'"');
            ++i;
          }
        } else {
          argument.append(count, u'\\');
        }
      } else if (text[i] == u'"') {
        if (quoted && i + 1 < text.size() && text[i + 1] == u'"') {
          argument.push_back(u'"');
          quoted = false;
          i += 2;
        } else {
          quoted = !quoted;
          ++i;
        }
      } else {
        argument.push_back(text[i++]);
      }
    }
    arguments.push_back(std::move(argument));
  }
}

// The file that runs for `program`, or the Windows error for not finding a program there. A name
// without a folder is looked for in the current folder, then along PATH.
DWORD ResolveProgram(const std::string& program, std::string& resolved) {
  std::vector<std::string> candidates;
  if (program.find('/') != std::string::npos) {
    candidates.push_back(program);
  } else {
    candidates.push_back("./" + program);
    const char* path = std::getenv("PATH");
    std::string_view folders = path ? path : "";
    while (!folders.empty()) {
      const std::size_t colon = folders.find(':');
      std::string folder(folders.substr(0, colon));
      folders = colon == std::string_view::npos ? std::string_view() : folders.substr(colon + 1);
      candidates.push_back((folder.empty() ? std::string(".") : folder) + "/" + program);
    }
  }
  DWORD firstError = ERROR_FILE_NOT_FOUND;
  for (const std::string& candidate : candidates) {
    struct stat info {};
    if (::stat(candidate.c_str(), &info) != 0) {
      if (errno != ENOENT && errno != ENOTDIR && firstError == ERROR_FILE_NOT_FOUND) {
        firstError = Win32ErrorForPath(errno);
      }
      continue;
    }
    if (S_ISDIR(info.st_mode)) return ERROR_ACCESS_DENIED;
    // A file that nobody may run is no program at all, as a document is none on Windows.
    if ((info.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0) return ERROR_BAD_EXE_FORMAT_CODE;
    if (::access(candidate.c_str(), X_OK) != 0) return ERROR_ACCESS_DENIED;
    resolved = candidate;
    return ERROR_SUCCESS;
  }
  return firstError;
}

DWORD Win32ErrorForSpawn(int error) {
  switch (error) {
    case ENOEXEC:
    case ENOENT:  // a script whose interpreter is missing
    case ELIBBAD: return ERROR_BAD_EXE_FORMAT_CODE;
    case EACCES:
    case EPERM:
    case EISDIR: return ERROR_ACCESS_DENIED;
    case E2BIG: return ERROR_FILENAME_EXCED_RANGE;
    case ENOMEM:
    case EAGAIN: return ERROR_NOT_ENOUGH_MEMORY;
    default: return ERROR_GEN_FAILURE;
  }
}

std::shared_ptr<ChildState> StateOf(HANDLE handle) {
  if (auto process = LookupHandleAs<ProcessObject>(handle)) return process->State;
  if (auto thread = LookupHandleAs<ThreadObject>(handle)) return thread->State;
  return nullptr;
}

BOOL CreateProcess(LPCWSTR applicationName, LPWSTR commandLine, LPVOID environment,
                   LPCWSTR currentDirectory, LPSTARTUPINFOW startupInfo,
                   LPPROCESS_INFORMATION processInformation) {
  if ((applicationName == nullptr && commandLine == nullptr) || environment != nullptr ||
      currentDirectory != nullptr || startupInfo == nullptr || processInformation == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const WStringView line = commandLine ? WStringView(commandLine) : WStringView();
  // Windows documents the limit; Wine does not enforce it.
  if (line.size() + 1 > kMaxCommandLine) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return FALSE;
  }
  WStringView rest;
  WString program = ProgramToken(line, rest);
  if (applicationName != nullptr) program = applicationName;
  if (program.empty()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (Recording.load()) {
    auto ended = std::make_shared<ChildState>();
    ended->Exited = true;
    auto processObject = std::make_shared<ProcessObject>(ended);
    auto threadObject = std::make_shared<ThreadObject>(ended);
    ReservedHandles handles;
    {
      std::lock_guard guard(RecordLock);
      Recorded().emplace_back(line);
    }
    FillHandle(handles.Process, std::move(processObject));
    FillHandle(handles.Thread, std::move(threadObject));
    handles.Kept = true;
    processInformation->hProcess = handles.Process;
    processInformation->hThread = handles.Thread;
    processInformation->dwProcessId = 0;
    processInformation->dwThreadId = 0;
    return TRUE;
  }
  std::string resolved;
  if (const DWORD error = ResolveProgram(platform::ToUtf8(program), resolved); error != 0) {
    SetLastError(error);
    return FALSE;
  }

  std::vector<std::string> arguments{platform::ToUtf8(program)};
  for (const WString& argument : SplitArguments(rest)) {
    arguments.push_back(platform::ToUtf8(argument));
  }
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 1);
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  const auto state = std::make_shared<ChildState>();
  auto processObject = std::make_shared<ProcessObject>(state);
  auto threadObject = std::make_shared<ThreadObject>(state);
  ReservedHandles handles;
  std::thread reaper([state] { Reap(state); });

  pid_t pid = 0;
  const int error = ::posix_spawn(&pid, resolved.c_str(), nullptr, nullptr, argv.data(), environ);
  {
    std::lock_guard guard(state->Lock);
    state->Spawned = error == 0;
    state->Abandoned = error != 0;
    state->Pid = pid;
  }
  state->Changed.notify_all();
  if (error != 0) {
    reaper.join();  // it returns at once
    SetLastError(Win32ErrorForSpawn(error));
    return FALSE;
  }
  reaper.detach();
  FillHandle(handles.Process, std::move(processObject));
  FillHandle(handles.Thread, std::move(threadObject));
  handles.Kept = true;
  processInformation->hProcess = handles.Process;
  processInformation->hThread = handles.Thread;
  processInformation->dwProcessId = static_cast<DWORD>(pid);
  processInformation->dwThreadId = static_cast<DWORD>(pid);
  return TRUE;
}

}  // namespace
}  // namespace platform::portable

using namespace platform::portable;

BOOL CreateProcessW(LPCWSTR applicationName, LPWSTR commandLine,
                    LPSECURITY_ATTRIBUTES /*processAttributes*/,
                    LPSECURITY_ATTRIBUTES /*threadAttributes*/, BOOL /*inheritHandles*/,
                    DWORD /*creationFlags*/, LPVOID environment, LPCWSTR currentDirectory,
                    LPSTARTUPINFOW startupInfo, LPPROCESS_INFORMATION processInformation) {
  if (ShouldFail(Call::CreateProcessW)) return FALSE;
  return Win32Call<BOOL>(FALSE, [&] {
    return CreateProcess(applicationName, commandLine, environment, currentDirectory, startupInfo,
                         processInformation);
  });
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  const std::shared_ptr<ChildState> state = StateOf(handle);
  if (!state) {
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  std::unique_lock lock(state->Lock);
  if (milliseconds == INFINITE) {
    state->Changed.wait(lock, [&] { return state->Exited; });
    return WAIT_OBJECT_0;
  }
  return state->Changed.wait_for(lock, std::chrono::milliseconds(milliseconds),
                               [&] { return state->Exited; })
             ? WAIT_OBJECT_0
             : WAIT_TIMEOUT;
}

BOOL GetExitCodeProcess(HANDLE process, LPDWORD exitCode) {
  const auto object = LookupHandleAs<ProcessObject>(process);
  if (!object || exitCode == nullptr) {
    SetLastError(object ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
    return FALSE;
  }
  std::lock_guard guard(object->State->Lock);
  *exitCode = object->State->Exited ? object->State->ExitCode : STILL_ACTIVE;
  return TRUE;
}

void platform::testing::RecordProcessStarts(bool on) { Recording.store(on); }

std::vector<WString> platform::testing::TakeStartedCommandLines() {
  std::lock_guard guard(RecordLock);
  std::vector<WString> lines;
  lines.swap(Recorded());
  return lines;
}
