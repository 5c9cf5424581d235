#pragma once

#include "CUsbDevice.h"
#include "DeviceClock.h"
#include "DeviceLogCapture.h"
#include "FreshRoot.h"
#include "PlateBench.h"
#include "ScopedDeviceSettings.h"
#include "ScopedEnvironmentVariable.h"
#include "SimulatedDriver.h"

#include <memory>
#include <string>
#include <vector>

using Sample = std::vector<double>;

// Half a count of rounding in every raw value, through the plate's own matrix, per channel.
std::vector<double> quantisation(const CUsbDevice& plate);

// Simulated plates on a manual clock behind the driver calls of this process, with the library's
// clock tied to them (its sleeps let plate time pass), its log captured and its settings restored
// afterwards. Nothing sleeps and nothing is written outside a fresh root.
class PlateRig
{
public:
    // `body` follows "[world] clock = manual": further [world] keys, then sections.
    explicit PlateRig(const std::string& body);
    ~PlateRig();
    PlateRig(const PlateRig&) = delete;
    PlateRig& operator=(const PlateRig&) = delete;

    talvon::sim::SimulatedDriver& driver() const { return bench.driver(); }
    void advanceMs(double milliseconds) { bench.advanceMs(milliseconds); }
    // A path below the rig's fresh root.
    std::string file(const char* name) const;
    // The calls of one driver function so far.
    std::vector<talvon::sim::CallRecord> callRecords(const std::string& function) const;
    // The same as "FT_X(device, arguments) = status" texts.
    std::vector<std::string> calls(const std::string& function) const;

    // EnumerateDevices into a new list; false results leave it empty.
    std::vector<std::unique_ptr<CUsbDevice>> discover();
    // The one plate expected; null when none was found.
    std::unique_ptr<CUsbDevice> discoverOne();
    // The one plate, its frames journalled and streaming started; null when either failed.
    std::unique_ptr<CUsbDevice> startOne();
    // Lets plate time pass in small steps, reading and processing the plate as the polling thread
    // would, and returns the samples that came out.
    std::vector<Sample> stream(CUsbDevice& plate, double milliseconds);
    // Decodes what is still buffered below the decoding threshold and returns the samples.
    std::vector<Sample> drain(CUsbDevice& plate);

    DeviceLogCapture log;
    ScopedDeviceSettings settings;

private:
    class Clock : public DeviceClock
    {
    public:
        explicit Clock(talvon::sim::SimulatedDriver& driver) : driver(driver) {}
        DWORD TickCount() override;
        LONGLONG PerformanceCounter() override;
        LONGLONG PerformanceFrequency() override { return 1000000000; }
        void Sleep(DWORD milliseconds) override;

    private:
        talvon::sim::SimulatedDriver& driver;
    };

    FreshRoot root;
    ScopedEnvironmentVariable tmpdir {"TMPDIR"};
    PlateBench bench;
    std::unique_ptr<Clock> clock;
};
