// Scenario files and control lines: defaults, the demo, clear errors, looping schedules.
#include "PlateBench.h"
#include "Scenario.h"
#include "SimCommand.h"

#include <gtest/gtest.h>

using namespace talvon::sim;

// The demo runs on the real clock, repeats every 30 seconds and has a single converter with a
// plate; its events are checked by action name, in schedule order.
TEST(Scenario, DemoIsOneLoopingPlateWithASubjectWhoStepsOnJumpsSwaysAndStepsOff)
{
    const Scenario demo = Scenario::demo();
    EXPECT_FALSE(demo.manualClock);
    EXPECT_EQ(demo.loop, 30 * kNanosPerSecond);
    ASSERT_EQ(demo.converters.size(), 1u);
    EXPECT_EQ(demo.converters[0].serial, "TP000101");
    ASSERT_TRUE(demo.converters[0].plate);
    std::vector<std::string> actions;
    for (const ScheduledCommand& event : demo.events)
        actions.push_back(event.command.action);
    EXPECT_EQ(actions, (std::vector<std::string>{"stepon", "jump", "sway", "stand", "stepoff"}));
}

TEST(Scenario, DefaultsFollowWhatIsGiven)
{
    // Four sections: a plate with no keys, a plate giving firmware 512 and a product, a plate with
    // firmware 512 and sync forced on, and a converter without a plate.
    const Scenario scenario = Scenario::parse("[plate]\n[plate]\nfirmware = 512\nproduct = 0x6015\n[plate]\nfirmware = 512\nsync = yes\n"
                                              "[converter]\n",
        "test", ".");
    ASSERT_EQ(scenario.converters.size(), 4u);
    // The bare plate gets every default: serial TP000101, manufacturer TALVON, product 0x6001,
    // chip 5, firmware 601, sync capability and rate 1000.
    const ConverterSetup& first = scenario.converters[0];
    EXPECT_EQ(first.serial, "TP000101");
    EXPECT_EQ(first.manufacturer, "TALVON");
    EXPECT_EQ(first.product, 0x6001);
    EXPECT_EQ(first.chip, 5u);
    EXPECT_EQ(first.plate->firmware, 601);
    EXPECT_TRUE(first.plate->syncCapable);
    EXPECT_EQ(first.plate->reportedRate, 1000);
    // With firmware 512 and product 0x6015 given, the second plate reports chip 9 and has no sync.
    EXPECT_EQ(scenario.converters[1].chip, 9u);
    EXPECT_FALSE(scenario.converters[1].plate->syncCapable) << "firmware before 593 has no sync";
    EXPECT_TRUE(scenario.converters[2].plate->syncCapable) << "unless the scenario says so";
    // The serial follows the entry's position: the fourth entry, a bare converter, gets FT000004
    // and the FTDI manufacturer, and has no plate.
    EXPECT_EQ(scenario.converters[3].serial, "FT000004");
    EXPECT_EQ(scenario.converters[3].manufacturer, "FTDI");
    EXPECT_FALSE(scenario.converters[3].plate);
}

TEST(Scenario, BadTextIsRefusedWithItsLineAndReason)
{
    struct Case {
        const char* text;
        const char* error;
    };
    const Case cases[] = {
        {"[plate]\nrate = fast\n", "s:2: 'rate' needs a number, not 'fast'"},
        {"[plate]\nsignals = 17\n", "s:2: 'signals' must lie between 6 and 16"},
        {"[plate]\n\n# note\ncolour = red\n", "s:4: unknown key 'colour' in [plate]"},
        {"[converter]\nfirmware = 601\n", "s:2: unknown key 'firmware' in [converter]"},
        {"[plates]\n", "s:1: unknown section [plates]; expected [world], [plate], [converter] or [events]"},
        {"[world]\nclock = fast\n", "s:2: clock is real or manual"},
        {"[plate]\nserial = 12345678901234567\n", "s:2: 'serial' needs 1 to 16 characters"},
        {"[plate]\noffset = 1 2 3\n", "s:2: 'offset' takes six numbers: FX FY FZ MX MY MZ"},
        {"[plate]\nchecksum = maybe\n", "s:2: 'checksum' is one of: no, yes"},
        {"serial = x\n", "s:1: 'serial' before any section"},
        {"[plate]\n[events]\n1 fly\n", "s:3: unknown action 'fly'"},
        {"[plate]\n[events]\n1 jump velocity=9\n", "s:3: 'velocity' must lie between 0.3 and 5"},
        {"[plate]\n[events]\n1 jump plate=2\n", "s:3: no plate '2'"},
        {"[plate]\n[converter]\n[events]\n1 stepon plate=2\n", "s:4: converter '2' has no plate"},
        {"[plate]\n[events]\n1 advance ms=3\n", "s:3: 'advance' is for the control channel only"},
        {"[plate]\n[events]\nsoon stepon\n", "s:3: 'time' needs a number, not 'soon'"},
        {"[world]\nloop = 5\n[plate]\n[events]\n6 stepon\n", "s: every event of a looping scenario comes before the loop's end"},
        {"[plate]\nserial = A\n[plate]\nserial = A\n", "s: serial 'A' is used twice"},
        {"[plate]\neprom-file = missing.txt\n", "s:2: cannot read eprom-file './missing.txt'"},
    };
    // A text that parses fails its case; an exception of another type escapes the try and fails
    // the whole test.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            Scenario::parse(c.text, "s", ".");
            ADD_FAILURE() << "accepted";
        } catch (const ScenarioError& error) {
            EXPECT_STREQ(error.what(), c.error);
        }
    }
}

TEST(Scenario, MissingFileIsAClearError)
{
    try {
        Scenario::load("/nonexistent/scenario.ini");
        ADD_FAILURE() << "accepted";
    } catch (const ScenarioError& error) {
        // An unreadable file is reported with its path and no line number.
        EXPECT_STREQ(error.what(), "/nonexistent/scenario.ini: cannot read the scenario file");
    }
}

TEST(Scenario, ControlLinesAreCheckedLikeEvents)
{
    PlateBench bench("[plate]\nserial = TP000101\n[converter]\n");
    // Replies carry the plate time in seconds with six decimals, so advancing 250 ms gives
    // 0.250000.
    EXPECT_EQ(bench.control("time"), "OK t=0.000000");
    EXPECT_EQ(bench.control("advance ms=250"), "OK t=0.250000");
    EXPECT_EQ(bench.control("advance"), "ERROR 'advance' needs 'ms'");
    EXPECT_EQ(bench.control("jump velocity=abc"), "ERROR 'velocity' needs a number, not 'abc'");
    EXPECT_EQ(bench.control("jump height"), "ERROR 'height' is not key=value");
    // plate= accepts a serial as well as a position, and jump before stepon is refused.
    EXPECT_EQ(bench.control("jump plate=TP000101"), "ERROR the subject is not standing on the plate");
    // Position 2 is the converter that has no plate; position 3 does not exist.
    EXPECT_EQ(bench.control("stepon plate=2"), "ERROR converter '2' has no plate");
    EXPECT_EQ(bench.control("stepon plate=3"), "ERROR no plate '3'");
    EXPECT_EQ(bench.control("stepon"), "OK t=0.250000");
    // Nothing has streamed yet, so every counter is zero.
    EXPECT_EQ(bench.control("stats"), "OK t=0.250000 frames=0 lost=0 dropped=0 inserted=0 corrupted=0 badcrc=0 commands=0 queued=0");
    EXPECT_EQ(bench.control("stats plate=2"), "ERROR no plate '2'");
}

TEST(Scenario, ScheduleRepeatsWithTheLoop)
{
    // A ten-second loop: the subject steps on at 1 s and off at 6 s, and this repeats each round.
    PlateBench bench("loop = 10\n[plate]\nserial = TP000101\n[events]\n1 stepon duration=0.5\n6 stepoff duration=0.5\n");
    bench.advanceMs(3000);
    // At 3 s the subject is on; at 8 s they are off; at 12 s, 2 s into the second round, the 1 s
    // step-on has happened again.
    EXPECT_EQ(bench.control("stand"), "OK t=3.000000");
    bench.advanceMs(5000);
    EXPECT_EQ(bench.control("stand"), "ERROR the subject is not standing on the plate");
    bench.advanceMs(4000);
    EXPECT_EQ(bench.control("stand"), "OK t=12.000000") << "on again in the second round";
}

TEST(Scenario, RealClockCannotBeAdvanced)
{
    // With no clock key the scenario runs on real time, so both the control line and the driver's
    // own advance refuse to move it.
    SimulatedDriver driver(Scenario::parse("[plate]\n", "s", "."));
    EXPECT_EQ(driver.control("advance ms=5"), "ERROR the plate clock runs on real time");
    EXPECT_FALSE(driver.advance(kNanosPerMs));
}
