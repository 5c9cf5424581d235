#pragma once

#include "Ftd2xx.h"
#include "SimulatedDriver.h"

#include <cstdint>
#include <string>
#include <vector>

using Bytes = std::vector<std::uint8_t>;

// A simulated world on a manual clock behind the FT_ functions of this process, with the few steps
// a test takes over and over. Every wait is plate time, so nothing sleeps.
class PlateBench
{
public:
    // `body` follows "[world] clock = manual"; it adds keys to [world] or opens further sections.
    // Files the scenario names are read from `folder`.
    explicit PlateBench(const std::string& body, const std::string& folder = ".");
    ~PlateBench();
    PlateBench(const PlateBench&) = delete;
    PlateBench& operator=(const PlateBench&) = delete;

    talvon::sim::SimulatedDriver& driver() const { return *simulated; }

    // Opens a converter by serial with the plate's line settings and the given time-outs.
    FT_HANDLE openPlate(const char* serial, DWORD readTimeoutMs = 200);
    void send(FT_HANDLE handle, const Bytes& command);
    // Asks the information for the EPROM's length, then reads the EPROM: the reply as it came.
    Bytes readEprom(FT_HANDLE handle);
    // Sends a command and reads up to replyLength bytes (fewer when the read time-out runs out).
    Bytes transact(FT_HANDLE handle, const Bytes& command, std::size_t replyLength);
    // Everything the port has received and not yet read.
    Bytes drain(FT_HANDLE handle);
    // Lets plate time pass, reading as it goes, and returns what arrived.
    Bytes capture(FT_HANDLE handle, double milliseconds);
    void advanceMs(double milliseconds);
    std::string control(const std::string& line) { return simulated->control(line); }

private:
    talvon::sim::SimulatedDriver* simulated;
};
