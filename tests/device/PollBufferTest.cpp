// The poll buffer alone, without threads: its sizing, averaging, the copy out to a polling client
// and the data thread's drain.
#include "PollBuffer.h"
#include "ScopedDeviceSettings.h"

#include <vector>
#include <gtest/gtest.h>

namespace {

// A zero timeout is used for each locked call, so a test that cannot get the lock at once fails
// instead of hanging.
constexpr DWORD noWait = 0;

// Appends count samples whose channel c holds first + k + c / 10 for the k-th sample.
void fill(PollBuffer& buffer, int count, double first = 0.0)
{
    // Channel c of the k-th sample holds first + k + c / 10, so sample 9, channel 5 reads 9.5.
    ASSERT_TRUE(buffer.Filling(noWait, [&] {
        for (int k = 0; k < count; ++k) {
            double* slot = buffer.WritePosition();
            for (int c = 0; c < buffer.Channels(); ++c)
                slot[c] = first + k + c / 10.0;
            buffer.StoreSample();
        }
    }));
}

} // namespace

TEST(PollBuffer, IsSizedInWholeSecondsOfAThousandSamples)
{
    struct Case
    {
        double seconds;
        double storedSeconds;
        int capacity;
    };
    // Capacity is whole seconds times 1000, at least one second. Zero, negative or overlong
    // lengths fall back to 10 s. A valid length is stored as given, so 2.9 is kept but gives 2000
    // samples.
    const std::vector<Case> cases {
        {5.0, 5.0, 5000},
        {2.9, 2.9, 2000},
        {0.5, 0.5, 1000}, // below a second still gets one second
        {-3.0, 10.0, 10000},
        {0.0, 10.0, 10000},
        {1e12, 10.0, 10000}, // too long to count
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seconds);
        PollBuffer buffer {LibraryContext()};
        buffer.Allocate(c.seconds, 6);
        EXPECT_EQ(buffer.Seconds(), c.storedSeconds);
        EXPECT_EQ(buffer.Capacity(), c.capacity);
        EXPECT_EQ(buffer.Channels(), 6);
        EXPECT_EQ(buffer.Count(), 0);
    }
}

TEST(PollBuffer, WithoutChannelsOnlyTheLengthIsStoredAndAnExistingBufferIsKept)
{
    PollBuffer buffer {LibraryContext()};
    buffer.Allocate(5.0, 0);
    EXPECT_EQ(buffer.Seconds(), 5.0);
    EXPECT_EQ(buffer.Capacity(), 0);
    EXPECT_EQ(buffer.WritePosition(), nullptr);

    buffer.Allocate(2.0, 3);
    fill(buffer, 4);
    // Allocate does not resize a buffer that exists; Rebuild keeps its capacity but takes the new
    // channel count and empties it.
    buffer.Allocate(7.0, 5);
    EXPECT_EQ(buffer.Capacity(), 2000) << "an existing buffer stays";
    EXPECT_EQ(buffer.Count(), 4);

    buffer.Rebuild(5);
    EXPECT_EQ(buffer.Capacity(), 2000);
    EXPECT_EQ(buffer.Channels(), 5);
    EXPECT_EQ(buffer.Count(), 0);

    buffer.Free();
    EXPECT_EQ(buffer.Seconds(), 0.0);
    EXPECT_EQ(buffer.Capacity(), 0);
}

TEST(PollBuffer, CopyOutTakesTheOldestWholeSamplesAndMovesTheRestToTheFront)
{
    PollBuffer buffer {LibraryContext()};
    buffer.Allocate(1.0, 6);
    fill(buffer, 15);
    std::vector<double> out(64, -1.0);
    int channels = 0;
    // 64 doubles hold 10 whole 6-channel samples, 60 values; the last 4 slots stay untouched. The
    // 5 left samples move to the front, leaving 995 of 1000 free.
    EXPECT_EQ(buffer.CopyOut(64, out.data(), &channels, noWait), 10);
    EXPECT_EQ(channels, 6);
    EXPECT_EQ(out[0], 0.0);
    EXPECT_DOUBLE_EQ(out[59], 9.5);
    EXPECT_EQ(out[60], -1.0) << "no part of a sample";
    EXPECT_EQ(buffer.Count(), 5);
    EXPECT_EQ(buffer.Room(), 995);

    channels = 0;
    EXPECT_EQ(buffer.CopyOut(64, out.data(), &channels, noWait), 5);
    EXPECT_EQ(out[0], 10.0);
    EXPECT_EQ(buffer.CopyOut(64, out.data(), &channels, noWait), 0);

    PollBuffer none {LibraryContext()};
    // An empty buffer returns 0, but one never allocated returns DataPollNoBuffer.
    EXPECT_EQ(none.CopyOut(64, out.data(), &channels, noWait), DataPollNoBuffer);
}

TEST(PollBuffer, AveragingAppendsTheMeanOfEachGroupAndKeepsTheRestSummed)
{
    PollBuffer buffer {LibraryContext()};
    buffer.Allocate(1.0, 2);
    ASSERT_TRUE(buffer.SetAveraging(4));
    // Setting the same group size again returns false.
    EXPECT_FALSE(buffer.SetAveraging(4));
    fill(buffer, 10);
    ASSERT_EQ(buffer.Count(), 2);
    std::vector<double> out(4);
    ASSERT_EQ(buffer.CopyOut(4, out.data(), nullptr, noWait), 2);
    // Samples 0 to 3 average 1.5 on channel 0 and 1.6 on channel 1; samples 4 to 7 average 5.5 and
    // 5.6.
    EXPECT_EQ(out, (std::vector<double> {1.5, 1.6, 5.5, 5.6}));

    // Samples 8 and 9 are still summed: two more complete the third group.
    fill(buffer, 2, 10.0);
    ASSERT_EQ(buffer.CopyOut(4, out.data(), nullptr, noWait), 1);
    EXPECT_DOUBLE_EQ(out[0], (8 + 9 + 10 + 11) / 4.0);

    // A restart drops them; averaging over 1 or 21 is off.
    fill(buffer, 3, 20.0);
    buffer.RestartAveraging();
    // Samples 20 to 22 are dropped by the restart; a group size of 21 turns averaging off, so
    // sample 30 comes out alone.
    EXPECT_TRUE(buffer.SetAveraging(21));
    fill(buffer, 1, 30.0);
    ASSERT_EQ(buffer.CopyOut(4, out.data(), nullptr, noWait), 1);
    EXPECT_EQ(out[0], 30.0);
}

TEST(PollBuffer, TheDrainTakesEverySampleAndAClearAsksThePlatesToEmptyToo)
{
    PollBuffer buffer {LibraryContext()};
    buffer.Allocate(1.0, 3);
    fill(buffer, 7);
    std::vector<double> copy;
    int samples = -1;
    int channels = -1;
    ASSERT_TRUE(buffer.Drain(copy, samples, channels, noWait));
    EXPECT_EQ(samples, 7);
    EXPECT_EQ(channels, 3);
    // The copy is grown to capacity times channels, 1000 × 3; index 20 is sample 6, channel 2,
    // which reads 6.2.
    EXPECT_EQ(copy.size(), 3000u) << "grown once to the whole buffer";
    EXPECT_DOUBLE_EQ(copy[20], 6.2);
    EXPECT_EQ(buffer.Count(), 0);

    fill(buffer, 2);
    EXPECT_FALSE(buffer.TakeClearRequest());
    buffer.Clear();
    EXPECT_EQ(buffer.Count(), 0);
    // Clear empties the buffer and leaves a request that TakeClearRequest reports once, then
    // resets.
    EXPECT_TRUE(buffer.TakeClearRequest());
    EXPECT_FALSE(buffer.TakeClearRequest());
}
