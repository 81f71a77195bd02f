// Runs the built lumbrisk program as a child process and collects what it printed. The program is
// found relative to the test program (LUMBRISK_HOST_FROM_TEST), so the build tree may move.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace hosttest {

struct HostRun {
  int ExitCode = -1;
  std::string Out;  // standard output, byte for byte
  std::string Err;
};

// `arguments` are UTF-8 and follow the program's name; the child starts in `workDir` when it is
// not empty. A child that runs for more than a minute is killed and the test fails.
HostRun RunHost(const std::vector<std::string>& arguments, const std::filesystem::path& workDir = {});

// The same with the file `input` as standard input (the null device when empty).
HostRun RunHostWithInput(const std::vector<std::string>& arguments, const std::filesystem::path& input,
                         const std::filesystem::path& workDir = {});

// Linux only: the same, run as user `uid` and group `gid` (the test must run as root).
HostRun RunHostAs(unsigned uid, unsigned gid, const std::vector<std::string>& arguments);

}  // namespace hosttest
