/*
 * Assembles the bundled sample files and the result each one is expected to get. Most of the bytes
 * come from the PE writer through the Program and Library plans. BundledSamples lists every sample
 * in a fixed order, with README.txt last and still empty. It then renders a table of the whole
 * list, the README row included, and stores that text as the README's bytes, so the README must
 * stay the last element and be filled only after the list is complete.
 */
#include "tools/make_samples/samples.h"

#include <algorithm>

#include "tools/pe_writer/pe_writer.h"

namespace samples {
namespace {

// Distinct bits, so a sample of two kinds is their sum; for example, kNative | kComServer is 3,
// which matches the legend printed in the README.
constexpr std::uint32_t kNative = 1;
constexpr std::uint32_t kComServer = 2;
constexpr std::uint32_t kManaged = 4;

// What a self-registering COM server DLL exports.
const std::vector<std::string> kComServerExports = {"DllCanUnloadNow", "DllGetClassObject", "DllRegisterServer",
                                                    "DllUnregisterServer"};

// Dll is set to false because ImagePlan defaults it to true; a program gets no exports and no CLR
// header.
pewriter::ImagePlan Program(bool pe32Plus) {
  pewriter::ImagePlan plan;
  plan.Pe32Plus = pe32Plus;
  plan.Dll = false;
  return plan;
}

// An empty list leaves Exports unset, so the image has no export section at all rather than an
// empty table.
pewriter::ImagePlan Library(bool pe32Plus, const std::vector<std::string>& exports, bool managed = false) {
  pewriter::ImagePlan plan;
  plan.Pe32Plus = pe32Plus;
  plan.Managed = managed;
  if (!exports.empty()) plan.Exports = pewriter::ExportTable::Named(exports);
  return plan;
}

std::vector<std::uint8_t> Build(const pewriter::ImagePlan& plan) { return pewriter::BuildImage(plan).Data(); }

// A COM server cut off inside its export table: the directory and the function array are whole,
// the name array is not. A structure that does not fit counts as absent, so no export has a
// name and the file is a native image only.
std::vector<std::uint8_t> TruncatedComServer() {
  // With these four exports a PE32 image has 512 header bytes and a 0x200 code section, so the
  // export directory starts at 1024 and NamesOffset is 1024 + 40 + 4 * 4 = 1080; keeping 1082
  // bytes leaves half of the first name RVA.
  pewriter::BuiltImage built = pewriter::BuildImage(Library(false, kComServerExports));
  built.Data().resize(built.NamesOffset + 2);
  return built.Data();
}

// Code points, not bytes, so that the columns line up after a name outside ASCII.
std::size_t Width(const std::string& text) {
  // Counts every byte that is not a UTF-8 continuation byte (top bits 10), so a two-byte character
  // adds 1.
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::string ReadmeText(const std::vector<Sample>& all) {
  // Starts at 4, the length of the FILE heading, so that column is never narrower than its title.
  std::size_t width = 4;
  for (const Sample& sample : all) width = std::max(width, Width(sample.Name));
  std::string text =
      "Lumbrisk sample files\n"
      "\n"
      "Written by make_samples with the project's own image writer. `lumbrisk classify` gives each\n"
      "file the kinds below (1 native, 2 COM server, 4 managed; 0 none) and reads PE32 or PE32+.\n"
      "\n";
  const auto row = [&](const std::string& kinds, const std::string& format, const std::string& name,
                       const std::string& about) {
    // KINDS and FORMAT get fixed columns of 7 and 8; the name is padded to the longest name plus
    // 2. For example, with width 24, empty.dll (9 code points) is followed by 17 spaces.
    text += kinds + std::string(7 - kinds.size(), ' ') + format + std::string(8 - format.size(), ' ') + name +
            std::string(width - Width(name) + 2, ' ') + about + "\n";
  };
  row("KINDS", "FORMAT", "FILE", "WHAT IT SHOWS");
  for (const Sample& sample : all) row(std::to_string(sample.Kinds), sample.Format.value_or("-"), sample.Name, sample.About);
  return text;
}

}  // namespace

std::vector<Sample> BundledSamples() {
  std::vector<Sample> all = {
      {"native-pe32.exe", Build(Program(false)), kNative, "PE32", false, "a 32-bit program without exports"},
      {"native-pe32plus.exe", Build(Program(true)), kNative, "PE32+", false, "a 64-bit program without exports"},
      {"com-server-pe32.dll", Build(Library(false, kComServerExports)), kNative | kComServer, "PE32", false,
       "a 32-bit DLL exporting DllRegisterServer and DllUnregisterServer"},
      {"com-server-pe32plus.dll", Build(Library(true, kComServerExports)), kNative | kComServer, "PE32+", false,
       "the same as a 64-bit DLL"},
      {"managed.dll", Build(Library(false, {}, true)), kManaged, "PE32", false,
       "an assembly: its CLR runtime header directory lies in a section"},
      {"managed-com-server.dll", Build(Library(false, kComServerExports, true)), kManaged | kComServer, "PE32",
       false, "an assembly that also exports both registration functions"},
      {"register-only.dll", Build(Library(false, {"DllRegisterServer"})), kNative, "PE32", false,
       "exports DllRegisterServer without DllUnregisterServer: no COM server"},
      {"native-\xC3\xBCn\xC3\xAF" "c\xC3\xB6" "d\xC3\xA9.exe", Build(Program(true)), kNative, "PE32+", false,
       "a file name outside ASCII"},
      {"truncated-com-server.dll", TruncatedComServer(), kNative, "PE32", false,
       "a COM server cut off inside its export name array: the names count as absent"},
      {"dos-program.exe", pewriter::BuildDosProgram(), 0, std::nullopt, false, "MZ with no PE headers (e_lfanew 0)"},
      {"empty.dll", {}, 0, std::nullopt, true, "zero bytes: opens, but cannot be mapped"},
      {"README.txt", {}, 0, std::nullopt, false, "this text"},
  };
  // README.txt's own row is rendered while its Bytes are still empty; the table prints no bytes,
  // so this does not change the text.
  const std::string readme = ReadmeText(all);
  all.back().Bytes.assign(readme.begin(), readme.end());
  return all;
}

}  // namespace samples
