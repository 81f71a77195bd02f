// lumbrisk script [--unregister] [--var NAME=VALUE]... [--registry FILE.reg] FILE: runs a registry
// script file through the registrar, as registration runs the DLL's own script, and prints the
// result code. The file is 8-bit text in the thread's ANSI code page, as the DLL's resource holds
// it. On Linux the substitute registry is loaded from the selected .reg file and written back to
// it afterwards with whatever the run left, a failed root block's rollback included.
#include <climits>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <CLI/CLI.hpp>

#include "common/hresult.h"
#include "host/handler_session.h"
#include "host/registry_selection.h"
#include "host/verb.h"
#include "platform/text.h"
#include "platform/win32.h"
#include "registrar/registrar.h"
#include "registrar/script_parser.h"

namespace host {
namespace {

struct Variable {
  WString Name;
  WString Value;
};

// NAME=VALUE, split at the first '='. A name must be there: an empty one could never be
// referenced, since %% stands for a percent sign.
std::optional<Variable> ParseVariable(const std::string& text) {
  const std::size_t equals = text.find('=');
  if (equals == std::string::npos || equals == 0) return std::nullopt;
  return Variable{platform::FromUtf8(text.substr(0, equals)), platform::FromUtf8(text.substr(equals + 1))};
}

// The script's bytes widened from the thread's ANSI code page, or nothing after telling `err` why.
std::optional<WString> ReadScript(const std::string& file, std::ostream& err) {
  const std::filesystem::path path = PathFromUtf8(file);
  std::error_code error;
  if (std::filesystem::is_directory(path, error)) {
    err << "lumbrisk script: " << file << ": is a folder, not a script file\n";
    return std::nullopt;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    err << "lumbrisk script: " << file << ": cannot open the file\n";
    return std::nullopt;
  }
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) {
    err << "lumbrisk script: " << file << ": cannot read the file\n";
    return std::nullopt;
  }
  if (bytes.empty()) return WString();  // an empty script is a success that does nothing
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) {
    err << "lumbrisk script: " << file << ": too large for a registry script\n";
    return std::nullopt;
  }
  // The script runs as a NUL-terminated text: whatever followed a NUL would be dropped unseen.
  if (const std::size_t nul = bytes.find('\0'); nul != std::string::npos) {
    err << "lumbrisk script: " << file << ": holds a NUL byte at offset " << nul
        << "; a registry script is text (UTF-16 scripts are not read: save it in the ANSI code page)\n";
    return std::nullopt;
  }
  const int size = static_cast<int>(bytes.size());
  const int length = ::MultiByteToWideChar(CP_THREAD_ACP, 0, bytes.data(), size, nullptr, 0);
  if (length <= 0) {
    err << "lumbrisk script: " << file << ": cannot convert from the ANSI code page: "
        << HexCode(HResultFromLastError()) << '\n';
    return std::nullopt;
  }
  WString text(static_cast<std::size_t>(length), WSTR('\0'));
  if (::MultiByteToWideChar(CP_THREAD_ACP, 0, bytes.data(), size, text.data(), length) != length) {
    err << "lumbrisk script: " << file << ": cannot convert from the ANSI code page\n";
    return std::nullopt;
  }
  return text;
}

class ScriptVerb final : public Verb {
public:
  CLI::App* Declare(CLI::App& program) override {
    CLI::App* verb = program.add_subcommand(
        "script",
        "Run a registry script file against the registry, as registration runs the DLL's script, and print the "
        "result code. Exit code 0 for success, 3 for a failed script (its changes stay as the registrar left "
        "them: a failed root block is taken back), 2 for a wrong command line or an unreadable file.");
    verb->add_flag("--unregister", Unregister, "Unregister: delete what the script names instead of writing it");
    verb->add_option("--var", Variables,
                     "NAME=VALUE: a replacement variable for %NAME% in the script; repeat for more, in order")
        ->allow_extra_args(false);
    Registry.Declare(*verb);
    verb->add_option("FILE", File, "The script: text in the ANSI code page, as a \"REGISTRY\" resource holds it")
        ->required();
    return verb;
  }

  int Run(std::ostream& out, std::ostream& err) override {
    std::vector<Variable> variables;
    for (const std::string& text : Variables) {
      std::optional<Variable> variable = ParseVariable(text);
      if (!variable) {
        err << "lumbrisk script: --var \"" << text << "\" is not NAME=VALUE\n";
        return kExitUsage;
      }
      variables.push_back(std::move(*variable));
    }
    const std::optional<WString> script = ReadScript(File, err);
    if (!script) return kExitUsage;
    if (const int code = Registry.ApplyForWriting("script", err); code != kExitOk) return code;

    HRESULT hr = S_OK;
    {
      CRegObject registrar;
      for (const Variable& variable : variables) {
        hr = registrar.AddVariable(variable.Name.c_str(), variable.Value.c_str());
        if (FAILED(hr)) break;
      }
      if (SUCCEEDED(hr)) {
        CRegScriptParser parser(&registrar);
        hr = parser.RunScript(script->c_str(), !Unregister);
      }
    }
    out << HexCode(hr);
    if (FAILED(hr)) {
      if (const std::string text = SystemText(hr); !text.empty()) out << ' ' << text;
    }
    out << '\n';
    // Whatever the run changed, a failed one included, is what the registry now holds.
    if (const int code = Registry.SaveBack("script", err); code != kExitOk) return code;
    return FAILED(hr) ? kExitCallFailed : kExitOk;
  }

private:
  bool Unregister = false;
  std::vector<std::string> Variables;
  RegistrySelection Registry;
  std::string File;
};

}  // namespace

std::unique_ptr<Verb> MakeScriptVerb() { return std::make_unique<ScriptVerb>(); }

}  // namespace host
