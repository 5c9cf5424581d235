#include "PlateRig.h"

#include "PlateDiscovery.h"
#include "ProcessDriver.h"
#include "Scenario.h"

#include <gtest/gtest.h>

using namespace talvon::sim;

namespace {

constexpr double streamStepMs = 5;
constexpr DWORD tickAtStart = 100000;

} // namespace

DWORD PlateRig::Clock::TickCount()
{
    return tickAtStart + static_cast<DWORD>(driver.now() / kNanosPerMs);
}

LONGLONG PlateRig::Clock::PerformanceCounter()
{
    return driver.now();
}

void PlateRig::Clock::Sleep(DWORD milliseconds)
{
    driver.advance(static_cast<Nanos>(milliseconds) * kNanosPerMs);
}

PlateRig::PlateRig(const std::string& body)
{
    tmpdir.unset();
    auto driver = std::make_unique<SimulatedDriver>(Scenario::parse("[world]\nclock = manual\n" + body, "test scenario", "."));
    simulated = driver.get();
    replaceProcessDriver(std::move(driver));
    clock = std::make_unique<Clock>(*simulated);
    DeviceClock::Replace(clock.get());
}

PlateRig::~PlateRig()
{
    DeviceClock::Replace(nullptr);
    replaceProcessDriver(nullptr);
}

void PlateRig::advanceMs(double milliseconds)
{
    ASSERT_TRUE(simulated->advance(secondsToNanos(milliseconds / 1000)));
}

std::vector<std::string> PlateRig::calls(const std::string& function) const
{
    std::vector<std::string> texts;
    for (const CallRecord& record : simulated->callLog()) {
        if (record.function == function)
            texts.push_back(record.text());
    }
    return texts;
}

std::vector<std::unique_ptr<CUsbDevice>> PlateRig::discover()
{
    std::vector<std::unique_ptr<CUsbDevice>> plates;
    EnumerateDevices(plates);
    return plates;
}

std::vector<Sample> PlateRig::stream(CUsbDevice& plate, double milliseconds)
{
    std::vector<Sample> samples;
    Sample sample(TalvonMaxChannels);
    for (double done = 0; done < milliseconds; done += streamStepMs) {
        advanceMs(streamStepMs);
        EXPECT_GE(plate.ReadData(), 0);
        while (plate.ProcessSamples(sample.data()) > 0)
            samples.emplace_back(sample.begin(), sample.begin() + plate.channelCount);
    }
    return samples;
}

std::vector<Sample> PlateRig::drain(CUsbDevice& plate)
{
    EXPECT_GE(plate.ReadData(), 0);
    if (plate.checksummed)
        plate.checksumDecoder.Decode(plate.rawRing, plate.decodedRing);
    else
        plate.traditionalDecoder.Decode(plate.rawRing, plate.decodedRing);
    std::vector<Sample> samples;
    Sample sample(TalvonMaxChannels);
    while (plate.ProcessSamples(sample.data()) > 0)
        samples.emplace_back(sample.begin(), sample.begin() + plate.channelCount);
    return samples;
}
