// make_samples FOLDER: writes the bundled sample files into FOLDER, creating it if needed.
#include <filesystem>
#include <fstream>
#include <iostream>

#include "tools/make_samples/samples.h"

// Exit codes: 2 for wrong usage, 1 when the folder or a file cannot be made, and 0 when every
// sample is written.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: make_samples FOLDER\n";
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) {
    std::cerr << "make_samples: cannot create " << folder << ": " << error.message() << '\n';
    return 1;
  }
  for (const samples::Sample& sample : samples::BundledSamples()) {
    // The name is read as UTF-8, and trunc replaces any existing file of that name.
    const std::filesystem::path path = folder / std::filesystem::u8path(sample.Name);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(sample.Bytes.data()), static_cast<std::streamsize>(sample.Bytes.size()));
    out.close();
    // Checked after close, so a failed flush is caught as well. The first failure stops the run,
    // and earlier samples stay written.
    if (!out) {
      std::cerr << "make_samples: cannot write " << path << '\n';
      return 1;
    }
  }
  return 0;
}
