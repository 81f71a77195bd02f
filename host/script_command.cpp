// lumbrisk script [--unregister] [--var NAME=VALUE]... [--registry FILE] FILE: runs a registry
// script file (- for standard input) through the registrar, as registration runs the DLL's own
// script, and prints the result code; a script the registrar refuses is also told on stderr with
// its line, column and reason. The file is UTF-16LE or UTF-8 text, or 8-bit text in the thread's
// ANSI code page as the DLL's resource holds it (see ReadScript). On Linux the substitute registry
// is loaded from the selected .reg file and written back to it afterwards with whatever the run
// left, a failed root block's rollback included.
#include <climits>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <CLI/CLI.hpp>

#include "common/hresult.h"
#include "host/handler_session.h"
#include "host/registry_selection.h"
#include "host/store_file.h"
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

// Bytes in a code page as UTF-16, or nothing when the conversion fails (with MB_ERR_INVALID_CHARS:
// when they are not valid in it).
std::optional<WString> Widen(UINT codePage, DWORD flags, std::string_view bytes) {
  if (bytes.empty()) return WString();
  const int size = static_cast<int>(bytes.size());
  const int length = ::MultiByteToWideChar(codePage, flags, bytes.data(), size, nullptr, 0);
  if (length <= 0) return std::nullopt;
  WString text(static_cast<std::size_t>(length), WSTR('\0'));
  if (::MultiByteToWideChar(codePage, flags, bytes.data(), size, text.data(), length) != length) return std::nullopt;
  return text;
}

// The script as text, or nothing after telling `err` why. A script is read as people save them:
// UTF-16LE after its byte-order mark, UTF-8 after its mark or when the whole file is valid UTF-8
// (text in another 8-bit encoding with letters beyond ASCII almost never is), else 8-bit text in
// the thread's ANSI code page, as the DLL's resource holds it.
std::optional<WString> ReadScript(const std::string& file, std::ostream& err) {
  const std::string name = InputName(file);
  const FileBytes read = file == kStandardInputArgument ? ReadStandardInput() : ReadBoundedFile(PathFromUtf8(file));
  if (!read.Bytes) {
    err << "lumbrisk script: " << name << ": " << read.Error << '\n';
    return std::nullopt;
  }
  std::string_view bytes = *read.Bytes;
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) {
    err << "lumbrisk script: " << name << ": too large for a registry script\n";
    return std::nullopt;
  }
  std::optional<WString> text;
  if (bytes.substr(0, 2) == "\xFF\xFE") {
    bytes.remove_prefix(2);
    if (bytes.size() % 2 != 0) {
      err << "lumbrisk script: " << name << ": ends in the middle of a UTF-16 character\n";
      return std::nullopt;
    }
    text.emplace();
    for (std::size_t i = 0; i < bytes.size(); i += 2) {
      text->push_back(static_cast<WCHAR>(static_cast<BYTE>(bytes[i]) | (static_cast<BYTE>(bytes[i + 1]) << 8)));
    }
  } else if (bytes.substr(0, 2) == "\xFE\xFF") {
    err << "lumbrisk script: " << name << ": UTF-16 big-endian text is not read; save it as UTF-16LE or UTF-8\n";
    return std::nullopt;
  } else if (bytes.substr(0, 3) == "\xEF\xBB\xBF") {
    text = Widen(CP_UTF8, MB_ERR_INVALID_CHARS, bytes.substr(3));
    if (!text) {
      err << "lumbrisk script: " << name << ": invalid UTF-8 in a file marked as UTF-8\n";
      return std::nullopt;
    }
  } else {
    text = Widen(CP_UTF8, MB_ERR_INVALID_CHARS, bytes);
    if (!text) text = Widen(CP_THREAD_ACP, 0, bytes);
    if (!text) {
      err << "lumbrisk script: " << name << ": cannot convert from the ANSI code page: "
          << HexCode(HResultFromLastError()) << '\n';
      return std::nullopt;
    }
  }
  // The script runs as a NUL-terminated text: whatever followed a NUL would be dropped unseen.
  if (const std::size_t nul = text->find(WSTR('\0')); nul != WString::npos) {
    err << "lumbrisk script: " << name << ": holds a NUL character at character " << nul
        << "; a registry script is text\n";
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
    Registry.Declare(*verb, RegistrySelection::Access::ReadWrite);
    verb->add_option("FILE", File,
                     "The script, - for standard input: UTF-8 text (with or without a byte-order mark), UTF-16LE "
                     "text with its mark, or 8-bit text in the ANSI code page as a \"REGISTRY\" resource holds it")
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
    registrar::ScriptDiagnostic diagnostic;
    {
      CRegObject registrar;
      for (const Variable& variable : variables) {
        hr = registrar.AddVariable(variable.Name.c_str(), variable.Value.c_str());
        if (FAILED(hr)) break;
      }
      if (SUCCEEDED(hr)) {
        CRegScriptParser parser(&registrar);
        parser.Diagnostic = &diagnostic;
        hr = parser.RunScript(script->c_str(), !Unregister);
      }
    }
    out << HexCode(hr);
    if (FAILED(hr)) {
      if (const std::string text = SystemText(hr); !text.empty()) out << ' ' << text;
    }
    out << '\n';
    if (FAILED(hr) && !diagnostic.Reason.empty()) {
      err << "lumbrisk script: " << InputName(File) << ": " << diagnostic.Text() << '\n';
    }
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
