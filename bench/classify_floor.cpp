// The least work that classifying a set of files needs, as one plain program: open, map, the DOS
// and NT headers, the section table, the CLR directory and every export name, and nothing else.
// Only the checks that keep a real image from crashing it remain: it trusts the files, so it is a
// yardstick for `lumbrisk classify`, never a classifier (bench/classify_vs_floor.py).
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

// Reads each file named on the command line through a read-only shared mapping and marks it as PE,
// managed and COM server, then prints how many files fell into each combination. Classify locates
// the NT headers, data directories and section table, and turns each RVA into a file pointer
// through Resolve. main folds the three flags into a small index.
std::uint16_t U16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint32_t U32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

struct Result {
  bool Pe = false;
  bool Managed = false;
  bool ComServer = false;
};

const unsigned char* Resolve(const unsigned char* base, const unsigned char* sections, unsigned count,
                             std::uint32_t rva) {
  for (unsigned i = 0; i < count; ++i) {
    const unsigned char* s = sections + 40 * i;
    // The virtual size is used, or the raw size when it is zero.
    std::uint32_t extent = U32(s + 8);
    if (extent == 0) extent = U32(s + 16);
    const std::uint32_t va = U32(s + 12);
    // Example: a section at VA 0x1000 spanning 0x2000 bytes from raw offset 0x400 maps RVA 0x1800
    // to base + 0xC00.
    if (va <= rva && rva < va + extent) return base + U32(s + 20) + (rva - va);
  }
  return nullptr;
}

Result Classify(const unsigned char* base, std::size_t size) {
  Result result;
  if (size < 64 || U16(base) != 0x5A4D) return result;
  const std::uint32_t nt = U32(base + 60);
  // Keeping the headers at least 256 bytes before the end lets the fixed-offset reads below stay
  // inside the mapping.
  if (nt == 0 || nt > size - 256 || U32(base + nt) != 0x4550) return result;
  result.Pe = true;
  const bool plus = U16(base + nt + 24) == 0x20B;
  // A PE32+ optional header (magic 0x20B) is 16 bytes longer, so its directory count sits at 0x84
  // instead of 0x74; the 8-byte entries follow it.
  const unsigned char* directories = base + nt + (plus ? 0x84 : 0x74);
  const std::uint32_t directoryCount = U32(directories);
  const unsigned char* sections = base + nt + 24 + U16(base + nt + 20);
  const unsigned count = U16(base + nt + 6);
  // Directory 14 is the CLR header; the image counts as managed only if that RVA lands in a
  // section.
  if (directoryCount > 14) result.Managed = Resolve(base, sections, count, U32(directories + 4 + 8 * 14)) != nullptr;
  if (directoryCount == 0) return result;
  const unsigned char* exports = Resolve(base, sections, count, U32(directories + 4));
  if (exports == nullptr) return result;
  const std::uint32_t names = U32(exports + 24);
  const unsigned char* nameArray = Resolve(base, sections, count, U32(exports + 32));
  if (nameArray == nullptr) return result;
  bool reg = false;
  bool unreg = false;
  for (std::uint32_t j = 0; j < names; ++j) {
    const auto* name = reinterpret_cast<const char*>(Resolve(base, sections, count, U32(nameArray + 4 * j)));
    if (name == nullptr) continue;
    reg = reg || std::strcmp(name, "DllRegisterServer") == 0;
    unreg = unreg || std::strcmp(name, "DllUnregisterServer") == 0;
  }
  // A COM server must export both registration entry points.
  result.ComServer = reg && unreg;
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned kinds[8] = {};
  for (int i = 1; i < argc; ++i) {
    const int fd = ::open(argv[i], O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat info {};
    if (::fstat(fd, &info) == 0 && info.st_size > 0) {
      const auto size = static_cast<std::size_t>(info.st_size);
      void* view = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
      if (view != MAP_FAILED) {
        const Result r = Classify(static_cast<const unsigned char*>(view), size);
        // Managed implies PE, so the index ranges over 0..7: for example, a managed COM server
        // gives 4|2 = 6 and a plain native DLL gives 1.
        ++kinds[(r.Managed ? 4 : r.Pe ? 1 : 0) | (r.ComServer ? 2 : 0)];
        ::munmap(view, size);
      }
    }
    ::close(fd);
  }
  for (unsigned k = 0; k < 8; ++k) {
    if (kinds[k] != 0) std::printf("kinds %u: %u\n", k, kinds[k]);
  }
  return 0;
}
