// Plates on a sync cable: the slave takes the master's frame clock and sync periods; a pulled cable
// or a skewed clock shows in its sequence numbers.
#include "PlateBench.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <map>

using namespace talvon::sim;

namespace {

struct Pair
{
    std::vector<FrameRecord> master;
    std::vector<FrameRecord> slave;
};

// Two plates on cable 1: TP000101 as sync master, TP000102 as slave; both stream traditional
// frames for `milliseconds`, with the control lines sent at the given plate times.
Pair streamPair(const std::string& slaveKeys, double milliseconds, const std::vector<std::pair<double, std::string>>& controls = {})
{
    PlateBench bench("[plate]\nserial = TP000101\ncable = 1\n[plate]\nserial = TP000102\ncable = 1\n" + slaveKeys);
    FT_HANDLE master = bench.openPlate("TP000101");
    FT_HANDLE slave = bench.openPlate("TP000102");
    EXPECT_EQ(bench.transact(master, {0x0D, 0x01}, 1), Bytes{1});
    EXPECT_EQ(bench.transact(slave, {0x0D, 0x02}, 1), Bytes{1});
    bench.driver().setJournal(0, true);
    bench.driver().setJournal(1, true);
    // The slave starts first and a little later than the master's clock.
    EXPECT_EQ(bench.transact(slave, {0x06, 0xFF}, 1), Bytes{1});
    bench.advanceMs(2.3);
    EXPECT_EQ(bench.transact(master, {0x06, 0xFF}, 1), Bytes{1});
    double done = 0;
    for (const auto& [at, line] : controls) {
        bench.advanceMs(at - done);
        done = at;
        EXPECT_EQ(bench.control(line).substr(0, 2), "OK") << line;
    }
    bench.advanceMs(milliseconds - done);
    return {bench.driver().journal(0), bench.driver().journal(1)};
}

std::map<Nanos, std::uint32_t> byTime(const std::vector<FrameRecord>& frames)
{
    std::map<Nanos, std::uint32_t> sequences;
    for (const FrameRecord& frame : frames)
        sequences[frame.time] = frame.sequence;
    return sequences;
}

std::uint32_t largestSequence(const std::vector<FrameRecord>& frames, std::size_t from = 0)
{
    std::uint32_t largest = 0;
    for (std::size_t i = from; i < frames.size(); ++i)
        largest = std::max(largest, frames[i].sequence);
    return largest;
}

} // namespace

TEST(SyncCable, SlaveSharesTheMastersFrameClockAndSyncPeriods)
{
    const Pair pair = streamPair("start-delay-ms = 0.4\nphase-us = 300\n", 1000);
    ASSERT_GT(pair.master.size(), 990u);
    const std::map<Nanos, std::uint32_t> master = byTime(pair.master);
    // Before the first sync pulse the slave runs on its own clock; from the pulse on every slave
    // frame falls on a master frame and carries the master's sequence number.
    const auto pulse = std::find_if(pair.slave.begin(), pair.slave.end(),
        [&](const FrameRecord& frame) { return master.count(frame.time) != 0; });
    ASSERT_NE(pulse, pair.slave.end());
    EXPECT_EQ(pulse->sequence, 0u);
    EXPECT_EQ(pulse->time, pair.master.front().time);
    EXPECT_GT(pulse - pair.slave.begin(), 0) << "the slave started first, off the master's clock";
    for (auto frame = pulse; frame != pair.slave.end(); ++frame) {
        ASSERT_EQ(master.count(frame->time), 1u) << nanosToSeconds(frame->time);
        ASSERT_EQ(master.at(frame->time), frame->sequence);
    }
    EXPECT_EQ(largestSequence(pair.slave, static_cast<std::size_t>(pulse - pair.slave.begin())), 207u);
}

TEST(SyncCable, PulledCableLetsTheSlaveCounterWrapAt256)
{
    const Pair pair = streamPair("skew-ppm = 2000\n", 2000, {{500, "cable-off plate=2"}});
    const auto pulled = std::find_if(pair.slave.begin(), pair.slave.end(),
        [](const FrameRecord& frame) { return frame.time >= 500 * kNanosPerMs; });
    const std::size_t from = static_cast<std::size_t>(pulled - pair.slave.begin());
    EXPECT_EQ(largestSequence(pair.slave, from), 255u);
    std::size_t wraps = 0;
    for (std::size_t i = from + 1; i < pair.slave.size(); ++i)
        wraps += pair.slave[i].sequence == 0 && pair.slave[i - 1].sequence == 255;
    EXPECT_GE(wraps, 5u);
    // On its own faster clock the slave makes more frames than the master: 0.2 % of 1.5 s.
    const auto masterAfter = std::count_if(pair.master.begin(), pair.master.end(),
        [](const FrameRecord& frame) { return frame.time >= 500 * kNanosPerMs; });
    EXPECT_NEAR(static_cast<double>(pair.slave.size() - from) - static_cast<double>(masterAfter), 3.0, 1.0);
}

TEST(SyncCable, RestoredCableBringsTheSlaveBackOnTheMastersPeriods)
{
    const Pair pair = streamPair("", 2000, {{300, "cable-off plate=2"}, {900, "cable-on plate=2"}});
    const std::map<Nanos, std::uint32_t> master = byTime(pair.master);
    const FrameRecord& last = pair.slave.back();
    ASSERT_EQ(master.count(last.time), 1u);
    EXPECT_EQ(master.at(last.time), last.sequence);
}

TEST(SyncCable, SkewedSlaveRunsLateOrEarlyBetweenSyncPulses)
{
    // 1 % fast: 211 frames fall within a 208 ms period, so 208, 209 and 210 come before the pulse.
    const Pair fast = streamPair("skew-ppm = 10000\n", 1500);
    EXPECT_EQ(largestSequence(fast.slave, 300), 210u);
    // 1 % slow: only 206 frames fall within a period; the pulse comes before 206 and 207.
    const Pair slow = streamPair("skew-ppm = -10000\n", 1500);
    EXPECT_EQ(largestSequence(slow.slave, 300), 205u);
    std::size_t resets = 0;
    for (std::size_t i = 300; i < slow.slave.size(); ++i)
        resets += slow.slave[i].sequence == 0 && slow.slave[i - 1].sequence == 205;
    EXPECT_GE(resets, 4u);
}
