// What the menu and invoke tests share: sample files of each kind, a catalogue handed to the
// child process, and the recorder program that a picked command starts.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/handler/test_registry.h"
#include "tests/host/run_host.h"
#include "tests/support/temp_dir.h"

namespace hosttest {

std::string Utf8(const std::filesystem::path& path);

// The path as the host hands it to the handler: absolute and normalised.
std::string Selected(const std::filesystem::path& path);

// Text in a .reg string value: backslashes and quotes escaped.
std::string RegString(const std::string& text);

// The registry that a child reads its catalogue from. On Linux the .reg text is written to a file
// that Arguments() names with --registry; on Windows (under Wine) it is loaded into the prefix's
// real registry for as long as this lives, and the configuration key is removed before and after.
class ChildRegistry {
public:
  explicit ChildRegistry(const std::string& regText);
  ChildRegistry(const ChildRegistry&) = delete;
  ChildRegistry& operator=(const ChildRegistry&) = delete;

  // The options that select it: {"--registry", FILE} on Linux, nothing on Windows.
  std::vector<std::string> Arguments() const;

private:
  handlertest::TestCatalogue Catalogue{false};
  testsupport::TempDir Dir;
  std::filesystem::path File;
};

// Runs `verb`, the registry's options, then `rest`.
HostRun RunWith(const std::string& verb, const ChildRegistry& registry, const std::vector<std::string>& rest);

// The recorder program that tests/handler builds, as a path the child can start.
std::filesystem::path Recorder();

// Reads a JSON output, failing the test (and giving null) when it is none.
nlohmann::json ParseJson(const std::string& text);

// Splits output into lines without their line ends (the Windows host writes CR LF).
std::vector<std::string> Lines(const std::string& text);

}  // namespace hosttest
