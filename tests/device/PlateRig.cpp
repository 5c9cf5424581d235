/*
 * Runs the library against simulated plates on a manual clock. The constructor turns on the
 * driver's call log and installs a Clock as the library's DeviceClock, and the destructor removes
 * it again, so only one rig may exist at a time. The Clock reads and advances the driver's time,
 * so a library sleep lets plate time pass at once. discover, discoverOne and startOne build plates
 * through EnumerateDevices and InvokeFILTRD; stream and drain then read those plates and turn
 * their frames into samples.
 */
#include "PlateRig.h"

#include "PlateDiscovery.h"
#include "ScopedDeviceSettings.h"
#include "StreamingStart.h"

#include <cmath>
#include <gtest/gtest.h>

using namespace talvon::sim;

namespace {

constexpr double streamStepMs = 5;
constexpr DWORD tickAtStart = 100000;

} // namespace

// Per channel, half the sum of the absolute matrix entries over the plate's signals: a row of 2
// and -3 gives 2.5, the most that half a count of rounding in each raw value can move that
// channel.
std::vector<double> quantisation(const CUsbDevice& plate)
{
    std::vector<double> tolerance;
    for (int channel = 0; channel < plate.Decoding().channelCount; ++channel) {
        double sum = 0;
        for (int signal = 0; signal < plate.Identity().signals; ++signal)
            sum += std::fabs(plate.Decoding().matrix[channel][signal]);
        tolerance.push_back(0.5 * sum);
    }
    return tolerance;
}

DWORD PlateRig::Clock::TickCount()
{
    // Whole milliseconds of driver time, truncated and offset by tickAtStart, so driver time 0
    // gives 100000.
    return tickAtStart + static_cast<DWORD>(driver.now() / kNanosPerMs);
}

LONGLONG PlateRig::Clock::PerformanceCounter()
{
    // Driver time itself, counted at the frequency of 1e9 per second declared in the header.
    return driver.now();
}

void PlateRig::Clock::Sleep(DWORD milliseconds)
{
    // Advances driver time instead of waiting, so the plates make frames while the library sleeps.
    driver.advance(static_cast<Nanos>(milliseconds) * kNanosPerMs);
}

PlateRig::PlateRig(const std::string& body)
    : bench(body)
{
    // TMPDIR is cleared while the rig lives.
    tmpdir.unset();
    // The rig's tests check the library's driver calls.
    bench.driver().keepCallLog(true);
    clock = std::make_unique<Clock>(bench.driver());
    DeviceClock::Replace(clock.get());
}

PlateRig::~PlateRig()
{
    DeviceClock::Replace(nullptr);
}

std::string PlateRig::file(const char* name) const
{
    return root.file(QString::fromLocal8Bit(name)).toLocal8Bit().toStdString();
}

std::vector<CallRecord> PlateRig::callRecords(const std::string& function) const
{
    std::vector<CallRecord> records;
    for (const CallRecord& record : driver().callLog()) {
        if (record.function == function)
            records.push_back(record);
    }
    return records;
}

std::vector<std::string> PlateRig::calls(const std::string& function) const
{
    std::vector<std::string> texts;
    for (const CallRecord& record : callRecords(function))
        texts.push_back(record.text());
    return texts;
}

std::vector<std::unique_ptr<CUsbDevice>> PlateRig::discover()
{
    // The boolean result is not checked; tests judge discovery by the list and the log.
    std::vector<std::unique_ptr<CUsbDevice>> plates;
    EnumerateDevices(LibraryContext(), plates);
    return plates;
}

std::unique_ptr<CUsbDevice> PlateRig::discoverOne()
{
    auto found = discover();
    EXPECT_EQ(found.size(), 1u);
    // When more than one plate is found, the first is returned after the failed expectation.
    return found.empty() ? nullptr : std::move(found[0]);
}

std::unique_ptr<CUsbDevice> PlateRig::startOne()
{
    auto plate = discoverOne();
    if (!plate)
        return nullptr;
    // Journals plate 0's frames before the start, so that tests can compare every frame made since
    // then.
    driver().setJournal(0, true);
    const bool started = InvokeFILTRD(*plate);
    EXPECT_TRUE(started);
    return started ? std::move(plate) : nullptr;
}

std::vector<Sample> PlateRig::stream(CUsbDevice& plate, double milliseconds)
{
    std::vector<Sample> samples;
    Sample sample(TalvonMaxChannels);
    // Steps of 5 ms, rounded up: 700 ms gives 140 steps and 5 ms gives one.
    for (double done = 0; done < milliseconds; done += streamStepMs) {
        advanceMs(streamStepMs);
        EXPECT_GE(plate.ReadData(), 0);
        while (plate.ProcessSamples(sample.data()) > 0)
            samples.emplace_back(sample.begin(), sample.begin() + plate.Decoding().channelCount);
    }
    return samples;
}

std::vector<Sample> PlateRig::drain(CUsbDevice& plate)
{
    EXPECT_GE(plate.ReadData(), 0);
    // Decodes what is still buffered below the threshold before the last samples are taken.
    plate.DecodeWaiting();
    std::vector<Sample> samples;
    Sample sample(TalvonMaxChannels);
    while (plate.ProcessSamples(sample.data()) > 0)
        samples.emplace_back(sample.begin(), sample.begin() + plate.Decoding().channelCount);
    return samples;
}
