#pragma once

#include "Ftd2xx.h"
#include "PlateCalibration.h"
#include "SimClock.h"
#include "SimCommand.h"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace talvon::sim {

enum class ExtendedInfo { Full, Unsupported, None };

// The firmware and the physical plate behind one converter.
struct PlateSetup
{
    int firmware = 601;
    double rate = 1000;      // frames per second
    int reportedRate = 1000; // in the information reply
    int signals = 6;
    int reportedSignals = 6;
    bool checksum = true; // knows the checksummed start
    ExtendedInfo extendedInfo = ExtendedInfo::Full;
    int unsupportedCode = 112; // bytes 1-2 of the extended reply when unsupported
    bool longCommands = false; // wants 06 FF FF and 12 12 p p; answers the short forms 0xFD
    int filtrdBusy = 0;        // answers the first starts with filtrdBusyReply
    int filtrdBusyReply = 0;
    int filtrdReply = 1; // anything but 1: never streams and answers this
    double replyDelayMs = 0;
    double byteTimeoutMs = 10; // an incomplete command is given up after this
    bool syncCapable = true;
    CalibrationVariant calibration = CalibrationVariant::Standard;
    std::optional<std::string> epromText; // replaces the calibration text
    int widthMm = 600;
    int heightMm = 400;
    int cable = 0; // plates with the same nonzero number share a sync cable
    double skewPpm = 0;
    double phaseUs = 0;
    double startDelayMs = 0;
    Channels offset{1.5, -1.0, 8.0, 0.3, -0.2, 0.05};
    Channels noise{0.1, 0.1, 0.3, 0.02, 0.02, 0.005}; // standard deviations
    Channels drift{};                                  // per second
};

// One USB serial converter, with or without a plate behind it.
struct ConverterSetup
{
    std::string serial;
    std::string description;
    std::string manufacturer;
    std::string manufacturerId;
    int vendor = 0x0403;
    int product = 0x6001;
    DWORD chip = FT_DEVICE_232R;
    bool attached = true;
    bool unknownUntilCycled = false;
    bool hiddenUntilReload = false;
    bool eepromFails = false;
    std::optional<PlateSetup> plate;
};

struct ScheduledCommand
{
    Nanos time;
    SimCommand command;
};

class ScenarioError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// The simulated world: the converters and plates in USB order, and what happens when.
struct Scenario
{
    bool manualClock = false;
    std::uint64_t seed = 1;
    Nanos loop = 0; // the events repeat with this period; 0 plays them once
    std::vector<ConverterSetup> converters;
    std::vector<ScheduledCommand> events;

    // Throws ScenarioError "origin:line: reason". Files named in the text are found from `folder`.
    static Scenario parse(const std::string& text, const std::string& origin, const std::string& folder);
    static Scenario load(const std::string& path);
    // One plate; a subject steps on, stands, jumps, sways and steps off, over and over.
    static Scenario demo();

    // The converter a command's plate=... names (number from 1, or serial); -1 when none.
    int converterIndex(const std::string& reference) const;
};

} // namespace talvon::sim
