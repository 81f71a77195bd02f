// Records how it was started, into the file named by LUMBRISK_RECORD_FILE (replaced, all at once): on Windows
// the command line exactly as GetCommandLineW gives it, as UTF-8; elsewhere the arguments after
// the program's name, each as UTF-8 followed by a NUL. Exit 0 when written, 1 otherwise.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#if defined(_WIN32)
#include <windows.h>
#endif

int main(int argc, char** argv) {
  const char* target = std::getenv("LUMBRISK_RECORD_FILE");
  if (target == nullptr || *target == '\0') return 1;
  std::string record;
#if defined(_WIN32)
  (void)argc;
  (void)argv;
  const wchar_t* line = GetCommandLineW();
  const int size = WideCharToMultiByte(CP_UTF8, 0, line, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 0) return 1;
  record.resize(static_cast<std::size_t>(size));
  WideCharToMultiByte(CP_UTF8, 0, line, -1, record.data(), size, nullptr, nullptr);
  record.pop_back();  // its NUL
#else
  for (int i = 1; i < argc; ++i) {
    record += argv[i];
    record += '\0';
  }
#endif
  // Written aside and renamed, so that a reader never sees half a record.
  const std::string part = std::string(target) + ".part";
  {
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    out << record;
    out.close();
    if (!out) return 1;
  }
  std::error_code error;
  std::filesystem::rename(part, target, error);
  return error ? 1 : 0;
}
