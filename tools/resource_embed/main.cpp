// Turns the resource script of the DLL (resources/lumbrisk.rc) into C++ tables for the portable
// build, so that both targets take "Lumbrisk" and the registration script from one source.
//
// Usage: lumbrisk_resource_embed INPUT.rc OUTPUT.cpp
//
// It reads the part of the resource language that lumbrisk.rc uses: STRINGTABLE blocks of
// `id "text"` lines and user resources `id TYPE "file"` (id and type a number or a name; the
// file relative to the .rc). Preprocessor lines, LANGUAGE and VERSIONINFO are skipped. The
// tables keep Windows' binary layout: string ids in blocks of 16 (block id/16 + 1), each entry a
// 16-bit count and that many UTF-16 code units; a user resource is the file's bytes.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct ResourceId {
  bool IsNumber = true;
  unsigned Number = 0;
  std::string Text;
};

struct Resource {
  ResourceId Type;
  ResourceId Name;
  std::vector<unsigned char> Bytes;
};

[[noreturn]] void Fail(const std::string& where, const std::string& what) {
  throw std::runtime_error(where + ": " + what);
}

// Tokens of one line: words, and quoted strings (kept with a leading '"' marker, escapes done).
std::vector<std::string> Tokens(const std::string& line, const std::string& where) {
  std::vector<std::string> tokens;
  std::size_t i = 0;
  while (i < line.size()) {
    const char c = line[i];
    if (c == ' ' || c == '\t' || c == '\r' || c == ',') {
      ++i;
    } else if (c == '/' && i + 1 < line.size() && line[i + 1] == '/') {
      break;
    } else if (c == '"') {
      std::string text = "\"";
      ++i;
      for (;;) {
        if (i >= line.size()) Fail(where, "unterminated string");
        const char d = line[i++];
        if (d == '"') {
          if (i < line.size() && line[i] == '"') {  // "" stands for one quote
            text.push_back('"');
            ++i;
            continue;
          }
          break;
        }
        if (d == '\\' && i < line.size()) {
          const char e = line[i++];
          switch (e) {
            case 'n': text.push_back('\n'); break;
            case 't': text.push_back('\t'); break;
            case 'r': text.push_back('\r'); break;
            case '\\': text.push_back('\\'); break;
            case '"': text.push_back('"'); break;
            default: Fail(where, std::string("unsupported escape \\") + e);
          }
          continue;
        }
        text.push_back(d);
      }
      tokens.push_back(text);
    } else {
      const std::size_t start = i;
      while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r' &&
             line[i] != ',' && line[i] != '"') {
        ++i;
      }
      tokens.push_back(line.substr(start, i - start));
    }
  }
  return tokens;
}

ResourceId IdOf(const std::string& token, const std::string& where) {
  if (token.empty() || token[0] == '"') Fail(where, "expected a number or a name");
  ResourceId id;
  if (token[0] >= '0' && token[0] <= '9') {
    std::size_t used = 0;
    const unsigned long value = std::stoul(token, &used, 0);
    if (used != token.size() || value > 0xFFFF) Fail(where, "bad number " + token);
    id.Number = static_cast<unsigned>(value);
  } else {
    id.IsNumber = false;
    for (char c : token) {
      id.Text.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
    }
  }
  return id;
}

std::u16string Utf16(const std::string& text, const std::string& where) {
  std::u16string out;
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    std::uint32_t cp = 0;
    int extra = 0;
    if (b < 0x80) {
      cp = b;
    } else if ((b & 0xE0) == 0xC0) {
      cp = b & 0x1F;
      extra = 1;
    } else if ((b & 0xF0) == 0xE0) {
      cp = b & 0x0F;
      extra = 2;
    } else if ((b & 0xF8) == 0xF0) {
      cp = b & 0x07;
      extra = 3;
    } else {
      Fail(where, "text is not UTF-8");
    }
    if (i + static_cast<std::size_t>(extra) >= text.size()) Fail(where, "text is not UTF-8");
    for (int k = 1; k <= extra; ++k) {
      const auto c = static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]);
      if ((c & 0xC0) != 0x80) Fail(where, "text is not UTF-8");
      cp = (cp << 6) | (c & 0x3F);
    }
    i += 1 + static_cast<std::size_t>(extra);
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

bool IsBegin(const std::string& t) { return t == "BEGIN" || t == "{"; }
bool IsEnd(const std::string& t) { return t == "END" || t == "}"; }

std::vector<Resource> Read(const fs::path& rcPath) {
  std::ifstream in(rcPath, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + rcPath.string());
  std::map<unsigned, std::u16string> strings;
  std::vector<Resource> resources;
  enum class Mode { Top, StringTableHead, StringTable, SkipHead, Skip } mode = Mode::Top;
  int skipDepth = 0;
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    const std::string where = rcPath.string() + ":" + std::to_string(number);
    const std::size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos || line[first] == '#') continue;
    const std::vector<std::string> tokens = Tokens(line, where);
    if (tokens.empty()) continue;
    switch (mode) {
      case Mode::Top:
        if (tokens[0] == "LANGUAGE") continue;
        if (tokens[0] == "STRINGTABLE") {
          mode = IsBegin(tokens.back()) ? Mode::StringTable : Mode::StringTableHead;
          continue;
        }
        if (tokens.size() >= 2 && tokens[1] == "VERSIONINFO") {
          mode = Mode::SkipHead;
          continue;
        }
        if (tokens.size() == 3 && tokens[2][0] == '"') {
          Resource r{IdOf(tokens[1], where), IdOf(tokens[0], where), {}};
          const fs::path file = rcPath.parent_path() / tokens[2].substr(1);
          std::ifstream data(file, std::ios::binary);
          if (!data) Fail(where, "cannot read " + file.string());
          r.Bytes.assign(std::istreambuf_iterator<char>(data), std::istreambuf_iterator<char>());
          resources.push_back(std::move(r));
          continue;
        }
        Fail(where, "not understood: " + line);
      case Mode::StringTableHead:
        if (IsBegin(tokens[0])) mode = Mode::StringTable;
        continue;
      case Mode::StringTable: {
        if (IsEnd(tokens[0])) {
          mode = Mode::Top;
          continue;
        }
        if (tokens.size() != 2 || tokens[1][0] != '"') Fail(where, "expected: id \"text\"");
        const ResourceId id = IdOf(tokens[0], where);
        if (!id.IsNumber) Fail(where, "a string's id must be a number");
        const std::u16string text = Utf16(tokens[1].substr(1), where);
        if (text.size() > 0xFFFF) Fail(where, "string too long");
        if (!strings.emplace(id.Number, text).second) Fail(where, "string id given twice");
        continue;
      }
      case Mode::SkipHead:
        if (IsBegin(tokens[0])) {
          mode = Mode::Skip;
          skipDepth = 1;
        }
        continue;
      case Mode::Skip:
        for (const std::string& t : tokens) {
          if (IsBegin(t)) ++skipDepth;
          if (IsEnd(t)) --skipDepth;
        }
        if (skipDepth == 0) mode = Mode::Top;
        continue;
    }
  }
  if (mode != Mode::Top) throw std::runtime_error(rcPath.string() + ": block not closed");

  // String blocks: 16 entries each, an absent string an entry of count 0.
  std::map<unsigned, std::vector<unsigned char>> blocks;
  for (const auto& [id, text] : strings) blocks[id / 16 + 1];
  for (auto& [block, bytes] : blocks) {
    for (unsigned entry = 0; entry < 16; ++entry) {
      const auto it = strings.find((block - 1) * 16 + entry);
      const std::u16string text = it == strings.end() ? std::u16string() : it->second;
      const auto put = [&bytes](char16_t unit) {
        bytes.push_back(static_cast<unsigned char>(unit & 0xFF));
        bytes.push_back(static_cast<unsigned char>(unit >> 8));
      };
      put(static_cast<char16_t>(text.size()));
      for (char16_t unit : text) put(unit);
    }
    resources.push_back({ResourceId{true, 6, {}}, ResourceId{true, block, {}}, bytes});
  }
  return resources;
}

std::string Literal16(const std::string& ascii) {
  std::string out = "u\"";
  for (char c : ascii) {
    if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20 ||
        static_cast<unsigned char>(c) >= 0x7F) {
      throw std::runtime_error("resource names are plain ASCII words");
    }
    out.push_back(c);
  }
  return out + "\"";
}

void Write(const std::vector<Resource>& resources, const fs::path& output) {
  std::ostringstream code;
  code << "// Written by lumbrisk_resource_embed from lumbrisk.rc; do not edit.\n"
          "#include <iterator>\n\n#include \"platform/portable/modules.h\"\n\nnamespace {\n\n";
  for (std::size_t i = 0; i < resources.size(); ++i) {
    code << "const unsigned char kData" << i << "[] = {";
    const auto& bytes = resources[i].Bytes;
    if (bytes.empty()) code << "0";
    for (std::size_t k = 0; k < bytes.size(); ++k) {
      if (k % 16 == 0) code << "\n   ";
      code << ' ' << static_cast<unsigned>(bytes[k]) << ',';
    }
    code << "\n};\n";
  }
  code << "\nconst platform::portable::EmbeddedResource kResources[] = {\n";
  for (std::size_t i = 0; i < resources.size(); ++i) {
    const Resource& r = resources[i];
    const auto id = [](const ResourceId& x) {
      return x.IsNumber ? std::to_string(x.Number) + ", nullptr" : "0, " + Literal16(x.Text);
    };
    code << "    {" << id(r.Type) << ", " << id(r.Name) << ", kData" << i << ", "
         << r.Bytes.size() << "},\n";
  }
  code << "};\n\n"
          "struct Registration {\n"
          "  Registration() {\n"
          "    platform::portable::RegisterProgramResources(kResources, std::size(kResources));\n"
          "  }\n"
          "} const kRegistration;\n\n"
          "}  // namespace\n";
  std::ofstream out(output, std::ios::binary | std::ios::trunc);
  out << code.str();
  if (!out) throw std::runtime_error("cannot write " + output.string());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: lumbrisk_resource_embed INPUT.rc OUTPUT.cpp\n";
    return 2;
  }
  try {
    Write(Read(argv[1]), argv[2]);
  } catch (const std::exception& error) {
    std::cerr << "lumbrisk_resource_embed: " << error.what() << '\n';
    return 1;
  }
  return 0;
}
