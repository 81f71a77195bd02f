/*
 * Helpers for the host tests that turn paths into UTF-8 text, hand a catalogue to a child process
 * and read what the child prints. A ChildRegistry is built from .reg text first. RunWith then
 * places its options right after the verb and before the other arguments, so the child reads that
 * catalogue. Recorder finds the helper program from the test executable's own folder.
 */
#include "tests/host/host_fixture.h"

#include <sstream>

#include <gtest/gtest.h>

#include "platform/reg_file.h"

#if !LUMBRISK_PORTABLE
#include <windows.h>
#endif

namespace hosttest {

std::string Utf8(const std::filesystem::path& path) {
  const auto text = path.u8string();
  return std::string(text.begin(), text.end());
}

std::string Selected(const std::filesystem::path& path) {
  return Utf8(std::filesystem::absolute(path).lexically_normal());
}

std::string RegString(const std::string& text) {
  std::string escaped;
  for (const char c : text) {
    // Only backslash and double quote get a backslash in front, so C:\dir becomes C:\\dir; every
    // other character passes unchanged.
    if (c == '\\' || c == '"') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

ChildRegistry::ChildRegistry(const std::string& regText) {
  // The portable build writes the text as raw bytes and sets File. The other build loads it
  // directly and leaves File empty, which Arguments relies on.
  if (LUMBRISK_PORTABLE) {
    File = Dir.Write("registry.reg", std::vector<std::uint8_t>(regText.begin(), regText.end()));
  } else if (const auto problem = platform::regfile::Load(regText)) {
    ADD_FAILURE() << "cannot load the catalogue: " << problem->Text() << "\n" << regText;
  }
}

std::vector<std::string> ChildRegistry::Arguments() const {
  if (File.empty()) return {};
  return {"--registry", Utf8(File)};
}

HostRun RunWith(const std::string& verb, const ChildRegistry& registry, const std::vector<std::string>& rest) {
  std::vector<std::string> arguments{verb};
  for (const std::string& option : registry.Arguments()) arguments.push_back(option);
  arguments.insert(arguments.end(), rest.begin(), rest.end());
  return RunHost(arguments);
}

std::filesystem::path Recorder() {
#if LUMBRISK_PORTABLE
  const std::filesystem::path own = std::filesystem::read_symlink("/proc/self/exe").parent_path();
#else
  std::wstring self(32768, L'\0');
  // The call returns how many characters it wrote, and resize trims the 32768-character buffer to
  // that.
  self.resize(::GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size())));
  const std::filesystem::path own = std::filesystem::path(self).parent_path();
#endif
  return (own / LUMBRISK_RECORDER_FROM_TEST).lexically_normal();
}

nlohmann::json ParseJson(const std::string& text) {
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& error) {
    ADD_FAILURE() << "not JSON: " << error.what() << "\n" << text;
    // The test is marked failed but goes on with null instead of an exception.
    return nullptr;
  }
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

}  // namespace hosttest
