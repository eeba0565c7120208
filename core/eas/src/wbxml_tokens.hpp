// WBXML 1.3 global tokens and tag bits, shared by the encoder and the decoder.
#pragma once

#include <cstdint>

namespace morvane::eas::wbxml_token {

inline constexpr std::uint8_t kSwitchPage = 0x00;
inline constexpr std::uint8_t kEnd = 0x01;
inline constexpr std::uint8_t kEntity = 0x02;
inline constexpr std::uint8_t kStrI = 0x03;
inline constexpr std::uint8_t kLiteral = 0x04;
inline constexpr std::uint8_t kExtI0 = 0x40;
inline constexpr std::uint8_t kExtI1 = 0x41;
inline constexpr std::uint8_t kExtI2 = 0x42;
inline constexpr std::uint8_t kPi = 0x43;
inline constexpr std::uint8_t kExtT0 = 0x80;
inline constexpr std::uint8_t kExtT1 = 0x81;
inline constexpr std::uint8_t kExtT2 = 0x82;
inline constexpr std::uint8_t kStrT = 0x83;
inline constexpr std::uint8_t kExt0 = 0xC0;
inline constexpr std::uint8_t kExt1 = 0xC1;
inline constexpr std::uint8_t kExt2 = 0xC2;
inline constexpr std::uint8_t kOpaque = 0xC3;

inline constexpr std::uint8_t kTokenMask = 0x3F;
inline constexpr std::uint8_t kHasContent = 0x40;
inline constexpr std::uint8_t kHasAttributes = 0x80;

// Version 1.3, public identifier 1 (unknown), UTF-8 (106), empty string table.
inline constexpr std::uint8_t kHeader[4] = {0x03, 0x01, 0x6A, 0x00};

}  // namespace morvane::eas::wbxml_token
