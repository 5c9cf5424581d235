/*
 * Checks the countermovement analysis against modelled jumps whose phase samples, velocities and
 * heights are known. It covers phase indices, impulses, heights and force extremes; the keys and
 * types of the result map; the linear second-switch search against a direct quadratic one; edge
 * formulas when phases are forced; and how the threshold parameter is read. runAnalysis and
 * runCountermovement drive computeCountermovementResults end to end. findCountermovementPhases and
 * computeCountermovementMeasures are also called directly, with edited phases.
 */
#include "AnalysisRun.h"
#include "CountermovementMeasures.h"
#include "CountermovementPhases.h"
#include "JumpModel.h"
#include "RangeStatistics.h"
#include "computeCountermovementResults.h"

#include <gtest/gtest.h>

#include <QRandomGenerator>

#include <cmath>

namespace {

// Sample interval in seconds assumed for every trace; index differences times dt give times.
constexpr double dt = 0.001;
// Converts hzm, which is reported in inches, to metres.
constexpr double metresPerInch = 0.0254;

// A missing key yields 0.
int indexAt(const QVariantMap& map, const char* key)
{
    return map.value(QLatin1String(key)).toInt();
}

double valueAt(const QVariantMap& map, const char* key)
{
    return map.value(QLatin1String(key)).toDouble();
}

// The tolerance scales with the expected value, so an expected 0 demands an exact match.
void expectRelativelyNear(double actual, double expected, double relative, const char* what)
{
    EXPECT_NEAR(actual, expected, std::fabs(expected) * relative) << what;
}

// The second switch searched as its definition reads: a trapezoid sum per candidate.
int secondSwitchByDefinition(const QVector<float>& fz, int nE, int nG, int nH)
{
    // The target is the trapezoid impulse from nG to nH, and each candidate i in [nE, nG) is
    // scored by how far the impulse from i to nG lies from it. Each candidate recomputes its own
    // sum, so the cost is quadratic. Only a strictly smaller distance replaces the best, so a tie
    // keeps the earlier index; when nE >= nG no candidate runs and nE is returned.
    const double target = rangeTrapezoid(fz, nG, nH);
    int best = nE;
    double bestDistance = 0.0;
    for (int i = nE; i < nG; ++i) {
        const double distance = std::fabs(target - rangeTrapezoid(fz, i, nG));
        if (i == nE || distance < bestDistance) {
            bestDistance = distance;
            best = i;
        }
    }
    return best;
}

} // namespace

TEST(Countermovement, PhysicsJumpsGiveTheirHeightPhasesAndImpulses)
{
    // The three models differ in mass, take-off velocity and phase lengths.
    JumpModel light;
    light.massKg = 58.0;
    light.takeoffVelocity = 2.1;
    light.unweightAcceleration = 4.0;
    light.standSamples = 700;
    JumpModel heavy;
    heavy.massKg = 102.0;
    heavy.takeoffVelocity = 2.9;
    heavy.pushSamples = 420;
    for (const JumpModel& model : {JumpModel(), light, heavy}) {
        SCOPED_TRACE(testing::Message() << model.massKg << " kg at " << model.takeoffVelocity << " m/s");
        JumpTrace jump = buildJump(model);
        // Markers in the horizontal forces before take-off, and larger ones after it.
        ChannelData data = channelsWith(jump.fz);
        // Before take-off the extremes are 12 and -7 in FX and 4 and -9 in FY; the ±100 markers
        // after landing must not be picked.
        data[RowFX][300] = 12.0f;
        data[RowFX][400] = -7.0f;
        data[RowFY][500] = 4.0f;
        data[RowFY][600] = -9.0f;
        data[RowFX][jump.landing + 50] = 100.0f;
        data[RowFY][jump.landing + 60] = -100.0f;

        computeCountermovementResults analysis;
        const AnalysisRun run = runAnalysis(analysis, data);
        ASSERT_TRUE(run.ok) << run.reason.toStdString();
        const QVariantMap cm = run.countermovement();

        // Impulse-momentum: the net impulse gives the take-off velocity, and the rise is v²/2g.
        expectRelativelyNear(valueAt(cm, "h1_e"), jump.jumpHeight(), 1e-3, "h1_e");
        // The flight time gives the same height: g t²/8.
        const double flightTime = (indexAt(cm, "nI") - indexAt(cm, "nH")) * dt;
        // The measured flight time is in whole samples, so agreement is checked only within 1 %.
        expectRelativelyNear(standardGravity * flightTime * flightTime / 8.0, valueAt(cm, "h1_e"), 0.01, "flight time");
        // The highest point of the centre of mass: its height at take-off plus the rise.
        expectRelativelyNear(valueAt(cm, "hzm") * metresPerInch, jump.takeoffHeight() + jump.jumpHeight(), 2e-3,
                             "hzm");
        expectRelativelyNear(valueAt(cm, "WtN"), jump.bodyWeight(), 1e-6, "WtN");
        // WeightKG is WtN converted back to kilograms.
        expectRelativelyNear(run.results.value(QStringLiteral("WeightKG")).toDouble(), model.massKg, 1e-6, "WeightKG");

        EXPECT_EQ(indexAt(cm, "nA"), jump.movementStart);
        EXPECT_EQ(indexAt(cm, "nB"), jump.dipBottom);
        // nC is the sample after braking starts, and nG (below) is the sample after the push ends.
        EXPECT_EQ(indexAt(cm, "nC"), jump.brakingStart + 1);
        // The zero-velocity instant falls between samples, so nD may be either neighbour.
        EXPECT_NEAR(indexAt(cm, "nD"), jump.zeroVelocitySample(), 1.0);
        EXPECT_EQ(indexAt(cm, "nE"), jump.peakForce);
        EXPECT_EQ(indexAt(cm, "nG"), jump.pushEnd + 1);
        EXPECT_EQ(indexAt(cm, "nH"), jump.takeoff);
        EXPECT_EQ(indexAt(cm, "nI"), jump.landing);
        // nJ is the sample count, one past the last index.
        EXPECT_EQ(indexAt(cm, "nJ"), jump.fz.size());
        const int nD = indexAt(cm, "nD");
        const int nF = indexAt(cm, "nF");
        const int nH = indexAt(cm, "nH");
        // The second switch lies from the peak force up to, but not including, nG.
        EXPECT_GE(nF, jump.peakForce);
        EXPECT_LT(nF, jump.pushEnd + 1);

        // Force per unit mass over a span is the change of velocity plus what gravity took.
        auto impulsePerMass = [&](int from, int to) {
            // The force samples over [from, to) integrate to the velocity change from sample from
            // to sample to-1, plus gravity over the to-1-from intervals between them; for from 0
            // and to 101, gravity adds g × 0.1 s.
            return jump.velocityAt(to - 1) - jump.velocityAt(from) + standardGravity * (to - 1 - from) * dt;
        };
        // Ieec, SI and Icon are these per-mass sums over nA..nD, nD..nF and nD..nH.
        expectRelativelyNear(valueAt(cm, "Ieec"), impulsePerMass(jump.movementStart, nD), 1e-3, "Ieec");
        expectRelativelyNear(valueAt(cm, "SI"), impulsePerMass(nD, nF), 1e-3, "SI");
        expectRelativelyNear(valueAt(cm, "Icon"), impulsePerMass(nD, nH), 1e-3, "Icon");
        // With a 1e-12 tolerance, FcAvg must be exactly Icon divided by the concentric time.
        expectRelativelyNear(valueAt(cm, "FcAvg"), valueAt(cm, "Icon") / ((nH - nD) * dt), 1e-12, "FcAvg");
        EXPECT_DOUBLE_EQ(valueAt(cm, "tS"), (nF - nD) * dt);
        const int nC = jump.brakingStart + 1;
        // ECC_RFD is the force change from nC to nD divided by the time between them.
        expectRelativelyNear(valueAt(cm, "ECC_RFD"), (double(jump.fz[nD]) - jump.fz[nC]) / ((nD - nC) * dt), 1e-4,
                             "ECC_RFD");

        // During the push the force is the mass times (g plus the push acceleration).
        const double peakForce = model.massKg * (standardGravity + jump.pushAcceleration);
        expectRelativelyNear(valueAt(cm, "f_prop_max"), peakForce, 1e-6, "f_prop_max");
        EXPECT_EQ(indexAt(cm, "maxFzIndex"), jump.peakForce);
        // The lowest force before take-off is in its last sample.
        EXPECT_EQ(indexAt(cm, "minFzIndex"), jump.takeoff - 1);
        EXPECT_EQ(valueAt(cm, "minFz"), jump.fz[jump.takeoff - 1]);
        // Exact equality holds because the markers are small integers, exactly representable as
        // float.
        EXPECT_EQ(valueAt(cm, "maxFx"), 12.0);
        EXPECT_EQ(indexAt(cm, "maxFxIndex"), 300);
        EXPECT_EQ(valueAt(cm, "minFx"), -7.0);
        EXPECT_EQ(indexAt(cm, "minFxIndex"), 400);
        EXPECT_EQ(valueAt(cm, "maxFy"), 4.0);
        EXPECT_EQ(indexAt(cm, "maxFyIndex"), 500);
        EXPECT_EQ(valueAt(cm, "minFy"), -9.0);
        EXPECT_EQ(indexAt(cm, "minFyIndex"), 600);
    }
}

TEST(Countermovement, ResultMapHoldsEveryValueUnderBothNames)
{
    const JumpTrace jump = buildJump(JumpModel());
    computeCountermovementResults analysis;
    ChannelData data = channelsWith(jump.fz);
    // The results start with Result and a WeightKG of 1, which the analysis must overwrite.
    QVariantMap results{{QStringLiteral("Result"), QStringLiteral("OK")}, {QStringLiteral("WeightKG"), 1}};
    QString reason;
    ASSERT_TRUE(analysis.computeResults(data, results, reason)) << reason.toStdString();
    // computeResults must not change the channels it reads.
    EXPECT_EQ(data, channelsWith(jump.fz)) << "the channels are left as they were";
    // QVariantMap keys come back sorted, so Countermovement is the only key added.
    EXPECT_EQ(results.keys(), QStringList({"Countermovement", "Result", "WeightKG"}));
    EXPECT_EQ(results.value(QStringLiteral("Result")), QStringLiteral("OK"));
    const QVariantMap cm = results.value(QStringLiteral("Countermovement")).toMap();
    // WeightKG is WtN divided by 9.80665, compared exactly.
    EXPECT_EQ(results.value(QStringLiteral("WeightKG")).toDouble(), cm.value(QStringLiteral("WtN")).toDouble() / 9.80665);

    // Each pair must hold the same QVariant under its short and long name; the type is checked on
    // the short one, and hzm is stored as float.
    const struct {
        const char* shortKey;
        const char* longKey;
        QMetaType::Type type;
    } pairs[] = {
        {"f_prop_max", "MaximumPropulsiveForce", QMetaType::Double},
        {"nA", "CountermovementInitiationIndex", QMetaType::Int},
        {"nB", "PeakNegativeForceIndex", QMetaType::Int},
        {"nC", "ForceReturnsPeakNegativeVelocityIndex", QMetaType::Int},
        {"nD", "FirstSwitchTimeIndex", QMetaType::Int},
        {"nE", "PeakPositiveForceIndex", QMetaType::Int},
        {"nF", "SecondtSwitchTimeIndex", QMetaType::Int},
        {"nG", "ForceReturnsPeakPositiveVelocityIndex", QMetaType::Int},
        {"nH", "TakeoffIndex ", QMetaType::Int},
        {"nI", "LandingIndex", QMetaType::Int},
        {"nJ", "EndSampleCollectionIndex", QMetaType::Int},
        {"ECC_RFD", "AverageEccentricRateOfChange", QMetaType::Double},
        {"FcAvg", "AverageConcentricPhaseForce", QMetaType::Double},
        {"h1_e", "JumpHeight", QMetaType::Double},
        {"hzm", "MaximumVerticalHeight", QMetaType::Float},
        {"tS", "SwitchTime", QMetaType::Double},
        {"SI", "SwitchImpulse", QMetaType::Double},
        {"Ieec", "EccentricVerticalImpulse", QMetaType::Double},
        {"Icon", "ConcentricVerticalImpulse", QMetaType::Double},
    };
    const struct {
        const char* key;
        QMetaType::Type type;
    } singles[] = {
        {"WtN", QMetaType::Double},       {"maxFxIndex", QMetaType::Int}, {"minFxIndex", QMetaType::Int},
        {"maxFyIndex", QMetaType::Int},   {"minFyIndex", QMetaType::Int}, {"maxFzIndex", QMetaType::Int},
        {"minFzIndex", QMetaType::Int},   {"maxFx", QMetaType::Double},   {"minFx", QMetaType::Double},
        {"maxFy", QMetaType::Double},     {"minFy", QMetaType::Double},   {"maxFz", QMetaType::Double},
        {"minFz", QMetaType::Double},
    };
    QStringList expectedKeys;
    for (const auto& p : pairs) {
        expectedKeys << QLatin1String(p.shortKey) << QLatin1String(p.longKey);
        const QVariant shortValue = cm.value(QLatin1String(p.shortKey));
        EXPECT_EQ(shortValue.typeId(), p.type) << p.shortKey;
        EXPECT_EQ(cm.value(QLatin1String(p.longKey)), shortValue) << p.longKey;
    }
    for (const auto& s : singles) {
        expectedKeys << QLatin1String(s.key);
        EXPECT_EQ(cm.value(QLatin1String(s.key)).typeId(), s.type) << s.key;
    }
    // Sorted so that it can be compared with keys(), which come in key order.
    expectedKeys.sort();
    // 19 pairs give 38 keys, and the 13 singles bring the total to 51.
    EXPECT_EQ(expectedKeys.size(), 51);
    EXPECT_EQ(cm.keys(), expectedKeys);
    EXPECT_EQ(cm.value(QStringLiteral("nJ")).toInt(), jump.fz.size());
}

TEST(Countermovement, SecondSwitchSearchIsTheDirectOneInLinearTime)
{
    const JumpTrace jump = buildJump(JumpModel());
    // First on the modelled jump, over its real phase indices.
    EXPECT_EQ(secondSwitchIndex(jump.fz, jump.peakForce, jump.pushEnd + 1, jump.takeoff),
              secondSwitchByDefinition(jump.fz, jump.peakForce, jump.pushEnd + 1, jump.takeoff));

    // A fixed seed makes the noise, and so the result, the same on every run.
    QRandomGenerator random(7);
    QVector<float> noise(600);
    for (float& value : noise)
        value = float(random.bounded(2000.0) - 500.0);
    const struct {
        int nE;
        int nG;
        int nH;
    } windows[] = {{0, 300, 599}, {100, 101, 400}, {250, 260, 270}, {10, 500, 520}, {0, 0, 100}, {300, 200, 400}};
    for (const auto& w : windows) {
        EXPECT_EQ(secondSwitchIndex(noise, w.nE, w.nG, w.nH), secondSwitchByDefinition(noise, w.nE, w.nG, w.nH))
            << w.nE << " " << w.nG << " " << w.nH;
    }

    // A tie goes to the first candidate: the sums up to sample 50 are 50 - i, the target is 30.5.
    QVector<float> ones(100, 1.0f);
    ones[80] = 2.0f;
    // The trapezoid from 50 to 80 is 29 intervals of 1 plus 1.5 for the last one. i = 19 gives 31
    // and i = 20 gives 30, both 0.5 away, and the earlier one wins.
    EXPECT_EQ(secondSwitchIndex(ones, 0, 50, 80), 19);
}

// Formulas kept as they stand, for the files and clients that rely on them.
TEST(Countermovement, EdgeFormulasAsWritten)
{
    const JumpTrace jump = buildJump(JumpModel());
    CountermovementPhases phases;
    QString reason;
    ASSERT_TRUE(findCountermovementPhases(channelsWith(jump.fz), 15.0, phases, reason));
    // The threshold of 15 is passed directly, as the default.
    EXPECT_EQ(phases.earlyDipIndex, phases.nE) << "a flat stance and a clean dip";

    // With no force below body weight between the peak and take-off, the second switch is the peak,
    // and a first switch searched over nothing is nC.
    CountermovementPhases noSwitch = phases;
    // nG = 0 leaves no candidate in [nE, nG), and nC = nE leaves no range for the first switch.
    noSwitch.nG = 0;
    noSwitch.nC = noSwitch.nE;
    QVariantMap measures;
    ASSERT_TRUE(computeCountermovementMeasures(jump.fz, noSwitch, measures, reason)) << reason.toStdString();
    EXPECT_EQ(measures.value(QStringLiteral("nF")).toInt(), phases.nE);
    EXPECT_EQ(measures.value(QStringLiteral("nD")).toInt(), phases.nE);
    // With nD = nC the rate is 0 over 0 time, which is NaN.
    EXPECT_TRUE(std::isnan(measures.value(QStringLiteral("ECC_RFD")).toDouble())) << "nD = nC";

    // One rate between nC and nD stays 0.
    const int zeroVelocity = int(std::lround(jump.zeroVelocitySample()));
    CountermovementPhases oneRate = phases;
    oneRate.nG = 0;
    oneRate.nE = zeroVelocity + 1;
    // The first switch can then only be nC+1, leaving a single rate.
    oneRate.nC = zeroVelocity - 1;
    ASSERT_TRUE(computeCountermovementMeasures(jump.fz, oneRate, measures, reason)) << reason.toStdString();
    ASSERT_EQ(measures.value(QStringLiteral("nD")).toInt(), oneRate.nC + 1);
    EXPECT_EQ(measures.value(QStringLiteral("ECC_RFD")).toDouble(), 0.0);

    // The net impulse leaves out the interval after nA: from a start inside the dip, the height is
    // that of the velocity gained from the sample after it.
    CountermovementPhases fromDip = phases;
    // nA is moved to the dip bottom.
    fromDip.nA = jump.dipBottom;
    ASSERT_TRUE(computeCountermovementMeasures(jump.fz, fromDip, measures, reason)) << reason.toStdString();
    // h = v²/2g, from the velocity gained between the sample after the dip bottom and take-off.
    const double gained = jump.model.takeoffVelocity - jump.velocityAt(jump.dipBottom + 1);
    EXPECT_NEAR(measures.value(QStringLiteral("h1_e")).toDouble(), gained * gained / (2.0 * standardGravity), 1e-4);

    // nB is the earliest sample of the whole recording with the dip's force, even far before it.
    QVector<float> early = jump.fz;
    // Copies the dip's force to sample 300, in the stance.
    early[300] = jump.fz[jump.dipBottom];
    ASSERT_TRUE(findCountermovementPhases(channelsWith(early), 15.0, phases, reason)) << reason.toStdString();
    EXPECT_EQ(phases.nB, 300);

    // A landing sample with exactly the peak force leaves the peak before take-off.
    QVector<float> equalPeak = jump.fz;
    int landingPeak = 0;
    // Index of the largest force from landing on.
    rangeMax(jump.fz, &landingPeak, jump.landing, -1);
    // Five samples later, a force equal to the peak is placed.
    equalPeak[landingPeak + 5] = jump.fz[jump.peakForce];
    const AnalysisRun run = runCountermovement(equalPeak);
    ASSERT_TRUE(run.ok) << run.reason.toStdString();
    EXPECT_EQ(run.countermovement().value(QStringLiteral("nE")).toInt(), jump.peakForce);
    // The whole map must match the run on the unedited trace.
    EXPECT_EQ(run.countermovement(), runCountermovement(jump.fz).countermovement());
}

TEST(Countermovement, ThresholdParameterAndFixedFlags)
{
    computeCountermovementResults analysis;
    // The analysis reports test type 2, and a default live sample is accepted.
    EXPECT_EQ(analysis.testType(), 2);
    EXPECT_TRUE(analysis.checkLiveSample(PlateSample()));
    EXPECT_FALSE(analysis.collectionFlags().skipStillnessWait);
    EXPECT_FALSE(analysis.collectionFlags().handlesOffPlate);

    const struct {
        QVariant value;
        double threshold;
    } cases[] = {
        {20, 20.0},
        {QVariant(), 15.0},
        {QStringLiteral("not a number"), 15.0},
        {QStringLiteral("12.5"), 12.5},
        {7.25, 7.25},
    };
    for (const auto& c : cases) {
        QVariantMap request{{QStringLiteral("Command"), QStringLiteral("BEGIN")}};
        if (c.value.isValid())
            request.insert(QStringLiteral("MinForceThreshold"), c.value);
        // Other parameters, such as MaxSamples, must survive.
        QVariantMap parameters{{QStringLiteral("MaxSamples"), 5000}};
        QString reason;
        EXPECT_TRUE(analysis.setParameters(request, parameters, reason));
        EXPECT_TRUE(reason.isEmpty());
        const QVariant stored = parameters.value(QStringLiteral("MinForceThreshold"));
        EXPECT_EQ(stored.typeId(), QMetaType::Double) << c.value.toString().toStdString();
        EXPECT_EQ(stored.toDouble(), c.threshold) << c.value.toString().toStdString();
        EXPECT_EQ(parameters.value(QStringLiteral("MaxSamples")), 5000);
    }

    // The threshold reaches the analysis: the on-plate level is five times it.
    QVariantMap parameters;
    QString reason;
    // A threshold of 200 gives an on-plate level of 1000, which a flat 900 N trace never reaches.
    analysis.setParameters({{QStringLiteral("MinForceThreshold"), 200}}, parameters, reason);
    QVariantMap results;
    ChannelData data = channelsWith(QVector<float>(400, 900.0f));
    EXPECT_FALSE(analysis.computeResults(data, results, reason));
    EXPECT_EQ(reason, QStringLiteral("Unable to find Take-off Index (FZ less than 1000)"));
}
