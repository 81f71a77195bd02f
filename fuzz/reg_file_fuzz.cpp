// Fuzz target for .reg files. Every input is parsed; one that parses is applied to an emptied
// portable registry, for one input in four with a registry call made to fail at a point chosen by
// a hash of the input (so that undoing runs over files of every shape). Beyond the sanitizers'
// own checks it holds each input to what must be true: a refused file names a line of it; a
// failed apply leaves the registry empty again; an applied one saves without a problem, and the
// saved file, loaded into an emptied registry, saves to the same bytes; and no key is left open.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "platform/reg_file.h"
#include "platform/testing.h"

namespace {

namespace regfile = platform::regfile;

// Lines in the input, counted as the parser counts them: CRLF, LF and a lone CR each end one.
std::size_t LineCount(std::string_view bytes) {
  std::size_t lines = 1;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\n' || (bytes[i] == '\r' && (i + 1 >= bytes.size() || bytes[i + 1] != '\n'))) ++lines;
  }
  return lines;
}

std::string SaveAll() {
  const regfile::Saved saved = regfile::Save(regfile::WholeRegistry());
  if (saved.Error) std::fprintf(stderr, "save failed: %s\n", saved.Error->Text().c_str());
  CHECK(!saved.Error);
  return saved.Bytes;
}

const std::string& EmptyRegistry() {
  static const std::string empty = [] {
    platform::testing::ResetRegistry();
    return SaveAll();
  }();
  return empty;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const regfile::Parsed parsed = regfile::Parse(bytes);
  if (parsed.Error) {
    CHECK(parsed.Changes.empty());
    CHECK(!parsed.Error->Message.empty());
    CHECK(parsed.Error->Line >= 1);
    // Every line break of the text, UTF-16 or 8-bit, has a CR or LF byte in the input.
    CHECK(parsed.Error->Line <= LineCount(bytes));
    return 0;
  }
  const std::string& empty = EmptyRegistry();
  platform::testing::ResetRegistry();
  const std::size_t hash = std::hash<std::string_view>()(bytes);
  if (hash % 4 == 0) {
    using platform::testing::Call;
    constexpr Call kCalls[] = {Call::RegOpenKeyExW,    Call::RegCreateKeyExW,  Call::RegEnumKeyExW,
                               Call::RegEnumValueW,    Call::RegQueryValueExW, Call::RegSetValueExW,
                               Call::RegDeleteValueW,  Call::RegDeleteKeyW,    Call::RegQueryInfoKeyW};
    platform::testing::FailCall(kCalls[(hash / 4) % std::size(kCalls)], ERROR_ACCESS_DENIED,
                                static_cast<unsigned>((hash / 64) % 256));
  }
  const auto problem = regfile::Apply(parsed.Changes);
  platform::testing::ClearInjectedFailures();
  if (problem) {
    // One call fails at most and nothing else changes the registry, so undoing cannot fail.
    CHECK(!problem->PartlyApplied);
    CHECK(problem->Line >= 1);
    CHECK(platform::testing::OpenRegistryKeyCount() == 0);
    CHECK(SaveAll() == empty);
    return 0;
  }
  CHECK(platform::testing::OpenRegistryKeyCount() == 0);
  const std::string first = SaveAll();
  platform::testing::ResetRegistry();
  const auto reloaded = regfile::Load(first);
  if (reloaded) std::fprintf(stderr, "reloading the saved file failed: %s\n", reloaded->Text().c_str());
  CHECK(!reloaded);
  CHECK(SaveAll() == first);
  CHECK(platform::testing::OpenRegistryKeyCount() == 0);
  return 0;
}
