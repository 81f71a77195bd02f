// The bundled sample files: one or more of every kind, and the files that have none, each with
// the result that the classification rules give it. make_samples writes them to a folder; the
// host's tests classify them and compare.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace samples {

struct Sample {
  std::string Name;  // file name, UTF-8
  std::vector<std::uint8_t> Bytes;
  std::uint32_t Kinds = 0;           // the flags the rules give it
  std::optional<std::string> Format;  // "PE32" or "PE32+" for a PE image
  bool Unmappable = false;           // opens, but cannot be mapped (the empty file)
  std::string About;                 // one line: what the sample shows
};

// The samples in a fixed order. The last one, README.txt, is the text file among them: it lists
// every sample with its expected result.
std::vector<Sample> BundledSamples();

}  // namespace samples
