// The input of the handler fuzzer: a right-click written as bytes. Shared by the fuzzer, which
// reads it, and by the program that writes its seeds.
//
//   u8   shape       bits 0-3 the number of command subkeys (0 to 15)
//                    bit 4    InvokeCommand once before the menu is built as well
//                    bit 5    Initialize twice with the same drop list (the second appends)
//                    bit 6    no configuration key at all
//                    bit 7    one call of the platform fails (see the byte `fault`)
//   u8   fault       low 4 bits: which call (kFaultCalls); high 4 bits: how many calls pass first
//   u8   idMode      how idCmdFirst and idCmdLast come from the next two u32 (IdRange below)
//   u32  a, u32 b
//   u32  uFlags      for QueryContextMenu
//   u8   menuShape   bits 0-1 items already in the menu (0 to 3); bits 2-4 indexMenu (0 to 7)
//   u8   verbMode, u16 verb   for InvokeCommand (VerbOf below)
//   per command subkey:
//     u8   flags     bit 0 the subkey cannot be opened for reading; bits 1-4 the values
//                    present: default, "HelpString", "Command", "Type"
//     blob name      the subkey's name after a letter of its own (UTF-16LE)
//     per value present: u8 type (kValueTypes, or 0xFF then a raw u32), blob data,
//                    u8 repeat (the data stands 1 + repeat * 64 times in a row, so a short input
//                    reaches the registry's and the command line's limits)
//   u8   files       1 + files % 3 files
//   per file: u8 source (FileSource), then
//     kOwnBytes:     blob name, blob contents
//     kSample:       blob name, u8 sample, u16 offset, blob bytes written over the sample there
//     kMissing:      blob name
//     kLongPath:     u16 length of the path beyond 259 characters
//   per GetCommandString call, for as long as the input lasts: u8 uType, u16 capacity (Capacity)
//
// A blob is a u16 length followed by that many bytes. Numbers are little-endian. Whatever is
// missing at the end of the input reads as zero bytes.
#pragma once

#include <cstdint>

namespace handlerfuzz {

inline constexpr unsigned kCommandCountMask = 0x0F;
inline constexpr unsigned kInvokeEarly = 0x10;
inline constexpr unsigned kInitializeTwice = 0x20;
inline constexpr unsigned kNoConfigurationKey = 0x40;
inline constexpr unsigned kInjectFault = 0x80;

inline constexpr unsigned kUnreadable = 0x01;
inline constexpr unsigned kHasDefault = 0x02;
inline constexpr unsigned kHasHelp = 0x04;
inline constexpr unsigned kHasCommand = 0x08;
inline constexpr unsigned kHasType = 0x10;

// Value types by selector; 0xFF takes a raw u32 from the input.
inline constexpr std::uint32_t kValueTypes[] = {1 /*REG_SZ*/,     2 /*REG_EXPAND_SZ*/, 4 /*REG_DWORD*/,
                                                3 /*REG_BINARY*/, 7 /*REG_MULTI_SZ*/,  11 /*REG_QWORD*/,
                                                5 /*REG_DWORD_BIG_ENDIAN*/, 0 /*REG_NONE*/};
inline constexpr std::uint8_t kRawType = 0xFF;
inline constexpr unsigned kRepeatUnit = 64;

enum FileSource : std::uint8_t { kOwnBytes, kSample, kMissing, kLongPath, kFileSourceCount };

enum VerbMode : std::uint8_t { kOffsetInRange, kStringVerb, kRawOffset, kVerbModeCount };

// Capacity selector: 0xFFFF gives a capacity beyond 0x7FFFFFFF, 0xFFFE gives 0, anything else
// 1 + value % kMaxCapacity.
inline constexpr std::uint16_t kCapacityTooLarge = 0xFFFF;
inline constexpr std::uint16_t kCapacityZero = 0xFFFE;
inline constexpr unsigned kMaxCapacity = 300;

}  // namespace handlerfuzz
