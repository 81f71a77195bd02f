/*
 * Starts the built host program, which sits at LUMBRISK_HOST_FROM_TEST relative to this test
 * executable's own folder, and sends its three standard streams to files in a temporary folder. It
 * then waits up to a minute and reads both output files back into a HostRun. RunHostWithInput uses
 * posix_spawn, with file actions that open the child's streams and may change its directory.
 * RunHostAs forks by hand, so the child can drop its groups, group and user before exec. Both
 * share Wait and ReadAll, and the temporary folder stays alive until the files are read.
 */
#include "tests/host/run_host.h"

#include <chrono>
#include <fcntl.h>
#include <grp.h>
#include <fstream>
#include <iterator>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

// Passed to the child, so it sees this process's environment as it stands at the call, including
// variables a test has just set.
extern char** environ;

namespace hosttest {
namespace {

std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Owns the file actions of one spawn.
struct FileActions {
  // The destructor runs on every return, including after a failed spawn, so the actions are always
  // destroyed.
  FileActions() { ::posix_spawn_file_actions_init(&Actions); }
  ~FileActions() { ::posix_spawn_file_actions_destroy(&Actions); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t Actions;
};

// Waits for the child, killing it after a minute; its exit code, or 128 plus its signal.
int Wait(pid_t child, const std::string& program) {
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  // Polls every 5 ms instead of blocking, so the deadline can be checked; WNOHANG makes waitpid
  // return 0 while the child still runs.
  while (::waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      ADD_FAILURE() << program << " ran for more than a minute";
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // A child killed by SIGSEGV (11) gives 139 here, and one killed by SIGKILL (9) gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

HostRun RunHostAs(unsigned uid, unsigned gid, const std::vector<std::string>& arguments) {
  // /proc/self/exe yields this test's absolute path, so the host path is absolute and does not
  // depend on the current directory.
  const std::filesystem::path host =
      std::filesystem::read_symlink("/proc/self/exe").parent_path() / LUMBRISK_HOST_FROM_TEST;
  const testsupport::TempDir streams;
  const std::filesystem::path out = streams.Path() / "out";
  const std::filesystem::path err = streams.Path() / "err";
  std::vector<char*> argv;
  std::string program = host.string();
  argv.push_back(program.data());
  // argv needs non-const char*, so the arguments are copied; the copies must outlive execve.
  std::vector<std::string> copies(arguments);
  for (std::string& argument : copies) argv.push_back(argument.data());
  argv.push_back(nullptr);

  HostRun run;
  // Everything the child needs is made before the fork: after it, only async-signal-safe calls.
  const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int outFd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int errFd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // If any open failed, no fork happens and child is -1, which goes to the failure report.
  const pid_t child = in < 0 || outFd < 0 || errFd < 0 ? -1 : ::fork();
  if (child == 0) {
    // Groups and group are dropped before the user, because after setuid to a non-root user they
    // can no longer be changed. Exit code 126 marks a failed setup, 127 a failed exec.
    if (::dup2(in, 0) < 0 || ::dup2(outFd, 1) < 0 || ::dup2(errFd, 2) < 0 || ::setgroups(0, nullptr) != 0 ||
        ::setgid(static_cast<gid_t>(gid)) != 0 || ::setuid(static_cast<uid_t>(uid)) != 0) {
      ::_exit(126);
    }
    ::execve(program.c_str(), argv.data(), environ);
    ::_exit(127);
  }
  // The child holds its own copies after fork, so the parent closes its own here.
  for (const int fd : {in, outFd, errFd}) {
    if (fd >= 0) ::close(fd);
  }
  if (child < 0) {
    ADD_FAILURE() << "cannot start " << program << " as user " << uid;
    return run;
  }
  run.ExitCode = Wait(child, program);
  run.Out = ReadAll(out);
  run.Err = ReadAll(err);
  return run;
}

HostRun RunHost(const std::vector<std::string>& arguments, const std::filesystem::path& workDir) {
  return RunHostWithInput(arguments, {}, workDir);
}

HostRun RunHostWithInput(const std::vector<std::string>& arguments, const std::filesystem::path& input,
                         const std::filesystem::path& workDir) {
  const std::filesystem::path host =
      std::filesystem::read_symlink("/proc/self/exe").parent_path() / LUMBRISK_HOST_FROM_TEST;
  const testsupport::TempDir streams;
  const std::filesystem::path out = streams.Path() / "out";
  const std::filesystem::path err = streams.Path() / "err";

  FileActions files;
  // An empty input becomes /dev/null, so the child never reads the test's own standard input.
  const std::string inputPath = input.empty() ? std::string("/dev/null") : input.string();
  ::posix_spawn_file_actions_addopen(&files.Actions, 0, inputPath.c_str(), O_RDONLY, 0);
  ::posix_spawn_file_actions_addopen(&files.Actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::posix_spawn_file_actions_addopen(&files.Actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // The directory change happens in the child before exec; the program path is absolute, so only
  // relative arguments are affected.
  if (!workDir.empty()) ::posix_spawn_file_actions_addchdir_np(&files.Actions, workDir.c_str());

  std::vector<char*> argv;
  std::string program = host.string();
  argv.push_back(program.data());
  std::vector<std::string> copies(arguments);
  for (std::string& argument : copies) argv.push_back(argument.data());
  argv.push_back(nullptr);

  HostRun run;
  pid_t child = 0;
  // posix_spawn returns an error number instead of setting errno; on failure ExitCode stays -1.
  if (const int error = ::posix_spawn(&child, program.c_str(), &files.Actions, nullptr, argv.data(), environ)) {
    ADD_FAILURE() << "cannot start " << program << ": error " << error;
    return run;
  }
  run.ExitCode = Wait(child, program);
  // After a timeout the outputs are not read, so Out and Err stay empty.
  if (run.ExitCode < 0) return run;
  run.Out = ReadAll(out);
  run.Err = ReadAll(err);
  return run;
}

}  // namespace hosttest
