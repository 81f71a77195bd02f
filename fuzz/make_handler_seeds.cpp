// Writes the handler fuzzer's seeds into the folder given: right-clicks that reach each path of
// the handler at once (every kind of file, the template forms, values of the wrong type or size,
// a start refused for its length), so the fuzzer starts from the menus it has to get right.
//   handler_fuzz_seeds FOLDER
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/handler_input.h"
#include "tools/make_samples/samples.h"

namespace {

using namespace handlerfuzz;

// Builds a seed in the layout of handler_input.h, one little-endian field after another; the
// chained calls must follow that layout's order, because the fuzzer reads it back by position.
class Writer {
public:
  // U8 keeps only the low byte, so U16 and U32 can pass their whole value down and let each call
  // take its own byte.
  Writer& U8(unsigned v) {
    Bytes.push_back(static_cast<char>(v & 0xFF));
    return *this;
  }
  Writer& U16(unsigned v) { return U8(v).U8(v >> 8); }
  Writer& U32(std::uint32_t v) { return U16(v & 0xFFFF).U16(v >> 16); }
  // The u16 length comes first, as the fuzzer reads each blob, so the data here must stay under
  // 65536 bytes.
  Writer& Blob(std::string_view bytes) {
    U16(static_cast<unsigned>(bytes.size()));
    Bytes.append(bytes);
    return *this;
  }
  std::string Bytes;
};

// UTF-16LE of ASCII text, with the terminating NUL unless told otherwise.
std::string Wide(std::string_view text, bool terminated = true) {
  // A zero high byte after each character makes the UTF-16LE unit, so "ab" becomes 61 00 62 00,
  // plus 00 00 when terminated, six bytes in all.
  std::string out;
  for (char c : text) {
    out += c;
    out += '\0';
  }
  if (terminated) out.append(2, '\0');
  return out;
}

// Low byte first: Dword(2) gives 02 00 00 00.
std::string Dword(std::uint32_t v) {
  return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                     static_cast<char>(v >> 24)};
}

struct Value {
  std::uint8_t Selector;  // index into kValueTypes
  std::string Data;
  // The fuzzer repeats the data 1 + Repeat * 64 times, so 0 keeps a single copy.
  std::uint8_t Repeat = 0;
};
// Selectors are positions in kValueTypes, not registry types: kQword is 5 because REG_QWORD is the
// sixth entry.
constexpr std::uint8_t kSz = 0, kExpandSz = 1, kDword = 2, kBinary = 3, kQword = 5;

struct CommandSeed {
  std::string Name;
  // A null pointer leaves the value out; these four are in the order of flag bits 1 to 4 and of
  // the writes in Seed.
  const Value* Default = nullptr;
  const Value* Help = nullptr;
  const Value* Command = nullptr;
  const Value* Type = nullptr;
  bool Unreadable = false;
};

void PutValue(Writer& w, const Value* v) {
  // An absent value writes no bytes, which matches its flag bit being clear in the subkey's flags
  // byte.
  if (v == nullptr) return;
  w.U8(v->Selector).Blob(v->Data).U8(v->Repeat);
}

// Files: a sample by index, with the name given.
struct FileSeed {
  FileSource Source;
  std::string Name;
  unsigned Sample = 0;
};

std::string Seed(unsigned flags, std::uint8_t fault, const std::vector<CommandSeed>& commands,
                 const std::vector<FileSeed>& files, std::uint8_t verb, std::uint32_t uFlags = 0) {
  Writer w;
  // The command count sits in bits 0-3 next to the flags, so a seed can hold at most 15 commands.
  w.U8(flags | static_cast<unsigned>(commands.size())).U8(fault);
  w.U8(0).U32(1).U32(60);  // identifiers 1 to 53
  // 0x05 puts one item in the menu already (bits 0-1) and sets indexMenu to 1 (bits 2-4).
  w.U32(uFlags).U8(0x05).U8(kOffsetInRange).U16(verb);
  for (const CommandSeed& c : commands) {
    unsigned present = c.Unreadable ? kUnreadable : 0;
    if (c.Default) present |= kHasDefault;
    if (c.Help) present |= kHasHelp;
    if (c.Command) present |= kHasCommand;
    if (c.Type) present |= kHasType;
    // The name is written without a NUL because the fuzzer places it after a letter of its own.
    w.U8(present).Blob(Wide(c.Name, false));
    PutValue(w, c.Default);
    PutValue(w, c.Help);
    PutValue(w, c.Command);
    PutValue(w, c.Type);
  }
  // The fuzzer takes 1 + files % 3 files, so writing the count minus one gets 1 to 3 files back
  // exactly.
  w.U8(files.size() - 1);
  for (const FileSeed& f : files) {
    w.U8(f.Source);
    if (f.Source == kLongPath) {
      // 40 asks for a path 40 characters beyond the 259.
      w.U16(40);
      continue;
    }
    w.Blob(Wide(f.Name, false));
    if (f.Source == kOwnBytes) w.Blob("MZ not really");
    // Offset 0 with an empty blob writes nothing over the sample, so the file is the sample
    // unchanged.
    if (f.Source == kSample) w.U8(f.Sample).U16(0).Blob("");
  }
  // GetCommandString: room for the texts, then one cut short.
  for (unsigned i = 0; i < 16; ++i) w.U16(200).U16(i % 2 ? 3 : 200).U8(i % 8).U16(i);
  return w.Bytes;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: handler_fuzz_seeds FOLDER\n");
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  std::filesystem::create_directories(folder);

  // The samples by kind, as the fuzzer lists them (the unmappable one left out).
  std::vector<unsigned> byKind(8, 0);
  // Only mappable samples are counted, so each index matches the sample's place in the fuzzer's
  // list.
  unsigned index = 0;
  for (const samples::Sample& sample : samples::BundledSamples()) {
    if (sample.Unmappable) continue;
    // Each Kinds value below 8 keeps the first sample that has it; a kind with no sample is left
    // at index 0.
    if (sample.Kinds < byKind.size() && byKind[sample.Kinds] == 0) byKind[sample.Kinds] = index;
    ++index;
  }
  const FileSeed native{kSample, "native.exe", byKind[1]};
  const FileSeed server{kSample, "server.dll", byKind[3]};
  const FileSeed managed{kSample, "managed dll %1.dll", byKind[4]};
  const FileSeed managedServer{kSample, "both.dll", byKind[6]};
  const FileSeed text{kOwnBytes, "notes.txt"};
  const FileSeed missing{kMissing, "gone.exe"};
  const FileSeed longPath{kLongPath, ""};

  const Value view{kSz, Wide("\"C:\\tools\\view.exe\" %*")};
  const Value swapped{kExpandSz, Wide("%LUMBRISK_FUZZ_DIR%/view %2 -x %1")};
  const Value oddPercents{kSz, Wide("view.exe %3 %0 %% /t:%TEMP% 100%")};
  const Value unquotedToEnd{kSz, Wide("view.exe")};
  const Value openQuote{kSz, Wide("\"C:\\never closed %1")};
  const Value longProgram{kSz, Wide("%LUMBRISK_FUZZ_LONG%\\x.exe %1")};
  const Value leadingSpace{kSz, Wide(" %1 %2")};
  const Value manyStars{kSz, Wide("run.exe %* %* %* %* %* %* %* %*"), 0};
  // Repeat 3 lays the template and its 200 letters down 1 + 3 * 64 = 193 times, a line far longer
  // than one copy.
  const Value longArguments{kSz, Wide("run.exe %*", false) + Wide(std::string(200, 'a')), 3};
  const Value embeddedNul{kSz, Wide("run.exe %1") + Wide("%2 after")};
  const Value unterminated{kSz, Wide("run.exe %1", false)};
  // Selector 4 is REG_MULTI_SZ; the two extra zero bytes end the list after its one string.
  const Value multi{4, Wide("run.exe %1") + std::string(2, '\0')};
  const Value menu{kSz, Wide("&View")};
  const Value emptyMenu{kSz, Wide("")};
  const Value help{kSz, Wide("Shows the file")};
  const Value helpLatin{kSz, std::string("C\0\xE9\0\xFC\0\x20\x20\0\0", 10)};  // C, e-acute, u-umlaut, dagger
  // 64 letters, 128 bytes, standing 1 + 255 * 64 = 16321 times: about 2 MB of help text with no
  // NUL.
  const Value helpHuge{kSz, Wide(std::string(64, 'h'), false), 255};
  const Value helpOdd{kBinary, "abc"};
  const Value kindNative{kDword, Dword(1)};
  const Value kindServer{kDword, Dword(2)};
  const Value kindManaged{kDword, Dword(4)};
  const Value kindNone{kDword, Dword(0)};
  // Eight bytes under REG_QWORD with the value 2, where a DWORD is expected.
  const Value kindQword{kQword, Dword(2) + Dword(0)};
  const Value kindBinary{kBinary, Dword(2)};
  // A single byte, shorter than any DWORD.
  const Value kindShort{kDword, "\x02"};

  struct Named {
    const char* Name;
    std::string Bytes;
  };
  // The first Seed argument is the shape flags (0x10 invokes early, 0x20 initializes twice, 0x40
  // drops the configuration key, 0x80 injects a fault), and the second is the fault byte: 0x16
  // lets one call pass and then fails call 6 of kFaultCalls.
  const std::vector<Named> seeds = {
      {"template-forms",
       Seed(0, 0,
            {{"view", &menu, &help, &view, nullptr},
             {"swapped", nullptr, &helpLatin, &swapped, &kindNative},
             {"percents", &emptyMenu, nullptr, &oddPercents, nullptr},
             {"to-end", nullptr, nullptr, &unquotedToEnd, nullptr},
             {"open-quote", nullptr, nullptr, &openQuote, nullptr},
             {"long-program", nullptr, nullptr, &longProgram, nullptr},
             {"leading-space", nullptr, nullptr, &leadingSpace, nullptr}},
            {native, managed, server}, 1)},
      {"kinds-and-types",
       Seed(0, 0,
            {{"server", &menu, &helpOdd, &view, &kindServer},
             {"managed", nullptr, &help, &swapped, &kindManaged},
             {"never", nullptr, nullptr, &view, &kindNone},
             {"qword", nullptr, nullptr, &view, &kindQword},
             {"binary", nullptr, nullptr, &multi, &kindBinary},
             {"short", nullptr, nullptr, &unterminated, &kindShort},
             {"locked", &menu, &help, &view, nullptr, true}},
            {managedServer, native, text}, 1)},
      {"long-lines",
       Seed(0x10, 0,
            {{"stars", nullptr, &helpHuge, &manyStars, nullptr},
             {"long", nullptr, nullptr, &longArguments, nullptr},
             {"nul", nullptr, nullptr, &embeddedNul, nullptr}},
            {managed, managedServer, native}, 1)},
      {"missing-files",
       Seed(0x20, 0, {{"any", &menu, &help, &view, nullptr}, {"native", nullptr, nullptr, &swapped, &kindNative}},
            {missing, longPath, text}, 0)},
      {"no-configuration-key", Seed(0x40, 0, {{"gone", &menu, &help, &view, nullptr}}, {native}, 0)},
      {"default-only", Seed(0x10, 0, {{"any", &menu, &help, &view, nullptr}}, {native}, 0, 1)},
      {"start-fails", Seed(0x80, 0x00, {{"any", &menu, &help, &view, nullptr}}, {native, server}, 0)},
      {"insert-fails",
       Seed(0x80, 0x11,
            {{"a", &menu, &help, &view, nullptr}, {"b", &menu, &help, &view, nullptr}, {"c", &menu, &help, &view, nullptr}},
            {native}, 2)},
      {"no-text-for-error", Seed(0x90, 0x02, {{"any", &menu, &help, &leadingSpace, nullptr}}, {native}, 0)},
      {"lock-fails", Seed(0x80, 0x03, {{"any", &menu, &help, &view, nullptr}}, {native}, 0)},
      {"map-fails", Seed(0xA0, 0x16, {{"any", &menu, &help, &view, nullptr}}, {native, managed, server}, 0)},
  };
  for (const Named& seed : seeds) {
    // Each seed takes its name as its file name; trunc replaces a seed left by an earlier run
    // instead of appending to it.
    std::ofstream out(folder / seed.Name, std::ios::binary | std::ios::trunc);
    out.write(seed.Bytes.data(), static_cast<std::streamsize>(seed.Bytes.size()));
    // The stream's state is checked only after the write, so a failed open and a failed write both
    // end here with exit code 1.
    if (!out) {
      std::fprintf(stderr, "handler_fuzz_seeds: cannot write %s\n", seed.Name);
      return 1;
    }
  }
  return 0;
}
