#pragma once

#include "Ftd2xx.h"
#include "PlateFrames.h"
#include "Scenario.h"
#include "SimulatedPlate.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>

namespace talvon::sim {

// A port's settings as the host last set them; the values after opening are the converter's own.
struct PortSettings
{
    DWORD baudRate = 9600;
    UCHAR wordLength = FT_BITS_8;
    UCHAR stopBits = FT_STOP_BITS_1;
    UCHAR parity = FT_PARITY_NONE;
    USHORT flowControl = FT_FLOW_NONE;
    UCHAR latencyMs = 16;
    DWORD resetPipeRetries = 50;
    DWORD readTimeoutMs = 500;
    DWORD writeTimeoutMs = 500;
    UCHAR eventChar = 0;
    bool eventCharEnabled = false;
    UCHAR errorChar = 0;
    bool errorCharEnabled = false;
    DWORD inTransferSize = 4096;
    DWORD outTransferSize = 4096;
};

// One USB serial converter: its identity on the bus and in its EEPROM, whether it is plugged in,
// its port as the host has it open, and the plate (if any) on its serial line.
class SimulatedConverter
{
public:
    SimulatedConverter(const ConverterSetup& setup, std::uint64_t seed);

    const ConverterSetup& setup() const { return identity; }
    SimulatedPlate* plate() { return attachedPlate.get(); }
    const SimulatedPlate* plate() const { return attachedPlate.get(); }

    // In the driver's device list: plugged in, and not hidden until a reload.
    bool listed() const { return plugged && !hiddenUntilReload; }
    bool isPlugged() const { return plugged; }
    DWORD listedType() const;
    DWORD listedId() const;
    std::string listedSerial() const;
    std::string listedDescription() const;

    // The port. Each open, close, unplug and port cycle starts a new generation; a handle of an
    // older generation has lost its device.
    bool isOpen() const { return open; }
    std::uint64_t generation() const { return portGeneration; }
    void openPort();
    void closePort();
    void unplug();
    void replug();
    void cyclePort();
    void reload(int vendor, int product);

    PortSettings& settings() { return port; }
    const PortSettings& settings() const { return port; }
    // The plate's line runs at 1500000 baud, 8 data bits, 2 stop bits, no parity; with other
    // settings neither side understands the other.
    bool lineMatches() const;

    // Host to plate.
    void write(const Bytes& bytes, Nanos now);
    // Bytes received and not yet read, at most kQueueLimit (more are lost).
    std::deque<std::uint8_t>& receiveQueue() { return queue; }

    void setEventTarget(std::optional<FT_EVENT_TARGET> target) { eventTarget = target; }
    // The event to set because bytes arrived since the last call.
    std::optional<FT_EVENT_TARGET> takeArrivalEvent();

    // I/O failures still to report.
    int ioErrorsLeft = 0;

private:
    void deliver(const Bytes& bytes);

    ConverterSetup identity;
    std::unique_ptr<SimulatedPlate> attachedPlate;
    bool plugged;
    bool hiddenUntilReload;
    bool unknownUntilCycled;
    bool open = false;
    std::uint64_t portGeneration = 0;
    PortSettings port;
    std::deque<std::uint8_t> queue;
    std::optional<FT_EVENT_TARGET> eventTarget;
    bool arrived = false;
};

} // namespace talvon::sim
