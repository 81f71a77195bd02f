// Inspection of an in-memory image for the classification tests.
#pragma once

#include <cstdint>
#include <algorithm>
#include <memory>
#include <vector>

#include "image/pe_image.h"

namespace imagetest {

// A copy of the first `length` bytes of an image in a heap block of exactly that size, so that
// a read past its end is an error that AddressSanitizer reports, and the inspection of it. The
// export texts point into the copy, which lives as long as this object.
class Inspected {
public:
  explicit Inspected(const std::vector<std::uint8_t>& bytes) : Inspected(bytes, bytes.size()) {}
  Inspected(const std::vector<std::uint8_t>& bytes, std::size_t length)
      : Copy(std::make_unique<BYTE[]>(length)) {
    std::copy_n(bytes.begin(), std::min(length, bytes.size()), Copy.get());
    Image.Inspect(Copy.get(), length);
  }

  DWORD Kinds() const { return KindsOf(Image); }

  std::unique_ptr<BYTE[]> Copy;
  CPeImage Image;
};

inline DWORD KindsOfBytes(const std::vector<std::uint8_t>& bytes) { return Inspected(bytes).Kinds(); }

}  // namespace imagetest
