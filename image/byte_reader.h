// Bounded reads from an image's bytes. Every field of a file is read through here: an offset
// and a width are checked against the size in 64-bit arithmetic before memory is touched, so a
// read past the end cannot be written by accident. A read that does not fit yields nothing.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <type_traits>

#include "platform/win32.h"

class ByteReader {
public:
  ByteReader() = default;
  ByteReader(const BYTE* data, std::uint64_t size) : Data(data), Size(data != nullptr ? size : 0) {}

  std::uint64_t size() const { return Size; }

  bool Fits(std::uint64_t offset, std::uint64_t length) const {
    return offset <= Size && length <= Size - offset;
  }

  std::optional<WORD> U16(std::uint64_t offset) const {
    if (!Fits(offset, 2)) return std::nullopt;
    return static_cast<WORD>(Data[offset] | (Data[offset + 1] << 8));
  }

  std::optional<DWORD> U32(std::uint64_t offset) const {
    if (!Fits(offset, 4)) return std::nullopt;
    return static_cast<DWORD>(Data[offset]) | (static_cast<DWORD>(Data[offset + 1]) << 8) |
           (static_cast<DWORD>(Data[offset + 2]) << 16) | (static_cast<DWORD>(Data[offset + 3]) << 24);
  }

  // The NUL-terminated text at offset, without its NUL. Nothing when no NUL follows within
  // maxLength bytes or before the end.
  std::optional<std::string_view> CString(std::uint64_t offset, std::size_t maxLength) const {
    if (offset >= Size) return std::nullopt;
    const std::uint64_t available = Size - offset;
    const auto window = static_cast<std::size_t>(available < maxLength + 1 ? available : maxLength + 1);
    const auto* start = reinterpret_cast<const char*>(Data + offset);
    const void* nul = std::memchr(start, 0, window);
    if (nul == nullptr) return std::nullopt;
    return std::string_view(start, static_cast<std::size_t>(static_cast<const char*>(nul) - start));
  }

  const BYTE* At(std::uint64_t offset) const { return offset < Size ? Data + offset : nullptr; }

  // An array of `count` little-endian values of Width bytes at offset, checked once as a whole;
  // nothing when it does not fit. Its elements are then read by index, each index checked
  // against the count, without the offset arithmetic of a read per element.
  template <unsigned Width>
  class Array {
    static_assert(Width == 2 || Width == 4);

  public:
    std::uint64_t Count() const { return Length; }
    // 0 past the end, which a caller that loops below Count() never sees.
    DWORD operator[](std::uint64_t index) const {
      if (index >= Length) return 0;
      const BYTE* p = Start + index * Width;
      if constexpr (std::endian::native == std::endian::little) {
        // One load: the name and ordinal passes read hundreds of thousands of these.
        std::conditional_t<Width == 2, WORD, DWORD> value;
        std::memcpy(&value, p, Width);
        return value;
      } else {
        DWORD value = 0;
        for (unsigned k = 0; k < Width; ++k) value |= static_cast<DWORD>(p[k]) << (8 * k);
        return value;
      }
    }

  private:
    friend class ByteReader;
    Array(const BYTE* start, std::uint64_t length) : Start(start), Length(length) {}
    const BYTE* Start;
    std::uint64_t Length;
  };

  template <unsigned Width>
  std::optional<Array<Width>> ArrayAt(std::uint64_t offset, std::uint64_t count) const {
    if (count > Size / Width || !Fits(offset, count * Width)) return std::nullopt;
    return Array<Width>(Data + offset, count);
  }

private:
  const BYTE* Data = nullptr;
  std::uint64_t Size = 0;
};
