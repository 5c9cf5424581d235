// The subject's forces obey the mechanics they are built from: impulse and momentum, ballistic
// flight, a decaying landing, and the inverted pendulum of sway.
#include "MotionProfiles.h"
#include "SimCommand.h"
#include "Subject.h"

#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>

using namespace talvon::sim;

namespace {

constexpr Nanos kStep = kNanosPerMs / 2; // 2 kHz sampling of the forces

Subject standingSubject(double mass)
{
    Subject subject;
    EXPECT_EQ(subject.apply(SimCommand::parse("stepon mass=" + std::to_string(mass) + " duration=0.5", false), 0), "");
    return subject;
}

} // namespace

TEST(Physics, StepOnLoadsBodyWeightSmoothly)
{
    Subject subject = standingSubject(70);
    double previous = -1;
    for (Nanos t = 0; t <= 500 * kNanosPerMs; t += kStep) {
        const double fz = subject.load(t)[2];
        ASSERT_GE(fz, previous);
        ASSERT_LT(fz - previous, 70 * kGravity * 0.01);
        previous = fz;
    }
    EXPECT_NEAR(previous, 70 * kGravity, 1e-9);
    EXPECT_NEAR(subject.load(2 * kNanosPerSecond)[2], 70 * kGravity, 1e-9);
}

TEST(Physics, CountermovementJumpMovesAsAPersonAndFliesTwoVOverG)
{
    const double mass = 80;
    // A small, a usual and a strong jump; beyond what a person reaches the dip is at its deepest.
    for (const double velocity : {1.2, 2.4, 3.2, 4.8}) {
        SCOPED_TRACE(velocity);
        Subject subject = standingSubject(mass);
        const Nanos start = 3 * kNanosPerSecond;
        ASSERT_EQ(subject.apply(SimCommand::parse("jump velocity=" + std::to_string(velocity), false), start), "");

        // Integrate the COM's acceleration (F/m - g) from rest until the plate is unloaded.
        double comVelocity = 0;
        double comHeight = 0;
        double lowest = 0;
        double lowestVelocity = 0;
        double peak = 0;
        double least = mass * kGravity;
        double previous = subject.load(start)[2] / mass - kGravity;
        Nanos t = start + kStep;
        for (; subject.load(t)[2] > 0; t += kStep) {
            const double fz = subject.load(t)[2];
            const double acceleration = fz / mass - kGravity;
            const double velocityBefore = comVelocity;
            comVelocity += (previous + acceleration) / 2 * nanosToSeconds(kStep);
            comHeight += (velocityBefore + comVelocity) / 2 * nanosToSeconds(kStep);
            lowest = std::min(lowest, comHeight);
            lowestVelocity = std::min(lowestVelocity, comVelocity);
            peak = std::max(peak, fz);
            if (peak < 1.5 * mass * kGravity)
                least = std::min(least, fz);
            previous = acceleration;
        }
        EXPECT_NEAR(comVelocity, velocity, 0.005);
        EXPECT_LT(lowestVelocity, -0.1) << "a countermovement first moves the body down";
        EXPECT_GT(least, 0.05 * mass * kGravity) << "the plate never pulls the subject down";
        if (velocity < 4) {
            // Legs extended and heels up at take-off: a person leaves a little above standing
            // height, after a dip of a few decimetres and a push of at most about three body weights.
            EXPECT_NEAR(comHeight, 0.10, 0.005);
            EXPECT_LT(lowest, -0.05);
            EXPECT_GT(lowest, -0.55);
            EXPECT_GT(peak, 1.3 * mass * kGravity);
            EXPECT_LT(peak, 3.2 * mass * kGravity);
        }

        // Ballistic flight: the plate carries nothing for 2 v / g.
        const Nanos takeoff = t;
        for (; subject.load(t)[2] == 0; t += kStep) {
        }
        EXPECT_NEAR(nanosToSeconds(t - takeoff), 2 * velocity / kGravity, 0.001);
    }
}

TEST(Physics, LandingArrestsTheBodysMomentumAndSettlesWithinItsEnvelope)
{
    const double mass = 65;
    const LandingShape landing = landingShape(1.8, 2.2, 0.3);
    Subject subject;
    ASSERT_EQ(subject.apply(SimCommand::parse("hop mass=65 velocity=1.8 freq=2.2 damping=0.3", false), 0), "");

    // The impulse above body weight stops the fall: the integral of F/m - g is the landing velocity.
    const double band = 0.05 * kGravity;
    const double settled = landingSettledAfter(landing, band);
    double impulse = 0;
    double latestOutsideBand = 0;
    for (Nanos t = 0; t < secondsToNanos(6); t += kStep) {
        const double excess = subject.load(t)[2] / mass - kGravity;
        impulse += excess * nanosToSeconds(kStep);
        if (std::abs(excess) > band)
            latestOutsideBand = nanosToSeconds(t);
    }
    EXPECT_NEAR(impulse, 1.8, 0.02);
    EXPECT_LE(latestOutsideBand, settled);
    EXPECT_GT(latestOutsideBand, settled - 0.5) << "the envelope is a close bound of the settling";
    EXPECT_GT(subject.load(0)[2], 0) << "the legs push from the moment of touchdown";
}

TEST(Physics, SwayFollowsItsCopPathAsAnInvertedPendulum)
{
    const double mass = 72;
    Subject subject = standingSubject(mass);
    const Nanos start = 2 * kNanosPerSecond;
    ASSERT_EQ(subject.apply(SimCommand::parse("sway ax=0.02 ay=0.012 fx=0.4 fy=0.3 height=0.95", false), start), "");
    const double wx = 2 * M_PI * 0.4;
    for (double s = 0; s < 5; s += 0.137) {
        const Channels load = subject.load(start + secondsToNanos(s));
        const double copX = -load[4] / load[2];
        const double copY = load[3] / load[2];
        ASSERT_NEAR(copX, 0.02 * std::sin(wx * s), 1e-12);
        ASSERT_NEAR(copY, 0.012 * std::sin(2 * M_PI * 0.3 * s), 1e-12);
        ASSERT_NEAR(load[2], mass * kGravity, 1e-9);
        // Inverted pendulum of height h: COP = COM - (h / g) COM''; for sway at w, COM = -COM'' / w^2.
        const double comAcceleration = load[0] / mass;
        ASSERT_NEAR(copX, -comAcceleration / (wx * wx) - 0.95 / kGravity * comAcceleration, 1e-9);
    }
}

TEST(Physics, ActionsNeedTheRightStartingState)
{
    Subject subject;
    EXPECT_EQ(subject.apply(SimCommand::parse("jump", false), 0), "the subject is not standing on the plate");
    EXPECT_EQ(subject.apply(SimCommand::parse("stepoff", false), 0), "the subject is not standing on the plate");
    EXPECT_EQ(subject.apply(SimCommand::parse("stepon", false), 0), "");
    EXPECT_EQ(subject.apply(SimCommand::parse("hop", false), kNanosPerSecond), "the subject is not off the plate");
    EXPECT_EQ(subject.apply(SimCommand::parse("sway", false), 2 * kNanosPerSecond), "");
    EXPECT_EQ(subject.apply(SimCommand::parse("jump", false), 3 * kNanosPerSecond), "the subject is not standing still");
    EXPECT_EQ(subject.apply(SimCommand::parse("stand", false), 3 * kNanosPerSecond), "");
    EXPECT_EQ(subject.apply(SimCommand::parse("jump", false), 4 * kNanosPerSecond), "");
    EXPECT_EQ(subject.apply(SimCommand::parse("stepoff", false), 4500 * kNanosPerMs), "the subject is not standing on the plate")
        << "in the air";
    EXPECT_EQ(subject.apply(SimCommand::parse("stepoff", false), 10 * kNanosPerSecond), "") << "landed and standing again";
    EXPECT_EQ(subject.load(11 * kNanosPerSecond)[2], 0);
}
