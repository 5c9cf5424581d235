#pragma once
// The bytes of the plates' commands and the replies the library relies on. Each command is one
// byte, some with parameters; most replies are one status byte.

#include <cstdint>

namespace PlateCommand {

constexpr std::uint8_t Reset = 0x01;               // back to idle; replies Acknowledged
constexpr std::uint8_t Information = 0x02;         // replies 24 bytes
constexpr std::uint8_t Eprom = 0x03;               // replies a lead byte and the calibration text
constexpr std::uint8_t StartTraditional = 0x06;    // then 0xFF (0xFF 0xFF for newer firmware)
constexpr std::uint8_t Stop = 0x0A;
constexpr std::uint8_t SyncMode = 0x0D;            // then SyncMaster or SyncSlave
constexpr std::uint8_t ExtendedInformation = 0x11; // replies 26 bytes
constexpr std::uint8_t StartChecksummed = 0x12;    // then 0x12 and the pacing (twice for newer firmware)

constexpr std::uint8_t StartParameter = 0xFF;
constexpr std::uint8_t SyncMaster = 0x01;
constexpr std::uint8_t SyncSlave = 0x02;

// Replies.
constexpr std::uint8_t Acknowledged = 0x01; // also: streaming has started
constexpr std::uint8_t TimedOut = 0xFD;     // the command was too short for this firmware
constexpr std::uint8_t Busy = 0xFE;

} // namespace PlateCommand
