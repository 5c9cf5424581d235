/*
 * Checks that the countermovement analysis rejects each kind of bad force trace with its exact
 * reason text and adds nothing to the result map, and that the upward-movement check comes before
 * the height check. Helpers build vertical force traces in one of two ways: by hand, with 800 N of
 * stance and flight stretches alternating between 1 and 0, or from the default modelled jump with
 * one region changed. Each case holds a lambda, so every trace is built fresh inside the loop
 * under its own trace name.
 */
#include "AnalysisRun.h"
#include "JumpModel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

namespace {

const float notANumber = std::numeric_limits<float>::quiet_NaN();

QVector<float> repeated(int count, float value)
{
    return QVector<float>(count, value);
}

// Standing, then flight samples alternating between 1 and 0 from the given sample on.
QVector<float> flightFrom(int first, int count, int total)
{
    // Samples first to first+count-1 are overwritten, so the caller must keep first+count within
    // total.
    QVector<float> fz = repeated(total, 800.0f);
    for (int i = first; i < first + count; ++i)
        fz[i] = (i - first) % 2 == 0 ? 1.0f : 0.0f;
    return fz;
}

// Step 11 moves take-off to sample 110, which holds the mean force between the two turns.
QVector<float> takeoffMovedIntoStance()
{
    // Layout: 800 up to sample 199, a ten-sample flight at 200..209, then 1000 from 210 on, except
    // for a second ten-sample flight at 300..309.
    QVector<float> fz = flightFrom(200, 10, 400);
    for (int i = 210; i < 400; ++i)
        fz[i] = 1000.0f;
    for (int i = 300; i < 310; ++i)
        fz[i] = (i - 300) % 2 == 0 ? 1.0f : 0.0f;
    // 841 sits just below flightMean (about 841.196), so the expected reason carries a minVal of
    // about 0.196.
    fz[110] = 841.0f;
    return fz;
}

JumpTrace defaultJump()
{
    return buildJump(JumpModel());
}

QVector<float> withStanceSpike(float factor)
{
    const JumpTrace jump = defaultJump();
    QVector<float> fz = jump.fz;
    // One stance sample, 30 before the movement starts, is set to factor times body weight; 1.3
    // exceeds the 20 % allowance.
    fz[jump.movementStart - 30] = float(factor * jump.bodyWeight());
    return fz;
}

// The force falls below 80 % of body weight again after rising above it, before the peak.
QVector<float> secondDip()
{
    const JumpTrace jump = defaultJump();
    QVector<float> fz = jump.fz;
    // Twenty samples at 70 % of body weight, from 20 to 39 samples after braking starts.
    for (int i = jump.brakingStart + 20; i < jump.brakingStart + 40; ++i)
        fz[i] = float(0.7 * jump.bodyWeight());
    return fz;
}

// A wobble in the stance, well before the countermovement: up, down below 80 %, up again.
QVector<float> wobbleInStance()
{
    const JumpTrace jump = defaultJump();
    QVector<float> fz = jump.fz;
    // Each lobe is a half sine over 51 samples from its start: +5 %, then -50 % (down to half of
    // body weight), then +10 %.
    const struct {
        int from;
        double amplitude;
    } lobes[] = {{800, 0.05}, {850, -0.5}, {900, 0.1}};
    for (const auto& lobe : lobes) {
        for (int k = 0; k <= 50; ++k)
            fz[lobe.from + k] = float(jump.bodyWeight() * (1.0 + lobe.amplitude * std::sin(M_PI * k / 50.0)));
    }
    return fz;
}

} // namespace

TEST(CountermovementFailures, EveryReasonWithNothingAdded)
{
    // Body weight is rounded through float, as the samples hold it, so 1.2 × weight matches the
    // limit the analysis prints.
    const double weight = double(float(defaultJump().bodyWeight()));
    // 90 samples at 1000 plus four ones in each turn give 90008 over 107 samples.
    const double flightMean = 90008.0 / 107.0; // samples 201 .. 307 of takeoffMovedIntoStance
    const JumpModel lowJump = JumpModel().withPeakHeight(0.10);

    // A threshold of 15 prints an on-plate level of 75, and 15.5 prints 77.5, five times the
    // threshold; reasons are compared as exact text unless a %1 is left unfilled.
    const struct {
        const char* name;
        std::function<QVector<float>()> fz;
        double threshold;
        QString reason;
    } cases[] = {
        {"no samples", [] { return QVector<float>(); }, 15.0, QStringLiteral("Not enough data")},
        {"one sample", [] { return repeated(1, 800.0f); }, 15.0, QStringLiteral("Not enough data")},
        {"never on the plate", [] { return repeated(500, 75.0f); }, 15.0,
         QStringLiteral("Unable to find Take-off Index (FZ less than 75)")},
        {"threshold printed as a double", [] { return repeated(500, 50.0f); }, 15.5,
         QStringLiteral("Unable to find Take-off Index (FZ less than 77.5)")},
        {"flat flight", [] { return repeated(300, 800.0f) + repeated(300, 10.0f); }, 15.0,
         QStringLiteral("Unable to find inflection point during jump")},
        {"turn too early", [] { return flightFrom(50, 100, 300); }, 15.0,
         QStringLiteral("Unable to find beginning of flight phase (FP=1, NH=51)")},
        {"flight minimum too early",
         [] {
             QVector<float> fz = flightFrom(200, 100, 300);
             fz[120] = -100.0f;
             return fz;
         },
         15.0, QStringLiteral("Unable to find beginning of flight phase (NH=120)")},
        {"take-off moved into the stance", takeoffMovedIntoStance, 15.0,
         QStringLiteral("Unable to find new offset to beginning of flight phase (NH=110, minVal=%1, nHnI_mean=%2)")
             .arg(flightMean - 841.0)
             .arg(flightMean)},
        {"empty plate before the jump",
         [] { return repeated(2000, 0.0f) + defaultJump().fz; }, 15.0,
         QStringLiteral("W value of 0 is too small/zero")},
        {"no number in the stance",
         [] {
             QVector<float> fz = defaultJump().fz;
             // A single NaN sample early in the stance.
             fz[5] = notANumber;
             return fz;
         },
         15.0, QStringLiteral("W value of nan is too small/zero")},
        {"no number where the dip search starts",
         [] {
             const JumpTrace jump = defaultJump();
             QVector<float> fz = jump.fz;
             // NaN at the sample 800 before the peak force.
             fz[jump.peakForce - 800] = notANumber;
             return fz;
         },
         15.0, QStringLiteral("W value of nan is too small/zero")},
        {"upward movement", [] { return withStanceSpike(1.3f); }, 15.0,
         QStringLiteral("Upward movement greater than 20 percent during stand-still period. (fz @ %1=%2, 20%+W=%3)")
             .arg(defaultJump().movementStart - 30)
             .arg(double(float(1.3f * defaultJump().bodyWeight())))
             .arg(1.2 * weight)},
        {"low jump", [lowJump] { return buildJump(lowJump).fz; }, 15.0,
         QStringLiteral("Jump height was less than .12 meters (%1)")},
        {"second dip", secondDip, 15.0, QStringLiteral("Multiple Countermovements Detected")},
        {"wobble in the stance", wobbleInStance, 15.0, QStringLiteral("Multiple Countermovements Detected")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const AnalysisRun run = runCountermovement(c.fz(), c.threshold);
        EXPECT_FALSE(run.ok);
        // A failing run must leave the map exactly as it was seeded, holding only Result = OK.
        EXPECT_EQ(run.results, QVariantMap({{QStringLiteral("Result"), QStringLiteral("OK")}}));
        // Only the low-jump reason still holds %1 at this point; the other templates were filled
        // by arg() above.
        if (c.reason.contains(QLatin1String("%1"))) {
            // The height in inches, about 0.10 m.
            const QString prefix = c.reason.left(c.reason.indexOf(QLatin1String("%1")));
            ASSERT_TRUE(run.reason.startsWith(prefix)) << run.reason.toStdString();
            // chopped(1) drops the closing parenthesis; 0.10 m is about 3.937 in, checked within
            // 0.01.
            EXPECT_NEAR(run.reason.mid(prefix.size()).chopped(1).toDouble(), 0.10 / 0.0254, 0.01);
        } else {
            EXPECT_EQ(run.reason, c.reason);
        }
    }
}

TEST(CountermovementFailures, HeightCheckEdgesAndOrder)
{
    // 0.13 m clears the .12 m limit; hzm comes back in inches.
    const AnalysisRun passes = runCountermovement(buildJump(JumpModel().withPeakHeight(0.13)).fz);
    ASSERT_TRUE(passes.ok) << passes.reason.toStdString();
    EXPECT_NEAR(passes.countermovement().value(QStringLiteral("hzm")).toDouble(), 0.13 / 0.0254, 0.01);

    // Upward movement is checked before the height.
    QVector<float> lowAndSpiked = buildJump(JumpModel().withPeakHeight(0.05)).fz;
    // Sample 970 is set to 1.3 times the first stance sample, on a 0.05 m jump that would also
    // fail the height check.
    lowAndSpiked[970] = lowAndSpiked[0] * 1.3f;
    const AnalysisRun run = runCountermovement(lowAndSpiked);
    EXPECT_FALSE(run.ok);
    EXPECT_TRUE(run.reason.startsWith(QLatin1String("Upward movement"))) << run.reason.toStdString();
}
