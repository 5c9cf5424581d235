/*
 * Checks how DeviceBinding turns the device library's header and sample callbacks into plate 0's
 * forces and centre of pressure. It also checks how DeviceBinding feeds those samples into a
 * DataCollectionProcessor recording, and how device statuses and fault reports disconnect it or
 * end that recording. Each test first announces a header through deviceStatusCallback with
 * StatusRunning, because the channel names come only from that header. It then pushes value blocks
 * through handleDeviceSamples or deviceDataCallback. The recording tests also need a
 * QCoreApplication, a Data folder under FreshRoot, and a RecordingScheduler given to the processor
 * before it is initialized.
 */
#include "DataCollectionProcessor.h"
#include "DeviceBinding.h"
#include "FreshRoot.h"
#include "RecordingScheduler.h"
#include "TestFileAt.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTest>
#include <cstring>
#include <gtest/gtest.h>
#include <vector>

namespace {

// A header as the library publishes it, with plate 0's channel names.
DeviceManagerHeader headerWithNames(const std::vector<const char*>& names)
{
    // Value-initialized, so every other device and channel slot stays zero and only device 0's
    // count and names are filled in.
    DeviceManagerHeader header {};
    header.magic = TalvonMagic;
    header.deviceCount = 1;
    header.devices[0].channelCount = static_cast<int32_t>(names.size());
    for (std::size_t i = 0; i < names.size(); ++i)
        std::strncpy(header.devices[0].channelNames[i], names[i], TalvonChannelNameSize);
    return header;
}

// Members are built in declaration order, so processor exists before binding takes it, and binding
// is destroyed before processor.
class DeviceBindingTest : public ::testing::Test
{
protected:
    FreshRoot root;
    DataCollectionProcessor processor;
    DeviceBinding binding {processor};
};

} // namespace

TEST_F(DeviceBindingTest, ForcesAndCentreOfPressureComeFromPlateZerosChannels)
{
    // The names come in mixed case, with Fz ahead of Fx, so the test also shows that channels are
    // matched by name regardless of case, not by position.
    const DeviceManagerHeader header = headerWithNames({"fz", "Fx", "FY", "MX", "MY", "MZ"});
    DeviceBinding::deviceStatusCallback(&header, StatusRunning, &binding);
    EXPECT_TRUE(binding.latestSample().connected);

    // Each case gives plate 0's values in header order (Fz, Fx, Fy, Mx, My, Mz). In the first
    // case, FZ 2, MX 1 and MY 3 give COPx = -3/2 = -1.5 and COPy = 1/2 = 0.5. In the third case
    // they give 35/700 = 0.05 and 70/700 = 0.1. The second case shows that both stay zero at a
    // load of 1 but not at 2.
    const struct {
        std::vector<double> values;
        float fz, copX, copY;
    } cases[] = {
        {{2.0, 10.0, 20.0, 1.0, 3.0, 4.0}, 2.0f, -1.5f, 0.5f},
        {{1.0, 10.0, 20.0, 1.0, 3.0, 4.0}, 1.0f, 0.0f, 0.0f},
        {{700.0, 0.0, 0.0, 70.0, -35.0, 0.0}, 700.0f, 0.05f, 0.1f},
    };
    for (const auto& c : cases) {
        // The first argument counts samples and the second counts values per sample; here that is
        // one sample of six values.
        binding.handleDeviceSamples(1, static_cast<int>(c.values.size()), c.values.data());
        const PlateSample sample = binding.latestSample();
        EXPECT_EQ(sample.FZ, c.fz);
        // Fx is the second value: 10 in the first two cases gives FX 10, and 0 in the third gives
        // 0.
        EXPECT_EQ(sample.FX, 10.0f * (c.values[1] != 0.0));
        EXPECT_FLOAT_EQ(sample.COPx, c.copX);
        EXPECT_FLOAT_EQ(sample.COPy, c.copY);
    }
}

TEST_F(DeviceBindingTest, MissingChannelsReadZeroAndSeveralPlatesAreRecordedWhole)
{
    int argc = 1;
    char name[8] = "test";
    char* argv[2] = {name, nullptr};
    QCoreApplication app(argc, argv); // the computation that stores the test is started by a queued call
    QDir().mkpath(root.file(QStringLiteral("Data")));
    processor.setTimerScheduler(std::make_shared<RecordingScheduler>());
    processor.initialize(openFolder(root.file(QStringLiteral("Data"))));
    // MZ is left out of the header, so plate 0 has no channel for it.
    const DeviceManagerHeader header = headerWithNames({"FX", "FY", "FZ", "MX", "MY"});
    DeviceBinding::deviceStatusCallback(&header, StatusRunning, &binding);
    QVariantMap reply;
    // With MaxSamples 2, the info file gains a Result once two samples have been taken, which is
    // what the wait below relies on.
    ASSERT_TRUE(processor.startTest(1, QStringLiteral("two"), {{"JumpType", "RAW"}, {"MaxSamples", 2}}, reply));

    // Two plates side by side: ten values a sample.
    const std::vector<double> block {1, 2, 700, 4, 5, 11, 12, 13, 14, 15, 1, 2, 710, 4, 5, 11, 12, 13, 14, 15};
    // Two samples of ten values each. Plate 0's FZ is the third value of each sample, 700 then
    // 710, and latestSample keeps the later one.
    binding.handleDeviceSamples(2, 10, block.data());
    EXPECT_EQ(binding.latestSample().MZ, 0.0f);
    EXPECT_EQ(binding.latestSample().FZ, 710.0f);
    ASSERT_TRUE(QTest::qWaitFor([&] { return processor.readInfoFile(QStringLiteral("two")).contains("Result"); }, 10000));
    // Two samples of ten values at four bytes each give 2 × 10 × 4 = 80 bytes, so the second
    // plate's values are stored as well.
    EXPECT_EQ(QFile(root.file(QStringLiteral("Data/two.data"))).size(), 2 * 10 * 4);
    QStringList names;
    const auto rows = processor.loadTestData(QStringLiteral("two"), names);
    // Row 2 is FZ across both samples. Row 5 reads zero in both, as the absent MZ would, even
    // though every value in the block is non-zero.
    EXPECT_EQ(rows[2], (QVector<float> {700.0f, 710.0f}));
    EXPECT_EQ(rows[5], (QVector<float> {0.0f, 0.0f}));
    processor.abortTest(1);
}

TEST_F(DeviceBindingTest, NoDevicesForgetsTheChannelsAndZeroesTheSample)
{
    const DeviceManagerHeader header = headerWithNames({"FX", "FY", "FZ", "MX", "MY", "MZ"});
    DeviceBinding::deviceStatusCallback(&header, StatusRunning, &binding);
    const std::vector<double> values {1, 2, 700, 4, 5, 6};
    binding.handleDeviceSamples(1, 6, values.data());
    // StatusNoDevices drops the channels: the sample is zeroed and marked disconnected, and the
    // same block sent again afterwards leaves FZ at zero.
    DeviceBinding::deviceStatusCallback(&header, StatusNoDevices, &binding);
    const PlateSample sample = binding.latestSample();
    EXPECT_FALSE(sample.connected);
    EXPECT_EQ(sample.FZ, 0.0f);
    binding.handleDeviceSamples(1, 6, values.data());
    EXPECT_EQ(binding.latestSample().FZ, 0.0f);

    // Fault reports and empty blocks only clear the library's error; nothing is read.
    for (const int count : {int(StatusOverflow), int(StatusDeviceFault), int(StatusFaultNoData), int(StatusFault), 0})
        DeviceBinding::deviceDataCallback(&header, count, 6, nullptr, &binding);
    EXPECT_FALSE(binding.isOpen());
}

TEST_F(DeviceBindingTest, PlatesLostFaultedOrRestartedEndTheRecordingAndOtherStatusesDoNot)
{
    int argc = 1;
    char name[8] = "test";
    char* argv[2] = {name, nullptr};
    QCoreApplication app(argc, argv);
    QDir().mkpath(root.file(QStringLiteral("Data")));
    auto timers = std::make_shared<RecordingScheduler>();
    processor.setTimerScheduler(timers);
    processor.initialize(openFolder(root.file(QStringLiteral("Data"))));
    const DeviceManagerHeader header = headerWithNames({"FX", "FY", "FZ", "MX", "MY", "MZ"});
    DeviceBinding::deviceStatusCallback(&header, StatusRunning, &binding);
    const std::vector<double> values {1, 2, 700, 4, 5, 6};

    // StatusRunning reported again during a recording ends it. StatusMissingSyncCable ends it only
    // when it arrives as a fault through the data callback.
    const struct {
        int status;
        bool asFault; // reported through the data callback, as the library reports a fault
        bool ends;
    } cases[] = {
        {StatusNoDevices, false, true}, {StatusRunning, false, true}, {StatusFault, false, true},
        {StatusFaultNoData, false, true}, {StatusDeviceFault, false, true}, {StatusDeviceFault, true, true},
        {StatusMissingSyncCable, true, true}, {StatusFault, true, true}, {StatusOk, false, false},
        {StatusMissingSyncCable, false, false}, {StatusSyncing, false, false}, {StatusSequenceFill, false, false},
        {StatusSyncRestored, false, false}, {StatusZeroing, false, false}, {StatusZeroed, false, false},
    };
    for (const auto& c : cases) {
        // The id joins the negated status with "f" for a fault report, so the two
        // StatusDeviceFault cases get distinct test ids.
        const QString id = QStringLiteral("s%1%2").arg(-c.status).arg(c.asFault ? "f" : "");
        SCOPED_TRACE(id.toStdString());
        QVariantMap reply;
        // The last test's files may still be the writer's for a moment.
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return processor.startTest(1, id, {{"JumpType", "RAW"}, {"MaxSamples", 0}}, reply); }, 10000));
        for (int i = 0; i < 10; ++i)
            binding.handleDeviceSamples(1, 6, values.data());
        if (c.asFault)
            DeviceBinding::deviceDataCallback(&header, c.status, 6, nullptr, &binding);
        else
            DeviceBinding::deviceStatusCallback(&header, c.status, &binding);
        // One more sample arrives after the status. A recording that goes on counts it (11), while
        // one that ended keeps only the 10 taken before the status.
        binding.handleDeviceSamples(1, 6, values.data());
        if (!c.ends) {
            TestState state = TestNotRunning;
            TestType type = InvalidTestType;
            int samples = 0;
            processor.getStatus(&state, &type, &samples);
            EXPECT_EQ((std::pair {state, samples}), (std::pair {TestProtocolInProgress, 11}));
            processor.abortTest(1);
        } else {
            ASSERT_TRUE(QTest::qWaitFor([&] { return processor.readInfoFile(id).contains("Result"); }, 10000));
            const QVariantMap stored = processor.readInfoFile(id);
            EXPECT_EQ(stored.value("Reason"),
                QVariant(QStringLiteral("The plates were lost during the recording (device status %1)").arg(c.status)));
            EXPECT_EQ(stored.value("Samples"), QVariant(10));
            // Ending a recording arms a timer, and the wait makes sure it exists before fireAll
            // runs.
            ASSERT_TRUE(QTest::qWaitFor([&] { return !timers->armed.empty(); }, 10000));
        }
        // Firing the armed timers now runs their actions before the next case starts, instead of
        // during it.
        timers->fireAll();
        DeviceBinding::deviceStatusCallback(&header, StatusRunning, &binding); // the plates are back
    }
}
