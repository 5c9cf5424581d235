// Zeroing and the low-pass filter of one plate: the automatic and one-shot windows, what rejects
// and restarts them, the zero and noise they leave, requests made while samples are processed,
// and the filter windows.
#include "CDeviceManager.h"
#include "PlateRig.h"
#include "PlateTestAccess.h"
#include "ScopedDeviceSettings.h"
#include "TestPlate.h"

#include <algorithm>
#include <functional>
#include <string>
#include <vector>
#include <gtest/gtest.h>

namespace {

// Processes count samples with a = pattern(k) and the given b, numbered on from the samples
// before. With b = 0 the plate is empty for the patterns used here (FZ = a / 8).
void feed(TestPlate& test, int count, const std::function<int(int)>& pattern, int b = 0)
{
    for (int k = 0; k < count; ++k) {
        test.push(test.pushed++, pattern(k), b);
        test.process();
    }
}

int alternating(int k)
{
    return k % 2 == 0 ? 100 : 104;
}

} // namespace

TEST(Zeroing, AWindowCompletesWithItsSampleAfterTheWindowLength)
{
    struct Case
    {
        const char* name;
        bool automatic;
        bool oneShot;
        int samples;
        ZeroingMode modeAfter;
    };
    // At 1000 samples a second: 3.5 s automatic, 0.75 s one-shot, each completed by one more.
    const std::vector<Case> cases {
        {"automatic", true, false, 3501, ZeroingMode::Automatic},
        {"one-shot, automatic off", false, true, 751, ZeroingMode::Off},
        {"one-shot, automatic on", true, true, 751, ZeroingMode::Automatic},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestPlate test;
        if (c.automatic)
            test.plate.EnableAutozero(true);
        if (c.oneShot)
            test.plate.ZeroNow();
        EXPECT_EQ(test.plate.ZeroingState(), 1);
        feed(test, c.samples - 1, alternating);
        EXPECT_EQ(test.plate.ZeroingState(), 1);
        EXPECT_EQ(test.plate.ZeroNoise(0), -1.0);
        EXPECT_EQ(test.plate.Zeroing().zero[0], 0.0);
        feed(test, 1, [&](int) { return alternating(c.samples - 1); });
        EXPECT_EQ(test.plate.ZeroingState(), 2);
        EXPECT_EQ(test.plate.Zeroing().autozeroMode, c.modeAfter);

        // An odd count of samples alternating from 100: one more 100 than 104.
        const int high = c.samples / 2;
        const double meanA = (100.0 * (c.samples - high) + 104.0 * high) / c.samples;
        EXPECT_NEAR(test.plate.Zeroing().zero[0], 0.5 * meanA, 1e-9);
        EXPECT_NEAR(test.plate.Zeroing().zero[1], 0.125 * meanA, 1e-9);
        EXPECT_EQ(test.plate.ZeroNoise(0), 2.0);
        EXPECT_EQ(test.plate.ZeroNoise(1), 0.5);
        test.push(test.pushed++, 104, 0);
        const std::vector<double> zeroed = test.process();
        ASSERT_EQ(zeroed.size(), 2u);
        EXPECT_NEAR(zeroed[0], 52 - 0.5 * meanA, 1e-9);
        EXPECT_NEAR(zeroed[1], 13 - 0.125 * meanA, 1e-9);
    }
}

TEST(Zeroing, ALoadedPlateNeverZeroesAutomaticallyButOnceOnRequest)
{
    TestPlate test;
    test.plate.EnableAutozero(true);
    // FZ = 0.125 x 0 + 2 x 20 = 40: loaded.
    const auto none = [](int) { return 0; };
    feed(test, 5000, none, 20);
    EXPECT_EQ(test.plate.ZeroingState(), 1);
    EXPECT_EQ(test.plate.Zeroing().zeroCount, 0);

    test.plate.ZeroNow();
    feed(test, 751, none, 20);
    EXPECT_EQ(test.plate.ZeroingState(), 2);
    EXPECT_EQ(test.plate.Zeroing().zero[1], 40.0);
    EXPECT_EQ(test.plate.Zeroing().autozeroMode, ZeroingMode::Automatic);
}

TEST(Zeroing, ASpikeOfTheRejectedSpreadRestartsTheWindowAfterAQuarterOfItsLength)
{
    // a = 256 puts 128 on channel 0 (and 32 on FZ, still empty); a = 255 puts 127.5.
    for (const int spike : {255, 256}) {
        SCOPED_TRACE(spike);
        TestPlate test;
        test.plate.EnableAutozero(true);
        feed(test, 100, [](int) { return 0; });
        feed(test, 1, [&](int) { return spike; });
        if (spike == 255) {
            EXPECT_EQ(test.plate.Zeroing().zeroCount, 101);
            continue;
        }
        // The spike stays in the window's spread: every quiet sample after it is rejected too,
        // until the 876th rejection in a row (3500 / 4 + 1) starts the window over.
        EXPECT_EQ(test.plate.Zeroing().zeroCount, 100);
        feed(test, 874, [](int) { return 0; });
        EXPECT_EQ(test.plate.Zeroing().zeroCount, 100);
        EXPECT_EQ(test.plate.Zeroing().zeroRejects, 875);
        feed(test, 1, [](int) { return 0; });
        EXPECT_EQ(test.plate.Zeroing().zeroCount, 0);
        feed(test, 3501, [](int) { return 0; });
        EXPECT_EQ(test.plate.ZeroingState(), 2);
        EXPECT_EQ(test.plate.ZeroNoise(0), 0.0);
    }
}

// Requests from other threads only take effect at the plate's next sample; until then the plate
// reports them as made, and the window being gathered is left alone.
TEST(Zeroing, RequestsWaitForTheNextSampleButAreReportedAtOnce)
{
    TestPlate test;
    test.plate.EnableAutozero(true);
    feed(test, 3501, alternating);
    ASSERT_EQ(test.plate.ZeroingState(), 2);
    feed(test, 3000, alternating);
    const double sum = test.plate.Zeroing().zeroSum[0];

    test.plate.ZeroNow();
    EXPECT_EQ(test.plate.ZeroingState(), 1);
    EXPECT_EQ(test.plate.ZeroNoise(0), -1.0);
    EXPECT_EQ(test.plate.Zeroing().zeroCount, 3000);
    EXPECT_EQ(test.plate.Zeroing().zeroSum[0], sum);
    // The one-shot window drops the automatic one: 751 samples, not the 501 it lacked.
    feed(test, 750, alternating);
    EXPECT_EQ(test.plate.ZeroingState(), 1);
    feed(test, 1, alternating);
    EXPECT_EQ(test.plate.ZeroingState(), 2);

    // Asking again for what is on changes nothing; switching off clears the zero's state but not
    // the zero in use.
    const double zero = test.plate.Zeroing().zero[0];
    EXPECT_FALSE(test.plate.EnableAutozero(true));
    EXPECT_EQ(test.plate.ZeroingState(), 2);
    EXPECT_TRUE(test.plate.EnableAutozero(false));
    EXPECT_EQ(test.plate.ZeroingState(), 0);
    feed(test, 4000, alternating);
    EXPECT_EQ(test.plate.ZeroingState(), 0);
    EXPECT_EQ(test.plate.Zeroing().zero[0], zero);
}

TEST(LowpassWindow, OnlyWindowsOfOneToNineteenFilterAndOnlyAChangeRestartsTheWarmUp)
{
    struct Case
    {
        const char* name;
        std::vector<int> windows; // set one after another, 30 samples apart
        int window;
        int silent; // samples not emitted after the last setting
    };
    const std::vector<Case> cases {
        {"5", {5}, 5, 20},
        {"19", {19}, 19, 20},
        {"20 is off", {20}, 0, 0},
        {"0 is off", {0}, 0, 0},
        {"-1 is off", {-1}, 0, 0},
        {"5 after 5 changes nothing", {5, 5}, 5, 0},
        {"5 after 3 warms up again", {3, 5}, 5, 20},
        {"20 after 5 switches off", {5, 20}, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestPlate test;
        std::vector<double> last;
        int emitted = 0;
        for (int window : c.windows) {
            test.plate.SetLowpassWindow(window);
            emitted = 0;
            for (int k = 0; k < 30; ++k) {
                test.push(test.pushed++, 8 * k, 0);
                const std::vector<double> values = test.process();
                if (!values.empty()) {
                    ++emitted;
                    last = values;
                }
            }
        }
        EXPECT_EQ(test.plate.Filter().lowpassWindow, c.window);
        EXPECT_EQ(emitted, 30 - c.silent);
        // Channel 0 of the last sample: 0.5 x 8 x 29 alone, or the mean over the window before it.
        ASSERT_EQ(last.size(), 2u);
        EXPECT_DOUBLE_EQ(last[0], 4.0 * (29 - (std::max(c.window, 1) - 1) / 2.0));
    }
}

// One-shot zeroing bypasses the filter: its samples are neither kept nor smoothed.
TEST(LowpassWindow, OneShotZeroingEmitsUnfilteredSamples)
{
    TestPlate test;
    test.plate.SetLowpassWindow(4);
    feed(test, 25, [](int k) { return 8 * k; });
    test.plate.ZeroNow();
    test.push(test.pushed++, 800, 0);
    const std::vector<double> values = test.process();
    ASSERT_EQ(values.size(), 2u);
    EXPECT_EQ(values[0], 400.0);
}

// What the plate reports after its automatic window over an empty simulated plate: the mean and
// the spread of what the plate measured (offset and noise) over the window's 3501 frames.
TEST(Zeroing, TheZeroAndNoiseAreThoseOfTheSimulatedPlatesEmptyReadings)
{
    PlateRig rig("[plate]\nserial = TP000101\nphase-us = 500\nnoise = 0.1 0.1 0.3 0.02 0.02 0.005\n");
    const auto started = rig.startOne();
    ASSERT_TRUE(started);
    CUsbDevice& plate = *started;
    plate.EnableAutozero(true);
    rig.stream(plate, 3400);
    EXPECT_EQ(plate.ZeroingState(), 1);
    rig.stream(plate, 200);
    ASSERT_EQ(plate.ZeroingState(), 2);

    const std::vector<talvon::sim::FrameRecord> journal = rig.driver().journal(0);
    ASSERT_GE(journal.size(), 3501u);
    const double injectedFz = 0.3;
    const std::vector<double> quantum = quantisation(plate);
    for (int channel = 0; channel < 6; ++channel) {
        SCOPED_TRACE(channel);
        double sum = 0;
        double low = journal[0].channels[channel];
        double high = low;
        for (std::size_t k = 0; k < 3501; ++k) {
            const double value = journal[k].channels[channel];
            sum += value;
            low = std::min(low, value);
            high = std::max(high, value);
        }
        EXPECT_NEAR(plate.Zeroing().zero[channel], sum / 3501, quantum.at(channel));
        EXPECT_NEAR(plate.ZeroNoise(channel), high - low, 2 * quantum.at(channel));
    }
    // 3501 normal readings spread over about 6.9 standard deviations.
    EXPECT_GT(plate.ZeroNoise(2), 5.5 * injectedFz);
    EXPECT_LT(plate.ZeroNoise(2), 8.5 * injectedFz);
}

TEST(ManagerZeroing, TheFirstPlateNotZeroedDecidesTheCombinedState)
{
    FreshRoot root;
    CDeviceManager manager {LibraryContext()};
    EXPECT_EQ(manager.AutozeroState(), 0);
    EXPECT_EQ(manager.ZeroLevelNoise(0, 0), -100.0);
    for (int i = 0; i < 2; ++i) {
        manager.Devices().push_back(std::make_unique<CUsbDevice>(LibraryContext()));
        PlateTestAccess::Decoding(*manager.Devices().back()).channelCount = 6;
    }
    CUsbDevice& first = *manager.Devices()[0];
    CUsbDevice& second = *manager.Devices()[1];
    manager.EnableAutozero(true);
    EXPECT_EQ(manager.AutozeroState(), 1);
    EXPECT_EQ(manager.ZeroLevelNoise(0, 2), -1.0);

    // The processing thread's view: the first plate zeroed, the second still zeroing.
    double values[TalvonMaxChannels] = {};
    first.ProcessSamples(values);
    second.ProcessSamples(values);
    PlateTestAccess::Zeroing(first).zeroDone = true;
    PlateTestAccess::Zeroing(first).noise[2] = 0.75;
    EXPECT_EQ(manager.AutozeroState(), 1);
    PlateTestAccess::Zeroing(second).zeroDone = true;
    EXPECT_EQ(manager.AutozeroState(), 2);
    EXPECT_EQ(manager.ZeroLevelNoise(0, 2), 0.75);
    EXPECT_EQ(manager.ZeroLevelNoise(1, 2), 0.0);
    for (const auto& [device, channel] : std::vector<std::pair<int, int>> {{2, 0}, {-1, 0}, {0, 6}, {0, 16}, {0, -1}})
        EXPECT_EQ(manager.ZeroLevelNoise(device, channel), -100.0) << device << ", " << channel;

    // Automatic zeroing off on the first plate only: it decides, with 0.
    first.EnableAutozero(false);
    EXPECT_EQ(manager.AutozeroState(), 0);
    manager.ZeroNow();
    EXPECT_EQ(manager.AutozeroState(), 1);
    manager.Devices().clear();
}
