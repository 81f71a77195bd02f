// Writes the seed corpus of the registry-script fuzzer: make_registrar_seeds FOLDER SCRIPT, where
// SCRIPT is the module's own registration script. The seeds are in the fuzzer's input form (an
// options byte, variable lines, the script; see registrar_fuzz.cpp) and between them reach every
// kind of entry and value, both text forms, every root, the nesting limit from both sides, and
// the errors of the expansion and the tokenizer.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace {

// Bit 0 of the options byte, as the fuzzer reads it: the script is written as UTF-16LE text
// instead of 8-bit text.
constexpr unsigned char kUtf16Script = 1;
// Bit 1 of the options byte: the fuzzer registers twice before unregistering.
constexpr unsigned char kRegisterTwice = 2;

// One seed file: Name is its file name in the folder, and the other fields are packed into the
// fuzzer's input by InputOf.
struct Seed {
  std::string Name;
  unsigned char Options;
  std::vector<std::string> Variables;  // "NAME=VALUE"
  std::string Script;
};

std::string InputOf(const Seed& seed) {
  // The low four bits carry the options and the high four carry the variable count, so a seed may
  // hold at most 15 variables. For example, kRegisterTwice with three variables gives 2 | (3 << 4)
  // = 0x32.
  std::string input(1, static_cast<char>(seed.Options | (seed.Variables.size() << 4)));
  for (const std::string& variable : seed.Variables) input += variable + "\n";
  // 8-bit seeds carry the script bytes unchanged, after the variable lines.
  if ((seed.Options & kUtf16Script) == 0) return input + seed.Script;
  // UTF-8 to UTF-16LE, for the few non-ASCII characters the seeds hold.
  for (std::size_t i = 0; i < seed.Script.size();) {
    // The lead byte decides the sequence length and how many of its own bits count. For example,
    // C3 A9 gives 0x03 from the lead, then (0x03 << 6) | 0x29 = 0xE9.
    const auto lead = static_cast<unsigned char>(seed.Script[i]);
    char32_t c = lead;
    std::size_t units = 1;
    if (lead >= 0xF0) {
      c = lead & 0x07;
      units = 4;
    } else if (lead >= 0xE0) {
      c = lead & 0x0F;
      units = 3;
    } else if (lead >= 0xC0) {
      c = lead & 0x1F;
      units = 2;
    }
    // A sequence cut short by the end of the script keeps only the bits read so far. The `i +=
    // units` below then steps past the end and ends the loop.
    for (std::size_t k = 1; k < units && i + k < seed.Script.size(); ++k) {
      c = (c << 6) | (static_cast<unsigned char>(seed.Script[i + k]) & 0x3F);
    }
    i += units;
    // Each UTF-16 unit is written low byte first, as UTF-16LE needs.
    const auto put = [&input](char16_t unit) {
      input += static_cast<char>(unit & 0xFF);
      input += static_cast<char>(unit >> 8);
    };
    // Characters above the 16-bit range become a surrogate pair. For example, U+10000 gives 0xD800
    // followed by 0xDC00.
    if (c >= 0x10000) {
      put(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
      put(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    } else {
      put(static_cast<char16_t>(c));
    }
  }
  return input;
}

// `levels` blocks, one inside the other, below HKCU\Software.
std::string Nested(int levels) {
  // The HKCU and Software blocks already count as two levels, so the loops add `levels - 2` more.
  // Nested(128) therefore holds 126 inner blocks, named n0 to n9 in turn.
  std::string script = "HKCU\n{\n NoRemove Software\n {\n";
  for (int i = 0; i < levels - 2; ++i) script += "n" + std::to_string(i % 10) + " {\n";
  for (int i = 0; i < levels - 2; ++i) script += "}\n";
  return script + " }\n}\n";
}

std::string Repeated(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: make_registrar_seeds FOLDER SCRIPT\n");
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  std::ifstream in(argv[2], std::ios::binary);
  const std::string module((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A file that fails to open leaves failbit set without eof, so it is reported here, not taken as
  // an empty script.
  if (!in.good() && !in.eof()) {
    std::fprintf(stderr, "make_registrar_seeds: cannot read %s\n", argv[2]);
    return 1;
  }
  // An empty script would make the four module seeds carry no script at all.
  if (module.empty()) {
    std::fprintf(stderr, "make_registrar_seeds: %s is empty\n", argv[2]);
    return 1;
  }

  // Each Name becomes a file name in the folder, so names must be unique, or a later seed
  // overwrites an earlier one. The first four seeds run the module's own script in each input
  // form, and the rest are hand-written scripts.
  const std::vector<Seed> seeds = {
      {"module-ansi", 0, {}, module},
      {"module-utf16", kUtf16Script, {}, module},
      {"module-twice", kRegisterTwice, {}, module},
      {"module-own-variables", 0,
       {"CLSID_Kestrane={00000000-0000-0000-0000-000000000001}", "MODULE=%MODULE%", "PROJNAME=It''s"}, module},
      {"every-entry", kRegisterTwice,
       {"ROOT=HKCU", "NAME=Tool"},
       "%ROOT%\n{\n"
       "  NoRemove Software\n  {\n"
       "    ForceRemove %NAME% = s 'Default ''quoted'' 100%%'\n    {\n"
       "      val Text = s 'a b'\n"
       "      val List = m 'one\\0two\\0\\0three'\n"
       "      val Number = d '4294967295'\n"
       "      val Hex = d '&H1F'\n"
       "      val Bytes = b 0A1bFFg0\n"
       "      val Empty = b ''\n"
       "      Sub = s x { NoRemove Kept { } Leaf }\n"
       "    }\n"
       "    Delete Gone = s 'never made' { under { } }\n"
       "    ForceRemove CLSID { val V = s 1 }\n"
       "    NoRemove Bystander { val Kept = s no }\n"
       "  }\n}\n"},
      {"every-root", 0, {},
       "HKLM { NoRemove SOFTWARE { Orvelle { Kestrane { Mine { val Command = s 'x.exe %%1' } } } } }\n"
       "HKEY_USERS { '.DEFAULT' { New } }\n"
       "HKCC { Software { Fonts { val LogPixels = s 120 } } }\n"
       "hkey_current_user { Software { Bystander { } } }\n"
       "HKEY_CLASSES_ROOT { exefile = s Program }\n"
       "HKPD { x }\n"},
      {"unregister-absent", 0, {},
       "HKCR\n{\n  NoRemove CLSID\n  {\n    Gone\n    {\n      Deeper { val x = s y }\n    }\n  }\n  "
       "dllfile { ShellEx { ContextMenuHandlers { Other } } }\n}\n"},
      {"failing-block", 0, {},
       "HKCU { Software { First = s one } }\n"
       "HKCU { Software { Second = s two { val Bad = b 123 } Third } }\n"},
      // A block that fails half-way over keys and values that were there: the bystanders come
      // back as they were.
      {"failing-over-bystanders", 0, {},
       "HKCU { NoRemove Software { Bystander = s 'new' { val Kept = s changed  val Fresh = s 1  Made { } } "
       "ForceRemove Bystander { val Other = d 2 } val Odd = b 123 } }\n"},
      {"failing-over-machine", 0, {},
       "HKLM { SOFTWARE { Orvelle { ForceRemove Kestrane { Depends = s 'x' } } Classes { exefile = s 'y' } "
       "Delete Orvelle Made = b '1' } }\n"},
      {"cut-short", 0, {}, "HKCU { NoRemove Software { NoRemove Bystander { A = s 'a'  B = s 'b'"},
      {"deep-after-values", 0, {}, "HKCU { NoRemove Software { " + Repeated("k val a = s 'x' { ", 140)},
      {"utf16-text", kUtf16Script, {},
       "HKCU { Software { 'Ünïcode 名前 \xF0\x9F\x94\x91' = s 'wert' { val 'ключ' = m 'a\\0б' } } }\n"},
      {"deep-allowed", 0, {}, Nested(128)},
      {"deep-refused", 0, {}, Nested(129)},
      // Far beyond the limit, and never closed: the walk must refuse it without going down.
      {"deep-hostile", 0, {}, "HKCU { " + Repeated("k { ", 15000)},
      {"deep-after-val", 0, {}, "HKCU { val x = s y " + Repeated("{ ", 600) + "}"},
      {"unterminated-quote", 0, {}, "HKCU { Software { 'open"},
      {"unknown-variable", 0, {}, "HKCU { %NOSUCH% }"},
      {"long-variable-name", 0, {}, "HKCU { %ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456% }"},
      {"long-token", 0, {}, "HKCU { " + std::string(4095, 'k') + " }"},
      {"backslash-name", 0, {}, "HKCU { Software\\Evil { } ForceRemove 'a\\b' }"},
      {"blanks-only", 0, {}, " \t\r\n"},
      {"no-root", 0, {}, "Software { }"},
  };

  std::error_code error;
  // The error_code form reports failure here instead of throwing. A folder that already exists is
  // not an error.
  std::filesystem::create_directories(folder, error);
  if (error) {
    std::fprintf(stderr, "make_registrar_seeds: cannot make %s: %s\n", folder.c_str(), error.message().c_str());
    return 1;
  }
  for (const Seed& seed : seeds) {
    // Opening with the default mode truncates, so rerunning the tool replaces earlier seeds of the
    // same name.
    std::ofstream out(folder / seed.Name, std::ios::binary);
    const std::string input = InputOf(seed);
    out.write(input.data(), static_cast<std::streamsize>(input.size()));
    // A failed open also leaves the stream failed, so one check covers both opening and writing.
    // The first unwritable seed stops the run, and the seeds after it are not written.
    if (!out) {
      std::fprintf(stderr, "make_registrar_seeds: cannot write %s\n", seed.Name.c_str());
      return 1;
    }
  }
  return 0;
}
